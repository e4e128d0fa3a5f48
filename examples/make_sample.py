#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the demo's sample file, examples/sample.bin (4096 bytes).

The layout is made to be recognised in datlens and to give every snipr
command something to show:
  0x000  "SKSAMPLE", then version, record count, and the offsets of the
         float table, the text and the records (little-endian 32-bit)
  0x040  16 floats: 1, -1, 100, 42000, pi, e, 0.5, -0.25, a denormal,
         the largest float, +inf, -inf, nan, 0, -0, 1e-3
  0x080  32 signed 16-bit values from -32768 up in steps of 2048
  0x0c0  the bytes 0..63
  0x100  the powers of two 2^0..2^31 as 32-bit values
  0x180  zero bytes up to the text
  0x200  a few lines of text, zero-padded to 0x400
  0x400  192 records of 16 bytes: "R" and 3 digits, the index (32-bit),
         index / 4 as a float, and the marker 0xDEADBEEF
Usage: make_sample.py [output]   (default: sample.bin next to this script)
"""
import math
import os
import struct
import sys

SIZE = 4096
RECORDS = 192


def build():
    out = bytearray()
    out += b"SKSAMPLE"
    out += struct.pack("<5I", 1, RECORDS, 0x40, 0x200, 0x400)
    out += bytes(0x40 - len(out))

    floats = [1.0, -1.0, 100.0, 42000.0, math.pi, math.e, 0.5, -0.25,
              1e-45, 3.4028234663852886e38, math.inf, -math.inf, math.nan,
              0.0, -0.0, 1e-3]
    out += struct.pack("<16f", *floats)
    out += struct.pack("<32h", *[-32768 + 2048 * k for k in range(32)])
    out += bytes(range(64))
    out += struct.pack("<32I", *[1 << k for k in range(32)])
    out += bytes(0x200 - len(out))

    text = (b"SnipKit sample file.\n"
            b"Bytes 0x40..0x7f hold 16 floats, 0x80..0xbf 32 shorts,\n"
            b"0xc0..0xff the bytes 0 to 63, 0x100..0x17f powers of two,\n"
            b"and from 0x400 on 192 records of 16 bytes each.\n")
    out += text + bytes(0x400 - 0x200 - len(text))

    for k in range(RECORDS):
        out += b"R%03d" % k + struct.pack("<IfI", k, k / 4.0, 0xDEADBEEF)
    assert len(out) == SIZE, len(out)
    return bytes(out)


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "sample.bin")
    with open(path, "wb") as f:
        f.write(build())


if __name__ == "__main__":
    main()
