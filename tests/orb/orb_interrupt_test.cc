// SPDX-License-Identifier: MIT
/* SIGINT in the middle of a four-board upload: every task ends, every board is reported
 * (none left busy, each in a state from which it can be flashed again) and orb exits with
 * 130. */

#include "orb_process.h"

using namespace orb_test;

namespace
{

TEST(OrbInterrupt, FourBoardUpload)
{
    FlashDir dir;
    std::string file = write_teensy32_hex(dir.path, 200 * 1024);
    int writing = 0;
    bool sent = false;
    OrbResult r =
        run_orb({.args = {"upload", "--json", "--all", file},
                 .boards = "teensy3.2;teensy3.2;teensy3.2;teensy3.2",
                 .flash_dir = dir.path,
                 .on_output = [&](pid_t pid, const std::string &out) {
                     size_t pos = 0;
                     writing = 0;
                     while ((pos = out.find("\"state\":\"writing\"", pos)) != std::string::npos) {
                         writing++;
                         pos++;
                     }
                     if (!sent && writing == 4) {
                         sent = true;
                         kill(pid, SIGINT);
                     }
                 }});
    ASSERT_TRUE(sent) << r.out;
    EXPECT_EQ(r.code, 130) << r.err;
    auto lines = r.json();
    auto ends = of_type(lines, "task_end");
    ASSERT_EQ(ends.size(), 4u);
    std::set<std::string> boards;
    for (const auto &end : ends) {
        boards.insert(end["board"].get<std::string>());
        EXPECT_EQ(end["result"], "interrupted") << end;
        EXPECT_EQ(end["exit_code"], 130);
        /* Stopped between blocks: the board waits in its bootloader for the next upload. */
        EXPECT_EQ(end["status"], "bootloader") << end;
    }
    EXPECT_EQ(boards.size(), 4u);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["type"], "summary");
    EXPECT_EQ(lines.back()["interrupted"], 4);
    EXPECT_EQ(lines.back()["exit_code"], 130);
}

} // namespace
