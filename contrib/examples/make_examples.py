#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the example firmware images of this folder as Intel HEX (and ELF) files.

Each Teensy 3.x/LC image is the smallest program that the uploader recognises for its model:
an ARM vector table whose reset vector and startup signature word tell the chip family, a
reset handler that loops forever ("b ."), and the chip's flash configuration field left
unsecured with mass erase enabled, so that a board that runs it can always be flashed
again.

The Teensy 4.x image (Teensy 4.0, 4.1 and MicroMod share the i.MX RT1062 chip) is a 64 KiB
boot image linked at the FlexSPI flash window 0x60000000: the FlexSPI NOR configuration
block at offset 0, the image vector table at 0x1000 with its boot data, a vector table at
0x2000 whose reset handler loops forever, and a text that ends the image at 64 KiB. It is
written as Intel HEX and as a 32-bit ELF file with two loadable segments.

On a real board the programs do nothing; press the board's button (or let the uploader
reboot it) to load something else.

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


# ---- Teensy 4.x (i.MX RT1062) ----

FLASH_WINDOW = 0x60000000
IMXRT_IMAGE_SIZE = 64 * 1024
IVT_OFFSET = 0x1000
BOOT_DATA_OFFSET = 0x1020
VECTORS_OFFSET = 0x2000
# Top of the tightly coupled data memory that the chip starts with.
IMXRT_INITIAL_SP = 0x20008000
END_TEXT = b"Orbflash example: an idle loop for Teensy 4.x"


def flexspi_lut_instruction(opcode, pads, operand):
    """One FlexSPI lookup table instruction: opcode, number of pads (as 0 to 3 for 1, 2, 4
    and 8 pads), operand."""
    return (opcode << 10) | (pads << 8) | operand


def flexspi_config_block():
    """The 512-byte FlexSPI NOR configuration block: tag "FCFB", version 1.4.0, read
    sample clock from the DQS loopback, chip select hold and setup times, a serial NOR
    device on four pads, 2 MiB (the smallest flash of the three boards) and the quad read
    sequence (command 0xEB, 24-bit address, 6 dummy cycles, read) at lookup table entry 0."""
    block = bytearray(512)
    block[0:4] = b"FCFB"
    struct.pack_into("<I", block, 0x04, 0x56010400)
    block[0x0C] = 1  # read sample clock source: loopback from the DQS pad
    block[0x0D] = 3  # chip select hold time
    block[0x0E] = 3  # chip select setup time
    block[0x44] = 1  # device type: serial NOR
    block[0x45] = 4  # pads used for data
    block[0x46] = 1  # serial clock: the slowest setting
    struct.pack_into("<I", block, 0x50, 2 * 1024 * 1024)  # flash A1 size
    read = [
        flexspi_lut_instruction(0x01, 0, 0xEB),  # command on one pad
        flexspi_lut_instruction(0x02, 2, 24),  # 24-bit address on four pads
        flexspi_lut_instruction(0x0C, 2, 6),  # 6 dummy cycles
        flexspi_lut_instruction(0x09, 2, 4),  # read on four pads
        0,  # stop
    ]
    struct.pack_into("<%dH" % len(read), block, 0x80, *read)
    struct.pack_into("<I", block, 0x1C0, 256)  # page size
    struct.pack_into("<I", block, 0x1C4, 4096)  # sector size
    return bytes(block)


