#!/usr/bin/env bash
# The whole road of an update, as a vendor and a user see it:
#  1. builds qup in Release and installs it under a scratch prefix;
#  2. makes two releases of a small demo application (a shell script, a few
#     data files, a binary, and in release 2 some larger media files) and
#     publishes both with qup-publish into a feed directory: complete
#     packages, the delta from release 1 to 2, and releases.json, every
#     package signed with a fresh minisign key pair whose public key the
#     releases carry beside the updater;
#  3. serves the feed with nginx on 127.0.0.1 (a free port, stopped at the
#     end), installs release 1 and starts it; it runs qup-fetch, which reads
#     the feed, picks the delta, downloads and checks it (SHA-256 and
#     signature) into the update directory, starts the updater and lets the
#     application exit;
#  4. the updater waits for it, applies the package with its window (under
#     Xvfb when there is no display; a screenshot is saved) and relaunches
#     the application, now release 2, which prints its version.
# Ends by printing the feed, what nginx served, update.status, update.log and
# where the screenshot is. DEMO_DIR (default /tmp/qup-demo) is made anew.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
scripts/deps.sh

demo=${DEMO_DIR:-/tmp/qup-demo}
build=$root/build/demo
jobs=$(nproc)
[ "$jobs" -gt 2 ] && jobs=2

echo "== building qup (Release) in $build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j "$jobs" >/dev/null
rm -rf "$demo"
mkdir -p "$demo"
cmake --install "$build" --prefix "$demo/prefix" >/dev/null
bin=$demo/prefix/bin
for tool in updater qup-make qup-publish qup-fetch; do
  [ -x "$bin/$tool" ] || { echo "demo: $tool was not installed" >&2; exit 1; }
done
echo "installed: $(cd "$bin" && ls | tr '\n' ' ')"

echo "== making release 1 and release 2 of the demo application"
app_script() {  # $1: version
  cat <<EOF
#!/bin/sh
# Demo application, release $1.
appdir=\$(cd "\$(dirname "\$0")/.." && pwd)
demo=\$(dirname "\$appdir")
echo "demo app version $1 (pid \$\$, args: \$*)"
echo "demo app version $1 (args: \$*)" >> "\$demo/app-output.txt"
EOF
  if [ "$1" = 1 ]; then
    cat <<EOF
# Ask the vendor's feed for something newer. qup-fetch downloads and checks
# the package, then starts the updater, which waits for this process to end,
# applies the update to the installation and starts this program again with
# the same arguments.
if [ -n "\${DEMO_FEED_URL:-}" ] &&
   "$bin/qup-fetch" --feed "\$DEMO_FEED_URL" --current 1.0.0 --update-dir "\$demo/updates" \\
     --public-key "\$appdir/bin/updater.pub" --start "\$appdir/bin/updater" --install-dir "\$appdir" -- "\$appdir/bin/demo-app" "\$@" \\
     > "\$demo/fetched-version.txt"; then
  echo "demo app version 1: release \$(cat "\$demo/fetched-version.txt") downloaded; the updater takes over"
  exit 0
fi
EOF
  fi
}

r1=$demo/release1
r2=$demo/release2
mkdir -p "$r1/bin" "$r1/lib" "$r1/share/demo"
app_script 1 > "$r1/bin/demo-app"
chmod 755 "$r1/bin/demo-app"
# The application ships the updater beside itself; it is the same in both
# releases, so the package leaves it alone.
cp "$bin"/updater "$bin"/updater.ini "$r1/bin/"
# The vendor's key pair (no password, for the demo). The public key lies
# beside the updater as updater.pub: from then on the updater applies only
# packages signed with the secret key.
mkdir -p "$demo/keys"
minisign -G -W -p "$demo/keys/vendor.pub" -s "$demo/keys/vendor.key" >/dev/null
cp "$demo/keys/vendor.pub" "$r1/bin/updater.pub"
[ -f "$bin/updater.png" ] && cp "$bin/updater.png" "$r1/bin/"
printf 'Welcome to the demo application.\n' > "$r1/share/demo/greeting.txt"
seq 1 2000 | sed 's/^/setting-/; s/$/=on/' > "$r1/share/demo/settings.conf"
printf 'These notes are gone in release 2.\n' > "$r1/share/demo/notes-v1.txt"
head -c 300000 /dev/urandom > "$r1/lib/libdemo.so"
chmod 755 "$r1/lib/libdemo.so"

