// SPDX-License-Identifier: MIT
// ELF loader: both byte orders, several segments, the physical address, segments that add
// nothing, truncated and foreign files, the 16 MiB limit, images linked at the flash window,
// and agreement with GNU objcopy.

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

// Builds ELF files in memory with ElfFile, writes them to a scratch directory and runs
// orb_firmware_load_elf on them. Images are compared with the segment data that went in, failures
// by code and whole message text. The fixture's load() records messages for one call, while the
// directory and objcopy tests call the loader directly. A successful load gives the test a
// reference, which it drops with orb_firmware_unref. The two objcopy tests set the loader against
// an independent reader and are skipped where that tool cannot run.
class ElfTest : public ::testing::Test
{
protected:
    TempDir dir;

    // Each call rewrites the same fw.elf, so a test can loop over many contents. The capture lasts
    // for this call alone, and *errors is replaced, not extended.
    int load(const std::string &content, orb_firmware **rfw, std::vector<std::string> *errors)
    {
        std::string path = dir.write("fw.elf", content);
        MessageCapture capture;
        int r = orb_firmware_load_elf(path.c_str(), rfw);
        *errors = capture.errors();
        return r;
    }
    std::string quoted() const { return "'" + dir.file("fw.elf") + "'"; }
};

TEST_F(ElfTest, LoadableSegmentsAtTheirPhysicalAddress)
{
    for (bool big_endian : {false, true}) {
        SCOPED_TRACE(big_endian ? "big endian" : "little endian");
        ElfFile elf;
        elf.big_endian = big_endian;
        elf.segments = {
            {.paddr = 0x40000, .vaddr = 0x20000000, .data = pattern(300, 1)},
            {.type = 6, .paddr = 0x0, .vaddr = 0, .data = pattern(16, 9)}, // not loadable
            {.paddr = 0x0, .vaddr = 0x0, .data = pattern(0x100, 2), .memsz = 0x4000},
            {.paddr = 0x100, .vaddr = 0x100, .data = {}, .memsz = 0x800}, // nothing in the file
            {.paddr = 0x200, .vaddr = 0x8000, .data = pattern(64, 3)},
        };

        orb_firmware *fw = nullptr;
        std::vector<std::string> errors;
        ASSERT_EQ(load(elf.build(), &fw, &errors), 0);
        EXPECT_TRUE(errors.empty());
        // The last byte with file data decides the size: 0x40000 + 300 = 262444. Asserted rather
        // than expected, because the copies below read the image without bounds checks.
        ASSERT_EQ(fw->size, 0x40000u + 300);
        EXPECT_EQ(fw->alloc_size % 32768, 0u);

        auto at = [&](size_t offset, size_t size) {
            return std::vector<uint8_t>(fw->image + offset, fw->image + offset + size);
        };
        EXPECT_EQ(at(0, 0x100), pattern(0x100, 2));
        EXPECT_EQ(at(0x200, 64), pattern(64, 3));
        EXPECT_EQ(at(0x40000, 300), pattern(300, 1));
        // Memory past the file size, and bytes between segments, read as erased flash.
        EXPECT_EQ(at(0x100, 0x100), std::vector<uint8_t>(0x100, 0xFF));
        // 0x240 is where the 64 bytes at 0x200 end. The range also takes in 0x8000, the virtual
        // address of that segment, which must stay erased.
        EXPECT_EQ(at(0x240, 0x40000 - 0x240), std::vector<uint8_t>(0x40000 - 0x240, 0xFF));
        orb_firmware_unref(fw);
    }
}

// A file with nothing to load is valid and gives size 0 and a null image. The first file has no
// program headers but keeps a header offset of 52, which sets it apart from the zero_phoff file
// that must fail below.
TEST_F(ElfTest, EmptyImages)
{
    ElfFile no_headers;
    ElfFile empty_segments;
    empty_segments.segments = {{.paddr = 0x1000, .data = {}, .memsz = 0x100},
                               {.type = 2, .paddr = 0, .data = pattern(8, 0)}};

    for (const ElfFile &elf : {no_headers, empty_segments}) {
        orb_firmware *fw = nullptr;
        std::vector<std::string> errors;
        ASSERT_EQ(load(elf.build(), &fw, &errors), 0);
        EXPECT_EQ(fw->size, 0u);
        EXPECT_EQ(fw->image, nullptr);
        orb_firmware_unref(fw);
    }
}

