#!/usr/bin/env bash
# Patch sizes, time and peak memory of qbsdiff beside bsdiff, zstd and
# xdelta3 on real pairs of consecutive releases from the npm registry:
# shared libraries and Node addons, native executables and large JavaScript
# bundles (the list is below). Our patch is measured as the updater stores it:
# an archive item compressed with bzip2 at level 9 (qar -c, size from
# qar -t -v). Every patch of every tool is applied back and compared with NEW.
# Packages are downloaded once with `npm pack` into build/bench/cache. Not
# part of the test suite. `bench/diff.sh LABEL...` runs only the pairs named.
#
# Times of qbsdiff and bsdiff are the best of three runs (TIME_RUNS).
#
# Goals: no pair above bsdiff; our total <= 0.92 x bsdiff's total; our time
# <= 0.5 x bsdiff's; our peak memory, above what a run on empty files takes,
# <= 6 x OLD + 2 x NEW.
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

# timed NAME CMD...: runs CMD, leaves "seconds,peak KB,user s,system s" in
# $work/NAME.time.
timed() {
  local name=$1
  shift
  /usr/bin/time -f %e,%M,%U,%S -o "$work/$name.time" "$@" >/dev/null 2>"$work/$name.err" || {
    cat "$work/$name.err" >&2
    return 1
  }
}
# best_of NAME CMD...: runs CMD $runs times (TIME_RUNS, 3 by default) and
# keeps the fastest run's seconds and processor time with the highest peak:
# on a shared machine one run of a second may take a fifth longer than the
# next, whichever tool it is.
runs=${TIME_RUNS:-3}
best_of() {
  local name=$1 k
  shift
  : >"$work/$name.runs"
  for ((k = 0; k < runs; k++)); do
    timed "$name" "$@" || return 1
    cat "$work/$name.time" >>"$work/$name.runs"
  done
  awk -F, 'NR == 1 || $1 < e { e = $1; u = $3; s = $4 } $2 > m { m = $2 }
    END { printf "%s,%s,%s,%s\n", e, m, u, s }' "$work/$name.runs" >"$work/$name.time"
}
secs() { cut -d, -f1 "$work/$1.time"; }
mb() { awk -F, '{printf "%.1f", $2 / 1024}' "$work/$1.time"; }
# Processor seconds (user + system): above the elapsed seconds when both
# cores work.
cpu() { awk -F, '{printf "%.2f", $3 + $4}' "$work/$1.time"; }
size() { stat -c %s "$1"; }
same() { cmp -s "$1" "$2" || { echo "bench: $3 did not rebuild NEW" >&2; exit 1; }; }
yesno() { python3 -c "print('yes' if $1 else 'NO')"; }
ratio() { python3 -c "print('%.3f' % ($1 / $2))"; }

total_ours=0 total_bs=0 total_zs=0 total_xs=0
time_ours=0 time_bs=0 cpu_ours=0
pairs_above=""
rows=()