def build_imxrt_image():
    image = bytearray([0xFF] * IMXRT_IMAGE_SIZE)
    image[0:512] = flexspi_config_block()
    vectors = FLASH_WINDOW + VECTORS_OFFSET
    boot_data = FLASH_WINDOW + BOOT_DATA_OFFSET
    ivt_self = FLASH_WINDOW + IVT_OFFSET
    # Image vector table: header (tag 0xD1, length 0x0020 big-endian, version 0x40), entry
    # (the program's vector table), reserved, DCD (none), boot data, self, CSF (none),
    # reserved.
    ivt = bytes([0xD1, 0x00, 0x20, 0x40]) + struct.pack(
        "<7I", vectors, 0, 0, boot_data, ivt_self, 0, 0)
    image[IVT_OFFSET:IVT_OFFSET + 32] = ivt
    # Boot data: where the image starts, its size, no plugin.
    image[BOOT_DATA_OFFSET:BOOT_DATA_OFFSET + 16] = struct.pack(
        "<4I", FLASH_WINDOW, IMXRT_IMAGE_SIZE, 0, 0xFFFFFFFF)
    # Vector table: initial stack pointer and reset handler (Thumb), then the handler:
    # b . ; nop
    reset = vectors + 8
    image[VECTORS_OFFSET:VECTORS_OFFSET + 12] = struct.pack("<2I", IMXRT_INITIAL_SP, reset | 1) + bytes(
        [0xFE, 0xE7, 0x00, 0xBF])
    end = END_TEXT.ljust(48, b"\0")
    image[IMXRT_IMAGE_SIZE - len(end):] = end
    return bytes(image)


def to_ihex_window(image, base):
    """Intel HEX of the image at device address base, leaving out the 16-byte lines that
    are all erased (0xFF), which a loader fills with 0xFF anyway."""
    lines = []
    upper = None
    for offset in range(0, len(image), 16):
        chunk = image[offset:offset + 16]
        if chunk == bytes([0xFF] * len(chunk)):
            continue
        address = base + offset
        if address >> 16 != upper:
            upper = address >> 16
            lines.append(hex_record(0, 4, struct.pack(">H", upper)))
        lines.append(hex_record(address & 0xFFFF, 0, chunk))
    lines.append(hex_record(0, 1, b""))
    return "".join(lines)


def to_elf_window(image, base, entry):
    """A 32-bit little-endian ARM executable with two loadable segments (the boot headers
    and program, then the text at the image's end) and their sections, so that binutils
    can read it."""
    head_size = VECTORS_OFFSET + 12
    tail = END_TEXT.ljust(48, b"\0")
    pieces = [(base, image[:head_size], b".boot"), (base + len(image) - len(tail), tail, b".end")]
    shstrtab = b"\0.boot\0.end\0.shstrtab\0"
    names = {b".boot": 1, b".end": 7, b".shstrtab": 12}
    phoff = 52
    data_offset = phoff + 32 * len(pieces)
    offsets = []
    body = b""
    for _, data, _ in pieces:
        offsets.append(data_offset + len(body))
        body += data
    shstr_offset = data_offset + len(body)
    body += shstrtab
    while (data_offset + len(body)) % 4:
        body += b"\0"
    shoff = data_offset + len(body)
    header = b"\x7fELF" + bytes([1, 1, 1]) + bytes(9)
    # executable, ARM, version 1, entry, program and section headers, EABI version 5
    header += struct.pack("<HHIIIIIHHHHHH", 2, 40, 1, entry, phoff, shoff, 0x05000200, 52, 32,
                          len(pieces), 40, len(pieces) + 2, len(pieces) + 1)
    phdrs = b""
    for (address, data, _), offset in zip(pieces, offsets):
        phdrs += struct.pack("<8I", 1, offset, address, address, len(data), len(data), 5, 4)
    shdrs = bytes(40)
    for (address, data, name), offset in zip(pieces, offsets):
        shdrs += struct.pack("<10I", names[name], 1, 6, address, offset, len(data), 0, 0, 4, 0)
    shdrs += struct.pack("<10I", names[b".shstrtab"], 3, 0, 0, shstr_offset, len(shstrtab), 0, 0,
                         1, 0)
    return header + phdrs + body + shdrs


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.dirname(os.path.abspath(__file__))
    for name, (sp, reset, signature) in MODELS.items():
        with open(os.path.join(out, name), "w", newline="\n") as f:
            f.write(to_ihex(build_image(sp, reset, signature)))

    image = build_imxrt_image()
    with open(os.path.join(out, "teensy4_idle.hex"), "w", newline="\n") as f:
        f.write(to_ihex_window(image, FLASH_WINDOW))
    with open(os.path.join(out, "teensy4_idle.elf"), "wb") as f:
        f.write(to_elf_window(image, FLASH_WINDOW, FLASH_WINDOW + VECTORS_OFFSET + 9))


if __name__ == "__main__":
    main()
