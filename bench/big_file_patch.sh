#!/usr/bin/env bash
# A tiny change to a large file (not part of the tests): a 500 MB file cut
# from real npm executables, 24 bytes changed in its middle. The updater
# applies qbsdiff's patch (a package of one "patch" line) to a copy of the
# old file; the peer is `zstd -d --long --patch-from` with zstd's own patch
# for the same pair. cksum of the file is shown for scale. Best of 3 each,
# in the same run.
#
# Goals: updater time <= 1.0 x zstd's; its peak memory <= the file + 64 MB.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/build/bench
cache=$out/cache
work=$out/bigfile
build=$out/release
size_mb=${BIG_FILE_MB:-500}
mkdir -p "$cache"
rm -rf "$work" && mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target qbsdiff qar updater >/dev/null
qbsdiff=$build/tools/qbsdiff/qbsdiff
qar=$build/tools/qar/qar
updater=$build/src/updater/updater
. bench/lib.sh

corpus=$work/corpus
mkdir -p "$corpus"
for p in "@next/swc-linux-x64-gnu 14.0.3" "@swc/core-linux-x64-gnu 1.3.100" \
  "@esbuild/linux-x64 0.19.0" "turbo-linux-64 1.11.2"; do
  read -r name v <<<"$p"
  cp -a "$(fetch "$name" "$v")" "$corpus/${name//\//-}"
done
python3 - "$corpus" "$work/old.dat" "$work/new.dat" "$size_mb" <<'PY'
import os, random, sys
corpus_dir, old_path, new_path, mb = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
parts = sorted(os.path.join(r, f) for r, _, fs in os.walk(corpus_dir) for f in fs
               if os.path.getsize(os.path.join(r, f)) > 4096)
corpus = b"".join(open(p, "rb").read() for p in parts)
rng = random.Random(7)
size = mb << 20
with open(old_path, "wb") as old:
    left = size
    while left:
        n = min(left, rng.randint(1 << 20, 16 << 20))
        at = rng.randrange(0, len(corpus) - n)
        old.write(corpus[at:at + n])
        left -= n
with open(new_path, "wb") as new, open(old_path, "rb") as old:
    data = bytearray(old.read())
    mid = len(data) // 2
    data[mid:mid + 24] = bytes((b + 1) & 0xFF for b in data[mid:mid + 24])
    new.write(data)
PY
rm -rf "$corpus"

measure "$work/diff.time" "$qbsdiff" --no-progress "$work/old.dat" "$work/new.dat" "$work/big.patch"
mkdir -p "$work/stage"
printf 'patch "big.patch" "big.dat"\n' >"$work/stage/update.manifest"
mv "$work/big.patch" "$work/stage/big.patch"
"$qar" -c -f "$work/update.qar" -C "$work/stage" update.manifest big.patch
rm -rf "$work/stage"
zstd -q -f --long=31 "--patch-from=$work/old.dat" "$work/new.dat" -o "$work/big.zst"

best_upd=1e30 best_zstd=1e30 best_ck=1e30 mem_upd=0 mem_zstd=0
for _ in 1 2 3; do
  rm -rf "$work/install" "$work/update" "$work/zout.dat"
  mkdir -p "$work/install" "$work/update"
  cp "$work/old.dat" "$work/install/big.dat"
  cp "$work/update.qar" "$work/update/"
  sync
  run_updater "$work/install" "$work/update" "$work/upd.time"
  read -r t m <"$work/upd.time"
  best_upd=$(python3 -c "print(min($best_upd, $t))") mem_upd=$m
  sync
  measure "$work/zstd.time" zstd -d -q -f --long=31 "--patch-from=$work/old.dat" "$work/big.zst" \
    -o "$work/zout.dat"
  read -r t m <"$work/zstd.time"
  best_zstd=$(python3 -c "print(min($best_zstd, $t))") mem_zstd=$m
  measure "$work/ck.time" cksum "$work/old.dat"
  read -r t m <"$work/ck.time"
  best_ck=$(python3 -c "print(min($best_ck, $t))")
done
cmp -s "$work/install/big.dat" "$work/new.dat" || { echo "bench: updater result differs" >&2; exit 1; }
cmp -s "$work/zout.dat" "$work/new.dat" || { echo "bench: zstd result differs" >&2; exit 1; }

read -r _ dm <"$work/diff.time"
printf 'a %s MB file, 24 bytes changed: package %s bytes (qbsdiff %s MB peak), zstd patch %s bytes\n' \
  "$size_mb" "$(stat -c %s "$work/update.qar")" "$((dm / 1024))" "$(stat -c %s "$work/big.zst")"
printf '%-44s %9s %9s\n' "" "seconds" "peak MB"
printf '%-44s %9s %9s\n' "updater" "$best_upd" "$((mem_upd / 1024))"
printf '%-44s %9s %9s\n' "zstd -d --long --patch-from" "$best_zstd" "$((mem_zstd / 1024))"
printf '%-44s %9s\n' "cksum of the old file" "$best_ck"
printf 'updater / zstd = %s (goal <= 1.0); memory goal <= %s MB\n' \
  "$(ratio "$best_upd" "$best_zstd")" "$((size_mb + 64))"
