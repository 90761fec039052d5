// SPDX-License-Identifier: MIT
/* orb reset and orb reboot on virtual boards in each starting state: the states the board
 * goes through, where it ends, and the serial device it comes back on. */

#include "orb_process.h"

using namespace orb_test;

namespace
{

// One row of the parameterized test. The name becomes the end of the test's name, where googletest
// accepts only letters, digits and underscores, and it must be unique among the rows.
struct ResetCase {
    const char *name;
    const char *command;
    const char *boards;
    // The complete list in order of output: a state that is missing, added or out of place fails
    // the case.
    std::vector<std::string> states;
    const char *status;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ResetCase; without it, a failure would show the parameter as raw bytes.
void PrintTo(const ResetCase &c, std::ostream *os)
{
    *os << c.name;
}

class OrbReset : public ::testing::TestWithParam<ResetCase>
{
};

TEST_P(OrbReset, EndsInTheAskedState)
{
    const auto &c = GetParam();
    OrbResult r = run_orb({.args = {c.command, "--json"}, .boards = c.boards});
    ASSERT_EQ(r.code, 0) << r.err << r.out;
    auto lines = r.json();
    std::vector<std::string> states;
    // of_type() keeps the order of the lines, so states holds the sequence as orb reported it.
    for (const auto &j : of_type(lines, "state"))
        states.push_back(j["state"]);
    EXPECT_EQ(states, c.states);
    auto ends = of_type(lines, "task_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["task"], c.command);
    EXPECT_EQ(ends[0]["result"], "success");
    EXPECT_EQ(ends[0]["status"], c.status);
    // A serial device is expected exactly when the board ends up running: a string for both reset
    // rows, none for both reboot rows. A missing key reads as null here, so it counts as no
    // string.
    EXPECT_EQ(ends[0]["serial"].is_string(), std::string(c.status) == "running") << ends[0];
    EXPECT_FALSE(ends[0].contains("firmware"));
}

// Each command starts once from a running board and once from a bootloader. A reset of a running
// board passes through the bootloader, hence four states; starting in the bootloader leaves only
// the last two. A reboot of a board already there reports just "bootloader".
INSTANTIATE_TEST_SUITE_P(States, OrbReset,
                         ::testing::Values(ResetCase{"reset_running",
                                                     "reset",
                                                     "teensy3.2",
                                                     {"rebooting", "bootloader", "resetting",
                                                      "running"},
                                                     "running"},
                                           ResetCase{"reset_bootloader",
                                                     "reset",
                                                     "teensylc,shape=bootloader",
                                                     {"resetting", "running"},
                                                     "running"},
                                           ResetCase{"reboot_running",
                                                     "reboot",
                                                     "teensy3.2,shape=seremu",
                                                     {"rebooting", "bootloader"},
                                                     "bootloader"},
                                           ResetCase{"reboot_bootloader",
                                                     "reboot",
                                                     "teensy3.2,shape=bootloader",
                                                     {"bootloader"},
                                                     "bootloader"}),
                         [](const auto &info) { return std::string(info.param.name); });

/* A board whose program ignores the reboot request: the reboot gives up within --timeout. */
TEST(OrbReboot, IgnoredRequestTimesOut)
{
    // The 1 s timeout is far below run_orb()'s own limit of 120 s, so the exit code checked here
    // comes from orb giving up and not from the test killing it.
    OrbResult r =
        run_orb({.args = {"reboot", "--timeout", "1"}, .boards = "teensy3.2,ignore_reboot=1"});
    EXPECT_EQ(r.code, 9) << r.err;
    EXPECT_NE(r.err.find("reboot timed out"), std::string::npos) << r.err;
}

} // namespace
