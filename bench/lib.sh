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
    -o "$out/qbs_apply"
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