TEST_F(ElfTest, FailuresLeaveTheCallerUntouched)
{
    ElfFile valid;
    valid.segments = {{.paddr = 0, .data = pattern(32, 0)}};
    // 116 bytes: the 52-byte file header, one 32-byte program header and 32 bytes of data. The
    // cuts at 10 and 60 bytes therefore end inside the file header and inside the program header.
    const std::string good = valid.build();

    ElfFile no_phoff = valid;
    no_phoff.zero_phoff = true;
    ElfFile wide = valid;
    wide.elf_class = 2;
    ElfFile data_past_end = valid;
    data_past_end.segments[0].filesz_override = 4096;
    ElfFile offset_past_end = valid;
    offset_past_end.segments[0].offset_override = 0x7FFFFFF0;
    ElfFile too_big;
    too_big.segments = {{.paddr = ORB_FIRMWARE_MAX_SIZE - 16, .data = pattern(17, 0)}};
    ElfFile wraps; // 0xFFFFFFF0 + 0x20 must not wrap to a small end
    wraps.segments = {{.paddr = 0xFFFFFFF0, .data = pattern(0x20, 0)}};
    ElfFile big_too_big = too_big;
    big_too_big.big_endian = true;
    ElfFile window_too_big; // past the flash window's 16 MiB
    // 0x60FFFFF0 + 0x11 is 0x61000001, one byte past the end of the window.
    window_too_big.segments = {{.paddr = 0x60FFFFF0, .data = pattern(0x11, 0)}};
    ElfFile straddles; // across the window's start
    // Sixteen bytes fall on each side of 0x60000000. The message must give the segment's start as
    // the lower address.
    straddles.segments = {{.paddr = 0x5FFFFFF0, .data = pattern(0x20, 0)}};
    ElfFile mixed; // in the window, then below it
    mixed.segments = {{.paddr = 0x60000000, .data = pattern(16, 0)},
                      {.paddr = 0x1000, .data = pattern(16, 0)}};
    ElfFile mixed_below_first = mixed;
    std::swap(mixed_below_first.segments[0], mixed_below_first.segments[1]);
    // Entries of size 0: one 4 KiB segment read 65535 times over.
    ElfFile one_segment;
    one_segment.segments = {{.paddr = 0, .data = pattern(4096, 0)}};
    std::string same_entry = one_segment.build();
    // Bytes 42 and 43 hold the program header entry size, bytes 44 and 45 the entry count. With a
    // step of 0 each entry is read from offset 52 again, so the file is never too short and the
    // end address stays at 4096. Only the sum of loaded bytes, 65535 * 4096, passes the limit.
    same_entry[42] = same_entry[43] = '\0';
    same_entry[44] = same_entry[45] = '\xFF';
    // 600 entries that load the same 32 KiB, each a whole header of its own.
    ElfFile repeated;
    // The shared offset is where the data starts, after the file header and 600 entries of 32
    // bytes. 512 loads of 32 KiB make exactly 16 MiB, so 600 exceed it although the image would
    // end at 32768.
    repeated.segments.assign(
        600, {.paddr = 0, .filesz_override = 32768, .offset_override = 52 + 32 * 600});
    repeated.segments[0].data = pattern(32768, 0);

    struct Case {
        const char *what;
        std::string content;
        int code;
        std::string message;
    };
    // An empty file must be reported as truncated, not as lacking the signature.
    const std::vector<Case> cases = {
        {"not ELF",
         "\x7F"
         "ELG" +
             good.substr(4),
         ORB_ERROR_PARSE, "Missing ELF signature in " + quoted()},
        {"64-bit", wide.build(), ORB_ERROR_UNSUPPORTED,
         "ELF object " + quoted() + " is not supported (not 32-bit)"},
        {"no program header offset", no_phoff.build(), ORB_ERROR_PARSE,
         "ELF file " + quoted() + " has no program headers"},
        {"10 bytes with the magic", good.substr(0, 10), ORB_ERROR_PARSE,
         "ELF file " + quoted() + " is truncated"},
        {"empty file", "", ORB_ERROR_PARSE, "ELF file " + quoted() + " is truncated"},
        {"program headers cut", good.substr(0, 60), ORB_ERROR_PARSE,
         "ELF file " + quoted() + " is truncated"},
        {"segment data cut", data_past_end.build(), ORB_ERROR_PARSE,
         "ELF file " + quoted() + " is truncated"},
        {"segment offset past the end", offset_past_end.build(), ORB_ERROR_PARSE,
         "ELF file " + quoted() + " is truncated"},
        {"segment past 16 MiB", too_big.build(), ORB_ERROR_RANGE,
         "Firmware too big (max 16777216 bytes) in " + quoted()},
        {"segment past 16 MiB, big endian", big_too_big.build(), ORB_ERROR_RANGE,
         "Firmware too big (max 16777216 bytes) in " + quoted()},
        {"segment end past 4 GiB", wraps.build(), ORB_ERROR_RANGE,
         "Firmware too big (max 16777216 bytes) in " + quoted()},
        {"segment past the flash window's 16 MiB", window_too_big.build(), ORB_ERROR_RANGE,
         "Firmware too big (max 16777216 bytes) in " + quoted()},
        {"segment across the window's start", straddles.build(), ORB_ERROR_RANGE,
         "Firmware " + quoted() +
             " mixes addresses below the flash window (0x5FFFFFF0) and in it (0x60000000)"},
        {"segments in and below the window", mixed.build(), ORB_ERROR_RANGE,
         "Firmware " + quoted() +
             " mixes addresses below the flash window (0x00001000) and in it (0x60000000)"},
        {"segments below and in the window", mixed_below_first.build(), ORB_ERROR_RANGE,
         "Firmware " + quoted() +
             " mixes addresses below the flash window (0x00001000) and in it (0x60000000)"},
        {"one segment loaded 65535 times", same_entry, ORB_ERROR_RANGE,
         "Firmware too big (max 16777216 bytes) in " + quoted()},
        {"headers that load the same bytes past 16 MiB", repeated.build(), ORB_ERROR_RANGE,
         "Firmware too big (max 16777216 bytes) in " + quoted()},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A made-up pointer that is never followed. It exposes a loader that clears the output on
        // failure, which a null start value could not show.
        orb_firmware *fw = reinterpret_cast<orb_firmware *>(0x1);
        std::vector<std::string> errors;
        EXPECT_EQ(load(c.content, &fw, &errors), c.code);
        EXPECT_EQ(fw, reinterpret_cast<orb_firmware *>(0x1));
        EXPECT_EQ(errors, std::vector<std::string>{c.message});
    }
}

