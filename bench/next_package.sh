#!/usr/bin/env bash
# Package size of a real release pair without a limit on patches (not part
# of the tests): next 14.0.3 -> 14.0.4 from npm, about 6,000 files of which
# some hundreds change. qup-make's partial package beside `tar -cf - | xz -9`
# of the new release, made in the same run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/build/bench
cache=$out/cache
work=$out/nextpkg
build=$out/release
pkg=${PKG_NAME:-next}
v1=${PKG_OLD:-14.0.3}
v2=${PKG_NEW:-14.0.4}
mkdir -p "$cache"
rm -rf "$work" && mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target qup-make qar updater >/dev/null
qupmake=$build/tools/qupmake/qup-make
. bench/lib.sh

old=$(fetch "$pkg" "$v1")
new=$(fetch "$pkg" "$v2")
measure "$work/make.time" "$qupmake" --from "$old" --to "$new" -o "$work/update.qar" -j 2
"$qupmake" --verify "$work/update.qar" --from "$old" --to "$new" --updater "$build/src/updater/updater" >/dev/null
measure "$work/xz.time" bash -c "tar -C '$new' -cf - . | xz -9 -T1 >'$work/new.tar.xz'"
"$qupmake" --from "$old" --to "$new" -o "$work/capped.qar" -j 2 --max-patches 512 >"$work/capped.out"

read -r mt _ <"$work/make.time"
read -r xt _ <"$work/xz.time"
ours=$(stat -c %s "$work/update.qar")
capped=$(stat -c %s "$work/capped.qar")
peer=$(stat -c %s "$work/new.tar.xz")
patched=$("$build/tools/qar/qar" -t -f "$work/update.qar" 2>/dev/null | grep -c '^\.qup/' || true)
printf '%s %s -> %s: %s files in the new release, %s patched\n' "$pkg" "$v1" "$v2" \
  "$(find "$new" -type f | wc -l)" "$patched"
printf '%-44s %12s %9s %10s\n' "" "bytes" "seconds" "/ tar|xz"
printf '%-44s %12s %9s %10s\n' "qup-make partial, no patch limit" "$ours" "$mt" "$(ratio "$ours" "$peer")"
printf '%-44s %12s %9s %10s\n' "qup-make partial, --max-patches 512" "$capped" "-" \
  "$(ratio "$capped" "$peer")"
printf '%-44s %12s %9s %10s\n' "tar -cf - NEW | xz -9" "$peer" "$xt" "1.00"
