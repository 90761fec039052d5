// SPDX-License-Identifier: MIT
/* Writes Intel HEX files of Teensy 3.2 programs of any size, for the end-to-end tests and
 * the benchmarks of orb: pseudo-random bytes with the reset vector and the signature by
 * which the board library identifies a Teensy 3.1/3.2 image. */

#ifndef ORBFLASH_TESTS_TEENSY_HEX_H
#define ORBFLASH_TESTS_TEENSY_HEX_H

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

/* The image that write_teensy32_hex_file() writes for @p size (at least 1024 bytes). */
inline std::vector<uint8_t> teensy32_image(size_t size)
{
    /* Room for the signature. */
    size = std::max<size_t>(size, 1024);
    std::vector<uint8_t> image(size);
    uint32_t x = 12345;
    for (auto &b : image) {
        x = x * 1103515245u + 12345u;
        b = (uint8_t)(x >> 16);
    }
    auto put32 = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; i++)
            image[off + (size_t)i] = (uint8_t)(v >> (8 * i));
    };
    put32(4, 0x1BD);
    put32(0x3F0, 0x43F82);
    return image;
}

/* Returns false when the file cannot be written. */
inline bool write_teensy32_hex_file(const std::string &path, size_t size)
{
    std::vector<uint8_t> image = teensy32_image(size);
    size = image.size();

    FILE *fp = fopen(path.c_str(), "w");
    if (!fp)
        return false;
    for (size_t off = 0; off < size; off += 16) {
        if (off % 65536 == 0) {
            unsigned seg = (unsigned)(off >> 16);
            unsigned sum = 2 + 4 + (seg >> 8) + (seg & 0xFF);
            fprintf(fp, ":02000004%04X%02X\n", seg, (0x100 - (sum & 0xFF)) & 0xFF);
        }
        size_t len = std::min<size_t>(16, size - off);
        unsigned addr = (unsigned)(off & 0xFFFF);
        unsigned sum = (unsigned)len + (addr >> 8) + (addr & 0xFF);
        fprintf(fp, ":%02X%04X00", (unsigned)len, addr);
        for (size_t i = 0; i < len; i++) {
            fprintf(fp, "%02X", image[off + i]);
            sum += image[off + i];
        }
        fprintf(fp, "%02X\n", (0x100 - (sum & 0xFF)) & 0xFF);
    }
    fprintf(fp, ":00000001FF\n");
    return fclose(fp) == 0;
}

#endif
