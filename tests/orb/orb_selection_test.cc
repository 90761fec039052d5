// SPDX-License-Identifier: MIT
/* Selection from the command line: values that name nothing are usage errors, device paths
 * as orb list prints them select their board, orb list honours the selection, a default
 * from ORB_BOARD under --all is said aloud, and selection errors carry their code and the
 * candidate boards in JSON. */

#include "orb_process.h"

using namespace orb_test;

namespace
{

// One running board and one in its bootloader, with the ids 1234560-Teensy and 2220-Teensy. The
// tests below rely on both the ids and this order.
const char *const TWO = "teensy3.2,serial=1234560;teensy3.2,shape=bootloader,serial=2220";

/* The device paths of each board, by id, as orb list --json gives them. */
std::map<std::string, std::vector<std::string>> device_paths(const std::string &boards)
{
    OrbResult r = run_orb({.args = {"--json", "list"}, .boards = boards});
    std::map<std::string, std::vector<std::string>> paths;
    for (const auto &board : of_type(r.json(), "board")) {
        // The map entry is created by the first path, so a board without interfaces does not
        // appear in the result at all.
        for (const auto &iface : board["interfaces"])
            paths[board["id"]].push_back(iface["path"]);
    }
    return paths;
}

// Only one board is present, so an orb that ignored the empty value would simply pick that board
// and flash it. The exit code, the message and the untouched flash together rule that out.
TEST(OrbSelection, ValuesThatNameNothingAreUsageErrors)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        // run_orb() drops the caller's ORB_BOARD before it applies these, so a row without an
        // entry runs with the variable unset.
        std::map<std::string, std::string> env;
        const char *message;
    } cases[] = {
        {"empty -B", {"-B", ""}, {}, "-B '' names no board"},
        {"-B @", {"-B", "@"}, {}, "-B '@' names no board"},
        {"-B -", {"-B", "-"}, {}, "-B '-' names no board"},
        {"-B -@", {"-B", "-@"}, {}, "-B '-@' names no board"},
        {"blank -B", {"-B", " "}, {}, "-B ' ' names no board"},
        {"one of two", {"-B", "1234560", "-B", ""}, {}, "-B '' names no board"},
        {"ORB_BOARD=@", {}, {{"ORB_BOARD", "@"}}, "ORB_BOARD='@' names no board"},
    };
    std::string file = example("teensy32_idle.hex");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FlashDir dir;
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"upload", file});
        OrbResult r = run_orb({.args = args,
                               .boards = "teensy3.2,serial=1234560",
                               .flash_dir = dir.path,
                               .env = c.env});
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find(std::string("orb: ") + c.message), std::string::npos) << r.err;
        // flash() returns nothing when the file does not exist, which is what a board that was
        // never written leaves behind.
        EXPECT_TRUE(dir.flash("1234560").empty()) << "the board was flashed";
    }
}

TEST(OrbSelection, DevicePathsSelectTheirBoardWithOrWithoutTheAt)
{
    // Virtual serial nodes are pseudo-terminals made anew by each process, so only the
    // HID paths stay the same from one run of orb to the next.
    auto paths = device_paths(TWO);
    // The board in its bootloader has a single interface, its HID one. An unknown id would yield
    // an empty list through operator[], so the size must be checked before element 0 is read.
    ASSERT_EQ(paths["2220-Teensy"].size(), 1u);
    std::string hid_path = paths["2220-Teensy"][0];
    struct Case {
        // Owns its text, because one row is joined at run time; a plain pointer to that temporary
        // string would dangle after the table is built.
        std::string tag;
        const char *id;
    } cases[] = {
        {hid_path, "2220-Teensy"},
        {"@" + hid_path, "2220-Teensy"},
        {"1234560", "1234560-Teensy"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tag);
        OrbResult r = run_orb({.args = {"--json", "list", "-B", c.tag}, .boards = TWO});
        EXPECT_EQ(r.code, 0) << r.out;
        auto boards = of_type(r.json(), "board");
        // Exactly one board has to be left: a path that was ignored would list both boards of TWO.
        ASSERT_EQ(boards.size(), 1u) << r.out;
        EXPECT_EQ(boards[0]["id"], c.id);
    }

    // The path that orb list printed flashes that board and only it.
    FlashDir dir;
    std::string file = example("teensy32_idle.hex");
    OrbResult r =
        run_orb({.args = {"upload", "-B", hid_path, file}, .boards = TWO, .flash_dir = dir.path});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(flash_holds(dir.flash("2220"), image_of(file)));
    // The other board is present during the same run, so its empty flash shows that the path
    // limited the upload to one board.
    EXPECT_TRUE(dir.flash("1234560").empty());
}

// The rows cover each source of a selection: none, the option, the variable, and both at once,
// where the option wins. A tag that matches several boards is no error for list, unlike for
// upload, but one that matches none gives exit code 3.
TEST(OrbSelection, ListHonoursTheSelection)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int code;
        std::vector<std::string> ids;
    } cases[] = {
        {"no selection", {}, {}, 0, {"1234560-Teensy", "2220-Teensy"}},
        {"-B serial", {"-B", "1234560"}, {}, 0, {"1234560-Teensy"}},
        {"ORB_BOARD", {}, {{"ORB_BOARD", "2220"}}, 0, {"2220-Teensy"}},
        {"-B over ORB_BOARD", {"-B", "1234560"}, {{"ORB_BOARD", "2220"}}, 0, {"1234560-Teensy"}},
        {"a family matches both", {"-B", "-Teensy"}, {}, 0, {"1234560-Teensy", "2220-Teensy"}},
        {"no match", {"-B", "999990"}, {}, 3, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--json", "list"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        OrbResult r = run_orb({.args = args, .boards = TWO, .env = c.env});
        EXPECT_EQ(r.code, c.code) << r.out;
        std::vector<std::string> ids;
        for (const auto &board : of_type(r.json(), "board"))
            ids.push_back(board["id"]);
        // Compares the order too, so the boards must be listed in the order in which TWO declares
        // them.
        EXPECT_EQ(ids, c.ids);
    }
}

