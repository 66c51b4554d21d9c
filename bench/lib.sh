# Shared by the benchmark scripts; sourced after $cache is set.

# fetch PACKAGE VERSION: downloads the npm package once into $cache and
# prints the directory of the unpacked package.
fetch() {
  local dir=$cache/$(echo "$1" | tr -d @ | tr / -)-$2
  if [ ! -d "$dir/package" ]; then
    rm -rf "$dir" && mkdir -p "$dir"
    # Most tarballs hold package/, some another top directory: it is
    # unpacked as package/ whatever its name.
    (cd "$dir" && npm pack --silent "$1@$2" >/dev/null && mkdir package &&
      tar -xzf ./*.tgz -C package --strip-components=1 --no-same-owner)
  fi
  echo "$dir/package"
}

# measure OUTFILE CMD...: runs CMD once under /usr/bin/time and writes
# "seconds peak_KB" to OUTFILE; a failing CMD ends the benchmark.
measure() {
  local outfile=$1
  shift
  /usr/bin/time -f '%e %M' -o "$outfile" "$@" >/dev/null 2>"$outfile.err" || {
    echo "bench: failed: $*" >&2
    cat "$outfile.err" >&2
    exit 1
  }
}

# ratio A B: A / B with two decimals.
ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }

# run_updater INSTALL UPDATE_DIR OUTFILE: one update run measured as above;
# a run whose status is not "succeeded" ends the benchmark.
run_updater() {
  measure "$3" env -C "$1" -u DISPLAY "$updater" "$2"
  grep -qx succeeded "$2/update.status" || {
    echo "bench: the update failed: $(cat "$2/update.status")" >&2
    tail -20 "$2/update.log" >&2
    exit 1
  }
}
