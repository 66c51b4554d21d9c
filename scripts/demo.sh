#!/usr/bin/env bash
# The whole road of an update, as a vendor and a user see it:
#  1. builds qup in Release and installs it under a scratch prefix;
#  2. makes two releases of a small demo application (a shell script, a few
#     data files, a binary, and in release 2 some larger media files), and
#     the update package between them with qup-make, signed with a fresh
#     minisign key pair whose public key the releases carry beside the
#     updater (checked with --verify);
#  3. installs release 1, "downloads" the package and starts the application,
#     which hands the package to the updater (updater UPDATEDIR $$ APPDIR
#     APP ARGS... in the background) and exits;
#  4. the updater waits for it, applies the package with its window (under
#     Xvfb when there is no display; a screenshot is saved) and relaunches
#     the application, now release 2, which prints its version.
# Ends by printing update.status, update.log and where the screenshot is.
# DEMO_DIR (default /tmp/qup-demo) is removed and made anew.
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
for tool in updater qup-make; do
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
    cat <<'EOF'
# An update has been downloaded: hand it to the updater, which waits for this
# process to end, applies it to the installation (its working directory) and
# starts this program again with the same arguments.
if [ -f "$demo/downloads/update.qar" ]; then
  mkdir -p "$demo/updates"
  mv "$demo/downloads/update.qar" "$demo/updates/update.qar"
  mv "$demo/downloads/update.qar.minisig" "$demo/updates/update.qar.minisig"
  echo "demo app version 1: update found, starting the updater and exiting"
  cd "$appdir"
  "$appdir/bin/updater" "$demo/updates" $$ "$appdir" "$appdir/bin/demo-app" "$@" &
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
# beside the updater as updater.pub: from then on only packages signed with
# the secret key are applied.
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

echo "== building the package with qup-make"
"$bin/qup-make" --from "$r1" --to "$r2" -o "$demo/update.qar" \
  --sign "$demo/keys/vendor.key" --trusted-comment "demo-app release 2"
"$bin/qup-make" --verify "$demo/update.qar" --from "$r1" --to "$r2" \
  --public-key "$demo/keys/vendor.pub"

echo "== installing release 1 and starting it"
cp -a "$r1" "$demo/app"
mkdir -p "$demo/downloads"
cp "$demo/update.qar" "$demo/update.qar.minisig" "$demo/downloads/"

xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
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
   tail -n 1 "$demo/app-output.txt" | grep -q 'version 2'; then
  echo "demo: release 2 is installed and running"
else
  echo "demo: the update did not complete" >&2
  exit 1
fi
