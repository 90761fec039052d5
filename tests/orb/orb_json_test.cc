// SPDX-License-Identifier: MIT
/* The JSON Lines of one upload, in order: task_begin, the states, progress rising to the
 * image size, one task_end, the summary last; every line a parsable object with "v" and
 * "time". */

#include "orb_process.h"

using namespace orb_test;

namespace
{

/* Milliseconds since midnight of an RFC 3339 time "YYYY-MM-DDTHH:MM:SS.mmmZ". */
long millis_of(const nlohmann::json &time)
{
    std::string t = time.get<std::string>();
    int h = 0, m = 0, sec = 0, ms = 0;
    EXPECT_EQ(sscanf(t.c_str() + 11, "%d:%d:%d.%d", &h, &m, &sec, &ms), 4) << t;
    return ((h * 60L + m) * 60L + sec) * 1000L + ms;
}

TEST(OrbJson, UploadEventSequence)
{
    FlashDir dir;
    /* 100 blocks: a little over two seconds of writing. */
    std::string file = write_teensy32_hex(dir.path, 100 * 1024);
    OrbResult r = run_orb({.args = {"upload", "--json", file},
                           .boards = "teensy3.2,serial=111110",
                           .flash_dir = dir.path});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "") << "--json leaves standard error to failures of orb itself";
    auto lines = r.json();
    ASSERT_GE(lines.size(), 4u);
    for (const auto &j : lines) {
        EXPECT_EQ(j["v"], 1) << j;
        EXPECT_TRUE(j["time"].is_string()) << j;
        if (j["type"] != "summary") {
            EXPECT_EQ(j["board"], "111110-Teensy") << j;
        }
    }

    /* Types in order, repeated runs of one type folded. */
    std::vector<std::string> types;
    std::vector<std::string> states;
    for (const auto &j : lines) {
        std::string type = j["type"];
        if (type == "log")
            continue;
        if (type == "state")
            states.push_back(j["state"]);
        if (types.empty() || types.back() != type || type == "state")
            types.push_back(type);
    }
    std::vector<std::string> expected_types = {"task_begin", "state",    "state",
                                               "state",      "progress", "state",
                                               "state",      "task_end", "summary"};
    EXPECT_EQ(types, expected_types);
    std::vector<std::string> expected_states = {"rebooting", "bootloader", "writing", "resetting",
                                                "running"};
    EXPECT_EQ(states, expected_states);

    size_t total = image_of(file).size();
    auto progress = of_type(lines, "progress");
    ASSERT_GE(progress.size(), 2u);
    uint64_t last = 0;
    for (const auto &p : progress) {
        EXPECT_EQ(p["total"], total);
        EXPECT_GE(p["done"].get<uint64_t>(), last);
        last = p["done"];
    }
    EXPECT_EQ(progress.front()["done"], 0);
    EXPECT_EQ(progress.back()["done"], total);
    EXPECT_GE(progress.size(), 5u) << "progress over two seconds";
    /* At most 10 per second: no 11 lines within one second. */
    for (size_t i = 10; i < progress.size(); i++)
        EXPECT_GE(millis_of(progress[i]["time"]) - millis_of(progress[i - 10]["time"]), 1000)
            << progress[i - 10] << " .. " << progress[i];

    auto ends = of_type(lines, "task_end");
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0]["result"], "success");
    EXPECT_TRUE(ends[0]["error"].is_null());
    EXPECT_EQ(ends[0]["firmware"], "big-102400.hex");
    EXPECT_EQ(ends[0]["status"], "running");
    EXPECT_EQ(ends[0]["serial"].get<std::string>().rfind("IOService:/VirtualBus/", 0), 0u);
    EXPECT_GT(ends[0]["duration"].get<double>(), 0.0);

    const auto &summary = lines.back();
    EXPECT_EQ(summary["type"], "summary");
    EXPECT_EQ(summary["boards"], 1);
    EXPECT_EQ(summary["succeeded"], 1);
    EXPECT_EQ(summary["exit_code"], 0);
    EXPECT_TRUE(flash_holds(dir.flash("111110"), image_of(file)));
}

/* A failure before any task still ends with a summary that carries the exit code. */
TEST(OrbJson, EarlyFailureEndsWithSummary)
{
    OrbResult r =
        run_orb({.args = {"upload", "--json", "/nonexistent.hex"}, .boards = "teensy3.2"});
    EXPECT_EQ(r.code, 6);
    auto lines = r.json();
    ASSERT_EQ(lines.size(), 2u) << r.out;
    EXPECT_EQ(lines[0]["type"], "log");
    EXPECT_EQ(lines[0]["level"], "error");
    EXPECT_EQ(lines[0]["error"], "not_found");
    EXPECT_EQ(lines[1]["type"], "summary");
    EXPECT_EQ(lines[1]["exit_code"], 6);
}

} // namespace