// The first segment ends at 0x8010 and the second at 0x20, so the size has to be the largest end
// seen, not the latest. orb_firmware_expand_image also shrinks, so calling it with each segment's
// own end would cut off the upper bytes.
TEST_F(ElfTest, SegmentsInDescendingOrderKeepEverything)
{
    ElfFile elf;
    elf.segments = {{.paddr = 0x8000, .data = pattern(16, 5)},
                    {.paddr = 0x10, .data = pattern(16, 6)}};
    orb_firmware *fw = nullptr;
    std::vector<std::string> errors;
    ASSERT_EQ(load(elf.build(), &fw, &errors), 0);
    ASSERT_EQ(fw->size, 0x8010u);
    EXPECT_EQ(std::vector<uint8_t>(fw->image + 0x8000, fw->image + 0x8010), pattern(16, 5));
    EXPECT_EQ(std::vector<uint8_t>(fw->image + 0x10, fw->image + 0x20), pattern(16, 6));
    orb_firmware_unref(fw);
}

// A directory can be opened for reading, and the error comes with the first read. Hence
// ORB_ERROR_SYSTEM and a message that names fread.
TEST_F(ElfTest, ReadingADirectoryFails)
{
    const std::string path = dir.file("dir.elf");
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    MessageCapture capture;
    orb_firmware *fw = nullptr;
    EXPECT_EQ(orb_firmware_load_elf(path.c_str(), &fw), ORB_ERROR_SYSTEM);
    ASSERT_EQ(capture.errors().size(), 1u);
    EXPECT_EQ(capture.errors()[0], "fread('" + path + "') failed: Is a directory");
}

