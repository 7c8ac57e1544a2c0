#!/usr/bin/env python3
"""Writes the seeds of the spool and recovery targets in their input form
(see fuzz/journal_input.h): record bodies that the targets frame.

    fuzz/journal_seeds.py            (from the repository's root)

Record: kind byte (0 stored message, 1 packet message, 2 packet's end
mark; 0xF0 | k for kind k as it stands), u8 source length, source, u16
rest length, rest. A message's rest is its 34-byte packed header, 144-byte
name block and text; a rest of zeros in the header and names makes the
recovery target take them from the stored message the source names."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))


def field(text, width):
    return text.encode()[:width - 1].ljust(width, b"\0")


def header(orig, dest, attr=0x0101, date="01 Jan 25  12:00:00"):
    (on, onode), (dn, dnode) = orig, dest
    return struct.pack("<HhhhhHH", 2, onode, dnode, on, dn, attr, 0) + field(date, 20)


def message(kind, source, orig, dest, text, to="Sysop", frm="Demo", subj="hello", raw_rest=None):
    rest = raw_rest if raw_rest is not None else (
        header(orig, dest) + field(to, 36) + field(frm, 36) + field(subj, 72) + text.encode())
    src = source if isinstance(source, bytes) else source.encode()
    return bytes([kind, len(src)]) + src + struct.pack("<H", len(rest)) + rest


def done(source, rest):
    src = source if isinstance(source, bytes) else source.encode()
    return bytes([2, len(src)]) + src + struct.pack("<H", len(rest)) + rest


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


NET = "\x01INTL 2:5020/77 2:5020/1999\r\x01MSGID: 2:5020/1999 1\rHello there\r"
ZONE1 = "\x01INTL 1:1/100 2:5020/1999\rTo another zone\r"
POINT = "\x01INTL 2:5020/1999 2:5020/1999\x01TOPT 1\rTo our point\r"
ATTACH = "\x01INTL 2:5020/52 2:5020/1999\rfile attached\r"

me, n77, n52 = (5020, 1999), (5020, 77), (5020, 52)
three = (message(0, "/netmail/1.msg", me, n77, NET) + message(0, "", me, (1, 100), ZONE1) +
          message(0, "", me, me, POINT))
packet = (message(1, "/out/in.pkt", n77, me, NET + "first\r") + message(1, "/out/in.pkt", n77, me, NET + "second\r") +
          done("/out/in.pkt", struct.pack("<QQQ", 412, 0, 0)))

# spool: two bytes say where the target cuts or changes the spool.
write("spool", "three", b"\x40\x01" + three)
write("spool", "packet", b"\x10\x02" + packet)
write("spool", "attach", b"\x99\x00" + message(0, "", me, n52, ATTACH, subj="/tmp/file.zip") + three[:120])
write("spool", "legacy-done", b"\x00\x03" + packet[:-29] + done("/out/in.pkt", struct.pack("<Q", 412)))
write("spool", "unknown-kind", b"\x05\x05" + three + bytes([0xF7, 0, 3, 0]) + b"abc" + three)
write("spool", "empty", b"\x00\x00")

# recovery: u8 flags (1: progress file, 2: damaged progress), u8 number of
# progress entries, 4 bytes each (file, base, last, mode), u16 progress
# offset (a record number, or a raw offset when larger), then records. A
# source of one byte names a file of the node (journal_input.h lists them).
entries = bytes([1, 2]) + bytes([4, 2, 0, 7]) + bytes([9, 2, 0, 7])
sel = lambda n: bytes([n])
stored = (message(0, sel(0), me, n77, "", raw_rest=b"") + message(0, sel(1), me, n77, "", raw_rest=b"") +
          message(0, sel(3), me, n77, "", raw_rest=b"") + message(0, sel(10), me, n77, "", raw_rest=b""))
pkt = (message(1, sel(5), n77, me, NET + "from a waiting packet\r") + done(sel(5), b"\x01") +
       message(1, sel(9), n77, me, NET + "outside\r") + done(sel(9), b"\x01"))
write("recovery", "no-progress", b"\x00\x00" + b"\x00\x00" + stored + pkt)
write("recovery", "cut-back", entries + b"\x02\x00" + stored + pkt + three)
write("recovery", "foreign", bytes([1, 3, 4, 1, 0, 5, 6, 1, 0, 2, 7, 3, 3, 1]) + b"\x01\x00" + pkt + three)
write("recovery", "damaged-progress", bytes([3, 1, 4, 2, 0, 7]) + b"\x00\x00" + stored + three)
write("recovery", "raw-offset", entries + b"\x30\x01" + three + stored)
