#!/usr/bin/env bash
# Links round trip on a real npm installation (not part of the tests): two
# trees made by `npm install` (node_modules/.bin holds the packages' command
# links, some dropped and some new between the two), packages both ways and
# complete ones made with qup-make, each checked with --verify by the real
# updater (files, modes, link texts, directories). Prints, per package, the
# verdict and its size beside tar -c NEW | xz -9 of the same tree.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
scripts/deps.sh
need_npm
command -v xz >/dev/null || { echo "bench: xz is needed (apt-get install xz-utils)" >&2; exit 1; }

old_pkgs=(typescript@5.3.3 semver@7.5.4 rimraf@5.0.5)
new_pkgs=(typescript@5.4.5 semver@7.6.0 uuid@9.0.1)
work=$out/links_npm

build_release qup-make updater
qupmake=$build/tools/qupmake/qup-make
updater=$build/src/updater/updater

install_tree() {  # dir version name@version...
  local dir=$1 version=$2; shift 2
  [ -d "$dir/node_modules" ] && return 0
  mkdir -p "$dir"
  printf '{"name":"app","version":"%s","private":true}\n' "$version" >"$dir/package.json"
  (cd "$dir" && npm install --silent --no-audit --no-fund --ignore-scripts "$@" >/dev/null)
}

mkdir -p "$work"
install_tree "$cache/npm-tree-a" 1.0.0 "${old_pkgs[@]}"
install_tree "$cache/npm-tree-b" 1.1.0 "${new_pkgs[@]}"
a=$cache/npm-tree-a
b=$cache/npm-tree-b
for t in "$a" "$b"; do
  printf '%s: %s files, %s links, %s directories\n' "$(basename "$t")" \
    "$(find "$t" -type f | wc -l)" "$(find "$t" -type l | wc -l)" "$(find "$t" -mindepth 1 -type d | wc -l)"
done

status=0
check() {  # name package from-dir(or -) to-dir
  local name=$1 pkg=$2 from=$3 to=$4 args=()
  [ "$from" != - ] && args=(--from "$from")
  local verdict
  verdict=$("$qupmake" --verify "$pkg" "${args[@]}" --to "$to" --updater "$updater" | tail -1) || status=1
  local xz_size
  xz_size=$(tar -C "$to" -cf - . | xz -9 | wc -c)
  printf '%-12s package %9d bytes | tar -c | xz -9 %9d bytes | %s\n' "$name" "$(stat -c %s "$pkg")" \
    "$xz_size" "$verdict"
}

"$qupmake" -q --from "$a" --to "$b" -o "$work/a-b.qar"
"$qupmake" -q --from "$b" --to "$a" -o "$work/b-a.qar"
"$qupmake" -q --to "$a" -o "$work/a.qar"
"$qupmake" -q --to "$b" -o "$work/b.qar"
check "a -> b" "$work/a-b.qar" "$a" "$b"
check "b -> a" "$work/b-a.qar" "$b" "$a"
check "complete a" "$work/a.qar" - "$a"
check "complete b" "$work/b.qar" - "$b"
exit $status
