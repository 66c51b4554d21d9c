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
