// SPDX-License-Identifier: MIT
// Intel HEX loader: records, address extensions, line counting, every failure message, the
// fill of uncovered bytes, records in any order, images linked at the flash window, and
// agreement with GNU objcopy.

#include <gtest/gtest.h>

#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <liborb/firmware.h>

#include "firmware_test_support.h"

using namespace orbfw_test;

namespace
{

// Outcome of one load. fw is null unless r is 0, and then the caller holds the reference and must
// drop it.
struct Loaded {
    int r;
    orb_firmware *fw;
    std::vector<std::string> errors;
};

Loaded load(const TempDir &dir, const std::string &content, const char *name = "fw.hex")
{
    std::string path = dir.write(name, content);
    MessageCapture capture;
    // A start value that is no object, so a loader that returned 0 without storing a firmware
    // wouldn't pass as having returned null. After a failure the caller gets null whatever is left
    // in fw.
    orb_firmware *fw = reinterpret_cast<orb_firmware *>(0x1);
    int r = orb_firmware_load_ihex(path.c_str(), &fw);
    return {r, r == 0 ? fw : nullptr, capture.errors()};
}

class IhexTest : public ::testing::Test
{
protected:
    TempDir dir;

    std::string parse_error(unsigned int line) const
    {
        return "IHEX parse error on line " + std::to_string(line) + " in '" + dir.file("fw.hex") +
               "'";
    }
};

// The line counts from 1. It is the last line read when the error shows at the end of the file, so
// an empty file gives 0.
struct ParseErrorCase {
    const char *what;
    std::string content;
    unsigned int line;
};

TEST_F(IhexTest, ParseErrorsNameThePhysicalLine)
{
    // Where a record is refused for its type, or for a length its type doesn't allow, its checksum
    // is right, so the checksum can't be what stops it: in :0100000401FA the bytes 01, 00, 00, 04
    // and 01 add up to 6, and FA completes 0x100. The record with the wrong checksum sums to 3 and
    // would need FD, not FF.
    const std::vector<ParseErrorCase> cases = {
        {"empty file", "", 0},
        {"no end-of-file record", hex_data(0, {1, 2}) + hex_data(2, {3}), 2},
        {"comments and blank lines are counted", "# comment\n\n; more\n:0000", 4},
        {"fixed fields cut short", ":00000001F\n", 1},
        {"wrong checksum", hex_data(0, {1}) + ":0100000002FF\n" + hex_eof, 2},
        {"characters after the checksum", ":0100000001FEX\n" + hex_eof, 1},
        {"blank after the checksum", ":0100000001FE \n" + hex_eof, 1},
        {"record type above 5", ":00000006FA\n" + hex_eof, 1},
        {"end-of-file record with data", ":0100000100FE\n", 1},
        {"extended linear address of one byte", ":0100000401FA\n" + hex_eof, 1},
        {"extended segment address of three bytes", ":03000002000000FB\n" + hex_eof, 1},
        {"data shorter than its count", ":0400000001020A\n" + hex_eof, 1},
        {"data record cut at the end of the file", ":04000000010203", 1},
        {"non-hexadecimal data", ":02000000ZZ00FE\n" + hex_eof, 1},
        {"lone digit at the very end", ":0000000", 1},
        {"missing checksum", ":00000001\n", 1},
        {"end-of-file record cut short", ":00000001", 1},
    };

    for (const ParseErrorCase &c : cases) {
        SCOPED_TRACE(c.what);
        Loaded l = load(dir, c.content);
        EXPECT_EQ(l.r, ORB_ERROR_PARSE);
        EXPECT_EQ(l.fw, nullptr);
        EXPECT_EQ(l.errors, std::vector<std::string>{parse_error(c.line)});
    }
}

struct ImageCase {
    const char *what;
    std::string content;
    size_t size;
    // Offsets into the image, counted from base and not from address 0. Bytes not listed here go
    // unchecked.
    std::vector<std::pair<size_t, std::vector<uint8_t>>> bytes;
    uint32_t base = 0;
};

// Address arithmetic behind the sizes: segment 0x1000 times 16 plus 4 is 0x10004, so one byte
// there gives a size of 0x10005. Linear 0xFF with offset 0xFFFE is 0xFFFFFE, and two bytes end
// exactly at 0x1000000, 16 MiB. In the flash window 0x60001000 lands at offset 0x1000, even though
// that record comes before the one at the window's start.
TEST_F(IhexTest, RecordsBuildTheImage)
{
    // The long-line cases depend on a read taking 1023 characters. After 1023 '#' the next piece
    // starts with a colon but is still the same line; taken as a record it would make the image
    // 0x101 bytes long. 1022 '#' and the line end fill one read exactly, so the following record
    // is a real one. The NUL case passes the length 6 because a plain C string would end at the
    // NUL.
    const std::vector<ImageCase> cases = {
        {"one data record", hex_data(0, {1, 2, 3, 4}) + hex_eof, 4, {{0, {1, 2, 3, 4}}}},
        {"lower-case digits and CRLF line ends",
         ":0300000001ab0a47\r\n:00000001ff\r\n",
         3,
         {{0, {0x01, 0xAB, 0x0A}}}},
        {"end-of-file record without a line end", hex_data(0, {9}) + ":00000001FF", 1, {{0, {9}}}},
        {"lines after the end-of-file record are not read",
         hex_data(0, {5}) + hex_eof + "garbage\n:FFFF\n",
         1,
         {{0, {5}}}},
        {"extended linear address",
         hex_linear(1) + hex_data(0x10, {7, 8}) + hex_eof,
         65536 + 0x12,
         {{65536 + 0x10, {7, 8}}}},
        {"extended segment address",
         hex_segment(0x1000) + hex_data(4, {6}) + hex_eof,
         0x10000 + 5,
         {{0x10004, {6}}}},
        {"start address records are ignored",
         hex_record(3, 0, {0, 0, 1, 2}) + hex_record(5, 0, {0, 0, 0x80, 0}) + hex_data(0, {3}) +
             hex_eof,
         1,
         {{0, {3}}}},
        {"data ending exactly at 1 MiB",
         hex_linear(0xF) + hex_data(0xFFFE, {1, 2}) + hex_eof,
         1 << 20,
         {{(1 << 20) - 2, {1, 2}}}},
        {"data ending exactly at 16 MiB",
         hex_linear(0xFF) + hex_data(0xFFFE, {1, 2}) + hex_eof,
         ORB_FIRMWARE_MAX_SIZE,
         {{ORB_FIRMWARE_MAX_SIZE - 2, {1, 2}}}},
        {"records in the flash window are stored from its start",
         hex_linear(0x6000) + hex_data(0x1000, {0xD1}) + hex_data(0, {0x46, 0x43}) + hex_eof,
         0x1001,
         {{0, {0x46, 0x43}}, {0x1000, {0xD1}}},
         ORB_FIRMWARE_FLASH_WINDOW},
        {"window data ending exactly at 16 MiB",
         hex_linear(0x60FF) + hex_data(0xFFFF, {7}) + hex_eof,
         ORB_FIRMWARE_MAX_SIZE,
         {{ORB_FIRMWARE_MAX_SIZE - 1, {7}}},
         ORB_FIRMWARE_FLASH_WINDOW},
        {"uncovered bytes read as erased flash",
         hex_data(0, {1}) + hex_data(4, {2}) + hex_eof,
         5,
         {{0, {1, 0xFF, 0xFF, 0xFF, 2}}}},
        {"records in descending order keep everything",
         hex_data(0x100, {0xAA, 0xBB}) + hex_data(0, {0x11}) + hex_eof,
         0x102,
         {{0, {0x11, 0xFF}}, {0x100, {0xAA, 0xBB}}}},
        {"only an end-of-file record", hex_eof, 0, {}},
        {"a line longer than the buffer counts as several lines",
         std::string(1500, 'x') + "\n" + hex_data(0, {4}) + hex_eof,
         1,
         {{0, {4}}}},
        {"a data record without bytes extends nothing",
         hex_data(0, {1, 2}) + hex_linear(0x3) + hex_data(0xFFFF, {}) + hex_eof,
         2,
         {{0, {1, 2}}}},
        {"a data record without bytes past 1 MiB is no overflow",
         hex_data(0, {9}) + hex_linear(0x20) + hex_data(0x10, {}) + hex_eof,
         1,
         {{0, {9}}}},
        {"a colon inside a long line is no record",
         std::string(1023, '#') + hex_data(0x100, {0xAA}) + hex_data(0, {1}) + hex_eof,
         1,
         {{0, {1}}}},
        {"a record after a line that ends right at the buffer's end",
         std::string(1022, '#') + "\n" + hex_data(0, {3}) + hex_eof,
         1,
         {{0, {3}}}},
        {"a NUL inside a comment does not hide the next line",
         std::string("# a\0b\n", 6) + hex_data(0, {7}) + hex_eof,
         1,
         {{0, {7}}}},
    };

    for (const ImageCase &c : cases) {
        SCOPED_TRACE(c.what);
        Loaded l = load(dir, c.content);
        ASSERT_EQ(l.r, 0);
        EXPECT_TRUE(l.errors.empty());
        EXPECT_EQ(l.fw->size, c.size);
        EXPECT_EQ(l.fw->base, c.base);
        // The buffer grows in steps of 32768 bytes, so its allocated size is a multiple of that, 0
        // included.
        EXPECT_EQ(l.fw->alloc_size % 32768, 0u);
        EXPECT_GE(l.fw->alloc_size, l.fw->size);
        for (const auto &[offset, expected] : c.bytes) {
            ASSERT_LE(offset + expected.size(), l.fw->size);
            EXPECT_EQ(
                std::vector<uint8_t>(l.fw->image + offset, l.fw->image + offset + expected.size()),
                expected)
                << "at offset " << offset;
        }
        orb_firmware_unref(l.fw);
    }
}

TEST_F(IhexTest, LongLineIsCountedInPieces)
{
    // 1023 characters fit in one read; the rest of the line is a second line number.
    Loaded l = load(dir, std::string(1500, 'x') + "\n:00");
    EXPECT_EQ(l.r, ORB_ERROR_PARSE);
    EXPECT_EQ(l.errors, std::vector<std::string>{parse_error(3)});
}

TEST_F(IhexTest, DataPastSixteenMebibytesIsTooBig)
{
    const std::string too_big =
        "Firmware too big (max 16777216 bytes) in '" + dir.file("fw.hex") + "'";
    // The first case ends one byte too far: 0xFF0000 + 0xFFFF + 2 is 0x1000001. The second starts
    // right at the limit. In the last, 0xFFFFFFFF + 255 kept in 32 bits would come out as 0xFE,
    // which is well under the limit.
    const std::vector<std::string> contents = {
        hex_linear(0xFF) + hex_data(0xFFFF, {1, 2}) + hex_eof,
        hex_linear(0x100) + hex_data(0, {1}) + hex_eof,
        // Past the flash window's 16 MiB.
        hex_linear(0x60FF) + hex_data(0xFFFF, {1, 2}) + hex_eof,
        hex_linear(0x6000) + hex_data(0, {1}) + hex_linear(0x6100) + hex_data(0, {1}) + hex_eof,
        // 0xFFFF0000 + 0xFFFF + count must not wrap around to a small address.
        hex_linear(0xFFFF) + hex_data(0xFFFF, std::vector<uint8_t>(255, 0)) + hex_eof,
    };
    for (const std::string &content : contents) {
        Loaded l = load(dir, content);
        EXPECT_EQ(l.r, ORB_ERROR_RANGE);
        EXPECT_EQ(l.fw, nullptr);
        EXPECT_EQ(l.errors, std::vector<std::string>{too_big});
    }
}

TEST_F(IhexTest, RecordsInAndBelowTheFlashWindowAreRefused)
{
    // An image has one base, so it can't hold both ranges. The first two cases swap the order of
    // the same records and expect the same two addresses. In the third, the 16 bytes from
    // 0x5FFFFFF8 put 8 below the window and 8 in it, so the address reported as inside is the
    // window's start and not a record's start.
    const struct {
        std::string content;
        const char *below;
        const char *in;
    } cases[] = {
        {hex_linear(0x6000) + hex_data(0x10, {1}) + hex_linear(0) + hex_data(0x1000, {2}) + hex_eof,
         "0x00001000", "0x60000010"},
        {hex_data(0x1000, {2}) + hex_linear(0x6000) + hex_data(0x10, {1}) + hex_eof, "0x00001000",
         "0x60000010"},
        // One record across the window's start.
        {hex_linear(0x5FFF) + hex_data(0xFFF8, std::vector<uint8_t>(16, 3)) + hex_eof, "0x5FFFFFF8",
         "0x60000000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.below);
        Loaded l = load(dir, c.content);
        EXPECT_EQ(l.r, ORB_ERROR_RANGE);
        EXPECT_EQ(l.fw, nullptr);
        EXPECT_EQ(l.errors, std::vector<std::string>{"Firmware '" + dir.file("fw.hex") +
                                                     "' mixes addresses below the flash window (" +
                                                     c.below + ") and in it (" + c.in + ")"});
    }
}

// A program linked at the flash window: objcopy's flat binary starts at the lowest address,
// the window's start, and so must hold exactly our image.
TEST_F(IhexTest, WindowImagesAgreeWithObjcopy)
{
    if (!run_command("objcopy --version > /dev/null 2>&1"))
        GTEST_SKIP() << "objcopy is not installed";

    // 64 KiB is one block of 16-bit offsets, while 3 MiB spans 48 of them, so the address
    // extension has to change along the way.
    for (size_t size : {size_t(64) << 10, size_t(3) << 20}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> data = random_bytes(size, static_cast<unsigned int>(size));
        std::string path = dir.write("fw.hex", hex_image(ORB_FIRMWARE_FLASH_WINDOW, data));
        std::string bin = dir.file("fw.bin");
        ASSERT_TRUE(run_command("objcopy -I ihex -O binary '" + path + "' '" + bin + "'"));
        std::string flat = read_file(bin);
        ASSERT_EQ(flat.size(), size);

        orb_firmware *fw = nullptr;
        ASSERT_EQ(orb_firmware_load_ihex(path.c_str(), &fw), 0);
        EXPECT_EQ(fw->base, ORB_FIRMWARE_FLASH_WINDOW);
        ASSERT_EQ(fw->size, size);
        EXPECT_EQ(memcmp(fw->image, flat.data(), size), 0);
        orb_firmware_unref(fw);
    }
}

TEST_F(IhexTest, ReadErrorOfADirectory)
{
    // A directory can be opened for reading on Linux and fails at the first read, so the error is
    // the read error and not the one for a missing file.
    ASSERT_EQ(mkdir(dir.file("dir.hex").c_str(), 0700), 0);
    MessageCapture capture;
    orb_firmware *fw = nullptr;
    EXPECT_EQ(orb_firmware_load_ihex(dir.file("dir.hex").c_str(), &fw), ORB_ERROR_IO);
    EXPECT_EQ(fw, nullptr);
    EXPECT_EQ(capture.errors(),
              std::vector<std::string>{"I/O error while reading '" + dir.file("dir.hex") + "'"});
}

TEST_F(IhexTest, MissingFile)
{
    MessageCapture capture;
    orb_firmware *fw = nullptr;
    const std::string path = dir.file("nothing/fw.hex");
    EXPECT_EQ(orb_firmware_load_ihex(path.c_str(), &fw), ORB_ERROR_NOT_FOUND);
    EXPECT_EQ(fw, nullptr);
    EXPECT_EQ(capture.errors(), std::vector<std::string>{"File '" + path + "' does not exist"});
}

// Our image must hold, on every byte a record covers, what objcopy's flat binary holds.
TEST_F(IhexTest, AgreesWithObjcopy)
{
    if (!run_command("objcopy --version > /dev/null 2>&1"))
        GTEST_SKIP() << "objcopy is not installed";

    // A fixed seed gives the same numbers on each run, so a failing round can be repeated.
    std::mt19937 rng(1234);
    for (int round = 0; round < 8; round++) {
        SCOPED_TRACE("round " + std::to_string(round));

        // Disjoint regions at random places below 1 MiB, written in a shuffled order, some
        // through extended segment addresses.
        std::vector<std::pair<uint32_t, std::vector<uint8_t>>> regions;
        // The highest end possible is 4095 + 12 * (700 + 59999) = 732483, under 1 MiB, which
        // segment addresses need: they reach 20 bits.
        uint32_t address = rng() % 4096;
        while (regions.size() < 12) {
            size_t size = 1 + rng() % 700;
            if (address + size > ORB_FIRMWARE_MAX_SIZE)
                break;
            std::vector<uint8_t> data(size);
            for (uint8_t &b : data)
                b = static_cast<uint8_t>(rng());
            regions.push_back({address, data});
            // The gap may be 0, so regions can touch but don't overlap. Overlaps would make the
            // result depend on record order.
            address += static_cast<uint32_t>(size + rng() % 60000);
        }
        std::shuffle(regions.begin(), regions.end(), rng);

        std::string content;
        uint32_t lowest = UINT32_MAX;
        for (const auto &[start, data] : regions) {
            lowest = std::min(lowest, start);
            for (size_t off = 0; off < data.size();) {
                uint32_t a = start + static_cast<uint32_t>(off);
                // Records never cross a 64 KiB boundary, where the two address extensions
                // would disagree.
                size_t len = std::min<size_t>({16, data.size() - off, 0x10000 - (a & 0xFFFF)});
                std::vector<uint8_t> chunk(data.begin() + off, data.begin() + off + len);
                off += len;
                if (round % 2) {
                    // The shift binds tighter than the mask, so this is the top four bits of a
                    // 20-bit address as a segment. For 0x2ABCD it gives 0x2000, and taking off
                    // 0x2000 * 16 leaves the offset 0xABCD for the data record.
                    content += hex_segment(a >> 4 & 0xF000);
                    content += hex_data(a - (a >> 4 & 0xF000) * 16, chunk);
                } else {
                    content += hex_linear(a >> 16);
                    content += hex_data(a & 0xFFFF, chunk);
                }
            }
        }
        content += hex_eof;

        std::string path = dir.write("fw.hex", content);
        std::string bin = dir.file("fw.bin");
        ASSERT_TRUE(run_command("objcopy -I ihex -O binary '" + path + "' '" + bin + "'"));
        std::string flat = read_file(bin);

        orb_firmware *fw = nullptr;
        ASSERT_EQ(orb_firmware_load_ihex(path.c_str(), &fw), 0);
        // Our image starts at address 0, objcopy's file at the lowest record: with 768 and a flat
        // file of 1000 bytes ours has 1768.
        EXPECT_EQ(fw->size, lowest + flat.size());
        for (const auto &[start, data] : regions) {
            ASSERT_LE(start + data.size(), fw->size);
            for (size_t i = 0; i < data.size(); i++) {
                // flat holds char, which may be signed; without the cast a byte 0xFF would compare
                // as -1 with 255.
                ASSERT_EQ(fw->image[start + i], static_cast<uint8_t>(flat[start - lowest + i]))
                    << "address " << start + i;
                // Checked against the source as well, so an error in the HEX text built here can't
                // hide behind two readers that agree on it.
                ASSERT_EQ(fw->image[start + i], data[i]);
            }
        }
        orb_firmware_unref(fw);
    }
}

} // namespace
