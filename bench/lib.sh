# Shared by the benchmark scripts; sourced after $cache is set.

# fetch PACKAGE VERSION: downloads the npm package once into $cache and
# prints the directory of the unpacked package.
fetch() {
  local dir=$cache/$(echo "$1" | tr -d @ | tr / -)-$2
  if [ ! -d "$dir/package" ]; then
    rm -rf "$dir" && mkdir -p "$dir"
    (cd "$dir" && npm pack --silent "$1@$2" >/dev/null && tar -xzf ./*.tgz)
  fi
  echo "$dir/package"
}
