// SPDX-License-Identifier: MIT
/* Station mode (upload --watch): boards flashed as they appear, one result line each on
 * standard output; a board's own return after its reset is the same appearance, a replug
 * a new one unless --skip-done; Ctrl-C ends it with 0 when every board succeeded, else 10. */

#include "orb_process.h"

using namespace orb_test;

namespace
{

std::vector<std::string> result_lines(const std::string &out)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

/* A hook that interrupts orb once standard output holds count lines. */
std::function<void(pid_t, const std::string &)> interrupt_after_lines(size_t count, bool *sent)
{
    return [count, sent](pid_t pid, const std::string &out) {
        if (!*sent && result_lines(out).size() >= count) {
            *sent = true;
            kill(pid, SIGINT);
        }
    };
}

TEST(OrbStation, FlashesBoardsAsTheyAppear)
{
    FlashDir dir;
    std::string t32 = example("teensy32_idle.hex"), tlc = example("teensylc_idle.hex");
    bool sent = false;
    // The last board comes after --timeout, which bounds each task but not the station.
    OrbResult r = run_orb({.args = {"upload", "--watch", "--timeout", "1", t32, tlc},
                           .boards = "teensy3.2,serial=10;"
                                     "teensylc,shape=bootloader,serial=20,attach_after=500;"
                                     "teensy3.2,serial=30,attach_after=1500",
                           .flash_dir = dir.path,
                           .on_output = interrupt_after_lines(3, &sent)});
    ASSERT_TRUE(sent) << r.out << r.err;
    EXPECT_EQ(r.code, 0) << r.err;
    auto lines = result_lines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    EXPECT_EQ(lines[0].rfind("10-Teensy  success  teensy32_idle.hex", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1].rfind("20-Teensy  success  teensylc_idle.hex", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("30-Teensy  success  teensy32_idle.hex", 0), 0u) << lines[2];
    EXPECT_TRUE(flash_holds(dir.flash("10"), image_of(t32)));
    EXPECT_TRUE(flash_holds(dir.flash("20"), image_of(tlc)));
    EXPECT_TRUE(flash_holds(dir.flash("30"), image_of(t32)));
}

TEST(OrbStation, AReplugOrTheButtonIsANewAppearanceUnlessSkipDone)
{
    std::string file = example("teensy32_idle.hex");
    const struct {
        const char *name;
        std::vector<std::string> options;
        const char *second;
        const char *move = "replug_after=1000";
    } cases[] = {
        {"every appearance", {}, "40-Teensy  success"},
        {"skip done", {"--skip-done"}, "40-Teensy  skipped"},
        // The boot check follows the board again at its second appearance.
        {"boot check", {"--check", "^hello"}, "40-Teensy  success"},
        // The board enters its bootloader by itself (its button): a new appearance too.
        {"button", {}, "40-Teensy  success", "button_after=1000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"upload", "--watch"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(file);
        bool sent = false;
        OrbResult r =
            run_orb({.args = args,
                     .boards = std::string("teensy3.2,serial=40,program=hello:30,") + c.move,
                     .on_output = interrupt_after_lines(2, &sent)});
        ASSERT_TRUE(sent) << r.out << r.err;
        EXPECT_EQ(r.code, 0) << r.err;
        auto lines = result_lines(r.out);
        ASSERT_EQ(lines.size(), 2u) << r.out;
        EXPECT_EQ(lines[0].rfind("40-Teensy  success", 0), 0u) << lines[0];
        EXPECT_EQ(lines[1].rfind(c.second, 0), 0u) << lines[1];
    }
}

/* In JSON a skipped board gets its task_end, as it gets its text line. */
TEST(OrbStation, JsonReportsASkippedBoardAsATaskEnd)
{
    bool sent = false;
    OrbResult r = run_orb(
        {.args = {"--json", "upload", "--watch", "--skip-done", example("teensy32_idle.hex")},
         .boards = "teensy3.2,serial=40,replug_after=1000",
         .on_output = [&](pid_t pid, const std::string &out) {
             size_t count = 0;
             for (size_t pos = 0; (pos = out.find("\"task_end\"", pos)) != std::string::npos; pos++)
                 count++;
             if (!sent && count == 2) {
                 sent = true;
                 kill(pid, SIGINT);
             }
         }});
    ASSERT_TRUE(sent) << r.out;
    auto ends = of_type(r.json(), "task_end");
    ASSERT_EQ(ends.size(), 2u) << r.out;
    EXPECT_EQ(ends[0]["result"], "success") << ends[0];
    EXPECT_EQ(ends[1]["result"], "skipped") << ends[1];
    EXPECT_NE(ends[1]["message"].get<std::string>().find("already flashed"), std::string::npos);
}

TEST(OrbStation, ExitsTenWhenABoardFailed)
{
    bool sent = false;
    OrbResult r =
        run_orb({.args = {"upload", "--watch", "--json", example("teensy32_idle.hex")},
                 .boards = "teensy3.2,serial=50;teensy3.2,serial=60,vanish_after=1",
                 .on_output = [&](pid_t pid, const std::string &out) {
                     if (!sent && of_type(OrbResult{0, out, ""}.json(), "task_end").size() >= 2) {
                         sent = true;
                         kill(pid, SIGINT);
                     }
                 }});
    ASSERT_TRUE(sent) << r.out << r.err;
    EXPECT_EQ(r.code, 10) << r.err;
    auto lines = r.json();
    std::map<std::string, std::string> results;
    for (const auto &end : of_type(lines, "task_end"))
        results[end["board"]] = end["result"];
    EXPECT_EQ(results, (std::map<std::string, std::string>{{"50-Teensy", "success"},
                                                           {"60-Teensy", "failure"}}));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["type"], "summary");
    EXPECT_EQ(lines.back()["exit_code"], 10);
}

} // namespace
