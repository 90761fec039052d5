#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the example firmware images of this folder as Intel HEX files.

Each image is the smallest program that the uploader recognises for its model: an ARM
vector table whose reset vector and startup signature word tell the chip family, a reset
handler that loops forever ("b ."), and the chip's flash configuration field left
unsecured with mass erase enabled, so that a board that runs it can always be flashed
again. On a real board the program does nothing; press the board's button (or let the
uploader reboot it) to load something else.

Usage: make_examples.py [OUTPUT_DIR]   (default: the folder of this script)
"""

import os
import struct
import sys

MODELS = {
    # file name: (initial stack pointer, reset vector, startup signature word)
    "teensy32_idle.hex": (0x20008000, 0x1BD, 0x00043F82),
    "teensylc_idle.hex": (0x20001800, 0x0C1, 0x00003F82),
}

# Flash configuration field at 0x400: backdoor key (8), program flash protection (4),
# FSEC 0xDE (unsecured, mass erase enabled, backdoor key disabled), FOPT 0xFF (reset
# defaults), data flash protection (2).
FLASH_CONFIG = bytes([0xFF] * 12 + [0xDE, 0xFF, 0xFF, 0xFF])


def build_image(sp, reset, signature):
    code = reset & ~1
    vectors = [sp] + [reset] * (code // 4 - 1)
    image = bytearray(struct.pack("<%dI" % len(vectors), *vectors))
    # b . ; nop ; then the signature word, 4-aligned, as the startup code's literal pool.
    image += bytes([0xFE, 0xE7, 0x00, 0xBF])
    image += struct.pack("<I", signature)
    image += bytes([0xFF] * (0x400 - len(image)))
    image += FLASH_CONFIG
    return bytes(image)


def hex_record(address, rtype, data):
    body = bytes([len(data), (address >> 8) & 0xFF, address & 0xFF, rtype]) + data
    checksum = (-sum(body)) & 0xFF
    return ":" + (body + bytes([checksum])).hex().upper() + "\n"


def to_ihex(image):
    lines = [hex_record(offset, 0, image[offset:offset + 16]) for offset in range(0, len(image), 16)]
    lines.append(hex_record(0, 1, b""))
    return "".join(lines)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for name, (sp, reset, signature) in MODELS.items():
        with open(os.path.join(out, name), "w", newline="\n") as f:
            f.write(to_ihex(build_image(sp, reset, signature)))


if __name__ == "__main__":
    main()
