#!/usr/bin/env python3
"""Draws the tray menu's four item icons as 32 x 32 RGBA PNG files: one grey
glyph (142, 142, 147) with anti-aliased alpha on a transparent background.
Run it again only to change a picture; its output is kept in src/icons/."""
import math
import struct
import sys
import zlib

SIZE = 32
GREY = (142, 142, 147)
SS = 4  # samples per axis and pixel


def seg_dist(px, py, ax, ay, bx, by):
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)))
    return math.hypot(px - (ax + t * vx), py - (ay + t * vy))


def rounded_box(px, py, x0, y0, x1, y1, r):
    cx, cy = min(max(px, x0 + r), x1 - r), min(max(py, y0 + r), y1 - r)
    return math.hypot(px - cx, py - cy) <= r and x0 <= px <= x1 and y0 <= py <= y1


def x_mark(x, y):
    return seg_dist(x, y, 7, 6, 25, 26) <= 2.2 or seg_dist(x, y, 25, 6, 7, 26) <= 1.3


def camera(x, y):
    ring = rounded_box(x, y, 5, 5, 27, 27, 7) and not rounded_box(x, y, 7.5, 7.5, 24.5, 24.5, 4.8)
    lens = 3.6 <= math.hypot(x - 16, y - 16) <= 6.0
    dot = math.hypot(x - 21.8, y - 10.2) <= 1.6
    return ring or lens or dot


def play_button(x, y):
    if not rounded_box(x, y, 3, 8, 29, 24, 5):
        return False
    # The triangle is cut out of the filled box.
    inside_tri = x >= 13 and abs(y - 16) <= (20.5 - x) * (4.5 / 7.5)
    return not inside_tri


def group(x, y):
    def person(cx, top, scale):
        head = math.hypot(x - cx, y - (top + 4 * scale)) <= 3.6 * scale
        body = y >= top + 9.5 * scale and math.hypot((x - cx) / 1.25, y - (top + 17 * scale)) <= 6.5 * scale
        return head or (body and y <= top + 17 * scale)
    return person(12, 5, 1.0) or person(22, 8, 0.8)


def render(inside):
    rows = []
    for py in range(SIZE):
        row = bytearray([0])  # filter: none
        for px in range(SIZE):
            hits = sum(inside(px + (i + 0.5) / SS, py + (j + 0.5) / SS) for i in range(SS) for j in range(SS))
            a = round(255 * hits / (SS * SS))
            row += bytes(GREY) + bytes([a]) if a else b"\0\0\0\0"
        rows.append(bytes(row))
    return b"".join(rows)


def png(raw):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)  # 8-bit RGBA, not interlaced
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    out = sys.argv[1] if len(sys.argv) > 1 else "src/icons"
    for name, glyph in [("follow_x", x_mark), ("follow_instagram", camera), ("follow_youtube", play_button),
                        ("community", group)]:
        with open(f"{out}/{name}.png", "wb") as f:
            f.write(png(render(glyph)))
