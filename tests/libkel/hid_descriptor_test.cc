// SPDX-License-Identifier: MIT
/* Report descriptor parser: real descriptors from data files, then crafted edge cases. */

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <libkel/common.h>

#include "libkel/hid_priv.h"

namespace
{

/* Reads a descriptor written as hexadecimal bytes, '#' starting a comment. */
std::vector<uint8_t> load_hex(const std::string &name)
{
    std::ifstream in(std::string(ORBFLASH_TEST_DATA) + "/hid/" + name);
    // A fatal assertion is not possible in a function that returns a value. A missing file
    // therefore gives an empty vector, which the caller refuses.
    EXPECT_TRUE(in.good()) << name;
    std::vector<uint8_t> bytes;
    std::string line;
    while (std::getline(in, line)) {
        // Without a '#', find gives npos and substr keeps the whole line.
        std::istringstream words(line.substr(0, line.find('#')));
        std::string word;
        // Each word is read in base 16; one that does not start with a hexadecimal digit makes
        // std::stoul throw and fails the test.
        while (words >> word)
            bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    }
    return bytes;
}

// The expected result for one data file. max_input is in bytes and leaves out the report ID.
struct FileCase {
    const char *file;
    uint16_t usage_page;
    uint16_t usage;
    size_t max_input;
    bool numbered;
};

class DescriptorFileTest : public ::testing::TestWithParam<FileCase>
{
};

TEST_P(DescriptorFileTest, GivesUsageInputSizeAndNumbering)
{
    const FileCase &c = GetParam();
    std::vector<uint8_t> desc = load_hex(c.file);
    // An empty descriptor parses without error, so a file that failed to load has to be stopped
    // here.
    ASSERT_FALSE(desc.empty());

    _kel_hid_descriptor_info info;
    ASSERT_EQ(_kel_hid_parse_report_descriptor(desc.data(), desc.size(), &info), 0);
    EXPECT_TRUE(info.has_usage_page);
    EXPECT_TRUE(info.has_usage);
    EXPECT_EQ(info.usage_page, c.usage_page);
    EXPECT_EQ(info.usage, c.usage);
    EXPECT_EQ(info.max_input_report, c.max_input);
    EXPECT_EQ(info.numbered, c.numbered);

    /* Any descriptor cut inside an item is refused, never read past its end. */
    for (size_t len = 0; len < desc.size(); len++) {
        // The copy has exactly len bytes, so a read beyond the cut leaves the allocation, where a
        // memory checker can see it. In the full vector it would go unnoticed.
        std::vector<uint8_t> cut(desc.begin(), desc.begin() + len);
        _kel_hid_descriptor_info partial;
        int r = _kel_hid_parse_report_descriptor(cut.data(), cut.size(), &partial);
        // Both results are right: a cut between two items leaves a shorter but well-formed
        // descriptor, while one inside an item is a parse error.
        EXPECT_TRUE(r == 0 || r == KEL_ERROR_PARSE) << c.file << " cut at " << len;
    }
}

INSTANTIATE_TEST_SUITE_P(RealDescriptors, DescriptorFileTest,
                         ::testing::Values(FileCase{"rawhid.hex", 0xFFAB, 0x0200, 64, false},
                                           FileCase{"seremu.hex", 0xFFC9, 0x0004, 64, false},
                                           FileCase{"halfkay.hex", 0xFF9C, 0x0024, 0, false},
                                           FileCase{"keyboard.hex", 0x0001, 0x0006, 8, false},
                                           FileCase{"report_ids.hex", 0x0001, 0x0002, 6, true}),
                         [](const auto &info) {
                             // Test names may not contain a dot, so "rawhid.hex" becomes "rawhid".
                             std::string name = info.param.file;
                             return name.substr(0, name.find('.'));
                         });

// The expected fields have defaults because the failing cases give only a result; their fields are
// not compared.
struct CraftedCase {
    const char *name;
    std::vector<uint8_t> desc;
    int result;
    bool has_usage_page = false;
    uint16_t usage_page = 0;
    bool has_usage = false;
    uint16_t usage = 0;
    size_t max_input = 0;
};

class DescriptorCraftedTest : public ::testing::TestWithParam<CraftedCase>
{
};

TEST_P(DescriptorCraftedTest, Parses)
{
    const CraftedCase &c = GetParam();
    _kel_hid_descriptor_info info;
    // The filler makes a write visible. After a failure it must still be there, and after a
    // success a field the parser forgot to set would hold 0xA5 bytes instead of the expected
    // value.
    memset(&info, 0xA5, sizeof(info));
    _kel_hid_descriptor_info before = info;

    int r = _kel_hid_parse_report_descriptor(c.desc.data(), c.desc.size(), &info);
    ASSERT_EQ(r, c.result);
    // A failed parse may not leave a half-filled result, so the struct is compared as a whole and
    // the expected fields are skipped.
    if (r < 0) {
        EXPECT_EQ(memcmp(&info, &before, sizeof(info)), 0) << "info written on failure";
        return;
    }
    // Values are compared even when their flag is false, so a missing usage or page must read as
    // 0.
    EXPECT_EQ(info.has_usage_page, c.has_usage_page);
    EXPECT_EQ(info.usage_page, c.usage_page);
    EXPECT_EQ(info.has_usage, c.has_usage);
    EXPECT_EQ(info.usage, c.usage);
    EXPECT_EQ(info.max_input_report, c.max_input);
}

// In HugeSizesSaturate one input item has (2^32 - 1) * (2^32 - 1) bits, which just fits in 64
// bits, and the second one overflows. The total then stays at UINT64_MAX bits, which rounds up to
// UINT64_MAX / 8 + 1 = 2^61 bytes. Where size_t has 32 bits that does not fit, so the expected
// value is SIZE_MAX. PushTooDeep is 17 pushes in a row without a pop, so the parser's stack of
// saved states has to be bounded.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, DescriptorCraftedTest,
    ::testing::Values(
        CraftedCase{"Empty", {}, 0, false, 0, false, 0, 0},
        /* A 4-byte usage carries its own page, whatever page is in effect. */
        CraftedCase{"ExtendedUsage",
                    {0x05, 0x01, 0x0B, 0x01, 0x00, 0x0C, 0x00},
                    0,
                    true,
                    0x000C,
                    true,
                    0x0001,
                    0},
        /* A usage with no page in effect takes the first Usage Page item that follows. */
        CraftedCase{
            "UsageBeforePage", {0x09, 0x05, 0x06, 0xAB, 0xFF}, 0, true, 0xFFAB, true, 0x0005, 0},
        /* Only the first usage and page count. */
        CraftedCase{"FirstUsageWins",
                    {0x06, 0x9C, 0xFF, 0x09, 0x1D, 0x05, 0x01, 0x09, 0x02},
                    0,
                    true,
                    0xFF9C,
                    true,
                    0x001D,
                    0},
        /* Long items are skipped with their data. */
        CraftedCase{"LongItemSkipped",
                    {0xFE, 0x02, 0x10, 0x09, 0x09, 0x05, 0x07, 0x75, 0x01, 0x95, 0x03, 0x81, 0x02},
                    0,
                    true,
                    0x0007,
                    false,
                    0,
                    1},
        /* 3 bits still take a whole byte; 4-byte data sizes are little-endian. */
        CraftedCase{"BitsRoundUp",
                    {0x77, 0x03, 0x00, 0x00, 0x00, 0x95, 0x01, 0x81, 0x02},
                    0,
                    false,
                    0,
                    false,
                    0,
                    1},
        /* Absurd sizes saturate instead of wrapping to a small number. */
        CraftedCase{"HugeSizesSaturate",
                    {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF,
                     0x81, 0x02, 0x81, 0x02, 0x81, 0x02, 0x81, 0x02, 0x81, 0x02},
                    0,
                    false,
                    0,
                    false,
                    0,
                    SIZE_MAX / 8 < UINT64_MAX / 8 ? SIZE_MAX : UINT64_MAX / 8 + 1},
        CraftedCase{"TruncatedShortItem", {0x05, 0x01, 0x26, 0xFF}, KEL_ERROR_PARSE},
        CraftedCase{"TruncatedLongItem", {0xFE, 0x05, 0x10, 0x00}, KEL_ERROR_PARSE},
        CraftedCase{"PopWithoutPush", {0x05, 0x01, 0xB4}, KEL_ERROR_PARSE},
        CraftedCase{"PushTooDeep", std::vector<uint8_t>(17, 0xA4), KEL_ERROR_PARSE}),
    [](const auto &info) { return std::string(info.param.name); });

// Checks that input bits are summed for each report ID and that the maximum is taken over these
// sums.
TEST(HidDescriptor, ReportIdsKeepSeparateSizes)
{
    /* Report 1: 2 bytes of input, report 2: 3 bytes; the largest is 3, not the sum. */
    const uint8_t desc[] = {0x75, 0x08, 0x85, 0x01, 0x95, 0x02, 0x81, 0x02,
                            0x85, 0x02, 0x95, 0x03, 0x81, 0x02, 0x91, 0x02};
    _kel_hid_descriptor_info info;
    ASSERT_EQ(_kel_hid_parse_report_descriptor(desc, sizeof(desc), &info), 0);
    EXPECT_TRUE(info.numbered);
    // The 8-bit field size set at the start stays in effect for both IDs, so only the counts
    // differ: 8 * 2 bits are 2 bytes and 8 * 3 bits are 3. The output item at the end adds
    // nothing, and the ID byte is not counted, or the result would be 4.
    EXPECT_EQ(info.max_input_report, 3u);
}

} // namespace
