#!/usr/bin/env bash
# Durability benchmark (not part of the tests): what the flushes that make an
# update survive a power cut cost on a real update. A release pair of an npm
# package with thousands of files and hundreds of them changed
# (date-fns 2.29.3 -> 2.30.0 by default; BENCH_PKG, BENCH_OLD, BENCH_NEW
# choose another) is packaged with qup-make and applied to copies of the old
# tree on the machine's disk (under build/, not a tmpfs), by the updater as
# built and by the same updater under eatmydata, which turns every flush into
# a no-op. Prints both times (median of BENCH_RUNS runs each, default 5), the
# ratio (goal: at most 1.3), and the flush calls of one run with the wall time
# spent in them (strace -c -w), which shows how much of a difference between
# the two times the flushes explain on a machine that others load meanwhile.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
scripts/deps.sh
for tool in npm eatmydata strace; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is needed" >&2; exit 1; }
done

pkg=${BENCH_PKG:-date-fns}
old_ver=${BENCH_OLD:-2.29.3}
new_ver=${BENCH_NEW:-2.30.0}
runs=${BENCH_RUNS:-5}
work=$out/durability

build_release qup-make updater
qupmake=$build/tools/qupmake/qup-make
updater=$build/src/updater/updater

old_src=$(fetch "$pkg" "$old_ver")
new_src=$(fetch "$pkg" "$new_ver")
rm -rf "$work"
mkdir -p "$work"
cp -a "$old_src" "$work/old"
cp -a "$new_src" "$work/new"
find "$work/old" "$work/new" -type d -exec chmod 755 {} +
fstype=$(stat -f -c %T "$work")
if [ "$fstype" = tmpfs ] || [ "$fstype" = ramfs ]; then
  echo "bench: $work is on $fstype; flushes would cost nothing there" >&2
  exit 1
fi

files=$(find "$work/new" -type f | wc -l)
changed=$(diff -rq "$work/old" "$work/new" | wc -l || true)
"$qupmake" -q --from "$work/old" --to "$work/new" -o "$work/update.qar"
echo "$pkg $old_ver -> $new_ver: $files files in the new release, $changed differ" \
  "(changed, added or removed); package $(stat -c %s "$work/update.qar") bytes; $fstype disk"

now() { date +%s.%N; }
# apply [wrapper...]: one run on a fresh copy of the old tree; prints seconds.
n=0
apply() {
  n=$((n + 1))
  local inst=$work/inst-$n upd=$work/upd-$n
  rm -rf "$inst" "$upd"
  cp -a "$work/old" "$inst"
  mkdir -p "$upd"
  cp "$work/update.qar" "$upd/"
  # The copy's own dirty pages must not be flushed on the updater's time.
  sync
  local a b
  a=$(now)
  (cd "$inst" && env -u DISPLAY "$@" "$updater" "$upd" >/dev/null 2>&1)
  b=$(now)
  if [ "$(cat "$upd/update.status")" != succeeded ]; then
    echo "bench: the updater failed: $(cat "$upd/update.status")" >&2
    exit 1
  fi
  diff -r "$work/new" "$inst" >/dev/null || { echo "bench: run $n differs from the new tree" >&2; exit 1; }
  rm -rf "$inst" "$upd"
  awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f\n", b - a }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

with=()
without=()
for ((i = 0; i < runs; i++)); do
  # Alternate, so that a slow moment of the machine hits both.
  with+=("$(apply)")
  without+=("$(apply eatmydata)")
done
t_with=$(printf '%s\n' "${with[@]}" | median)
t_without=$(printf '%s\n' "${without[@]}" | median)

# Flush calls of one run, counted by strace.
inst=$work/inst-trace upd=$work/upd-trace
rm -rf "$inst" "$upd"
cp -a "$work/old" "$inst"
mkdir -p "$upd"
cp "$work/update.qar" "$upd/"
sync
(cd "$inst" && env -u DISPLAY strace -f -c -w -o "$work/strace.txt" \
  -e trace=fsync,fdatasync,syncfs,sync,sync_file_range "$updater" "$upd" >/dev/null 2>&1)
[ "$(cat "$upd/update.status")" = succeeded ] || { echo "bench: traced run failed" >&2; exit 1; }
flushes=$(awk '$NF ~ /^(fsync|fdatasync|syncfs|sync|sync_file_range)$/ { printf "%s%s %s", sep, $NF, $4; sep = ", "; t += $4; s += $2 }
              END { printf "%s (total %d, %.3f s inside them)", (sep ? "" : "none"), t, s }' "$work/strace.txt")
rm -rf "$inst" "$upd"

echo
printf '%-36s %s\n' "updater as built (flushes)" "$t_with s   (runs: ${with[*]})"
printf '%-36s %s\n' "the same under eatmydata (no flush)" "$t_without s   (runs: ${without[*]})"
awk -v a="$t_with" -v b="$t_without" \
  'BEGIN { r = b > 0 ? a / b : 0; printf "%-36s %.2f (goal: at most 1.30) %s\n", "durability cost ratio", r, r <= 1.3 ? "met" : "NOT met" }'
printf '%-36s %s\n' "flush calls in one run" "$flushes"
