#!/usr/bin/env python3
"""Draws Brantle's icon and writes it as a Windows .ico file.

One image, 32x32 pixels, 32 bits per pixel (BGRA with a real alpha channel): a rounded
blue tile holding three stacked library "books" and an orange signature stroke across them.
Each pixel is supersampled 4x4 so the edges come out smooth.

    scripts/make-icon.py [OUTPUT]      (default: app/Brantle.ico next to this script's repo)
"""
import math
import os
import struct
import sys

SIZE = 32
SUB = 4  # supersamples per axis


def rounded_rect(x, y, left, top, right, bottom, radius):
    """True when (x, y) lies inside the rounded rectangle."""
    cx = min(max(x, left + radius), right - radius)
    cy = min(max(y, top + radius), bottom - radius)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def near_curve(x, y, width):
    """True when (x, y) lies within width/2 of the signature stroke, a sine swash."""
    if not 6.0 <= x <= 27.0:
        return False
    cy = 25.5 - 2.2 * math.sin((x - 6.0) / 21.0 * 2.0 * math.pi) - (x - 6.0) * 0.12
    return abs(y - cy) <= width / 2.0


def shade(x, y):
    """Colour (r, g, b, a) of one sample point, painted back to front."""
    colour = (0, 0, 0, 0)
    if rounded_rect(x, y, 1.0, 1.0, 31.0, 31.0, 6.0):
        t = y / SIZE  # top-to-bottom gradient
        colour = (int(30 + 20 * t), int(90 - 30 * t), int(170 - 50 * t), 255)
    books = [(8.0, 5.0, 25.0, 9.0), (6.0, 10.5, 23.0, 14.5), (9.0, 16.0, 26.0, 20.0)]
    for left, top, right, bottom in books:
        if rounded_rect(x, y, left, top, right, bottom, 1.2):
            colour = (236, 240, 245, 255)
            if left + 2.0 <= x <= left + 3.2:  # the spine band
                colour = (150, 170, 200, 255)
    if near_curve(x, y, 2.6):
        colour = (245, 150, 30, 255)
    return colour


def render():
    pixels = []
    for py in range(SIZE):
        row = []
        for px in range(SIZE):
            acc = [0, 0, 0, 0]
            for sy in range(SUB):
                for sx in range(SUB):
                    r, g, b, a = shade(px + (sx + 0.5) / SUB, py + (sy + 0.5) / SUB)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SUB * SUB
            alpha = acc[3] / n
            if acc[3]:
                rgb = [round(c / acc[3]) for c in acc[:3]]
            else:
                rgb = [0, 0, 0]
            row.append((rgb[0], rgb[1], rgb[2], round(alpha)))
        pixels.append(row)
    return pixels


def ico_bytes(pixels):
    """ICONDIR + one ICONDIRENTRY + a BITMAPINFOHEADER image (XOR rows bottom-up, then AND mask)."""
    xor = bytearray()
    for row in reversed(pixels):
        for r, g, b, a in row:
            xor += bytes((b, g, r, a))
    mask_stride = ((SIZE + 31) // 32) * 4
    mask = bytearray()
    for row in reversed(pixels):
        bits = bytearray(mask_stride)
        for x, (_, _, _, a) in enumerate(row):
            if a == 0:
                bits[x // 8] |= 0x80 >> (x % 8)
        mask += bits
    header = struct.pack('<IiiHHIIiiII', 40, SIZE, SIZE * 2, 1, 32, 0, len(xor) + len(mask), 0, 0, 0, 0)
    image = header + xor + mask
    icondir = struct.pack('<HHH', 0, 1, 1)
    entry = struct.pack('<BBBBHHII', SIZE, SIZE, 0, 0, 1, 32, len(image), 6 + 16)
    return icondir + entry + image


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, 'app', 'Brantle.ico')
    with open(out, 'wb') as f:
        f.write(ico_bytes(render()))


if __name__ == '__main__':
    main()
