// SPDX-License-Identifier: MIT
/* orb upload on virtual boards: one board in either state, several boards chosen by
 * --all, repeated -B or --expect, and several candidate files; each flash file is compared
 * with the image. */

#include <filesystem>

#include "orb_process.h"

using namespace orb_test;

namespace
{

struct OneBoardCase {
    const char *name;
    const char *boards;
    const char *file;
    const char *serial;
};

void PrintTo(const OneBoardCase &c, std::ostream *os)
{
    *os << c.name;
}

class OrbUploadOne : public ::testing::TestWithParam<OneBoardCase>
{
};

TEST_P(OrbUploadOne, WritesTheImage)
{
    const auto &c = GetParam();
    FlashDir dir;
    OrbResult r =
        run_orb({.args = {"upload", example(c.file)}, .boards = c.boards, .flash_dir = dir.path});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "") << "upload prints no data in text mode";
    EXPECT_NE(r.err.find("upload done in"), std::string::npos) << r.err;
    EXPECT_TRUE(flash_holds(dir.flash(c.serial), image_of(example(c.file))));
}

INSTANTIATE_TEST_SUITE_P(
    Boards, OrbUploadOne,
    ::testing::Values(OneBoardCase{"running", "teensy3.2,serial=111110", "teensy32_idle.hex",
                                   "111110"},
                      OneBoardCase{"bootloader", "teensylc,shape=bootloader,serial=222220",
                                   "teensylc_idle.hex", "222220"},
                      OneBoardCase{"seremu", "teensy3.2,shape=seremu,serial=333330",
                                   "teensy32_idle.hex", "333330"}),
    [](const auto &info) { return std::string(info.param.name); });

struct SeveralCase {
    const char *name;
    std::vector<std::string> selection;
    std::vector<std::string> flashed;
};

void PrintTo(const SeveralCase &c, std::ostream *os)
{
    *os << c.name;
}

class OrbUploadSeveral : public ::testing::TestWithParam<SeveralCase>
{
};

TEST_P(OrbUploadSeveral, FlashesTheSelectedBoards)
{
    const auto &c = GetParam();
    FlashDir dir;
    std::vector<std::string> args = {"upload", "--json"};
    args.insert(args.end(), c.selection.begin(), c.selection.end());
    args.push_back(example("teensy32_idle.hex"));
    OrbResult r = run_orb({.args = args,
                           .boards = "teensy3.2,serial=111110;teensy3.2,serial=222220;"
                                     "teensy3.2,serial=333330",
                           .flash_dir = dir.path});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    auto image = image_of(example("teensy32_idle.hex"));
    for (const char *serial : {"111110", "222220", "333330"}) {
        bool selected = std::find(c.flashed.begin(), c.flashed.end(), serial) != c.flashed.end();
        if (selected) {
            EXPECT_TRUE(flash_holds(dir.flash(serial), image)) << serial;
        } else {
            EXPECT_TRUE(dir.flash(serial).empty()) << serial << " was not selected";
        }
    }
    auto ends = of_type(r.json(), "task_end");
    EXPECT_EQ(ends.size(), c.flashed.size());
    auto summary = of_type(r.json(), "summary");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(summary[0]["succeeded"], c.flashed.size());
}

INSTANTIATE_TEST_SUITE_P(
    Selections, OrbUploadSeveral,
    ::testing::Values(
        SeveralCase{"all", {"--all"}, {"111110", "222220", "333330"}},
        SeveralCase{"two_tags", {"-B", "111110", "-B", "333330"}, {"111110", "333330"}},
        SeveralCase{"location_and_id",
                    {"-B", "@usb-1-2", "--board", "333330-Teensy"},
                    {"222220", "333330"}},
        SeveralCase{"expect", {"--expect", "3"}, {"111110", "222220", "333330"}},
        SeveralCase{"all_jobs_one", {"--all", "-j", "1"}, {"111110", "222220", "333330"}}),
    [](const auto &info) { return std::string(info.param.name); });

/* Each board gets the first candidate that fits its model. */
TEST(OrbUpload, CandidatesPerModel)
{
    FlashDir dir;
    OrbResult r = run_orb(
        {.args = {"upload", "--all", example("teensylc_idle.hex"), example("teensy32_idle.hex")},
         .boards = "teensy3.2,serial=111110;teensylc,serial=222220",
         .flash_dir = dir.path});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(flash_holds(dir.flash("111110"), image_of(example("teensy32_idle.hex"))));
    EXPECT_TRUE(flash_holds(dir.flash("222220"), image_of(example("teensylc_idle.hex"))));
}

/* --expect waits for boards that come later; the time limit counts no progress. */
TEST(OrbUpload, ExpectWaitsForLateBoards)
{
    FlashDir dir;
    OrbResult r = run_orb(
        {.args = {"upload", "--expect", "2", "--timeout", "20", example("teensy32_idle.hex")},
         .boards = "teensy3.2,serial=111110;teensy3.2,serial=222220,attach_after=500",
         .flash_dir = dir.path});
    ASSERT_EQ(r.code, 0) << r.err;
    // The wait is not silent.
    EXPECT_NE(r.err.find("Waiting for 2 boards (1 present)..."), std::string::npos) << r.err;
    auto image = image_of(example("teensy32_idle.hex"));
    EXPECT_TRUE(flash_holds(dir.flash("111110"), image));
    EXPECT_TRUE(flash_holds(dir.flash("222220"), image));
}

