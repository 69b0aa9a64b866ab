#!/usr/bin/env python3
"""Draws the app's 64x64 logo into logo.png: a red rounded square with three white nodes joined
into a triangle (players meeting on one network). Standard library only; 4x4 supersampling.

Run from this folder: python3 make_logo.py
"""
import math
import struct
import zlib

SIZE = 64
SS = 4  # samples per pixel along each axis
RED = (0xE0, 0x38, 0x3E)
WHITE = (0xFF, 0xFF, 0xFF)

NODES = [(32.0, 17.0), (17.5, 43.0), (46.5, 43.0)]
NODE_R = 7.0
LINK_W = 3.2
CORNER = 15.0


def in_rounded_square(x, y):
    lo, hi = 1.0, SIZE - 1.0
    if x < lo or x > hi or y < lo or y > hi:
        return False
    cx = min(max(x, lo + CORNER), hi - CORNER)
    cy = min(max(y, lo + CORNER), hi - CORNER)
    return (x - cx) ** 2 + (y - cy) ** 2 <= CORNER ** 2


def dist_to_segment(px, py, a, b):
    ax, ay = a
    bx, by = b
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def in_mark(x, y):
    for n in NODES:
        if math.hypot(x - n[0], y - n[1]) <= NODE_R:
            return True
    for i in range(3):
        if dist_to_segment(x, y, NODES[i], NODES[(i + 1) % 3]) <= LINK_W / 2:
            return True
    return False


def pixel(px, py):
    bg = mark = 0
    for sy in range(SS):
        for sx in range(SS):
            x = px + (sx + 0.5) / SS
            y = py + (sy + 0.5) / SS
            if in_rounded_square(x, y):
                if in_mark(x, y):
                    mark += 1
                else:
                    bg += 1
    total = SS * SS
    cover = bg + mark
    if cover == 0:
        return (0, 0, 0, 0)
    rgb = tuple(round((RED[i] * bg + WHITE[i] * mark) / cover) for i in range(3))
    return rgb + (round(255 * cover / total),)


def chunk(kind, data):
    c = kind + data
    return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)


def main():
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)  # filter: none
        for x in range(SIZE):
            rows.extend(pixel(x, y))
    png = b"\x89PNG\r\n\x1a\n"
    png += chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(bytes(rows), 9))
    png += chunk(b"IEND", b"")
    with open("logo.png", "wb") as f:
        f.write(png)


if __name__ == "__main__":
    main()
