#!/usr/bin/env bash
# Package benchmark (not part of the tests): two consecutive releases of a
# real application tree that bundles npm packages, thousands of files and
# tens of MB (date-fns 2.29.3 -> 2.30.0, about 5700 small files, and
# typescript 5.3.2 -> 5.3.3, a few large files). Prints side by side:
#   package size: qup-make partial | qup-make complete | tar -c NEW | xz -9
#   build time:   the same three
#   apply time:   updater with the partial package on a copy of OLD |
#                 updater with the complete package into an empty directory |
#                 xz -dc | tar -x of NEW | tar -x of the uncompressed tar
# Downloads are cached under build/bench/cache.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
scripts/deps.sh
need_npm
command -v xz >/dev/null || { echo "bench: xz is needed (apt-get install xz-utils)" >&2; exit 1; }

old_pkgs=(date-fns@2.29.3 typescript@5.3.2)
new_pkgs=(date-fns@2.30.0 typescript@5.3.3)
# `bench/package.sh next`: the next.js tree instead, 14.0.3 -> 14.0.4, some
# 600 changed JavaScript files. Goal: the partial package <= 0.085 x
# tar -c | xz -9 of the new tree.
if [ "${1:-}" = next ]; then
  old_pkgs=(next@14.0.3)
  new_pkgs=(next@14.0.4)
fi
work=$out/package

build_release qup-make updater
qupmake=$build/tools/qupmake/qup-make
updater=$build/src/updater/updater

make_tree() {  # dir name@version...
  local dir=$1; shift
  mkdir -p "$dir/node_modules"
  for pkg in "$@"; do
    local name=${pkg%@*}
    mkdir -p "$dir/node_modules/$name"
    cp -R --preserve=mode "$(fetch "$name" "${pkg##*@}")/." "$dir/node_modules/$name"
  done
}

rm -rf "$work"
mkdir -p "$work"
make_tree "$work/old" "${old_pkgs[@]}"
make_tree "$work/new" "${new_pkgs[@]}"
# npm tarballs may lack directory entries' modes; make the trees plain.
find "$work/old" "$work/new" -type d -exec chmod 755 {} +

now() { date +%s.%N; }
secs() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", b - a }'; }
mb() { awk -v n="$1" 'BEGIN { printf "%.2f MB", n / 1e6 }'; }
size() { stat -c %s "$1"; }

files=$(find "$work/new" -type f | wc -l)
bytes=$(find "$work/new" -type f -printf '%s\n' | awk '{ s += $1 } END { print s }')
echo "new release: $files files, $(mb "$bytes") (old: ${old_pkgs[*]}; new: ${new_pkgs[*]})"

t0=$(now)
"$qupmake" --from "$work/old" --to "$work/new" -o "$work/partial.qar" > "$work/summary.txt"
t1=$(now)
"$qupmake" -q --to "$work/new" -o "$work/complete.qar"
t2=$(now)
tar -C "$work/new" -cf - . | xz -9 -T1 > "$work/new.tar.xz"
t3=$(now)
tar -C "$work/new" -cf "$work/new.tar" .
build_partial=$(secs "$t0" "$t1")
build_complete=$(secs "$t1" "$t2")
build_xz=$(secs "$t2" "$t3")

# Apply: the updater in a copy of the old tree, as an application would run
# it (no window here: it would only add its half-second delay).
apply_qar() {  # package installdir -> seconds
  local pkg=$1 install=$2 upd=$work/upd-$RANDOM
  mkdir -p "$upd"
  cp "$pkg" "$upd/update.qar"
  local a b
  a=$(now)
  (cd "$install" && env -u DISPLAY "$updater" "$upd" >/dev/null 2>&1)
  b=$(now)
  if [ "$(cat "$upd/update.status")" != succeeded ]; then
    echo "bench: the updater failed: $(cat "$upd/update.status")" >&2
    exit 1
  fi
  secs "$a" "$b"
}
rm -rf "$work/inst-partial" "$work/inst-complete" "$work/inst-xz" "$work/inst-tar"
cp -a "$work/old" "$work/inst-partial"
mkdir -p "$work/inst-complete" "$work/inst-xz" "$work/inst-tar"
apply_partial=$(apply_qar "$work/partial.qar" "$work/inst-partial")
apply_complete=$(apply_qar "$work/complete.qar" "$work/inst-complete")
a=$(now)
xz -dc "$work/new.tar.xz" | tar -C "$work/inst-xz" -xf -
b=$(now)
tar -C "$work/inst-tar" -xf "$work/new.tar"
c=$(now)
apply_xz=$(secs "$a" "$b")
apply_tar=$(secs "$b" "$c")
for d in inst-partial inst-complete inst-xz; do
  diff -r "$work/new" "$work/$d" >/dev/null || { echo "bench: $d differs from the new tree" >&2; exit 1; }
done
"$qupmake" --verify "$work/partial.qar" --from "$work/old" --to "$work/new" --updater "$updater" |
  tail -n 1

partial=$(size "$work/partial.qar")
complete=$(size "$work/complete.qar")
xzsize=$(size "$work/new.tar.xz")
echo
printf '%-14s %-24s %-24s %-24s %s\n' "" "qup-make partial" "qup-make complete" "tar | xz -9" "tar (plain)"
printf '%-14s %-24s %-24s %-24s %s\n' "package size" "$(mb "$partial")" "$(mb "$complete")" \
  "$(mb "$xzsize")" "$(mb "$(size "$work/new.tar")")"
printf '%-14s %-24s %-24s %-24s %s\n' "build time" "${build_partial} s" "${build_complete} s" \
  "${build_xz} s" "-"
printf '%-14s %-24s %-24s %-24s %s\n' "apply time" "${apply_partial} s (updater)" \
  "${apply_complete} s (updater)" "${apply_xz} s (xz -dc | tar -x)" "${apply_tar} s (tar -x)"
awk -v p="$partial" -v c="$complete" -v x="$xzsize" \
  'BEGIN { printf "partial / complete = %.3f, partial / tar.xz = %.3f (goal <= 0.085: %s)\n", p / c, p / x, p <= 0.085 * x ? "yes" : "NO" }'
cat "$work/summary.txt"
