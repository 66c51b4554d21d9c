#!/usr/bin/env bash
# Release feed benchmarks (not part of the tests):
#   1. download throughput over loopback: qup-fetch (libqup: SHA-256 as the
#      bytes arrive, written to a part file, flushed and renamed) beside curl
#      fetching the same file from the same nginx into the same directory,
#      and beside curl followed by sha256sum -c and sync (the same work done
#      with the usual tools); wall and CPU seconds of each. Goal: our
#      throughput >= 0.9 x curl's.
#   2. bytes a user downloads per update, for five consecutive npm releases
#      of @esbuild/linux-x64 (a 9 MB native executable) published in a row
#      with qup-publish: the delta from the previous release beside the
#      complete package and beside the release as tar.xz (xz -9).
# BENCH_MB (default 512) sets the size of the download file, BENCH_ROUNDS
# (default 7) the number of interleaved rounds; the median round of each
# counts, the best is shown beside it. Packages come from the npm registry
# once, into build/bench/cache.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
scripts/deps.sh
work=$out/feed
rm -rf "$work"
mkdir -p "$work"

build_release qup-publish qup-fetch
publish=$build/tools/qupublish/qup-publish
fetch=$build/tools/qupfetch/qup-fetch

# nginx on a free port of 127.0.0.1, serving $work/www.
. scripts/nginx.sh
mkdir -p "$work/www"
nginx_pid=""
trap '[ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true' EXIT
start_nginx "$work/nginx" "$work/www" off || true
[ -n "$port" ] || { echo "bench: nginx did not start" >&2; exit 1; }
base=http://127.0.0.1:$port

# One run of "$@": appends "WALL CPU" (seconds; CPU = user + system, the
# process and its children) to the file $1.
timed() {
  local out=$1
  shift
  /usr/bin/time -f '%e %U %S' -o "$work/time" "$@" >/dev/null 2>&1
  awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }' "$work/time" >> "$out"
}
# The run with the shortest wall time in the file: "WALL CPU".
best() { sort -n "$1" | head -n 1; }
# The run with the median wall time (the lower middle one of an even count).
median() { sort -n "$1" | awk '{ line[NR] = $0 } END { print line[int((NR + 1) / 2)] }'; }

echo "== 1. download throughput over loopback"
mb=${BENCH_MB:-512}
rounds=${BENCH_ROUNDS:-7}
mkdir -p "$work/www/big/stable/1.0.0"
head -c $((mb * 1000000)) /dev/urandom > "$work/www/big/stable/1.0.0/complete.qar"
size=$(stat -c %s "$work/www/big/stable/1.0.0/complete.qar")
sha=$(sha256sum "$work/www/big/stable/1.0.0/complete.qar" | cut -d' ' -f1)
printf '{"schema":1,"channels":{"stable":[{"version":"1.0.0","package":{"file":"stable/1.0.0/complete.qar","size":%s,"sha256":"%s"}}]}}\n' \
  "$size" "$sha" > "$work/www/big/releases.json"
url=$base/big/stable/1.0.0/complete.qar
ours() { "$fetch" -q --feed "$base/big/releases.json" --current 0.0.1 --update-dir "$work/dl"; }
curl_only() { curl -sf -o "$work/dl/update.qar" "$url"; }
# The same work as ours with the usual tools: download, then check the
# digest and flush the file.
curl_checked() {
  curl -sf -o "$work/dl/update.qar" "$url" &&
    echo "$sha  $work/dl/update.qar" | sha256sum -c --quiet - && sync "$work/dl/update.qar"
}
rm -rf "$work/dl"
ours >/dev/null
cmp -s "$work/dl/update.qar" "$work/www/big/stable/1.0.0/complete.qar" || { echo "bench: qup-fetch got other bytes" >&2; exit 1; }
rm -f "$work"/t_*
export work base url sha fetch
export -f ours curl_only curl_checked
# Every run starts alike and outside the clock: an empty download directory
# (removing the last run's 512 MB file is not charged to the next run) and
# no dirty pages left by the last run to be written back during this one.
one_run() {
  rm -rf "$work/dl"
  mkdir -p "$work/dl"
  sync
  timed "$work/t_$1" bash -c "$1"
}
# Interleaved rounds, so that a change in the machine's load falls on all
# three alike, and each round starts with another of them.
runs=(ours curl_only curl_checked)
for round in $(seq 0 $((rounds - 1))); do
  for i in 0 1 2; do
    one_run "${runs[$(((round + i) % 3))]}"
  done
