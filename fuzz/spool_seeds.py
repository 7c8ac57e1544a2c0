#!/usr/bin/env python3
"""Frames spool records as the spool writer does (src/outbound/spool.cpp).

    fuzz/spool_seeds.py IN OUT [--cut N]

IN holds records laid out plainly (34-byte packed header, 144-byte name
block, text ended by NUL), as the spool seeds were written before the spool
became a journal; OUT gets the mark and each record framed as a stored
message. With --cut, the last N bytes of OUT are left off (a record cut off
by a stop)."""
import struct
import sys

MARK = b"KIVJRNL1"
MASK = (1 << 64) - 1


def check(data):
    h = (0x9E3779B97F4A7C15 ^ len(data)) & MASK
    i = 0
    while i + 8 <= len(data):
        (w,) = struct.unpack_from("<Q", data, i)
        h = ((h ^ w) * 0x100000001B3) & MASK
        h ^= h >> 29
        i += 8
    for b in data[i:]:
        h = ((h ^ b) * 0x100000001B3) & MASK
    h ^= h >> 32
    return h & 0xFFFFFFFF


def frame(kind, source, rest):
    body = bytes([kind]) + struct.pack("<H", len(source)) + source + rest
    head = struct.pack("<I", len(body)) + body
    return head + struct.pack("<I", check(head))


def main():
    args = sys.argv[1:]
    cut = 0
    if "--cut" in args:
        i = args.index("--cut")
        cut = int(args[i + 1])
        del args[i:i + 2]
    src, dst = args
    data = open(src, "rb").read()
    out = bytearray(MARK)
    at = 0
    while len(data) - at >= 34 + 144:
        nul = data.find(b"\0", at + 34 + 144)
        end = len(data) if nul < 0 else nul + 1
        rest = data[at:end] + (b"" if nul >= 0 else b"\0")
        out += frame(1, b"", rest)
        at = end
    if cut:
        out = out[:-cut]
    open(dst, "wb").write(bytes(out))


if __name__ == "__main__":
    main()
