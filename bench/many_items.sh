#!/usr/bin/env bash
# Many items (not part of the tests): updates of 10,000 and of 100,000
# small files, and archives of as many items, each timed in the same run;
# the goal is linear time: the 100,000 case <= 12 x the 10,000 case.
#   - add lines that replace existing files (every one is backed up);
#   - add lines of new files whose names all fall into one of the archive's
#     256 hash chains;
#   - qar -t of that archive.
# The packages are written here by a small writer of the archive format
# (bzip2 level 1 per item, to keep their making short).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=$root/build/bench
work=$out/many
build=$out/release
rm -rf "$work" && mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DQUP_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" -j2 --target qar updater >/dev/null
qar=$build/tools/qar/qar
updater=$build/src/updater/updater
. bench/lib.sh

# make_case DIR N KIND: DIR/install (the old files for "replace") and
# DIR/update/update.qar.
make_case() {
  python3 - "$1" "$2" "$3" <<'PY'
import bz2, os, struct, sys
base, n, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3]

def name_hash(b):
    h = 0
    for c in b:
        h = (h * 37 + c) & 0xFFFFFFFF
    return h

def chain97(prefix):
    p = prefix.encode()
    while True:
        last = (97 - name_hash(p) * 37) & 0xFF
        if last not in (0, ord("/"), ord('"'), ord("\n"), ord("\r")):
            return p + bytes([last])
        p += b"x"

names = []
for i in range(n):
    if kind == "replace":
        names.append(("d%03d/f%06d" % (i % 500, i)).encode())
    else:
        names.append(chain97("c%03d/n%06d-" % (i % 500, i)))
install = os.path.join(base, "install")
os.makedirs(install, exist_ok=True)
if kind == "replace":
    for nm in names:
        p = os.path.join(install, nm.decode("latin-1"))
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(b"old contents of " + nm + b"\n")
manifest = b"".join(b'add "' + nm + b'"\n' for nm in names)
items = [(b"update.manifest", manifest)] + [(nm, b"new contents of " + nm + b"\n") for nm in names]
os.makedirs(os.path.join(base, "update"), exist_ok=True)
with open(os.path.join(base, "update", "update.qar"), "wb") as f:
    f.write(b"QAR1" + b"\0\0\0\0")
    index = bytearray()
    for nm, data in items:
        stored = bz2.compress(data, 1)
        index += struct.pack(">III", f.tell(), len(stored), 0o644) + nm + b"\0"
        f.write(stored)
    at = f.tell()
    f.write(struct.pack(">I", len(index)) + index)
    f.seek(4)
    f.write(struct.pack(">I", at))
PY
}

declare -A secs
for kind in replace chain; do
  for n in 10000 100000; do
    d=$work/$kind-$n
    make_case "$d" "$n" "$kind"
    sync
    measure "$d/qar.time" "$qar" -t -f "$d/update/update.qar"
    run_updater "$d/install" "$d/update" "$d/upd.time"
    read -r t _ <"$d/upd.time"
    secs[$kind-$n]=$t
    read -r t _ <"$d/qar.time"
    secs[qar-$kind-$n]=$t
    rm -rf "$d"
  done
done

printf '%-52s %10s %10s %8s\n' "" "10,000" "100,000" "ratio"
row() {
  printf '%-52s %10s %10s %8s\n' "$1" "${secs[$2-10000]}" "${secs[$2-100000]}" \
    "$(ratio "${secs[$2-100000]}" "$(python3 -c "print(max(${secs[$2-10000]}, 0.01))")")"
}
row "updater: add lines replacing existing files (s)" replace
row "updater: new files, names in one hash chain (s)" chain
row "qar -t, names in one hash chain (s)" qar-chain
echo "goal: ratio <= 12 (linear)"
