#!/usr/bin/env bash
# Release feed benchmarks (not part of the tests):
#   1. download throughput over loopback: qup-fetch (libqup: SHA-256 as the
#      bytes arrive, written to a part file, flushed and renamed) beside curl
#      fetching the same file from the same nginx into the same directory.
#      Goal: our throughput >= 0.9 x curl's.
#   2. bytes a user downloads per update, for five consecutive npm releases
#      of @esbuild/linux-x64 (a 9 MB native executable) published in a row
#      with qup-publish: the delta from the previous release beside the
#      complete package and beside the release as tar.xz (xz -9).
# BENCH_MB (default 512) sets the size of the download file. Packages come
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

# nginx on a free port of 127.0.0.1, serving $work/www, stopped at exit and
# after ten minutes at most.
ngx=$work/nginx
mkdir -p "$ngx" "$work/www"
nginx_pid=""
trap '[ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true' EXIT
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
port=""
for _ in $(seq 1 20); do
  p=$((20000 + RANDOM % 30000))
  port_open "$p" && continue
  cat > "$ngx/nginx.conf" <<EOF
daemon off;
master_process off;
pid $ngx/nginx.pid;
error_log $ngx/error.log;
events { worker_connections 64; }
http {
  default_type application/octet-stream;
  access_log off;
  sendfile on;
  client_body_temp_path $ngx/body; proxy_temp_path $ngx/proxy; fastcgi_temp_path $ngx/fastcgi;
  uwsgi_temp_path $ngx/uwsgi; scgi_temp_path $ngx/scgi;
  server { listen 127.0.0.1:$p; root $work/www; }
}
EOF
  timeout 600 nginx -p "$ngx" -c "$ngx/nginx.conf" -e "$ngx/error.log" &
  nginx_pid=$!
  for _ in $(seq 1 50); do
    port_open "$p" && { port=$p; break; }
    kill -0 "$nginx_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$port" ] && break
  kill "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
done
[ -n "$port" ] || { echo "bench: nginx did not start" >&2; exit 1; }
base=http://127.0.0.1:$port

now() { date +%s.%N; }
best_of_3() {  # prints the shortest of three runs of "$@", in seconds
  local best="" t0 t1 d
  for _ in 1 2 3; do
    t0=$(now)
    "$@" >/dev/null 2>&1
    t1=$(now)
    d=$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')
    if [ -z "$best" ] || awk -v d="$d" -v b="$best" 'BEGIN { exit !(d < b) }'; then best=$d; fi
  done
  echo "$best"
}

echo "== 1. download throughput over loopback"
mb=${BENCH_MB:-512}
mkdir -p "$work/www/big/stable/1.0.0"
head -c $((mb * 1000000)) /dev/urandom > "$work/www/big/stable/1.0.0/complete.qar"
size=$(stat -c %s "$work/www/big/stable/1.0.0/complete.qar")
sha=$(sha256sum "$work/www/big/stable/1.0.0/complete.qar" | cut -d' ' -f1)
printf '{"schema":1,"channels":{"stable":[{"version":"1.0.0","package":{"file":"stable/1.0.0/complete.qar","size":%s,"sha256":"%s"}}]}}\n' \
  "$size" "$sha" > "$work/www/big/releases.json"
ours() { rm -rf "$work/dl"; "$fetch" -q --feed "$base/big/releases.json" --current 0.0.1 --update-dir "$work/dl"; }
theirs() { rm -rf "$work/dl"; mkdir -p "$work/dl"; curl -sf -o "$work/dl/update.qar" "$base/big/stable/1.0.0/complete.qar"; }
ours
cmp -s "$work/dl/update.qar" "$work/www/big/stable/1.0.0/complete.qar" || { echo "bench: qup-fetch got other bytes" >&2; exit 1; }
t_ours=$(best_of_3 ours)
t_curl=$(best_of_3 theirs)
awk -v s="$size" -v a="$t_ours" -v b="$t_curl" 'BEGIN {
  printf "%-34s %10s %12s\n", "", "seconds", "MB/s"
  printf "%-34s %10.3f %12.0f\n", "qup-fetch (SHA-256, part, rename)", a, s / a / 1e6
  printf "%-34s %10.3f %12.0f\n", "curl -o", b, s / b / 1e6
  printf "ratio (ours / curl throughput): %.2f x  (goal >= 0.9 x)\n", b / a
}'
echo "(file: $size bytes; best of three runs each)"
rm -rf "$work/dl" "$work/www/big"

echo
echo "== 2. bytes downloaded per update: five consecutive releases of @esbuild/linux-x64"
versions=(0.19.0 0.19.1 0.19.2 0.19.3 0.19.4)
feed=$work/www/esbuild
for v in "${versions[@]}"; do
  pkg=$(fetch @esbuild/linux-x64 "$v")
  # npm tarballs may lack directory modes; make the tree plain.
  rel=$work/releases/$v
  mkdir -p "$rel"
  cp -r "$pkg/." "$rel/"
  find "$rel" -type d -exec chmod 755 {} +
  "$publish" -q --feed "$feed" --version "$v" --to "$rel" --date 2026-01-01
  tar -C "$rel" -cf - . | xz -9 -T1 > "$work/$v.tar.xz"
done
printf '%-18s %14s %14s %14s %10s\n' "update" "delta" "complete" "tar.xz -9" "delta/xz"
prev=""
for v in "${versions[@]}"; do
  complete=$(stat -c %s "$feed/stable/$v/complete.qar")
  xzs=$(stat -c %s "$work/$v.tar.xz")
  if [ -n "$prev" ]; then
    delta=$(stat -c %s "$feed/stable/$v/from-$prev.qar")
    # What the client would pick, asked of the real feed over HTTP.
    rm -rf "$work/dl"
    "$fetch" -q --feed "$base/esbuild/releases.json" --current "$prev" --update-dir "$work/dl" >/dev/null
    got=$(stat -c %s "$work/dl/update.qar")
    [ "$got" = "$delta" ] || { echo "bench: $prev -> $v downloaded $got bytes, not the delta" >&2; exit 1; }
    printf '%-18s %14s %14s %14s %9.1f%%\n' "$prev -> $v" "$delta" "$complete" "$xzs" \
      "$(awk -v a="$delta" -v b="$xzs" 'BEGIN { print 100 * a / b }')"
  else
    printf '%-18s %14s %14s %14s %10s\n' "(install) $v" "-" "$complete" "$xzs" "-"
  fi
  prev=$v
done