// A program linked at the flash window, its code and the initial values of its data (run
// from RAM, loaded from flash) in two segments: objcopy's flat binary starts at the window's
// start and must hold exactly our image.
TEST_F(ElfTest, WindowImagesAgreeWithObjcopy)
{
    if (!run_command("objcopy --version > /dev/null 2>&1"))
        GTEST_SKIP() << "objcopy is not installed";

    for (size_t size : {size_t(64) << 10, size_t(3) << 20}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> data = random_bytes(size, static_cast<unsigned int>(size) + 1);
        // The last 4096 bytes play the initialized data. For 64 KiB the code is 61440 bytes long
        // and the data is loaded from 0x6000F000.
        const size_t code = size - 4096;
        ElfFile elf;
        elf.with_sections = true;
        // The third segment has no file bytes. Its address is below the window, so counting it
        // would make the load fail for mixed addresses.
        elf.segments = {
            {.paddr = ORB_FIRMWARE_FLASH_WINDOW,
             .vaddr = ORB_FIRMWARE_FLASH_WINDOW,
             .data = std::vector<uint8_t>(data.begin(), data.begin() + code)},
            {.paddr = ORB_FIRMWARE_FLASH_WINDOW + static_cast<uint32_t>(code),
             .vaddr = 0x20000000,
             .data = std::vector<uint8_t>(data.begin() + code, data.end())},
            {.paddr = 0x20001000, .vaddr = 0x20001000, .data = {}, .memsz = 0x800}, // zeroed data
        };
        std::string path = dir.write("fw.elf", elf.build());
        std::string bin = dir.file("fw.bin");
        ASSERT_TRUE(run_command("objcopy -I elf32-little -O binary '" + path + "' '" + bin + "'"));
        std::string flat = read_file(bin);
        // This size shows that objcopy went by physical addresses: by virtual ones the file would
        // span from 0x20000000 to the window, more than 1 GiB.
        ASSERT_EQ(flat.size(), size);

        orb_firmware *fw = nullptr;
        ASSERT_EQ(orb_firmware_load_elf(path.c_str(), &fw), 0);
        // The size counts from the base, so image[0] is the byte for 0x60000000 and lines up with
        // the first byte of the flat file.
        EXPECT_EQ(fw->base, ORB_FIRMWARE_FLASH_WINDOW);
        ASSERT_EQ(fw->size, size);
        EXPECT_EQ(memcmp(fw->image, flat.data(), size), 0);
        orb_firmware_unref(fw);
    }
}

// Our image must hold, on every byte a segment covers, what objcopy's flat binary holds.
TEST_F(ElfTest, AgreesWithObjcopy)
{
    if (!run_command("objcopy --version > /dev/null 2>&1"))
        GTEST_SKIP() << "objcopy is not installed";

    std::mt19937 rng(99);
    for (int round = 0; round < 6; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        ElfFile elf;
        elf.big_endian = round % 2;
        elf.with_sections = true;
        uint32_t address = rng() % 1024;
        for (int i = 0; i < 5; i++) {
            size_t size = 1 + rng() % 5000;
            std::vector<uint8_t> data(size);
            for (uint8_t &b : data)
                b = static_cast<uint8_t>(rng());
            // Doubling the address keeps the virtual ranges apart as well, while making them
            // differ from the physical layout.
            elf.segments.push_back(
                {.paddr = address, .vaddr = 0x20000000 + address * 2, .data = data});
            // The step is at least the segment's size, so segments never overlap and the shuffle
            // below cannot change the expected bytes.
            address += static_cast<uint32_t>(size + rng() % 40000);
        }
        std::shuffle(elf.segments.begin(), elf.segments.end(), rng);

        std::string path = dir.write("fw.elf", elf.build());
        std::string bin = dir.file("fw.bin");
        std::string target = elf.big_endian ? "elf32-big" : "elf32-little";
        ASSERT_TRUE(
            run_command("objcopy -I " + target + " -O binary '" + path + "' '" + bin + "'"));
        std::string flat = read_file(bin);

        // objcopy's file begins at the lowest load address, our image at address 0. If the lowest
        // segment is at 700, image[700] matches flat[0].
        uint32_t lowest = UINT32_MAX;
        for (const ElfSegment &seg : elf.segments)
            lowest = std::min(lowest, seg.paddr);

        orb_firmware *fw = nullptr;
        ASSERT_EQ(orb_firmware_load_elf(path.c_str(), &fw), 0);
        EXPECT_EQ(fw->size, lowest + flat.size());
        for (const ElfSegment &seg : elf.segments) {
            ASSERT_LE(seg.paddr + seg.data.size(), fw->size);
            // Gaps are left out because objcopy fills them with zero bytes by default, while our
            // image holds 0xFF there.
            for (size_t i = 0; i < seg.data.size(); i++)
                ASSERT_EQ(fw->image[seg.paddr + i],
                          static_cast<uint8_t>(flat[seg.paddr - lowest + i]))
                    << "address " << seg.paddr + i;
        }
        orb_firmware_unref(fw);
    }
}

} // namespace
