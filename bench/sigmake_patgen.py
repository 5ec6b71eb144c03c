#!/usr/bin/env python3
"""Writes a synthetic FLIRT pattern file for timing sigmake.

    sigmake_patgen.py <modules> <output.pat> [seed]

The mix follows real libraries (lengths as in a real Lua library: a tenth under 32 bytes,
median near 90, a few long ones): code starts with a few common prologues (so patterns share
prefixes deep into the tree), relocated 4-byte fields are variable bytes and referenced names,
about one module in ten is shorter than 32 bytes, long modules have tails. A small share of
modules repeats an earlier one: the same module again (merged), the same bytes under another
name (a collision), another tail byte (told apart by it) or other referenced names (told apart
by a reference).
"""
import random
import sys
import zlib

PROLOGUES = [bytes.fromhex(h) for h in (
    "558BEC", "558BEC83EC", "558BEC6AFF68", "8BFF558BEC", "5356578B7C24", "53558B6C240C", "568B742408",
    "8B442404", "8B4C2404", "83EC", "81EC", "6A", "51", "B8", "E9", "FF25", "C3",
    "4883EC28", "4883EC38", "48895C2408", "4C8BDC", "4053", "488BC4", "33C0C3",
)]


def fields(length, rnd):
    """Offsets of relocated 4-byte fields, ascending, not overlapping."""
    offsets = []
    at = rnd.randint(1, 12)
    while at + 4 <= length:
        if rnd.random() < 0.35:
            offsets.append(at)
            at += 4
        at += rnd.randint(3, 24)
    return offsets


def hex4or8(value):
    return "%04X" % value if value < 0x8000 else "%08X" % value


def line_for(code, relocs, names, refs):
    length = len(code)
    text = code.hex().upper()
    for at in relocs:
        text = text[:2 * at] + "........" + text[2 * at + 8:]
    variable = set()
    for at in relocs:
        variable.update(range(at, at + 4))
    pattern = (text[:64] + "." * 64)[:64]
    cl = 0
    while cl < 255 and 32 + cl < length and 32 + cl not in variable:
        cl += 1
    crc = zlib.crc32(code[32:32 + cl]) & 0xFFFF if cl else 0
    tail = text[2 * (32 + cl):] if length > 32 + cl else ""
    parts = [pattern, "%02X" % cl, "%04X" % crc, hex4or8(length)]
    for offset, local, name in names:
        parts.append(":" + hex4or8(offset) + ("@" if local else ""))
        parts.append(name)
    for offset, name in refs:
        parts.append("^" + hex4or8(offset))
        parts.append(name)
    return " ".join(parts) + " " + tail


def main():
    count = int(sys.argv[1])
    output = sys.argv[2]
    rnd = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 1)
    targets = ["_target%d" % i for i in range(5000)] + ["?helper%d@Impl@detail@@YAXPAX@Z" % i for i in range(2000)]
    earlier = []   # (code, relocs, names, refs) of some modules, for the repeats
    with open(output, "w", newline="") as out:
        for i in range(count):
            kind = rnd.random()
            if earlier and kind < 0.005:
                code, relocs, names, refs = rnd.choice(earlier)                      # same module again
            elif earlier and kind < 0.008:
                code, relocs, names, refs = rnd.choice(earlier)                      # collision
                names = [(0, False, "_collides%d" % i)]
            elif earlier and kind < 0.018:
                code, relocs, names, refs = rnd.choice(earlier)                      # another tail byte
                fixed = [p for p in range(len(code) - 1, 32, -1) if all(not (r <= p < r + 4) for r in relocs)]
                if fixed:
                    p = fixed[0]
                    code = code[:p] + bytes([(code[p] + 1) & 0xFF]) + code[p + 1:]
                names = [(0, False, "_variant%d" % i)]
            elif earlier and kind < 0.028:
                code, relocs, names, refs = rnd.choice(earlier)                      # other references
                refs = [(offset, name + "_v%d" % i) for offset, name in refs]
                names = [(0, False, "_sibling%d" % i)]
            else:
                r = rnd.random()
                length = (rnd.randint(5, 31) if r < 0.10 else rnd.randint(32, 150) if r < 0.70 else
                          rnd.randint(150, 400) if r < 0.95 else rnd.randint(400, 1500))
                prologue = rnd.choice(PROLOGUES)
                code = (prologue + rnd.randbytes(length))[:length]
                relocs = fields(length, rnd)
                name = ("_func%d" % i) if rnd.random() < 0.6 else ("?method%d@Class%d@@QAEXH@Z" % (i, i % 977))
                names = [(0, False, name)]
                if length > 40 and rnd.random() < 0.2:
                    names.append((rnd.randint(1, length - 1), True, "$LN%d" % rnd.randint(1, 99)))
                refs = [(at, rnd.choice(targets)) for at in relocs]
                if len(earlier) < 20000 and rnd.random() < 0.05:
                    earlier.append((code, relocs, names, refs))
            out.write(line_for(code, relocs, names, refs) + "\r\n")
        out.write("---\r\n")


if __name__ == "__main__":
    main()