done
for r in "${runs[@]}"; do
  read -r w c < <(median "$work/t_$r")
  read -r wb _ < <(best "$work/t_$r")
  printf '%s %s %s %s\n' "$r" "$w" "$c" "$wb"
done > "$work/summary"
awk -v s="$size" '
  { wall[$1] = $2; cpu[$1] = $3; best[$1] = $4 }
  function row(name, key) {
    printf "%-44s %9.3f %9.0f %12.3f %10.0f\n", name, wall[key], s / wall[key] / 1e6, cpu[key], s / best[key] / 1e6
  }
  END {
    printf "%-44s %9s %9s %12s %10s\n", "", "seconds", "MB/s", "CPU seconds", "best MB/s"
    row("qup-fetch (SHA-256 as it arrives, flush)", "ours")
    row("curl -o", "curl_only")
    row("curl -o, then sha256sum -c and sync", "curl_checked")
    printf "ratio (ours / curl -o throughput), median: %.2f x, best: %.2f x  (goal >= 0.9 x)\n",
      wall["curl_only"] / wall["ours"], best["curl_only"] / best["ours"]
    printf "ratio (ours / curl + sha256sum + sync), median: %.2f x\n", wall["curl_checked"] / wall["ours"]
  }' "$work/summary"
echo "(file: $size bytes; median of $rounds interleaved rounds; load average now: $(cut -d' ' -f1-3 /proc/loadavg))"
rm -rf "$work/dl" "$work/www/big"

echo
echo "== 2. bytes downloaded per update: five consecutive releases of @esbuild/linux-x64"
versions=(0.19.0 0.19.1 0.19.2 0.19.3 0.19.4)
feed=$work/www/esbuild
printf '%-18s %14s %14s %14s %10s\n' "update" "delta" "complete" "tar.xz -9" "delta/xz"
prev=""
for v in "${versions[@]}"; do
  pkg=$(fetch @esbuild/linux-x64 "$v")
  # npm tarballs may lack directory modes; make the tree plain.
  rel=$work/releases/$v
  mkdir -p "$rel"
  cp -r "$pkg/." "$rel/"
  find "$rel" -type d -exec chmod 755 {} +
  "$publish" -q --feed "$feed" --version "$v" --to "$rel" --date 2026-01-01
  tar -C "$rel" -cf - . | xz -9 -T1 > "$work/$v.tar.xz"
  complete=$(stat -c %s "$feed/stable/$v/complete.qar")
  xzs=$(stat -c %s "$work/$v.tar.xz")
  if [ -z "$prev" ]; then
    printf '%-18s %14s %14s %14s %10s\n' "(install) $v" "-" "$complete" "$xzs" "-"
    prev=$v
    continue
  fi
  # A user of the previous release asks the feed as it stands right after
  # this release was published: the newest is $v, and the client must pick
  # the delta from $prev.
  delta=$(stat -c %s "$feed/stable/$v/from-$prev.qar")
  rm -rf "$work/dl"
  got_version=$("$fetch" -q --feed "$base/esbuild/releases.json" --current "$prev" --update-dir "$work/dl")
  got=$(stat -c %s "$work/dl/update.qar")
  [ "$got_version" = "$v" ] || { echo "bench: $prev was offered $got_version, not $v" >&2; exit 1; }
  cmp -s "$work/dl/update.qar" "$feed/stable/$v/from-$prev.qar" ||
    { echo "bench: $prev -> $v downloaded $got bytes, not the delta ($delta bytes)" >&2; exit 1; }
  printf '%-18s %14s %14s %14s %9.1f%%\n' "$prev -> $v" "$delta" "$complete" "$xzs" \
    "$(awk -v a="$delta" -v b="$xzs" 'BEGIN { print 100 * a / b }')"
  prev=$v
done
