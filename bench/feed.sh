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
# (default 5) the number of interleaved rounds. Packages come
# from the npm registry once, into build/bench/cache.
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

echo "== 1. download throughput over loopback"
mb=${BENCH_MB:-512}
rounds=${BENCH_ROUNDS:-5}
mkdir -p "$work/www/big/stable/1.0.0"
head -c $((mb * 1000000)) /dev/urandom > "$work/www/big/stable/1.0.0/complete.qar"
size=$(stat -c %s "$work/www/big/stable/1.0.0/complete.qar")
sha=$(sha256sum "$work/www/big/stable/1.0.0/complete.qar" | cut -d' ' -f1)
printf '{"schema":1,"channels":{"stable":[{"version":"1.0.0","package":{"file":"stable/1.0.0/complete.qar","size":%s,"sha256":"%s"}}]}}\n' \
  "$size" "$sha" > "$work/www/big/releases.json"
url=$base/big/stable/1.0.0/complete.qar
ours() { rm -rf "$work/dl"; "$fetch" -q --feed "$base/big/releases.json" --current 0.0.1 --update-dir "$work/dl"; }
curl_only() { rm -rf "$work/dl"; mkdir -p "$work/dl"; curl -sf -o "$work/dl/update.qar" "$url"; }
# The same work as ours with the usual tools: download, then check the
# digest and flush the file.
curl_checked() {
  rm -rf "$work/dl"; mkdir -p "$work/dl"
  curl -sf -o "$work/dl/update.qar" "$url" &&
    echo "$sha  $work/dl/update.qar" | sha256sum -c --quiet - && sync "$work/dl/update.qar"
}
ours >/dev/null
cmp -s "$work/dl/update.qar" "$work/www/big/stable/1.0.0/complete.qar" || { echo "bench: qup-fetch got other bytes" >&2; exit 1; }
rm -f "$work"/t_*
# Interleaved rounds, so that a change in the machine's load falls on all
# three alike; the best round of each counts.
export work base url sha fetch
export -f ours curl_only curl_checked
for _ in $(seq 1 "$rounds"); do
  timed "$work/t_ours" bash -c ours
  timed "$work/t_curl" bash -c curl_only
  timed "$work/t_checked" bash -c curl_checked
done
read -r w_ours c_ours < <(best "$work/t_ours")
read -r w_curl c_curl < <(best "$work/t_curl")
read -r w_checked c_checked < <(best "$work/t_checked")
awk -v s="$size" -v a="$w_ours" -v ca="$c_ours" -v b="$w_curl" -v cb="$c_curl" \
    -v k="$w_checked" -v ck="$c_checked" 'BEGIN {
  printf "%-44s %9s %9s %12s\n", "", "seconds", "MB/s", "CPU seconds"
  printf "%-44s %9.3f %9.0f %12.3f\n", "qup-fetch (SHA-256 as it arrives, flush)", a, s / a / 1e6, ca
  printf "%-44s %9.3f %9.0f %12.3f\n", "curl -o", b, s / b / 1e6, cb
  printf "%-44s %9.3f %9.0f %12.3f\n", "curl -o, then sha256sum -c and sync", k, s / k / 1e6, ck
  printf "ratio (ours / curl -o throughput): %.2f x  (goal >= 0.9 x)\n", b / a
  printf "ratio (ours / curl + sha256sum + sync): %.2f x\n", k / a
}'
echo "(file: $size bytes; best of $rounds interleaved rounds; load average now: $(cut -d' ' -f1-3 /proc/loadavg))"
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
