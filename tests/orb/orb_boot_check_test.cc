// SPDX-License-Identifier: MIT
/* upload --check: the boot check passes on a board that prints a matching line after its
 * reset, and fails with exit 8, board by board, on one that does not. */

#include "orb_process.h"

using namespace orb_test;

namespace
{

TEST(OrbBootCheck, PassesOnABoardThatPrintsTheLine)
{
    FlashDir dir;
    std::string file = example("teensy32_idle.hex");
    OrbResult r = run_orb({.args = {"upload", "--json", "--check", "^hello [3-9]$", file},
                           .boards = "teensy3.2,program=hello:30,serial=500",
                           .flash_dir = dir.path});
    EXPECT_EQ(r.code, 0) << r.err;
    auto lines = r.json();
    auto ends = of_type(lines, "task_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["result"], "success") << ends[0];
    bool checking = false;
    for (const auto &state : of_type(lines, "state"))
        checking |= state["state"] == "checking";
    EXPECT_TRUE(checking);
    EXPECT_TRUE(flash_holds(dir.flash("500"), image_of(file)));
}

TEST(OrbBootCheck, FailsWithExitEightBoardByBoard)
{
    std::string file = example("teensy32_idle.hex");
    struct Case {
        const char *name;
        std::string boards;
        std::vector<std::string> selection;
        int code;
        std::map<std::string, int> board_codes;
    } cases[] = {
        {"silent board", "teensy3.2,serial=600", {}, 8, {{"600-Teensy", 8}}},
        {"other lines", "teensy3.2,program=hello:30,serial=600", {}, 8, {{"600-Teensy", 8}}},
        {"one of two",
         "teensy3.2,program=hello:30,serial=600;teensy3.2,serial=700",
         {"--all"},
         10,
         {{"600-Teensy", 8}, {"700-Teensy", 8}}},
    };
    // No board prints "ready": each fails on its own.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"upload", "--json",  "--timeout",
                                         "1",      "--check", "^ready$"};
        args.insert(args.end(), c.selection.begin(), c.selection.end());
        args.push_back(file);
        OrbResult r = run_orb({.args = args, .boards = c.boards});
        EXPECT_EQ(r.code, c.code) << r.err;
        auto ends = of_type(r.json(), "task_end");
        ASSERT_EQ(ends.size(), c.board_codes.size());
        for (const auto &end : ends) {
            EXPECT_EQ(end["exit_code"], c.board_codes.at(end["board"])) << end;
            EXPECT_EQ(end["error"], "boot_check") << end;
            EXPECT_EQ(end["firmware"], "teensy32_idle.hex") << end;
        }
    }

    // One board passes, the other fails: exit 10, and each board has its own code.
    OrbResult r =
        run_orb({.args = {"upload", "--json", "--all", "--timeout", "1", "--check", "hello", file},
                 .boards = "teensy3.2,program=hello:30,serial=600;teensy3.2,serial=700"});
    EXPECT_EQ(r.code, 10) << r.err;
    std::map<std::string, int> codes;
    for (const auto &end : of_type(r.json(), "task_end"))
        codes[end["board"]] = end["exit_code"];
    EXPECT_EQ(codes, (std::map<std::string, int>{{"600-Teensy", 0}, {"700-Teensy", 8}}));
}

/* Patterns come from outside: one the matcher cannot run within its memory budget, or
 * that is not an expression, is an argument error (on standard error, nothing on standard
 * output) before any board is touched, and the engine's own syntax (\\d, non-greedy
 * repetition) works. */
TEST(OrbBootCheck, RefusesPatternsOverTheBudgetAndTakesTheEngineSyntax)
{
    std::string file = example("teensy32_idle.hex");
    struct Case {
        const char *pattern;
        const char *why;
    } refused[] = {
        {"((a{1,100}){1,100}){1,100}", "invalid repetition size"},
        {"\\pL{1000}", "needs more than 8 MiB"},
        {"(", "missing )"},
        {"a{1,1001}", "invalid repetition size"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.pattern);
        OrbResult r = run_orb({.args = {"upload", "--json", "--check", c.pattern, file},
                               .boards = "teensy3.2,serial=600"});
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_EQ(r.err.rfind("orb: --check: expected a regular expression", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }

    OrbResult r = run_orb({.args = {"upload", "--json", "--check", "^hel+?o \\d+$", file},
                           .boards = "teensy3.2,program=hello:30,serial=600"});
    EXPECT_EQ(r.code, 0) << r.err;
}

} // namespace
