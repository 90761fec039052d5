// SPDX-License-Identifier: MIT
/* Writes Intel HEX files of Teensy programs of any size, for the end-to-end tests and the
 * benchmarks of orb: pseudo-random bytes with the headers by which the board library
 * identifies the image, a Teensy 3.1/3.2 one (reset vector and signature) linked at 0, or a
 * Teensy 4.x one (FlexSPI configuration tag and image vector table) linked at the flash
 * window 0x60000000. */

#ifndef ORBFLASH_TESTS_TEENSY_HEX_H
#define ORBFLASH_TESTS_TEENSY_HEX_H

#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <string>
#include <vector>

/* Pseudo-random bytes, the same on every call. */
inline std::vector<uint8_t> teensy_test_bytes(size_t size)
{
    std::vector<uint8_t> image(size);
    uint32_t x = 12345;
    for (auto &b : image) {
        x = x * 1103515245u + 12345u;
        b = (uint8_t)(x >> 16);
    }
    return image;
}

inline void teensy_test_put32(std::vector<uint8_t> &image, size_t off, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        image[off + (size_t)i] = (uint8_t)(v >> (8 * i));
}

/* Writes @image as Intel HEX records at device address @base on; false when the file cannot
 * be written. */
inline bool write_hex_image(const std::string &path, const std::vector<uint8_t> &image,
                            uint32_t base)
{
    FILE *fp = fopen(path.c_str(), "w");
    if (!fp)
        return false;
    for (size_t off = 0; off < image.size(); off += 16) {
        uint32_t address = base + (uint32_t)off;
        if (off == 0 || address % 65536 == 0) {
            unsigned seg = address >> 16;
            unsigned sum = 2 + 4 + (seg >> 8) + (seg & 0xFF);
            fprintf(fp, ":02000004%04X%02X\n", seg, (0x100 - (sum & 0xFF)) & 0xFF);
        }
        size_t len = std::min<size_t>(16, image.size() - off);
        unsigned addr = address & 0xFFFF;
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

/* The Teensy 3.2 program that write_teensy32_hex_file() writes for @size. */
inline std::vector<uint8_t> teensy32_image(size_t size)
{
    std::vector<uint8_t> image = teensy_test_bytes(std::max<size_t>(size, 1024));
    teensy_test_put32(image, 4, 0x1BD);
    teensy_test_put32(image, 0x3F0, 0x43F82);
    return image;
}

/* A Teensy 3.2 program of @size bytes (at least 1024, room for the signature). */
inline bool write_teensy32_hex_file(const std::string &path, size_t size)
{
    return write_hex_image(path, teensy32_image(size), 0);
}

/* A Teensy 4.x program of @size bytes (at least 0x1020, room for the vector table header),
 * linked at the flash window. */
inline bool write_teensy4_hex_file(const std::string &path, size_t size)
{
    std::vector<uint8_t> image = teensy_test_bytes(std::max<size_t>(size, 0x1020));
    teensy_test_put32(image, 0, 0x42464346);
    teensy_test_put32(image, 0x1000, 0x402000D1);
    return write_hex_image(path, image, 0x60000000);
}

#endif
