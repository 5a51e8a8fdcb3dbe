#!/usr/bin/env python3
"""Draws the program's icon and writes it as haldrin.ico: one 32 x 32 image in the 16 standard
colours (4 bits per pixel), with a transparency mask. Run it again after changing the picture.

The picture: a yellow folder holding two sheets, and a green arrow pointing into it."""

import struct
from pathlib import Path

SIZE = 32
PALETTE = [  # the 16 standard colours, as (red, green, blue)
    (0x00, 0x00, 0x00), (0x80, 0x00, 0x00), (0x00, 0x80, 0x00), (0x80, 0x80, 0x00),
    (0x00, 0x00, 0x80), (0x80, 0x00, 0x80), (0x00, 0x80, 0x80), (0xC0, 0xC0, 0xC0),
    (0x80, 0x80, 0x80), (0xFF, 0x00, 0x00), (0x00, 0xFF, 0x00), (0xFF, 0xFF, 0x00),
    (0x00, 0x00, 0xFF), (0xFF, 0x00, 0xFF), (0x00, 0xFF, 0xFF), (0xFF, 0xFF, 0xFF),
]
BLACK, GREEN, OLIVE, SILVER, GRAY, LIME, YELLOW, WHITE = 0, 2, 3, 7, 8, 10, 11, 15
CLEAR = None


def draw():
    grid = [[CLEAR] * SIZE for _ in range(SIZE)]

    def rect(x0, y0, x1, y1, fill, outline=None):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                edge = x in (x0, x1) or y in (y0, y1)
                grid[y][x] = outline if edge and outline is not None else fill

    # The folder's back with its tab.
    rect(2, 7, 12, 10, OLIVE, BLACK)
    rect(2, 9, 27, 28, OLIVE, BLACK)
    # Two sheets standing in it.
    rect(6, 4, 22, 20, SILVER, BLACK)
    rect(8, 2, 24, 18, WHITE, BLACK)
    for y in range(5, 17, 3):
        for x in range(11, 22):
            grid[y][x] = GRAY
    # The folder's front, a little lower than the back.
    rect(2, 13, 27, 28, YELLOW, BLACK)
    for x in range(3, 27):
        grid[14][x] = WHITE

    # The arrow: a shaft from the right, a head pointing left into the folder.
    for y in range(19, 24):
        for x in range(22, 31):
            grid[y][x] = LIME
    for i in range(7):
        for y in range(21 - i, 22 + i):
            grid[y][15 + i] = LIME
    # Its outline: every arrow pixel next to a non-arrow pixel turns dark green.
    arrow = {(x, y) for y in range(SIZE) for x in range(SIZE) if grid[y][x] == LIME}
    for x, y in arrow:
        around = [(x + dx, y + dy) for dx, dy in ((1, 0), (-1, 0), (0, 1), (0, -1))]
        if any(p not in arrow for p in around):
            grid[y][x] = GREEN
    return grid


def encode(grid):
    # Rows run bottom-up; each row of the colour image is 16 bytes, of the mask 4 bytes.
    pixels = bytearray()
    mask = bytearray()
    for row in reversed(grid):
        for x in range(0, SIZE, 2):
            hi, lo = (row[x] or 0), (row[x + 1] or 0)
            pixels.append(hi << 4 | lo)
        bits = 0
        for x in range(SIZE):
            bits = bits << 1 | (1 if row[x] is CLEAR else 0)
        mask += struct.pack(">I", bits)
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in PALETTE)
    header = struct.pack("<IiiHHIIiiII", 40, SIZE, SIZE * 2, 1, 4, 0,
                         len(pixels) + len(mask), 0, 0, 16, 0)
    image = header + palette + bytes(pixels) + bytes(mask)
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 16, 0, 1, 4, len(image), 6 + 16)
    return directory + entry + image


if __name__ == "__main__":
    out = Path(__file__).with_name("haldrin.ico")
    out.write_bytes(encode(draw()))
    print(f"wrote {out} ({out.stat().st_size} bytes)")
