// SPDX-License-Identifier: MIT
/* orb with the i.MX RT boards (Teensy 4.0, 4.1, MicroMod) on virtual boards: the models in
 * the board list, uploads of the window-linked examples in either shape, the size check
 * against each board's flash, images of the other family refused both ways, and the long
 * erase of the first block, waited for or cut short by an unplug. */

#include <chrono>

#include "orb_process.h"

using namespace orb_test;

namespace
{

TEST(OrbTeensy4, ListShowsTheModels)
{
    OrbResult r = run_orb({.args = {"list", "--json"},
                           .boards = "teensy4.0,shape=bootloader,serial=111110;"
                                     "teensy4.1,shape=bootloader,serial=222220;"
                                     "micromod,shape=bootloader,serial=333330;"
                                     "teensy4.1,serial=444440"});
    ASSERT_EQ(r.code, 0) << r.err;
    auto boards = of_type(r.json(), "board");
    ASSERT_EQ(boards.size(), 4u) << r.out;
    EXPECT_EQ(boards[0]["model"], "Teensy 4.0");
    EXPECT_EQ(boards[1]["model"], "Teensy 4.1");
    EXPECT_EQ(boards[2]["model"], "Teensy MicroMod");
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(boards[i]["capabilities"], nlohmann::json({"unique", "upload", "reset"}));
    // A running board tells its model only from its bootloader.
    EXPECT_EQ(boards[3]["model"], "Teensy");

    OrbResult text = run_orb({.args = {"list"}, .boards = "micromod,shape=bootloader,serial=1230"});
    ASSERT_EQ(text.code, 0) << text.err;
    EXPECT_NE(text.out.find("1230-Teensy  Teensy MicroMod  bootloader  usb-1-1\n"),
              std::string::npos)
        << text.out;
}

struct UploadCase {
    const char *name;
    const char *boards;
    const char *file;
    const char *serial;
};

void PrintTo(const UploadCase &c, std::ostream *os)
{
    *os << c.name;
}

class OrbTeensy4Upload : public ::testing::TestWithParam<UploadCase>
{
};

/* The flash file is written on the reset command, and orb ends only once the board runs
 * its program again. */
TEST_P(OrbTeensy4Upload, WritesTheExampleAtTheFlashOffsets)
{
    const auto &c = GetParam();
    FlashDir dir;
    OrbResult r = run_orb(
        {.args = {"upload", "--json", example(c.file)}, .boards = c.boards, .flash_dir = dir.path});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    auto image = image_of(example(c.file));
    ASSERT_EQ(image.size(), 65536u);
    auto flash = dir.flash(c.serial);
    EXPECT_TRUE(flash_holds(flash, image));
    // The configuration block's tag at the flash's start, not at 0x60000000.
    ASSERT_GE(flash.size(), 4u);
    EXPECT_EQ(std::string(flash.begin(), flash.begin() + 4), "FCFB");
    auto ends = of_type(r.json(), "task_end");
    ASSERT_EQ(ends.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, OrbTeensy4Upload,
    ::testing::Values(
        UploadCase{"running_teensy41_hex", "teensy4.1,serial=111110", "teensy4_idle.hex", "111110"},
        UploadCase{"seremu_teensy41_elf", "teensy4.1,shape=seremu,serial=444440",
                   "teensy4_idle.elf", "444440"},
        UploadCase{"rawhid_micromod_hex", "micromod,shape=rawhid,serial=555550", "teensy4_idle.hex",
                   "555550"},
        UploadCase{"bootloader_teensy40_elf", "teensy4.0,shape=bootloader,serial=222220",
                   "teensy4_idle.elf", "222220"},
        UploadCase{"bootloader_micromod_hex", "micromod,shape=bootloader,serial=333330",
                   "teensy4_idle.hex", "333330"}),
    [](const auto &info) { return std::string(info.param.name); });

/* The two example files hold the same image. */
TEST(OrbTeensy4, HexAndElfExamplesAgree)
{
    EXPECT_EQ(image_of(example("teensy4_idle.hex")), image_of(example("teensy4_idle.elf")));
}

/* A 3 MiB program fits the 7936 KiB of a Teensy 4.1, not the 1984 KiB of a Teensy 4.0. */
TEST(OrbTeensy4, ImageSizeCheckedAgainstEachBoard)
{
    FlashDir dir;
    std::string big = dir.path + "/big.hex";
    ASSERT_TRUE(write_teensy4_hex_file(big, 3 << 20));
    auto image = image_of(big);
    ASSERT_EQ(image.size(), 3u << 20);

    OrbResult r = run_orb({.args = {"upload", big},
                           .boards = "teensy4.1,shape=bootloader,serial=111110",
                           .flash_dir = dir.path});
    ASSERT_EQ(r.code, 0) << r.err;
    auto flash = dir.flash("111110");
    EXPECT_EQ(flash.size(), 8126464u);
    EXPECT_TRUE(flash_holds(flash, image));

    r = run_orb({.args = {"upload", big},
                 .boards = "teensy4.0,shape=bootloader,serial=222220",
                 .flash_dir = dir.path});
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("Firmware is too big for Teensy 4.0"), std::string::npos) << r.err;
    EXPECT_TRUE(dir.flash("222220").empty());
}

TEST(OrbTeensy4, ImagesOfTheOtherFamilyAreRefused)
{
    const struct {
        const char *board;
        const char *file;
        const char *message;
    } cases[] = {
        {"teensy4.1,shape=bootloader,serial=111110", "teensy32_idle.hex",
         "Firmware 'teensy32_idle.hex' is only compatible with Teensy 3.1 and Teensy 3.2"},
        {"teensy3.2,shape=bootloader,serial=111110", "teensy4_idle.hex",
         "Firmware 'teensy4_idle.hex' is only compatible with Teensy 4.0, Teensy 4.1 and "
         "Teensy MicroMod"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        FlashDir dir;
        OrbResult r = run_orb(
            {.args = {"upload", example(c.file)}, .boards = c.board, .flash_dir = dir.path});
        EXPECT_NE(r.code, 0);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(dir.flash("111110").empty());
    }
}

/* A bootloader that refuses the first block for 8 s while it erases: longer than any other
 * block may take, and still waited for. */
TEST(OrbTeensy4, LongEraseOfTheFirstBlockIsWaitedFor)
{
    FlashDir dir;
    OrbResult r = run_orb({.args = {"upload", example("teensy4_idle.hex")},
                           .boards = "teensy4.1,shape=bootloader,serial=111110,erase_ms=8000",
                           .flash_dir = dir.path});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(flash_holds(dir.flash("111110"), image_of(example("teensy4_idle.hex"))));
    EXPECT_NE(r.err.find("Firmware: teensy4_idle.hex (linked at 0x60000000)"), std::string::npos)
        << r.err;
}

/* Unplugged while it erases: the upload ends when the board goes, not at the end of the
 * erase or of the first block's timeout. */
TEST(OrbTeensy4, UnplugDuringTheEraseEndsTheUpload)
{
    FlashDir dir;
    auto start = std::chrono::steady_clock::now();
    OrbResult r = run_orb(
        {.args = {"upload", example("teensy4_idle.hex")},
         .boards = "teensy4.1,shape=bootloader,serial=111110,erase_ms=600000,detach_after=1500",
         .flash_dir = dir.path,
         .limit_ms = 40000});
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_NE(r.code, -1) << "orb had to be killed";
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("Board '111110-Teensy' has disappeared"), std::string::npos) << r.err;
    // Far less than the 45 s that the first block may take.
    EXPECT_LT(elapsed, std::chrono::seconds(40));
}

} // namespace
