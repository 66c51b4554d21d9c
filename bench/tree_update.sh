#!/usr/bin/env bash
# A tree update from npm (not part of the tests): antd 6.6.8 -> 6.7.0, about
# 4,000 files of which some hundreds change. The updater applies qup-make's
# partial package to a copy of the old release; the peer unpacks the whole
# new release with `xz -dc | tar -x` into an empty directory. Both are
# measured in the same run, best of 3, with the bytes each sends to storage
# (write_bytes of /proc/PID/io) and its number of write calls (syscw; the
# peer's include those into its pipe).
#
# Goal: updater time <= 1.0 x the peer's.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/build/bench
cache=$out/cache
work=$out/tree
build=$out/release
pkg=${TREE_PACKAGE:-antd}
v1=${TREE_OLD:-6.6.8}
v2=${TREE_NEW:-6.7.0}
mkdir -p "$cache"
rm -rf "$work" && mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target qup-make updater >/dev/null
qupmake=$build/tools/qupmake/qup-make
updater=$build/src/updater/updater
. bench/lib.sh

old=$(fetch "$pkg" "$v1")
new=$(fetch "$pkg" "$v2")
"$qupmake" --from "$old" --to "$new" -o "$work/update.qar" -q
tar -C "$new" -cf - . | xz -6 -T1 >"$work/new.tar.xz"

# io_of CMD...: runs CMD and prints "write_bytes syscw" of the finished
# command (a shell's counters take in those of the children it waited for).
io_of() {
  bash -c '"$@" >/dev/null 2>&1; awk "/^write_bytes/ {w=\$2} /^syscw/ {c=\$2} END {print w, c}" /proc/$$/io' _ "$@"
}

best_upd=1e30 best_tar=1e30 mem_upd=0 mem_tar=0
for _ in 1 2 3; do
  rm -rf "$work/install" "$work/update" "$work/empty"
  cp -a "$old" "$work/install"
  mkdir -p "$work/update" "$work/empty" && cp "$work/update.qar" "$work/update/"
  sync
  run_updater "$work/install" "$work/update" "$work/upd.time"
  read -r t m <"$work/upd.time"
  best_upd=$(python3 -c "print(min($best_upd, $t))") mem_upd=$m
  sync
  measure "$work/tar.time" bash -c "xz -dc '$work/new.tar.xz' | tar -x -C '$work/empty'"
  read -r t m <"$work/tar.time"
  best_tar=$(python3 -c "print(min($best_tar, $t))") mem_tar=$m
done
diff -r -q "$work/install" "$new" >/dev/null || { echo "bench: updater result differs" >&2; exit 1; }

# Bytes written, on one more run of each.
rm -rf "$work/install" "$work/update" "$work/empty"
cp -a "$old" "$work/install"
mkdir -p "$work/update" "$work/empty" && cp "$work/update.qar" "$work/update/"
read -r upd_w upd_c < <(cd "$work/install" && io_of env -u DISPLAY "$updater" "$work/update")
read -r tar_w tar_c < <(io_of bash -c "xz -dc '$work/new.tar.xz' | tar -x -C '$work/empty'")

files=$(find "$new" -type f | wc -l)
changed=$(grep -c '^\(add\|patch\|remove\)' "$work/update/update.manifest")
printf '%s %s -> %s: %s files, %s lines in the manifest; package %s KB, new release as tar.xz %s KB\n' \
  "$pkg" "$v1" "$v2" "$files" "$changed" "$(($(stat -c %s "$work/update.qar") / 1024))" \
  "$(($(stat -c %s "$work/new.tar.xz") / 1024))"
printf '%-40s %9s %9s %12s %12s\n' "" "seconds" "peak MB" "MB to disk" "write calls"
printf '%-40s %9s %9s %12s %12s\n' "updater, partial package" "$best_upd" "$((mem_upd / 1024))" \
  "$((upd_w >> 20))" "$upd_c"
printf '%-40s %9s %9s %12s %12s\n' "xz -dc | tar -x, whole new release" "$best_tar" \
  "$((mem_tar / 1024))" "$((tar_w >> 20))" "$tar_c"
printf 'updater / peer = %s (goal <= 1.0)\n' "$(ratio "$best_upd" "$best_tar")"
