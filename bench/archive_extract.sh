#!/usr/bin/env bash
# Extraction of one large archive item: ours (qar -x, through ArchiveReader,
# the updater's reader) beside bzip2 -dc of the very same bzip2 stream, cut
# raw out of the archive. The item is 64 MB (ARCHIVE_BENCH_BYTES) of real
# files from /usr/lib and /usr/share: shared libraries, then text, stored at
# bzip2 level 9 by qar -c. Wall time is the best of 3 runs of each, both
# writing to a file in the same directory (CPU time, user + system, is shown
# as well); peak memory is GNU time's maximum resident set size. Goals: ratio at most 1.10, our peak under 16 MB.
# Not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/lib.sh
work=$out/archive_extract
size=${ARCHIVE_BENCH_BYTES:-64000000}
runs=3

build_release qar
qar=$build/tools/qar/qar

mkdir -p "$work"
data=$work/data.bin
if [ "$(stat -c %s "$data" 2>/dev/null || echo 0)" != "$size" ]; then
  # Half binaries, half text and other shared data, in a fixed order.
  half=$((size / 2))
  # head ends the pipelines early on purpose.
  set +o pipefail
  { find /usr/lib/x86_64-linux-gnu -type f -name '*.so*' -size +16k 2>/dev/null | LC_ALL=C sort |
      xargs -d '\n' cat 2>/dev/null | head -c "$half"
    find /usr/share -type f -size +4k \( -name '*.txt' -o -name '*.xml' -o -name '*.html' \
      -o -name '*.py' -o -name '*.h' -o -name '*.mo' -o -name '*.svg' -o -name '*.js' \
      -o -name '*.css' -o -name '*.json' -o -name '*.pm' -o -name '*.pas' -o -name '*.inc' \
    -o -name '*.vim' \) 2>/dev/null |
      LC_ALL=C sort | xargs -d '\n' cat 2>/dev/null | head -c "$((size - half))"
  } >"$data"
  set -o pipefail
fi
actual=$(stat -c %s "$data")
[ "$actual" = "$size" ] || { echo "only $actual of $size bytes of input found" >&2; exit 1; }

archive=$work/big.qar
rm -f "$archive"
(cd "$work" && "$qar" -c -f big.qar data.bin)

# The item's stored stream, byte for byte, for the peer.
stored=$("$qar" -tv -f "$archive" | awk '$4 == "data.bin" {print $2}')
dd if="$archive" of="$work/data.bin.bz2" bs=1M iflag=skip_bytes,count_bytes skip=8 \
  count="$stored" status=none
python3 - "$archive" "$stored" <<'PY'
import struct, sys
with open(sys.argv[1], "rb") as f:
    head = f.read(8)
    index_offset = struct.unpack(">I", head[4:])[0]
    f.seek(index_offset)
    size = struct.unpack(">I", f.read(4))[0]
    entry = f.read(size)
    offset, length = struct.unpack(">II", entry[:8])
assert offset == 8 and length == int(sys.argv[2]), (offset, length)
PY

# Prints "wall-seconds cpu-seconds peak-KB": the best wall time and the best
# user+system time of the runs (the machine may be shared, and CPU time is
# the steadier figure), and the largest peak resident set.
best_of() {
  for _ in $(seq $runs); do
    /usr/bin/time -o "$work/time.txt" -f '%e %U %S %M' "$@" >/dev/null
    cat "$work/time.txt"
  done | python3 -c '
import sys
rows = [list(map(float, l.split())) for l in sys.stdin if l.strip()]
print("%.2f %.2f %d" % (min(r[0] for r in rows), min(r[1] + r[2] for r in rows),
                        max(r[3] for r in rows)))'
}

mkdir -p "$work/x"
read -r ours ours_cpu ours_kb < <(best_of "$qar" -x -f "$archive" -C "$work/x")
cmp "$data" "$work/x/data.bin"
read -r peer peer_cpu peer_kb < <(best_of sh -c "bzip2 -dc '$work/data.bin.bz2' >'$work/peer.bin'")
cmp "$data" "$work/peer.bin"

ratio() { python3 -c "print('%.3f' % ($1 / $2))"; }
printf 'input: %d bytes of /usr/lib and /usr/share files; stored stream %d bytes (bzip2 -9)\n' \
  "$size" "$stored"
printf '%-40s %8s %8s %12s\n' "extract one item, best of $runs" "wall s" "CPU s" "peak RSS KB"
printf '%-40s %8s %8s %12s\n' "qar -x (ArchiveReader)" "$ours" "$ours_cpu" "$ours_kb"
printf '%-40s %8s %8s %12s\n' "bzip2 -dc $(bzip2 --help 2>&1 | head -1 | grep -o 'Version [^,]*')" \
  "$peer" "$peer_cpu" "$peer_kb"
printf 'ratio ours / bzip2: wall %s, CPU %s (goal <= 1.10); our peak RSS %d KB (goal < 16384 KB)\n' \
  "$(ratio "$ours" "$peer")" "$(ratio "$ours_cpu" "$peer_cpu")" "$ours_kb"
rm -f "$work/peer.bin" "$work/x/data.bin"