cp -a "$r1" "$r2"
app_script 2 > "$r2/bin/demo-app"
printf 'Welcome to release 2 of the demo application.\n' > "$r2/share/demo/greeting.txt"
sed -i 's/^setting-1000=on$/setting-1000=off/' "$r2/share/demo/settings.conf"
echo "setting-new=on" >> "$r2/share/demo/settings.conf"
rm "$r2/share/demo/notes-v1.txt"
# A changed binary: a few bytes here and there, a new block in the middle.
for off in 1000 90000 200000; do
  printf 'patched!' | dd of="$r2/lib/libdemo.so" bs=1 seek=$off conv=notrunc status=none
done
mkdir -p "$r2/share/demo/plugins/extra" "$r2/share/demo/media"
printf 'A plugin that release 2 brings in a new directory.\n' > "$r2/share/demo/plugins/extra/README"
# Larger new files, so that the update lasts long enough to see its window.
for i in 1 2 3 4 5 6 7 8; do
  head -c 3000000 /dev/urandom > "$r2/share/demo/media/clip$i.dat"
done

echo "== publishing releases 1.0.0 and 2.0.0 into the feed directory $demo/www/app"
"$bin/qup-publish" --feed "$demo/www/app" --version 1.0.0 --to "$r1" --notes "The first release" \
  --sign "$demo/keys/vendor.key"
"$bin/qup-publish" --feed "$demo/www/app" --version 2.0.0 --to "$r2" --notes "Media files and a plugin" \
  --sign "$demo/keys/vendor.key"
delta=$demo/www/app/stable/2.0.0/from-1.0.0.qar
"$bin/qup-make" --verify "$delta" --from "$r1" --to "$r2" --public-key "$demo/keys/vendor.pub"

echo "== serving the feed with nginx on 127.0.0.1"
ngx=$demo/nginx
. scripts/nginx.sh
nginx_pid=""
xvfb_pid=""
cleanup() {
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
start_nginx "$ngx" "$demo/www" "$ngx/access.log" || true
[ -n "$port" ] || { echo "demo: nginx did not start" >&2; cat "$ngx/error.log" >&2; exit 1; }
export DEMO_FEED_URL="http://127.0.0.1:$port/app/releases.json"
echo "feed: $DEMO_FEED_URL"

echo "== installing release 1 and starting it"
cp -a "$r1" "$demo/app"

if [ -z "${DISPLAY:-}" ]; then
  n=90
  while [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; do n=$((n + 1)); done
  Xvfb ":$n" -screen 0 640x480x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=":$n"
  for _ in $(seq 1 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  echo "no display: started Xvfb on $DISPLAY"
fi

title=$(sed -n 's/^Title=//p' "$r1/bin/updater.ini" | head -n 1)
screenshot=$demo/updater-window.png
"$demo/app/bin/demo-app" --demo-arg "two words"

# Watch for the window while the update runs, and photograph it once.
shot=""
for _ in $(seq 1 1200); do
  if [ -z "$shot" ]; then
    wid=$(xdotool search --onlyvisible --name "$title" 2>/dev/null | head -n 1 || true)
    if [ -n "$wid" ]; then
      sleep 0.2
      import -window root "$screenshot" 2>/dev/null && shot=yes
    fi
  fi
  if [ -f "$demo/updates/update.status" ] && grep -q 'version 2' "$demo/app-output.txt" 2>/dev/null; then
    break
  fi
  sleep 0.05
done

echo
echo "== the feed ($demo/www/app/releases.json)"
cat "$demo/www/app/releases.json"
echo "== what nginx served"
cat "$ngx/access.log"
echo "== update.status"
cat "$demo/updates/update.status" 2>/dev/null || echo "(none)"
echo "== update.log"
cat "$demo/updates/update.log" 2>/dev/null || echo "(none)"
echo "== the application's output file ($demo/app-output.txt)"
cat "$demo/app-output.txt"
echo "== installed release now: $(grep -m1 'release' "$demo/app/bin/demo-app" | sed 's/^# //')"
if [ -n "$shot" ]; then
  echo "screenshot of the updater's window: $screenshot"
else
  echo "no screenshot: the window was not seen (the update may have ended within half a second)"
fi
if [ "$(cat "$demo/updates/update.status" 2>/dev/null)" = succeeded ] &&
   grep -q "GET /app/stable/2.0.0/from-1.0.0.qar HTTP/1.1\" 200" "$ngx/access.log" &&
   grep -q '^signature verified: key ' "$demo/updates/update.log" &&
   tail -n 1 "$demo/app-output.txt" | grep -q 'version 2'; then
  echo "demo: release 2 is installed and running"
else
  echo "demo: the update did not complete" >&2
  exit 1
fi
