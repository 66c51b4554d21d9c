#!/usr/bin/env bash
# Patch sizes, time and peak memory of qbsdiff beside xdelta3 and zstd on
# real pairs of consecutive releases from the npm registry:
#   1. the esbuild executable, @esbuild/linux-x64 0.19.0 -> 0.19.1 (~9.4 MB)
#   2. the TypeScript compiler bundle, typescript 5.2.2 -> 5.3.2,
#      lib/typescript.js (~8.3 -> 9.0 MB of JavaScript)
# Our patch is measured as the updater stores it: an archive item compressed
# with bzip2 at level 9 (qar -c, size from qar -t -v). Every patch of every
# tool is applied back and compared with NEW. Packages are downloaded once
# with `npm pack` into build/bench/cache. Not part of the test suite.
#
# Goals: our stored patch <= 1/2 of zstd's and <= 1/3 of xdelta3's; our time
# <= zstd -19's; our peak memory <= 6 x OLD + 2 x NEW.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
need_npm
work=$out/diff
mkdir -p "$work"

build_release qbsdiff qar
build_qbs_apply
qbsdiff=$build/tools/qbsdiff/qbsdiff
qar=$build/tools/qar/qar

# timed NAME CMD...: runs CMD, leaves "seconds,peak KB" in $work/NAME.time.
timed() {
  local name=$1
  shift
  /usr/bin/time -f %e,%M -o "$work/$name.time" "$@" >/dev/null 2>"$work/$name.err" || {
    cat "$work/$name.err" >&2
    return 1
  }
}
secs() { cut -d, -f1 "$work/$1.time"; }
mb() { awk -F, '{printf "%.1f", $2 / 1024}' "$work/$1.time"; }
size() { stat -c %s "$1"; }
same() { cmp -s "$1" "$2" || { echo "bench: $3 did not rebuild NEW" >&2; exit 1; }; }
yesno() { python3 -c "print('yes' if $1 else 'NO')"; }

bench_pair() {
  local label=$1 old=$2 new=$3
  local w=$work/$label
  rm -rf "$w" && mkdir -p "$w/store"

  timed "$label.qbsdiff" "$qbsdiff" --no-progress "$old" "$new" "$w/store/p.qbd"
  "$out/qbs_apply" "$old" "$w/store/p.qbd" "$w/check.qbd" && same "$w/check.qbd" "$new" qbsdiff
  "$qar" -c -f "$w/p.qar" -C "$w/store" p.qbd
  local ours raw
  ours=$("$qar" -t -v -f "$w/p.qar" | awk '{print $2}')
  raw=$(size "$w/store/p.qbd")

  timed "$label.zstd" zstd -q -f -19 --long=27 "--patch-from=$old" "$new" -o "$w/p.zst"
  zstd -q -f -d --long=27 "--patch-from=$old" "$w/p.zst" -o "$w/check.zst" && same "$w/check.zst" "$new" zstd
  timed "$label.xdelta3" xdelta3 -f -9 -S djw -e -s "$old" "$new" "$w/p.xd3"
  xdelta3 -f -d -s "$old" "$w/p.xd3" "$w/check.xd3" && same "$w/check.xd3" "$new" xdelta3
  local zs xs
  zs=$(size "$w/p.zst")
  xs=$(size "$w/p.xd3")

  local om nm
  om=$(size "$old")
  nm=$(size "$new")
  echo
  printf '%s: %s (%d bytes) -> %s (%d bytes)\n' "$label" "${old#$cache/}" "$om" "${new#$cache/}" "$nm"
  printf '  %-44s %12s %9s %9s %10s\n' tool "patch bytes" "/ ours" "time s" "peak MB"
  printf '  %-44s %12d %9s %9s %10s\n' "qbsdiff (bzip2 -9 archive item; raw $raw)" "$ours" 1.00 \
    "$(secs "$label.qbsdiff")" "$(mb "$label.qbsdiff")"
  printf '  %-44s %12d %9.2f %9s %10s\n' "zstd -19 --long=27 --patch-from" "$zs" \
    "$(python3 -c "print($zs / $ours)")" "$(secs "$label.zstd")" "$(mb "$label.zstd")"
  printf '  %-44s %12d %9.2f %9s %10s\n' "xdelta3 -9 -S djw" "$xs" \
    "$(python3 -c "print($xs / $ours)")" "$(secs "$label.xdelta3")" "$(mb "$label.xdelta3")"
  local peak_kb budget_kb
  peak_kb=$(cut -d, -f2 "$work/$label.qbsdiff.time")
  budget_kb=$(((6 * om + 2 * nm) / 1024))
  printf '  goals: size <= zstd/2: %s; size <= xdelta3/3: %s; time <= zstd: %s; memory <= 6 x old + 2 x new (%.1f MB): %s\n' \
    "$(yesno "$ours * 2 <= $zs")" "$(yesno "$ours * 3 <= $xs")" \
    "$(yesno "$(secs "$label.qbsdiff") <= $(secs "$label.zstd")")" \
    "$(python3 -c "print($budget_kb / 1024)")" "$(yesno "$peak_kb <= $budget_kb")"
}

esb_old=$(fetch @esbuild/linux-x64 0.19.0)
esb_new=$(fetch @esbuild/linux-x64 0.19.1)
ts_old=$(fetch typescript 5.2.2)
ts_new=$(fetch typescript 5.3.2)

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
bench_pair esbuild "$esb_old/bin/esbuild" "$esb_new/bin/esbuild"
bench_pair typescript "$ts_old/lib/typescript.js" "$ts_new/lib/typescript.js"
