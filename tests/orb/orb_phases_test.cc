// SPDX-License-Identifier: MIT
/* What orb says about each phase of a task, taken from the board library: the button hint
 * and the "waiting" state of a board that ignores its reboot, the wait for the program
 * after the reset bounded by --timeout (and by nothing with --timeout 0), and an upload
 * interrupted once its image was written. */

#include "orb_process.h"

using namespace orb_test;

namespace
{

std::string error_messages(const std::vector<nlohmann::json> &lines)
{
    std::string text;
    for (const auto &log : of_type(lines, "log")) {
        if (log["level"] == "error")
            text += log["message"].get<std::string>() + "\n";
    }
    return text;
}

TEST(OrbPhases, ABoardThatIgnoresItsRebootGetsTheButtonHint)
{
    OrbResult r =
        run_orb({.args = {"--json", "--timeout", "5", "upload", example("teensy32_idle.hex")},
                 .boards = "teensy3.2,ignore_reboot=1"});
    EXPECT_EQ(r.code, 9) << r.out;
    auto lines = r.json();
    std::vector<std::string> states, phases;
    for (const auto &state : of_type(lines, "state")) {
        states.push_back(state["state"]);
        phases.push_back(state["phase"]);
    }
    EXPECT_EQ(states, (std::vector<std::string>{"rebooting", "waiting"}));
    EXPECT_EQ(phases, (std::vector<std::string>{"rebooting", "waiting_button"}));
    bool hinted = false;
    for (const auto &log : of_type(lines, "log"))
        hinted |= log["message"].get<std::string>().find("press its button") != std::string::npos;
    EXPECT_TRUE(hinted) << r.out;
    // The board still runs its program: access is not the likely cause.
    std::string errors = error_messages(lines);
    EXPECT_NE(errors.find("the board ignored the reboot request"), std::string::npos) << errors;
    EXPECT_EQ(errors.find("orb doctor"), std::string::npos) << errors;

    // A time limit shorter than the hint's delay still ends with the hint.
    r = run_orb({.args = {"--timeout", "1", "upload", example("teensy32_idle.hex")},
                 .boards = "teensy3.2,ignore_reboot=1"});
    EXPECT_EQ(r.code, 9) << r.err;
    EXPECT_NE(r.err.find("press its button"), std::string::npos) << r.err;
}

TEST(OrbPhases, TimeoutBoundsTheWaitForTheProgram)
{
    // The program takes 9.5 s to show up after the reset, longer than the library's default.
    const char *board = "teensy3.2,shape=bootloader,reenum_ms=9500,serial=500";
    struct Case {
        const char *name;
        std::vector<std::string> args;
        int code;
        const char *result;
        const char *message;
    } cases[] = {
        {"upload, no limit",
         {"--timeout", "0", "upload", example("teensy32_idle.hex")},
         0,
         "success",
         ""},
        {"upload, 4 s",
         {"--timeout", "4", "upload", example("teensy32_idle.hex")},
         9,
         "timeout",
         "Firmware written; the board did not start its program within 4 s"},
        {"reset, 4 s",
         {"--timeout", "4", "reset"},
         9,
         "timeout",
         "The board did not start its program within 4 s"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FlashDir dir;
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        OrbResult r = run_orb({.args = args, .boards = board, .flash_dir = dir.path});
        EXPECT_EQ(r.code, c.code) << r.out;
        auto ends = of_type(r.json(), "task_end");
        ASSERT_EQ(ends.size(), 1u) << r.out;
        EXPECT_EQ(ends[0]["result"], c.result) << ends[0];
        EXPECT_EQ(ends[0]["message"], c.message) << ends[0];
        EXPECT_EQ(ends[0]["board_status"], ends[0]["status"]) << ends[0];
        if (c.code == 0) {
            EXPECT_EQ(ends[0]["board_status"], "running") << ends[0];
        }
        // The library's "Failed to reset board" is not said as well.
        EXPECT_EQ(r.out.find("Failed to reset"), std::string::npos) << r.out;
    }
}

TEST(OrbPhases, AnUploadInterruptedAtItsResetIsReportedAsWritten)
{
    FlashDir dir;
    bool sent = false;
    OrbResult r =
        run_orb({.args = {"--json", "upload", example("teensy32_idle.hex")},
                 .boards = "teensy3.2,shape=bootloader,reenum_ms=5000,serial=500",
                 .flash_dir = dir.path,
                 .on_output = [&](pid_t pid, const std::string &out) {
                     if (!sent && out.find("\"state\":\"resetting\"") != std::string::npos) {
                         sent = true;
                         kill(pid, SIGINT);
                     }
                 }});
    ASSERT_TRUE(sent) << r.out;
    EXPECT_EQ(r.code, 130) << r.out;
    auto lines = r.json();
    auto ends = of_type(lines, "task_end");
    ASSERT_EQ(ends.size(), 1u) << r.out;
    EXPECT_EQ(ends[0]["result"], "written") << ends[0];
    EXPECT_EQ(ends[0]["message"],
              "Firmware written; interrupted before the board was seen running");
    EXPECT_EQ(ends[0]["exit_code"], 130);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["type"], "summary");
    EXPECT_EQ(lines.back()["exit_code"], 130);

    // Interrupted while writing, it is a plain interruption.
    sent = false;
    std::string big = write_teensy32_hex(dir.path, 200 * 1024);
    r = run_orb({.args = {"--json", "upload", big},
                 .boards = "teensy3.2,shape=bootloader",
                 .on_output = [&](pid_t pid, const std::string &out) {
                     if (!sent && out.find("\"state\":\"writing\"") != std::string::npos) {
                         sent = true;
                         kill(pid, SIGINT);
                     }
                 }});
    ends = of_type(r.json(), "task_end");
    ASSERT_EQ(ends.size(), 1u) << r.out;
    EXPECT_EQ(ends[0]["result"], "interrupted") << ends[0];
}

} // namespace