/* ORB_BOARD is the default selection; -B overrides it. */
TEST(OrbUpload, BoardFromEnvironment)
{
    FlashDir dir;
    const char *boards = "teensy3.2,serial=111110;teensy3.2,serial=222220";
    OrbResult r = run_orb({.args = {"upload", example("teensy32_idle.hex")},
                           .boards = boards,
                           .flash_dir = dir.path,
                           .env = {{"ORB_BOARD", "222220"}}});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(dir.flash("111110").empty());
    EXPECT_FALSE(dir.flash("222220").empty());

    r = run_orb({.args = {"upload", "-B", "111110", example("teensy32_idle.hex")},
                 .boards = boards,
                 .flash_dir = dir.path,
                 .env = {{"ORB_BOARD", "222220"}}});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_FALSE(dir.flash("111110").empty());
}

/* --noreset leaves the board in its bootloader: nothing is written to the flash file,
 * which the virtual bootloader writes on its reset, and the result says so. */
TEST(OrbUpload, NoResetStaysInBootloader)
{
    FlashDir dir;
    OrbResult r = run_orb({.args = {"upload", "--json", "--noreset", example("teensy32_idle.hex")},
                           .boards = "teensy3.2,serial=111110",
                           .flash_dir = dir.path});
    ASSERT_EQ(r.code, 0) << r.err;
    auto ends = of_type(r.json(), "task_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["status"], "bootloader");
    EXPECT_TRUE(ends[0]["serial"].is_null());
    EXPECT_TRUE(dir.flash("111110").empty());
}

/* More boards than the open-file limit allows at work at once: orb says so once and runs
 * the tasks two at a time (the limit of 68 leaves room for two beside the program's own
 * descriptors), and every board is flashed. Without the cap some boards fail for want of
 * descriptors, or orb cannot start. */
TEST(OrbUploadLimit, BoardsBeyondTheOpenFileLimitWaitTheirTurn)
{
    FlashDir dir;
    std::string boards;
    for (int i = 1; i <= 8; i++)
        boards += "teensy3.2,serial=" + std::to_string(i * 1110) + ";";
    OrbResult r = run_orb({.args = {"upload", "--json", "--all", example("teensy32_idle.hex")},
                           .boards = boards,
                           .flash_dir = dir.path,
                           .open_file_limit = 68});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    auto lines = r.json();
    std::vector<std::string> warnings;
    int at_work = 0, most_at_work = 0;
    for (const auto &line : lines) {
        if (line["type"] == "log" && line["level"] == "warning")
            warnings.push_back(line["message"]);
        at_work += line["type"] == "task_begin";
        at_work -= line["type"] == "task_end";
        most_at_work = std::max(most_at_work, at_work);
    }
    EXPECT_EQ(warnings, std::vector<std::string>{
                            "8 boards are present, but the open-file limit of 68 allows 2 at work "
                            "at once: the others wait their turn; raise the hard limit (ulimit "
                            "-Hn, limits.conf) to run them all at once"});
    EXPECT_EQ(most_at_work, 2);
    EXPECT_EQ(of_type(lines, "summary").at(0)["succeeded"], 8);
    auto image = image_of(example("teensy32_idle.hex"));
    for (int i = 1; i <= 8; i++)
        EXPECT_TRUE(flash_holds(dir.flash(std::to_string(i * 1110)), image)) << i;
}

/* Following the serial output of more boards than the open-file limit allows (each
 * follower holds its descriptors for the whole run, so followers cannot wait their turn
 * like tasks) is refused before any board is touched: otherwise some boards' lines fail
 * to open and their checks fail as "no serial output seen". */
TEST(OrbUploadLimit, FollowingMoreBoardsThanTheLimitAllowsIsRefusedFirst)
{
    std::string boards;
    for (int i = 1; i <= 8; i++)
        boards += "teensy3.2,serial=" + std::to_string(i * 1110) + ",program=hello:100;";
    const std::vector<std::vector<std::string>> commands = {
        {"upload", "--json", "--all", "--check", "hello", example("teensy32_idle.hex")},
        {"upload", "--json", "--all", "--monitor", "--duration", "1", example("teensy32_idle.hex")},
        {"monitor", "--json", "--all", "--duration", "1"},
    };
    for (const auto &args : commands) {
        FlashDir dir;
        OrbResult r =
            run_orb({.args = args, .boards = boards, .flash_dir = dir.path, .open_file_limit = 68});
        EXPECT_EQ(r.code, 1) << args[0] << r.err << r.out;
        auto lines = r.json();
        std::vector<std::string> errors;
        for (const auto &line : lines) {
            EXPECT_NE(line["type"], "task_begin") << args[0] << r.out;
            if (line["type"] == "log" && line["level"] == "error")
                errors.push_back(line["message"]);
        }
        EXPECT_EQ(errors,
                  std::vector<std::string>{
                      "Cannot follow the serial output of 8 boards at once: the "
                      "open-file limit of 68 allows 1 (each takes up to 4 descriptors); "
                      "raise the hard limit (ulimit -Hn, limits.conf) or select fewer "
                      "boards"})
            << args[1] << args[2] << args[3] << args[4];
        EXPECT_TRUE(std::filesystem::is_empty(dir.path)) << "no board was written to";
    }
}

} // namespace
