#!/usr/bin/env python3
"""Draws the progress window's default icon: a white arrow coming down into a
tray on a rounded blue square. Pure Python (zlib only), so the picture can be
remade anywhere and byte for byte the same.

    scripts/make-icon.py [output.png] [size]
"""
import struct
import sys
import zlib

SAMPLES = 4  # per axis and pixel, for smooth edges


def rounded_square(x, y, size, radius):
    # Inside test of a square [0, size) with corners of the given radius.
    cx = min(max(x, radius), size - radius)
    cy = min(max(y, radius), size - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_arrow(u, v):
    # u, v in 0..1 over the icon. Shaft, then a triangular head pointing down.
    if 0.43 <= u <= 0.57 and 0.16 <= v <= 0.50:
        return True
    if 0.44 <= v <= 0.70:
        half = 0.22 * (0.70 - v) / 0.26
        return abs(u - 0.5) <= half
    return False


def in_tray(u, v):
    # A U-shaped tray under the arrow head.
    if 0.74 <= v <= 0.82 and 0.20 <= u <= 0.80:
        return True
    if 0.58 <= v <= 0.82 and (0.20 <= u <= 0.28 or 0.72 <= u <= 0.80):
        return True
    return False


def pixel(px, py, size):
    acc = [0.0, 0.0, 0.0, 0.0]
    radius = size * 0.2
    for sy in range(SAMPLES):
        for sx in range(SAMPLES):
            x = px + (sx + 0.5) / SAMPLES
            y = py + (sy + 0.5) / SAMPLES
            if not rounded_square(x, y, size, radius):
                continue
            u, v = x / size, y / size
            if in_arrow(u, v) or in_tray(u, v):
                rgb = (255, 255, 255)
            else:
                # Lighter at the top, deeper at the bottom.
                rgb = (int(74 - 40 * v), int(150 - 60 * v), int(230 - 50 * v))
            acc[0] += rgb[0]
            acc[1] += rgb[1]
            acc[2] += rgb[2]
            acc[3] += 1
    n = SAMPLES * SAMPLES
    if acc[3] == 0:
        return (0, 0, 0, 0)
    # Colour averaged over covered samples, coverage as alpha.
    return (round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]),
            round(255 * acc[3] / n))


def chunk(tag, data):
    body = tag + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "src/progress/resources/updater.png"
    size = int(sys.argv[2]) if len(sys.argv) > 2 else 48
    rows = bytearray()
    for py in range(size):
        rows.append(0)  # filter: none
        for px in range(size):
            rows.extend(pixel(px, py, size))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open(out, "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
