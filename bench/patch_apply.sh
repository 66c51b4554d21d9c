#!/usr/bin/env bash
# Applying a patch to the esbuild executable (@esbuild/linux-x64 0.19.0 ->
# 0.19.1, from the npm registry): our patch through the real updater, beside
# zstd and xdelta3 applying their own patches for the same pair.
#
# The updater run is a whole update: an update directory whose update.qar
# holds update.manifest (one line: patch "esbuild.patch" "bin/esbuild") and
# the patch item (bzip2 level 9), run with a copy of the old installation as
# its working directory and no DISPLAY. It extracts the patch, checks the
# file's size and CRC-32, backs the file up, applies the patch and removes
# the backup. The patch code alone (bench/qbs_apply on the uncompressed
# patch) is shown too. Each figure is the best of 3 runs; every result is
# compared with the new release. Not part of the test suite.
#
# Goals: the updater within 2x of zstd's time; its peak memory <= the old
# file's size + 16 MB + the patch block buffer (the patch minus its header).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
need_npm
work=$out/apply
mkdir -p "$work"

build_release qbsdiff qar updater
build_qbs_apply
qbsdiff=$build/tools/qbsdiff/qbsdiff
qar=$build/tools/qar/qar
updater=$build/src/updater/updater
old=$(fetch @esbuild/linux-x64 0.19.0)/bin/esbuild
new=$(fetch @esbuild/linux-x64 0.19.1)/bin/esbuild

# The patches, made once (zstd -19 takes a while).
[ -s "$work/esbuild.patch" ] || "$qbsdiff" --no-progress "$old" "$new" "$work/esbuild.patch"
[ -s "$work/esbuild.zst" ] ||
  zstd -q -f -19 --long=27 "--patch-from=$old" "$new" -o "$work/esbuild.zst" 2>/dev/null
[ -s "$work/esbuild.xd3" ] || xdelta3 -f -9 -S djw -e -s "$old" "$new" "$work/esbuild.xd3"

rm -rf "$work/stage" && mkdir -p "$work/stage"
printf 'patch "esbuild.patch" "bin/esbuild"\n' >"$work/stage/update.manifest"
cp "$work/esbuild.patch" "$work/stage/esbuild.patch"
"$qar" -c -f "$work/update.qar" -C "$work/stage" update.manifest esbuild.patch

# best NAME CMD...: runs CMD 3 times after PREP (a function, may be empty);
# leaves the best "seconds peak_KB" in $work/NAME.best.
best() {
  local name=$1 prep=$2
  shift 2
  local t=1e30 m=0
  for _ in 1 2 3; do
    [ -z "$prep" ] || $prep
    /usr/bin/time -f %e,%M -o "$work/$name.time" "$@" >/dev/null 2>"$work/$name.err" || {
      cat "$work/$name.err" >&2
      exit 1
    }
    IFS=, read -r s k <"$work/$name.time"
    t=$(python3 -c "print(min($t, $s))")
    m=$(python3 -c "print(max($m, $k))")
  done
  echo "$t $m" >"$work/$name.best"
}

prep_update() {
  rm -rf "$work/install" "$work/update"
  mkdir -p "$work/install/bin" "$work/update"
  cp "$old" "$work/install/bin/esbuild"
  cp "$work/update.qar" "$work/update/update.qar"
}
best updater prep_update env -C "$work/install" -u DISPLAY "$updater" "$work/update"
grep -qx succeeded "$work/update/update.status" || {
  echo "bench: the update failed: $(cat "$work/update/update.status")" >&2
  cat "$work/update/update.log" >&2
  exit 1
}
cmp -s "$work/install/bin/esbuild" "$new" || { echo "bench: updater result differs" >&2; exit 1; }

best qbs_apply "" "$out/qbs_apply" "$old" "$work/esbuild.patch" "$work/out.qbs"
cmp -s "$work/out.qbs" "$new" || { echo "bench: qbs_apply result differs" >&2; exit 1; }
best zstd "" zstd -q -f -d --long=27 "--patch-from=$old" "$work/esbuild.zst" -o "$work/out.zst"
cmp -s "$work/out.zst" "$new" || { echo "bench: zstd result differs" >&2; exit 1; }
best xdelta3 "" xdelta3 -f -d -s "$old" "$work/esbuild.xd3" "$work/out.xd3"
cmp -s "$work/out.xd3" "$new" || { echo "bench: xdelta3 result differs" >&2; exit 1; }

read -r zt _ <"$work/zstd.best"
echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
printf 'esbuild 0.19.0 -> 0.19.1 (%d -> %d bytes)\n' "$(stat -c %s "$old")" "$(stat -c %s "$new")"
printf '  %-52s %9s %9s %10s\n' applier "time s" "/ zstd" "peak MB"
row() {
  read -r t k <"$work/$2.best"
  printf '  %-52s %9s %9.2f %10.1f\n' "$1" "$t" "$(python3 -c "print($t / $zt if $zt > 0 else float('inf'))")" \
    "$(python3 -c "print($k / 1024)")"
}
row "updater: whole update with one patch line" updater
row "qbs_apply: patch code alone (uncompressed patch)" qbs_apply
row "zstd -d --long=27 --patch-from" zstd
row "xdelta3 -d -s" xdelta3

read -r ut uk <"$work/updater.best"
old_size=$(stat -c %s "$old")
patch_size=$(stat -c %s "$work/esbuild.patch")
budget_kb=$(((old_size + 16 * 1024 * 1024 + patch_size - 32) / 1024))
printf '  goals: updater time <= 2 x zstd: %s; updater memory <= old + 16 MB + block buffer (%.1f MB): %s\n' \
  "$(python3 -c "print('yes' if $ut <= 2 * $zt else 'NO')")" "$(python3 -c "print($budget_kb / 1024)")" \
  "$(python3 -c "print('yes' if $uk <= $budget_kb else 'NO')")"
