// SPDX-License-Identifier: MIT
/* The documented exit codes of orb, one case per cause, each on virtual boards. */

#include "orb_process.h"

using namespace orb_test;

namespace
{

// One row of the table. Both the exit code and the message must match, so a run that fails with
// the right code for another reason is still noticed.
struct ExitCase {
    const char *name;
    // Virtual boards separated by semicolons; the commas after a model introduce its settings,
    // such as serial or shape.
    const char *boards;
    std::vector<std::string> args;
    int code;
    /* A part of the message on standard error. */
    const char *message;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in its reports,
// instead of the bytes of the struct.
void PrintTo(const ExitCase &c, std::ostream *os)
{
    *os << c.name;
}

class OrbExitCode : public ::testing::TestWithParam<ExitCase>
{
};

/* Placeholders in args: "@32" the Teensy 3.2 example, "@lc" the Teensy LC one, "@big" a
 * Teensy 3.2 image of 20 blocks, "@huge" one larger than its flash, "@bad" a malformed HEX
 * file, "@none" a file that does not exist. */
TEST_P(OrbExitCode, MatchesTheTable)
{
    const auto &c = GetParam();
    FlashDir dir;
    std::string bad = dir.path + "/bad.hex";
    FILE *fp = fopen(bad.c_str(), "w");
    ASSERT_TRUE(fp);
    // The record starts like a valid one, with a length of 0x10 (16 bytes), address 0000 and type
    // 00, and breaks only where the data should be hex digits.
    fputs(":10000000not a hex record\n", fp);
    // Closing flushes the text to disk before orb, a separate process, reads it.
    fclose(fp);

    std::vector<std::string> args;
    // The table is built before any test body runs, when the temporary directory does not exist
    // yet, so paths are filled in only here.
    for (const auto &a : c.args) {
        if (a == "@32") {
            args.push_back(example("teensy32_idle.hex"));
        } else if (a == "@lc") {
            args.push_back(example("teensylc_idle.hex"));
        } else if (a == "@big") {
            // 20 * 1024 = 20480 bytes, long enough for the board with vanish_after=5 to disappear
            // before the upload is complete.
            args.push_back(write_teensy32_hex(dir.path, 20 * 1024));
        } else if (a == "@huge") {
            // 300 * 1024 = 307200 bytes, against the 262144 bytes of flash in a Teensy 3.2.
            args.push_back(write_teensy32_hex(dir.path, 300 * 1024));
        } else if (a == "@bad") {
            args.push_back(bad);
        } else if (a == "@none") {
            args.push_back(dir.path + "/missing.hex");
        } else {
            // Commands, options, their values and literal paths such as "/" pass unchanged.
            args.push_back(a);
        }
    }
    OrbResult r = run_orb({.args = args, .boards = c.boards, .flash_dir = dir.path});
    EXPECT_EQ(r.code, c.code) << r.err;
    // Only standard error is searched, so even the "upload done" of the successful row has to
    // appear there.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
}

// Same model twice, so only the serial numbers tell the boards apart and neither can be ruled out
// by its model.
const char *const TWO = "teensy3.2,serial=111110;teensy3.2,serial=222220";

// The name of a row becomes part of the test's name, so it must be unique and consist of letters,
// digits and underscores. When several boards are uploaded to, the code depends on how they fare
// together: if all refuse the file for its model, the result is 6, the code of that cause, while
// one success out of two gives 10. The rows with --timeout keep the wait for an event that does
// not come down to 0.5 to 2 seconds.
INSTANTIATE_TEST_SUITE_P(
    Table, OrbExitCode,
    ::testing::Values(
        ExitCase{"success", "teensy3.2", {"upload", "@32"}, 0, "upload done"},
        ExitCase{"unknown_option", "teensy3.2", {"upload", "--frobnicate", "@32"}, 2, "frobnicate"},
        ExitCase{"no_file_given", "teensy3.2", {"upload"}, 2, "FILE is required"},
        ExitCase{"no_command", "teensy3.2", {}, 2, "Usage:"},
        ExitCase{"no_board", "", {"upload", "@32"}, 3, "No board found"},
        ExitCase{"tag_matches_nothing",
                 TWO,
                 {"upload", "-B", "999990", "@32"},
                 3,
                 "No board matches '999990'"},
        ExitCase{"two_boards_no_selection",
                 TWO,
                 {"upload", "@32"},
                 4,
                 "111110-Teensy (Teensy, running, usb-1-1)"},
        ExitCase{"reset_two_boards", TWO, {"reset"}, 4, "222220-Teensy"},
        ExitCase{"wrong_model",
                 "teensylc",
                 {"upload", "@32"},
                 6,
                 "is only compatible with Teensy 3.1 and Teensy 3.2"},
        ExitCase{"wrong_model_in_bootloader",
                 "teensylc,shape=bootloader",
                 {"upload", "@32"},
                 6,
                 "is only compatible with"},
        ExitCase{"wrong_model_on_every_board",
                 "teensylc;teensylc,shape=bootloader",
                 {"upload", "--all", "@32"},
                 6,
                 "is only compatible with"},
        ExitCase{"too_big_after_the_reboot", "teensy3.2", {"upload", "@huge"}, 6, "too big"},
        ExitCase{"too_big_in_bootloader",
                 "teensy3.2,shape=bootloader",
                 {"upload", "@huge"},
                 6,
                 "too big"},
        ExitCase{"missing_file", "teensy3.2", {"upload", "@none"}, 6, "does not exist"},
        ExitCase{"malformed_file", "teensy3.2", {"upload", "@bad"}, 6, "parse error"},
        ExitCase{"directory_as_file", "teensy3.2", {"upload", "/"}, 6, "/"},
        ExitCase{"reboot_ignored",
                 "teensy3.2,ignore_reboot=1",
                 {"upload", "--timeout", "2", "@32"},
                 9,
                 "Timed out after 2 s"},
        ExitCase{
            "unplugged_mid_upload", "teensy3.2,vanish_after=5", {"upload", "@big"}, 7, "error:"},
        ExitCase{"writes_refused",
                 "teensy3.2,shape=bootloader,refuse=1000",
                 {"upload", "@32"},
                 7,
                 "error:"},
        ExitCase{"button_not_pressed",
                 "teensy3.2",
                 {"upload", "--wait", "--timeout", "1", "@32"},
                 9,
                 "Timed out after 1 s"},
        ExitCase{"expect_too_many",
                 TWO,
                 {"upload", "--expect", "3", "--timeout", "0.5", "@32"},
                 9,
                 "Found 2 of the 3 expected boards"},
        ExitCase{"some_boards_failed",
                 "teensy3.2;teensylc",
                 {"upload", "--all", "@32"},
                 10,
                 "1 of 2 boards succeeded"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
