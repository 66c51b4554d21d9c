#!/usr/bin/env python3
"""Generated files for the large-update benchmark, cut from a corpus of real
files (npm binaries and trees) so that they compress like real ones.

gen_tree.py CORPUS_DIR OLD_DIR NEW_DIR COUNT TOTAL_MB CHANGED BIG_MB...

Writes COUNT files of about TOTAL_MB together under OLD_DIR/data and the
same under NEW_DIR/data, the first CHANGED of them changed in NEW_DIR by a few
small edits, plus one file of each BIG_MB size (changed too) under big/.
The same arguments give the same bytes."""
import os
import random
import sys

corpus_dir, old_dir, new_dir = sys.argv[1:4]
count, total_mb, changed = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
big_sizes = [int(x) for x in sys.argv[7:]]

parts = []
for root, _, files in os.walk(corpus_dir):
    for f in sorted(files):
        p = os.path.join(root, f)
        if os.path.isfile(p) and not os.path.islink(p) and os.path.getsize(p) > 4096:
            parts.append(p)
parts.sort()
corpus = b"".join(open(p, "rb").read() for p in parts)
if len(corpus) < 64 << 20:
    sys.exit("gen_tree: corpus too small: %d bytes" % len(corpus))
rng = random.Random(42)


def cut(size):
    out = bytearray()
    while len(out) < size:
        n = min(size - len(out), rng.randint(64 << 10, 8 << 20))
        at = rng.randrange(0, len(corpus) - n)
        out += corpus[at:at + n]
    return out


def edit(data, edits):
    data = bytearray(data)
    for _ in range(edits):
        at = rng.randrange(0, max(1, len(data) - 64))
        kind = rng.randrange(3)
        if kind == 0:
            data[at:at + 16] = os.urandom(16)
        elif kind == 1:
            data[at:at] = os.urandom(rng.randint(1, 200))
        else:
            del data[at:at + rng.randint(1, 200)]
    return data


def put(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


mean = (total_mb << 20) // max(1, count)
for i in range(count):
    size = max(1, int(rng.expovariate(1.0 / mean)))
    rel = "data/%02d/%05d.bin" % (i % 97, i)
    data = cut(size)
    put(os.path.join(old_dir, rel), data)
    put(os.path.join(new_dir, rel), edit(data, rng.randint(1, 4)) if i < changed else data)
for k, mb in enumerate(big_sizes):
    rel = "big/pack%d.dat" % k
    data = cut(mb << 20)
    put(os.path.join(old_dir, rel), data)
    put(os.path.join(new_dir, rel), edit(data, 24))