bench_pair() {
  local label=$1 old=$2 new=$3
  local w=$work/$label
  rm -rf "$w" && mkdir -p "$w/store"

  best_of "$label.qbsdiff" "$qbsdiff" --no-progress "$old" "$new" "$w/store/p.qbd"
  "$out/qbs_apply" "$old" "$w/store/p.qbd" "$w/check.qbd" && same "$w/check.qbd" "$new" qbsdiff
  "$qar" -c -f "$w/p.qar" -C "$w/store" p.qbd
  local ours raw
  ours=$("$qar" -t -v -f "$w/p.qar" | awk '{print $2}')
  raw=$(size "$w/store/p.qbd")

  best_of "$label.bsdiff" bsdiff "$old" "$new" "$w/p.bsdiff"
  bspatch "$old" "$w/check.bsdiff" "$w/p.bsdiff" && same "$w/check.bsdiff" "$new" bsdiff
  timed "$label.zstd" zstd -q -f -19 --long=27 "--patch-from=$old" "$new" -o "$w/p.zst"
  zstd -q -f -d --long=27 "--patch-from=$old" "$w/p.zst" -o "$w/check.zst" && same "$w/check.zst" "$new" zstd
  timed "$label.xdelta3" xdelta3 -f -9 -S djw -e -s "$old" "$new" "$w/p.xd3"
  xdelta3 -f -d -s "$old" "$w/p.xd3" "$w/check.xd3" && same "$w/check.xd3" "$new" xdelta3
  local bs zs xs
  bs=$(size "$w/p.bsdiff")
  zs=$(size "$w/p.zst")
  xs=$(size "$w/p.xd3")
  rm -f "$w"/check.*

  local om nm
  om=$(size "$old")
  nm=$(size "$new")
  echo
  printf '%s: %s (%d bytes) -> %s (%d bytes)\n' "$label" "${old#$cache/}" "$om" "${new#$cache/}" "$nm"
  printf '  %-44s %12s %9s %9s %10s %9s\n' tool "patch bytes" "/ bsdiff" "time s" "peak MB" "cpu s"
  printf '  %-44s %12d %9s %9s %10s %9s\n' "qbsdiff (bzip2 -9 archive item; raw $raw)" "$ours" \
    "$(ratio "$ours" "$bs")" "$(secs "$label.qbsdiff")" "$(mb "$label.qbsdiff")" \
    "$(cpu "$label.qbsdiff")"
  printf '  %-44s %12d %9s %9s %10s %9s\n' "bsdiff" "$bs" 1.000 "$(secs "$label.bsdiff")" \
    "$(mb "$label.bsdiff")" "$(cpu "$label.bsdiff")"
  printf '  %-44s %12d %9s %9s %10s\n' "zstd -19 --long=27 --patch-from" "$zs" \
    "$(ratio "$zs" "$bs")" "$(secs "$label.zstd")" "$(mb "$label.zstd")"
  printf '  %-44s %12d %9s %9s %10s\n' "xdelta3 -9 -S djw" "$xs" \
    "$(ratio "$xs" "$bs")" "$(secs "$label.xdelta3")" "$(mb "$label.xdelta3")"
  # The budget is for what the data needs: the process's own footprint
  # (libraries, thread stacks), measured on two empty files, is set apart.
  local peak_kb budget_kb
  peak_kb=$(($(cut -d, -f2 "$work/$label.qbsdiff.time") - base_kb))
  budget_kb=$(((6 * om + 2 * nm) / 1024))
  printf '  goals: size <= bsdiff: %s; time <= bsdiff/2: %s; memory above an empty run <= 6 x old + 2 x new (%.1f MB above %.1f MB): %s\n' \
    "$(yesno "$ours <= $bs")" \
    "$(yesno "$(secs "$label.qbsdiff") * 2 <= $(secs "$label.bsdiff")")" \
    "$(python3 -c "print($budget_kb / 1024)")" "$(python3 -c "print($base_kb / 1024)")" \
    "$(yesno "$peak_kb <= $budget_kb")"
  [ "$ours" -le "$bs" ] || pairs_above="$pairs_above $label"
  total_ours=$((total_ours + ours)) total_bs=$((total_bs + bs))
  total_zs=$((total_zs + zs)) total_xs=$((total_xs + xs))
  time_ours=$(python3 -c "print(round($time_ours + $(secs "$label.qbsdiff"), 2))")
  time_bs=$(python3 -c "print(round($time_bs + $(secs "$label.bsdiff"), 2))")
  cpu_ours=$(python3 -c "print(round($cpu_ours + $(cpu "$label.qbsdiff"), 2))")
  rows+=("$(printf '| %s | %d | %d | %d | %d | %s | %s | %s | %s |' "$label" "$ours" "$bs" "$zs" "$xs" \
    "$(secs "$label.qbsdiff")" "$(secs "$label.bsdiff")" "$(secs "$label.zstd")" "$(secs "$label.xdelta3")")")
}

# label package old-version new-version file-in-package
pairs=(
  "libvips @img/sharp-libvips-linux-x64 1.2.3 1.2.4 lib/libvips-cpp.so.*"
  "lightningcss lightningcss-linux-x64-gnu 1.22.0 1.22.1 lightningcss.linux-x64-gnu.node"
  "rollup @rollup/rollup-linux-x64-gnu 4.9.5 4.9.6 rollup.linux-x64-gnu.node"
  "biome @biomejs/cli-linux-x64 1.5.2 1.5.3 biome"
  "turbo turbo-linux-64 1.11.2 1.11.3 bin/turbo"
  "babel @babel/standalone 7.23.5 7.23.6 babel.js"
  "echarts echarts 5.4.2 5.4.3 dist/echarts.js"
  "pdfjs pdfjs-dist 4.0.269 4.0.379 build/pdf.worker.mjs"
  "esbuild @esbuild/linux-x64 0.19.0 0.19.1 bin/esbuild"
  "typescript typescript 5.2.2 5.3.2 lib/typescript.js"
)

echo "machine: $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
: >"$work/empty"
timed empty "$qbsdiff" --no-progress "$work/empty" "$work/empty" "$work/empty.qbd"
base_kb=$(cut -d, -f2 "$work/empty.time")
for p in "${pairs[@]}"; do
  read -r label pkg v1 v2 file <<<"$p"
  if [ $# -gt 0 ] && [[ " $* " != *" $label "* ]]; then continue; fi
  d1=$(fetch "$pkg" "$v1")
  d2=$(fetch "$pkg" "$v2")
  # A versioned file name (libvips-cpp.so.8.17.2) is found by its pattern.
  old=$(echo "$d1"/$file)
  new=$(echo "$d2"/$file)
  bench_pair "$label" "$old" "$new"
done

echo
echo "| pair | ours | bsdiff | zstd | xdelta3 | ours s | bsdiff s | zstd s | xdelta3 s |"
echo "|---|---|---|---|---|---|---|---|---|"
printf '%s\n' "${rows[@]}"
printf '| total | %d | %d | %d | %d | %s | %s | | |\n' "$total_ours" "$total_bs" "$total_zs" \
  "$total_xs" "$time_ours" "$time_bs"
echo
echo "total / bsdiff: $(ratio "$total_ours" "$total_bs") (goal <= 0.92: $(yesno "$total_ours <= 0.92 * $total_bs"))"
echo "time / bsdiff: $(ratio "$time_ours" "$time_bs") (goal <= 0.5: $(yesno "$time_ours <= 0.5 * $time_bs"))"
echo "our processor time / our elapsed time: $(ratio "$cpu_ours" "$time_ours") (above 1: both cores at work)"
echo "pairs above bsdiff:${pairs_above:- none}"
