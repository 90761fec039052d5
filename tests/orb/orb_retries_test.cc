// SPDX-License-Identifier: MIT
/* upload --retries N: a board whose transfer failed is tried again from its bootloader, once
 * it is back, each attempt reported; a refused firmware is not tried again. */

#include "orb_process.h"

using namespace orb_test;

namespace
{

/* Attempts logged as failed, and the board's task_end. */
struct Attempts {
    // Counts only the further attempts, so the total is this plus one.
    unsigned int retried = 0;
    // Stays null when there was no task_end; the callers' comparisons then fail instead of reading
    // past an empty list.
    nlohmann::json end;
};

// Uses EXPECT throughout, since googletest's ASSERT macros can return only from a void function.
Attempts attempts_of(const OrbResult &r)
{
    Attempts a;
    auto lines = r.json();
    for (const auto &log : of_type(lines, "log")) {
        if (log["message"].get<std::string>().find("trying again, attempt") != std::string::npos)
            a.retried++;
    }
    auto ends = of_type(lines, "task_end");
    EXPECT_EQ(ends.size(), 1u) << r.out;
    if (!ends.empty())
        a.end = ends[0];
    // The retries belong to one task: an attempt that opened a task of its own would show up as a
    // second task_begin.
    EXPECT_EQ(of_type(lines, "task_begin").size(), 1u) << r.out;
    return a;
}

TEST(OrbRetries, ALostTransferIsTriedAgainOnceTheBoardIsBack)
{
    // The bootloader goes away after 3 blocks and comes back 1.5 s after start, healthy.
    const char *board = "teensy3.2,shape=bootloader,vanish_after=3,replug_after=1500,serial=500";
    struct Case {
        const char *name;
        std::vector<std::string> retries;
        int code;
        unsigned int retried;
        const char *result;
    } cases[] = {
        {"no retries", {}, 7, 0, "failure"},
        {"two retries", {"--retries", "2"}, 0, 1, "success"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FlashDir dir;
        // Large enough that the board vanishes partway through the transfer. The file lies in the
        // flash directory next to the board's 500.bin and is removed with it.
        std::string file = write_teensy32_hex(dir.path, 20 * 1024);
        // The timeout of 10 s leaves ample room for the board's return at 1.5 s.
        std::vector<std::string> args = {"--json", "--timeout", "10", "upload"};
        args.insert(args.end(), c.retries.begin(), c.retries.end());
        args.push_back(file);
        OrbResult r = run_orb({.args = args, .boards = board, .flash_dir = dir.path});
        EXPECT_EQ(r.code, c.code) << r.out;
        Attempts a = attempts_of(r);
        EXPECT_EQ(a.retried, c.retried) << r.out;
        EXPECT_EQ(a.end["result"], c.result) << a.end;
        // Without retries this is 0 + 1 = 1. With two allowed, the second attempt succeeds, so 1 +
        // 1 = 2: a retry that was not needed is not counted.
        EXPECT_EQ(a.end["attempts"], c.retried + 1) << a.end;
        if (c.code == 0) {
            EXPECT_TRUE(flash_holds(dir.flash("500"), image_of(file)));
        }
    }
}

// Both rows allow two retries. The wrong model must use none of them and end after 1 attempt,
// while the failing writes use both and end after 2 + 1 = 3, which shows that the limit holds.
TEST(OrbRetries, ARefusedFirmwareOrAnEndlessFaultEndsTheBoard)
{
    struct Case {
        const char *name;
        const char *board;
        const char *file;
        int code;
        unsigned int retried;
    } cases[] = {
        {"wrong model", "teensylc,shape=bootloader", "teensy32_idle.hex", 6, 0},
        {"every write refused", "teensy3.2,shape=bootloader,refuse=100000", "teensy32_idle.hex", 7,
         2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        OrbResult r = run_orb(
            {.args = {"--json", "upload", "--retries", "2", example(c.file)}, .boards = c.board});
        EXPECT_EQ(r.code, c.code) << r.out;
        Attempts a = attempts_of(r);
        EXPECT_EQ(a.retried, c.retried) << r.out;
        EXPECT_EQ(a.end["attempts"], c.retried + 1) << a.end;
    }
}

} // namespace
