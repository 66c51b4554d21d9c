#!/usr/bin/env bash
# CRC-32 throughput over 100 MB of random bytes: ours (common/crc32, the
# bzip2 CRC that the patch action computes, sixteen bytes per step) beside
# two peers measured in the same run on the same file:
#   - zlib's crc32 through python3's zlib.crc32 (reflected CRC-32, in memory),
#   - GNU cksum (the same polynomial unreflected, plus a length suffix),
#     reading the file from the page cache.
# Each figure is the best of 3 passes. Not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/bench
mkdir -p "$out"
size=${CRC_BENCH_BYTES:-100000000}
input=$out/crc_input.bin

c++ -std=c++17 -O2 -DNDEBUG -Isrc bench/crc_bench.cpp src/common/crc32.cpp -o "$out/crc_bench"
[ "$(stat -c %s "$input" 2>/dev/null || echo 0)" = "$size" ] ||
  head -c "$size" /dev/urandom >"$input"

read -r ours _ < <("$out/crc_bench" "$input" 3)

zlib_mbs=$(python3 - "$input" <<'PY'
import sys, time, zlib
data = open(sys.argv[1], "rb").read()
best = 1e30
for _ in range(3):
    t0 = time.perf_counter()
    zlib.crc32(data)
    best = min(best, time.perf_counter() - t0)
print("%.1f" % (len(data) / best / 1e6))
PY
)

cksum_mbs=$(python3 - "$input" <<'PY'
import subprocess, sys, time, os
size = os.path.getsize(sys.argv[1])
best = 1e30
for _ in range(3):
    t0 = time.perf_counter()
    subprocess.run(["cksum", sys.argv[1]], check=True, stdout=subprocess.DEVNULL)
    best = min(best, time.perf_counter() - t0)
print("%.1f" % (size / best / 1e6))
PY
)

ratio() { python3 -c "print('%.2f' % ($1 / $2))"; }
printf '%-46s %9s %14s\n' "CRC-32 over $((size / 1000000)) MB" "MB/s" "peer / ours"
printf '%-46s %9s %14s\n' "qup crc32 (bzip2 CRC, 16 bytes per step)" "$ours" "-"
printf '%-46s %9s %14s\n' "zlib crc32 (python3 zlib.crc32, in memory)" "$zlib_mbs" "$(ratio "$zlib_mbs" "$ours")"
printf '%-46s %9s %14s\n' "GNU cksum $(cksum --version | head -1 | awk '{print $NF}') (file in page cache)" \
  "$cksum_mbs" "$(ratio "$cksum_mbs" "$ours")"
printf '%-46s %9s\n' "goal for qup crc32" ">= 2000"