// Both runs select the same board, 2220, and have the variable set; only the second also passes
// -B. The notice must therefore depend on where the selection came from, not on its result.
TEST(OrbSelection, OrbBoardUnderAllIsSaidAloud)
{
    FlashDir dir;
    std::string file = example("teensy32_idle.hex");
    const char *boards =
        "teensy3.2,shape=bootloader,serial=1110;teensy3.2,shape=bootloader,serial=2220";
    OrbResult r = run_orb({.args = {"upload", "--all", file},
                           .boards = boards,
                           .flash_dir = dir.path,
                           .env = {{"ORB_BOARD", "2220"}}});
    // Leaving out the other board is not a failure: the run still ends with 0.
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.err.find("ORB_BOARD=2220 selects 1 of 2 boards"), std::string::npos) << r.err;
    EXPECT_TRUE(flash_holds(dir.flash("2220"), image_of(file)));
    EXPECT_TRUE(dir.flash("1110").empty());

    // -B is the user's own choice: nothing to say.
    r = run_orb({.args = {"upload", "--all", "-B", "2220", file},
                 .boards = boards,
                 .env = {{"ORB_BOARD", "2220"}}});
    EXPECT_EQ(r.code, 0) << r.err;
    // Standard error is searched for the bare variable name, so the notice is caught in any
    // wording that mentions it.
    EXPECT_EQ(r.err.find("ORB_BOARD"), std::string::npos) << r.err;
}

TEST(OrbSelection, JsonSelectionErrorsCarryTheirCodeAndTheCandidates)
{
    std::string file = example("teensy32_idle.hex");
    struct Case {
        const char *name;
        const char *boards;
        std::vector<std::string> args;
        int code;
        // Tells apart cases that share an exit code: 3 stands for both "no_match" and "no_board".
        const char *error;
        const char *message;
        // The boards the user could have meant: for a tag without a match, all that are present;
        // for --expect, the one found before the 0.5 s ran out.
        std::vector<std::string> candidates;
    } cases[] = {
        {"no match",
         TWO,
         {"-B", "999990"},
         3,
         "no_match",
         "No board matches '999990'",
         {"1234560-Teensy", "2220-Teensy"}},
        {"several present",
         TWO,
         {},
         4,
         "ambiguous",
         "Several boards are present",
         {"1234560-Teensy", "2220-Teensy"}},
        {"a tag matches several",
         TWO,
         {"-B", "-Teensy"},
         4,
         "ambiguous",
         "Several boards match '-Teensy'",
         {"1234560-Teensy", "2220-Teensy"}},
        {"none", "", {}, 3, "no_board", "No board found", {}},
        {"expect",
         "teensy3.2,serial=1234560",
         {"--expect", "2", "--timeout", "0.5"},
         9,
         "timeout",
         "Found 1 of the 2 expected boards",
         {"1234560-Teensy"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"--json", "upload"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        args.push_back(file);
        OrbResult r = run_orb({.args = args, .boards = c.boards});
        EXPECT_EQ(r.code, c.code) << r.out;
        auto lines = r.json();
        // Keeps the last error line. It stays null if there was none, which the is_object() check
        // below turns into a failure.
        nlohmann::json error;
        for (const auto &log : of_type(lines, "log")) {
            if (log["level"] == "error")
                error = log;
        }
        ASSERT_TRUE(error.is_object()) << r.out;
        EXPECT_EQ(error["error"], c.error);
        EXPECT_NE(error["message"].get<std::string>().find(c.message), std::string::npos) << error;
        std::vector<std::string> ids;
        // A null value iterates zero times, so the row without boards passes whether the list is
        // empty or absent.
        for (const auto &board : error["boards"])
            ids.push_back(board["id"]);
        EXPECT_EQ(ids, c.candidates);
        // back() on an empty vector is undefined, so the test must stop here if nothing was
        // printed.
        ASSERT_FALSE(lines.empty());
        // Even a run that fails at the selection closes its output with a summary, whose exit code
        // must equal that of the process.
        EXPECT_EQ(lines.back()["type"], "summary");
        EXPECT_EQ(lines.back()["exit_code"], c.code);
    }
}

// Uses list, which needs no firmware, so the outcome depends on the option's value alone.
TEST(OrbSelection, TimeoutMustBeAFiniteNumberOfSeconds)
{
    // Besides non-numbers, this covers a sign on zero ("-0" is refused while "0" is accepted),
    // trailing text, an empty value and a number that is too large: 1e7 fails while 1e3 passes.
    for (const char *value : {"nan", "NaN", "inf", "-inf", "-0", "-0.0", "5s", "", "-1", "1e7"}) {
        SCOPED_TRACE(value);
        OrbResult r = run_orb({.args = {"--timeout", value, "list"}, .boards = "teensy3.2"});
        EXPECT_EQ(r.code, 2) << r.err;
        EXPECT_NE(r.err.find("expected a number of seconds"), std::string::npos) << r.err;
        // The value is rejected before list prints any board.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    for (const char *value : {"0", "0.5", "30", "1e3"}) {
        SCOPED_TRACE(value);
        OrbResult r = run_orb({.args = {"--timeout", value, "list"}, .boards = "teensy3.2"});
        EXPECT_EQ(r.code, 0) << r.err;
    }
}

} // namespace
