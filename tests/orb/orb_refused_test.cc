// SPDX-License-Identifier: MIT
/* A firmware refused after orb rebooted a running board (it fits another model): the
 * board's untouched program is started again and the message says so, in station mode
 * too; with --noreset, or for a board that was in its bootloader already, the board stays
 * in its bootloader. */

#include "orb_process.h"

using namespace orb_test;

namespace
{

// All three rows hand a Teensy 3.2 the same unfit file and expect exit code 6; they differ only in
// who put the board in its bootloader, and so in what state it must be left.
TEST(OrbRefused, ARebootedBoardRestartsItsProgram)
{
    std::string lc = example("teensylc_idle.hex");
    struct Case {
        const char *name;
        const char *board;
        std::vector<std::string> args;
        const char *board_status;
        // Compared for equality with the result of the text search below, so false also demands
        // that the message does not mention a restart.
        bool restarted;
    } cases[] = {
        {"running board", "teensy3.2,serial=1234560", {"upload", lc}, "running", true},
        {"--noreset", "teensy3.2,serial=1234560", {"upload", "--noreset", lc}, "bootloader", false},
        {"already in its bootloader",
         "teensy3.2,shape=bootloader,serial=1234560",
         {"upload", lc},
         "bootloader",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FlashDir dir;
        // The global option comes first and the row's command after it, which makes the second run
        // "orb --json upload --noreset FILE".
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        OrbResult r = run_orb({.args = args, .boards = c.board, .flash_dir = dir.path});
        EXPECT_EQ(r.code, 6) << r.out;
        auto ends = of_type(r.json(), "task_end");
        // ends[0] is read right after this, so an empty list has to stop the test here; the
        // remaining rows are then not run.
        ASSERT_EQ(ends.size(), 1u) << r.out;
        std::string message = ends[0]["message"];
        // With a start position of 0, rfind() can match only at index 0, which makes this a
        // "starts with" check.
        EXPECT_EQ(
            message.rfind("Firmware 'teensylc_idle.hex' is only compatible with Teensy LC", 0), 0u)
            << message;
        EXPECT_EQ(message.find("board 1234560-Teensy (Teensy 3.2) restarted its program") !=
                      std::string::npos,
                  c.restarted)
            << message;
        EXPECT_EQ(ends[0]["board_status"], c.board_status) << ends[0];
        EXPECT_EQ(ends[0]["exit_code"], 6);
    }
}

TEST(OrbRefused, StationModeRestartsTheProgramToo)
{
    // The hook gets the whole output again after each chunk, so the text it looks for stays there
    // once seen; this flag keeps it from sending a second SIGINT.
    bool sent = false;
    OrbResult r = run_orb({.args = {"--json", "upload", "--watch", example("teensylc_idle.hex")},
                           .boards = "teensy3.2,serial=1234560",
                           .on_output = [&](pid_t pid, const std::string &out) {
                               // The raw text is searched instead of parsed, because a chunk may
                               // end in the middle of a line and json() fails the test on a line
                               // that does not parse.
                               if (!sent && out.find("\"task_end\"") != std::string::npos) {
                                   sent = true;
                                   kill(pid, SIGINT);
                               }
                           }});
    ASSERT_TRUE(sent) << r.out;
    auto ends = of_type(r.json(), "task_end");
    ASSERT_EQ(ends.size(), 1u) << r.out;
    EXPECT_NE(ends[0]["message"].get<std::string>().find("restarted its program"),
              std::string::npos)
        << ends[0];
    EXPECT_EQ(ends[0]["board_status"], "running") << ends[0];
}

} // namespace
