// SPDX-License-Identifier: MIT
/* orb list on virtual boards: the text listing, the JSON objects with every documented
 * field, an empty bus, and --watch reporting boards until SIGINT. */

#include <regex>

#include "orb_process.h"

using namespace orb_test;

namespace
{

// Runs orb as a child process on described virtual boards and compares its exit code and captured
// streams with fixed expectations. The one-shot tests judge a finished listing; the watch tests
// pass a hook that sees the output so far and interrupts orb once the awaited text is there,
// because --watch does not end by itself. Three tests share TWO_BOARDS and rely on its order: the
// running board comes first, on usb-1-1, the bootloader board second, on usb-1-2. The serial=
// values become the tags 111110-Teensy and 222220-Teensy.
const char *const TWO_BOARDS = "teensy3.2,serial=111110;teensylc,shape=bootloader,serial=222220";

TEST(OrbList, Text)
{
    OrbResult r = run_orb({.args = {"list"}, .boards = TWO_BOARDS});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The closing line feed pins the end of the row, so a further column after the location would
    // fail here.
    EXPECT_NE(r.out.find("111110-Teensy  Teensy  running  usb-1-1\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("222220-Teensy  Teensy LC  bootloader  usb-1-2\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("  serial number  222220\n"), std::string::npos) << r.out;
    // This row can only belong to the second board: a running board has run, reboot and serial in
    // place of upload and reset, as the Json test shows.
    EXPECT_NE(r.out.find("  capabilities   unique, upload, reset\n"), std::string::npos) << r.out;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("  interface      Serial IOService:/VirtualBus/\\S+@\\d+\n")))
        << r.out;
    EXPECT_NE(r.out.find("  interface      HalfKay "), std::string::npos) << r.out;
}

TEST(OrbList, Json)
{
    OrbResult r = run_orb({.args = {"list", "--json"}, .boards = TWO_BOARDS});
    ASSERT_EQ(r.code, 0) << r.err;
    auto lines = r.json();
    // Two boards and the summary. This must stop the test on failure, since the lines are indexed
    // below.
    ASSERT_EQ(lines.size(), 3u) << r.out;
    // The fraction is optional but the zone is not: a time ending in "10:20:30.5Z" or
    // "10:20:30+02:00" passes, one ending in "10:20:30" fails.
    const std::regex rfc3339(
        "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?(Z|[+-]\\d\\d:\\d\\d)");
    for (const auto &j : lines) {
        EXPECT_EQ(j["v"], 1);
        EXPECT_TRUE(std::regex_match(j["time"].get<std::string>(), rfc3339)) << j;
    }

    const auto &running = lines[0];
    EXPECT_EQ(running["type"], "board");
    EXPECT_EQ(running["id"], "111110-Teensy");
    EXPECT_EQ(running["tag"], "111110-Teensy");
    EXPECT_EQ(running["model"], "Teensy");
    EXPECT_EQ(running["status"], "running");
    EXPECT_EQ(running["location"], "usb-1-1");
    EXPECT_EQ(running["serial_number"], "111110");
    EXPECT_EQ(running["description"], "USB Serial");
    // Arrays compare element by element, so the order of the capabilities is checked as well.
    EXPECT_EQ(running["capabilities"], nlohmann::json({"unique", "run", "reboot", "serial"}));
    ASSERT_EQ(running["interfaces"].size(), 1u);
    EXPECT_EQ(running["interfaces"][0]["name"], "Serial");
    EXPECT_EQ(
        running["interfaces"][0]["path"].get<std::string>().rfind("IOService:/VirtualBus/", 0), 0u);
    // Only --watch adds "event"; a plain listing has no change to report.
    EXPECT_FALSE(running.contains("event"));

    const auto &bootloader = lines[1];
    EXPECT_EQ(bootloader["model"], "Teensy LC");
    EXPECT_EQ(bootloader["status"], "bootloader");
    EXPECT_EQ(bootloader["capabilities"], nlohmann::json({"unique", "upload", "reset"}));
    EXPECT_EQ(bootloader["interfaces"][0]["name"], "HalfKay");

    EXPECT_EQ(lines[2]["type"], "summary");
    EXPECT_EQ(lines[2]["boards"], 2);
    EXPECT_EQ(lines[2]["exit_code"], 0);
}

TEST(OrbList, NoBoards)
{
    OrbResult text = run_orb({.args = {"list"}, .boards = ""});
    EXPECT_EQ(text.code, 0) << text.err;
    // An empty bus is no error: the text form prints nothing at all, while the JSON form below
    // still closes with its summary.
    EXPECT_EQ(text.out, "");

    OrbResult json = run_orb({.args = {"list", "--json"}, .boards = ""});
    EXPECT_EQ(json.code, 0) << json.err;
    auto lines = json.json();
    ASSERT_EQ(lines.size(), 1u) << json.out;
    EXPECT_EQ(lines[0]["type"], "summary");
    EXPECT_EQ(lines[0]["boards"], 0);
}

TEST(OrbList, WatchRunsUntilInterrupted)
{
    bool sent = false;
    OrbResult r = run_orb({.args = {"list", "--watch", "--json"},
                           .boards = TWO_BOARDS,
                           .on_output = [&](pid_t pid, const std::string &out) {
                               // The hook gets the whole output so far on each call. Waiting for
                               // the second board ensures that both were reported before the
                               // interrupt, and the flag keeps it to one signal.
                               if (!sent && out.find("222220-Teensy") != std::string::npos) {
                                   sent = true;
                                   interrupt_when_waiting(pid);
                               }
                           }});
    EXPECT_EQ(r.code, 130) << r.err;
    auto boards = of_type(r.json(), "board");
    ASSERT_EQ(boards.size(), 2u) << r.out;
    for (const auto &b : boards)
        EXPECT_EQ(b["event"], "added");
}

/* Boards that come and go while --watch runs: each event in order, the status each time. */
TEST(OrbList, WatchFollowsBoardsThatComeAndGo)
{
    bool sent = false;
    OrbResult r = run_orb({.args = {"list", "--watch", "--json"},
                           .boards = "teensy3.2,serial=111110,attach_after=200,detach_after=600",
                           .env = {{"ORBKIT_DROP_BOARD_DELAY", "300"}},
                           .on_output = [&](pid_t pid, const std::string &out) {
                               // The quotes make this match the JSON value and not the bare word
                               // in a message. It is the last event expected, so the whole
                               // sequence is in the output by then.
                               if (!sent && out.find("\"dropped\"") != std::string::npos) {
                                   sent = true;
                                   interrupt_when_waiting(pid);
                               }
                           }});
    EXPECT_EQ(r.code, 130) << r.err;
    std::vector<std::string> events;
    for (const auto &b : of_type(r.json(), "board")) {
        EXPECT_EQ(b["id"], "111110-Teensy");
        // Joining event and status, as in "added:running", lets one comparison check the order,
        // the number of events and which status goes with which.
        events.push_back(b["event"].get<std::string>() + ":" + b["status"].get<std::string>());
    }
    std::vector<std::string> expected = {"added:running", "disappeared:missing", "dropped:missing"};
    EXPECT_EQ(events, expected);
}

} // namespace
