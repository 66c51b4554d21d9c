# Shared by the benchmark scripts. Source it from the repository root; it
# sets $root, $out (build/bench), $cache (downloads) and $build (a Release
# build without tests, apart from the test builds).
root=$(pwd)
out=$root/build/bench
cache=$out/cache
build=$out/release
mkdir -p "$cache"

# need_npm: the real releases come from the npm registry.
need_npm() {
  command -v npm >/dev/null && return 0
  cat >&2 <<'MSG'
bench: npm is needed to download the releases that this benchmark measures.
  On Debian: apt-get install npm
  Or use the npm that comes with an installation of Node.js (put its bin/ on PATH).
MSG
  exit 1
}

# build_release TARGET...: builds the targets in Release into $build.
build_release() {
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUP_BUILD_TESTS=OFF >/dev/null
  cmake --build "$build" -j2 --target "$@" >/dev/null
}

# build_qbs_apply: the patch code alone, as $out/qbs_apply OLD PATCH NEW.
build_qbs_apply() {
  c++ -std=c++17 -O2 -I"$root/src" "$root/bench/qbs_apply.cpp" "$root/src/patch/bspatch.cpp" \
    "$root/src/common/writeall.cpp" -o "$out/qbs_apply"
}

# fetch PACKAGE VERSION: downloads the npm package once into $cache and
# prints the directory of the unpacked package.
fetch() {
  local dir=$cache/$(echo "$1" | tr -d @ | tr / -)-$2
  if [ ! -d "$dir/package" ]; then
    need_npm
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
