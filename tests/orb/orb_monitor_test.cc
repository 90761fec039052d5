// SPDX-License-Identifier: MIT
/* orb monitor and upload --monitor on virtual boards that talk: lines received, several
 * boards tagged, standard input sent, the board followed through a replug and an upload,
 * the output forms (--json, --raw, --log) and the usage errors of the serial options. */

#include <sys/stat.h>

#include <regex>

#include "orb_process.h"

using namespace orb_test;

namespace
{

/* The numbers of the "hello N" lines in text, in order (after an optional "[tag] "). */
std::vector<int> hello_numbers(const std::string &text, const std::string &tag = "")
{
    std::vector<int> numbers;
    std::istringstream in(text);
    std::string line;
    // With the tag "100-Teensy" the head is "[100-Teensy] ", and "[100-Teensy] 10:00:00.000 hello
    // 7" gives 7, because the search below skips over a time stamp. Without a tag the head is
    // empty and no line is passed over.
    std::string head = tag.empty() ? "" : "[" + tag + "] ";
    while (std::getline(in, line)) {
        if (line.compare(0, head.size(), head) != 0)
            continue;
        size_t at = line.find("hello ", head.size());
        // 6 is the length of "hello ". atoi stops at the first character that is not a digit, so
        // the CR of raw output and the escaped line feed of JSON do no harm. A last line still
        // being received counts too, perhaps with its number cut short: "hello 1" of "hello 12"
        // gives 1.
        if (at != std::string::npos)
            numbers.push_back(atoi(line.c_str() + at + 6));
    }
    return numbers;
}

/* A hook that interrupts orb once ready(out) holds. */
std::function<void(pid_t, const std::string &)>
interrupt_when(std::function<bool(const std::string &)> ready, bool *sent)
{
    // The closure keeps the pointer, not the flag, so the caller's bool has to outlive the run.
    // The flag limits the hook to one SIGINT however often it is called, and tells the test
    // afterwards whether the awaited output ever came.
    return [ready = std::move(ready), sent](pid_t pid, const std::string &out) {
        if (!*sent && ready(out)) {
            *sent = true;
            kill(pid, SIGINT);
        }
    };
}

::testing::AssertionResult consecutive(const std::vector<int> &numbers)
{
    for (size_t i = 1; i < numbers.size(); i++) {
        if (numbers[i] != numbers[i - 1] + 1)
            return ::testing::AssertionFailure()
                   << "line " << i << ": " << numbers[i - 1] << " then " << numbers[i];
    }
    return ::testing::AssertionSuccess();
}

TEST(OrbMonitor, PrintsTheBoardsLinesUntilInterrupted)
{
    // Both shapes must give the same output; only the interface underneath differs.
    for (const char *shape : {"serial", "seremu"}) {
        SCOPED_TRACE(shape);
        bool sent = false;
        OrbResult r = run_orb(
            {.args = {"monitor"},
             .boards = std::string("teensy3.2,program=hello:30,shape=") + shape,
             .on_output = interrupt_when(
                 [](const std::string &out) { return hello_numbers(out).size() >= 3; }, &sent)});
        // Had orb ended by itself, the flag would still be false, and the checks below would judge
        // a run that was never interrupted.
        ASSERT_TRUE(sent) << r.err;
        EXPECT_EQ(r.code, 130) << r.err;
        auto numbers = hello_numbers(r.out);
        EXPECT_TRUE(consecutive(numbers)) << r.out;
        // Whole lines, the board's CR LF given as LF.
        EXPECT_TRUE(std::regex_match(r.out, std::regex("(hello [0-9]+\n)+"))) << r.out;
        EXPECT_NE(r.err.find("Monitoring serial interface"), std::string::npos) << r.err;
    }
}

/* A board in its bootloader has no serial interface until its program runs: the monitor
 * says that it waits for the program, then follows the board once the program is started
 * (here by a reset from outside) and shows its output from its first line. A running
 * board is monitored at once, without a wait. */
TEST(OrbMonitor, SaysItWaitsForTheProgramOfABoardInItsBootloader)
{
    // One text for both forms: the line on standard error and the "message" of the JSON event must
    // not drift apart.
    const std::string waiting = "Waiting for the board to start its program: it is in its "
                                "bootloader (run 'orb reset' or upload to it)";
    struct Case {
        const char *name;
        const char *boards;
        bool json;
        // Whether a wait must be announced. The row without one uses JSON, where the absence of a
        // serial_wait event can be checked exactly.
        bool waits;
    } cases[] = {
        {"json", "teensy3.2,shape=bootloader,program=hello:20,reset_after=3000", true, true},
        {"text", "teensy3.2,shape=bootloader,program=hello:20,reset_after=3000", false, true},
        {"running", "teensy3.2,program=hello:20", true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = {"monitor"};
        if (c.json)
            args.push_back("--json");
        bool sent = false;
        OrbResult r = run_orb(
            {.args = args,
             .boards = c.boards,
             .on_output = interrupt_when(
                 [](const std::string &out) { return out.find("hello ") != std::string::npos; },
                 &sent)});
        ASSERT_TRUE(sent) << r.err;
        EXPECT_EQ(r.code, 130) << r.err;
        if (!c.json) {
            size_t wait = r.err.find("1000010-Teensy: " + waiting + "\n");
            ASSERT_NE(wait, std::string::npos) << r.err;
            // Searching from the position of the notice proves the order: first the wait, then the
            // opened interface.
            EXPECT_NE(r.err.find("Monitoring serial interface", wait), std::string::npos) << r.err;
            // Starting at 1 shows that nothing was lost between the program's start and the
            // opening of the port.
            EXPECT_EQ(hello_numbers(r.out).front(), 1) << r.out;
            continue;
        }
        auto lines = r.json();
        auto waits = of_type(lines, "serial_wait");
        auto serial = of_type(lines, "serial");
        ASSERT_FALSE(serial.empty()) << r.out;
        if (!c.waits) {
            EXPECT_TRUE(waits.empty()) << r.out;
            continue;
        }
        // One notice for the whole wait, not one for each attempt to find the interface.
        ASSERT_EQ(waits.size(), 1u) << r.out;
        EXPECT_EQ(waits[0]["board"], "1000010-Teensy");
        EXPECT_EQ(waits[0]["reason"], "bootloader");
        EXPECT_EQ(waits[0]["message"], waiting);
        // Times of one fixed format and zone sort as text in the order of time, so comparing the
        // strings is enough.
        EXPECT_LT(waits[0]["time"].get<std::string>(), serial[0]["time"].get<std::string>());
        /* The program's output from its start. */
        EXPECT_EQ(serial[0]["data"], "hello 1\n");
        EXPECT_EQ(lines.back()["type"], "summary");
    }
}

TEST(OrbMonitor, SeveralBoardsTagTheirLines)
{
    bool sent = false;
    OrbResult r = run_orb(
        {.args = {"monitor", "--all", "--timestamps"},
         .boards = "teensy3.2,program=hello:30,serial=100;teensylc,shape=seremu,program=hello:40,"
                   "serial=200",
         .on_output = interrupt_when(
             [](const std::string &out) {
                 // Two lines from each board, so that the checks of consecutive numbers below have
                 // a pair to compare for both.
                 return hello_numbers(out, "100-Teensy").size() >= 2 &&
                        hello_numbers(out, "200-Teensy").size() >= 2;
             },
             &sent)});
    ASSERT_TRUE(sent) << r.out << r.err;
    EXPECT_EQ(r.code, 130);
    // Each line of standard output has to match in full: a tag, a time with milliseconds, the
    // text. A notice printed there instead of on standard error, or two boards' lines run
    // together, would fail.
    std::regex line(
        "\\[(100|200)-Teensy\\] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]\\.[0-9]{3} hello [0-9]+");
    std::istringstream in(r.out);
    for (std::string text; std::getline(in, text);)
        EXPECT_TRUE(std::regex_match(text, line)) << text;
    // The boards' lines interleave freely, so continuity is checked for each tag by itself.
    EXPECT_TRUE(consecutive(hello_numbers(r.out, "100-Teensy")));
    EXPECT_TRUE(consecutive(hello_numbers(r.out, "200-Teensy")));
}

TEST(OrbMonitor, SendsStandardInputToTheBoard)
{
    for (const char *shape : {"serial", "seremu"}) {
        SCOPED_TRACE(shape);
        bool sent = false;
        // The hook waits for the last input line with its line feed, so the whole echo has arrived
        // before the interrupt and the output can be compared exactly.
        OrbResult r = run_orb(
            {.args = {"monitor"},
             .boards = std::string("teensylc,program=echo,shape=") + shape,
             .on_output = interrupt_when(
                 [](const std::string &out) { return out.find("second 2\n") != std::string::npos; },
                 &sent),
             .input = "first line 1\nsecond 2\n"});
        ASSERT_TRUE(sent) << r.out << r.err;
        EXPECT_EQ(r.code, 130);
        // Equality also rules out a local copy of the input beside the board's echo, and status
        // messages on standard output.
        EXPECT_EQ(r.out, "first line 1\nsecond 2\n");
    }
}

TEST(OrbMonitor, FollowsTheBoardThroughAReplug)
{
    // The board leaves after 300 ms and comes back on a new node: its program starts again.
    // Away for longer than the drop delay, it comes back as a new record of the same board.
    const struct {
        const char *name;
        // Text, because it is appended to the board description as it stands.
        const char *reenum_ms;
        // Empty leaves the drop delay at its default. With a delay of 100 and an absence of 800
        // the board is dropped before it returns.
        std::map<std::string, std::string> env;
    } cases[] = {{"missing meanwhile", "100", {}},
                 {"dropped meanwhile", "800", {{"ORBKIT_DROP_BOARD_DELAY", "100"}}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bool sent = false;
        OrbResult r = run_orb(
            {.args = {"monitor"},
             .boards = std::string("teensy3.2,program=hello:30,replug_after=300,reenum_ms=") +
                       c.reenum_ms,
             .env = c.env,
             .on_output = interrupt_when(
                 [](const std::string &out) {
                     auto n = hello_numbers(out);
                     // A number lower than the one before it marks the restarted program. The
                     // bound asks for two more numbers after it: 7, 8, 1, 2 is not enough, 7, 8,
                     // 1, 2, 3 is. It also keeps the last number out of the comparison, where a
                     // half-received "hello 12" would read as 1 and look like a restart.
                     for (size_t i = 1; i + 2 < n.size(); i++) {
                         if (n[i] < n[i - 1])
                             return true;
                     }
                     return false;
                 },
                 &sent)});
        ASSERT_TRUE(sent) << r.out << r.err;
        EXPECT_EQ(r.code, 130);
        EXPECT_NE(r.err.find("waiting for the board to return"), std::string::npos) << r.err;
        size_t first = r.err.find("Monitoring serial interface");
        ASSERT_NE(first, std::string::npos);
        // A second match after the first shows that the interface was opened again, not merely
        // that output went on.
        EXPECT_NE(r.err.find("Monitoring serial interface", first + 1), std::string::npos) << r.err;
    }
}

TEST(OrbMonitor, OutputForms)
{
    FlashDir dir;
    std::string log = dir.path + "/monitor.log";
    struct Case {
        const char *name;
        std::vector<std::string> args;
    } cases[] = {{"json", {"monitor", "--json"}},
                 {"raw", {"monitor", "--raw"}},
                 {"log", {"monitor", "--log", log}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        bool sent = false;
        OrbResult r = run_orb({.args = c.args,
                               .boards = "teensy3.2,program=hello:30,serial=300",
                               .on_output = interrupt_when(
                                   [](const std::string &out) {
                                       // Either condition will do. The count works for JSON too,
                                       // since each event is a line of its own with its "hello N"
                                       // inside.
                                       return hello_numbers(out).size() >= 2 ||
                                              out.find("hello 3") != std::string::npos;
                                   },
                                   &sent)});
        ASSERT_TRUE(sent) << r.err;
        EXPECT_EQ(r.code, 130);
        if (std::string(c.name) == "json") {
            auto serial = of_type(r.json(), "serial");
            ASSERT_GE(serial.size(), 2u);
            for (const auto &j : serial) {
                EXPECT_EQ(j["board"], "300-Teensy");
                // One event carries one whole line, with the board's CR LF already turned into LF.
                EXPECT_TRUE(
                    std::regex_match(j["data"].get<std::string>(), std::regex("hello [0-9]+\n")))
                    << j;
            }
        } else if (std::string(c.name) == "raw") {
            EXPECT_NE(r.out.find("\r\n"), std::string::npos) << "raw keeps the board's bytes";
        } else {
            std::ifstream in(log);
            std::string copy((std::istreambuf_iterator<char>(in)), {});
            // Log and standard output are equal here only because the board stays connected; a
            // disconnection adds marker lines to the log alone.
            EXPECT_EQ(copy, r.out);
        }
    }
}

TEST(OrbUploadMonitor, FollowsTheBoardThroughTheUpload)
{
    FlashDir dir;
    std::string file = example("teensy32_idle.hex");
    bool sent = false;
    OrbResult r = run_orb(
        {.args = {"upload", "--monitor", file},
         .boards = "teensy3.2,program=hello:20,serial=400",
         .flash_dir = dir.path,
         .on_output = interrupt_when(
             [](const std::string &out) { return hello_numbers(out).size() >= 3; }, &sent)});
    ASSERT_TRUE(sent) << r.err;
    EXPECT_EQ(r.code, 130) << r.err;
    // The flash holds the new image even though the command ended by an interrupt: the upload was
    // complete before monitoring began.
    EXPECT_TRUE(flash_holds(dir.flash("400"), image_of(file)));
    EXPECT_NE(r.err.find("upload done in"), std::string::npos) << r.err;
    // Only the program started by the upload: its count never starts over.
    EXPECT_TRUE(consecutive(hello_numbers(r.out))) << r.out;
}

/* Ctrl-C ends upload --monitor: in JSON the last line is the one summary of the command,
 * with the upload's counts and the code orb ends with; in text both streams end with
 * whole lines. */
TEST(OrbUploadMonitor, InterruptedEndsWithOneFinalSummary)
{
    std::string file = example("teensy32_idle.hex");
    // One board, then two. The expected counts below are taken from the task_begin events, so the
    // same checks serve both rows.
    for (const char *boards : {"teensy3.2,program=hello:20", "teensy3.2,program=hello:20;"
                                                             "teensy3.2,program=hello:20"}) {
        SCOPED_TRACE(boards);
        bool sent = false;
        OrbResult r = run_orb({.args = {"--json", "upload", "--all", "--monitor", file},
                               .boards = boards,
                               .on_output = interrupt_when(
                                   [](const std::string &out) {
                                       return out.find("\"type\":\"serial\"") != std::string::npos;
                                   },
                                   &sent)});
        ASSERT_TRUE(sent) << r.out;
        EXPECT_EQ(r.code, 130) << r.err;
        auto lines = r.json();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(of_type(lines, "summary").size(), 1u) << r.out;
        const auto &last = lines.back();
        EXPECT_EQ(last["type"], "summary") << last;
        EXPECT_EQ(last["command"], "upload");
        size_t count = of_type(lines, "task_begin").size();
        EXPECT_EQ(last["boards"], count);
        // The uploads count as succeeded although the command exits with 130: the signal comes
        // once serial output flows and ends the monitoring, not an upload.
        EXPECT_EQ(last["succeeded"], count);
        EXPECT_EQ(last["exit_code"], 130);
    }

    bool sent = false;
    OrbResult r = run_orb(
        {.args = {"upload", "--monitor", file},
         .boards = "teensy3.2,program=hello:20",
         .on_output = interrupt_when(
             [](const std::string &out) { return hello_numbers(out).size() >= 2; }, &sent)});
    ASSERT_TRUE(sent) << r.err;
    EXPECT_EQ(r.code, 130) << r.err;
    // back() on an empty string is undefined, so both streams are checked for content before their
    // last character is read.
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n') << r.out;
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.back(), '\n') << r.err;
    // Ending the monitor with Ctrl-C is a normal end and must not be reported as an error.
    EXPECT_EQ(r.err.find("error"), std::string::npos) << r.err;
}

TEST(OrbMonitor, UsageErrorsOfTheSerialOptions)
{
    // Most rows combine options that exclude each other or give upload an option that needs
    // another one. The last row names a real firmware file, so that the unclosed parenthesis is
    // the only thing wrong with it.
    const std::vector<std::string> cases[] = {
        {"monitor", "--all", "--raw"},
        {"monitor", "--raw", "--timestamps"},
        {"upload", "--timestamps", "f.hex"},
        {"upload", "--skip-done", "f.hex"},
        {"upload", "--watch", "--monitor", "f.hex"},
        {"upload", "--check", "x", "--noreset", "f.hex"},
        {"upload", "--check", "(", example("teensy32_idle.hex")},
    };
    for (const auto &args : cases) {
        // Reads the second and third elements, so each row needs at least three.
        SCOPED_TRACE(args[1] + " " + args[2]);
        OrbResult r = run_orb({.args = args, .boards = "teensy3.2;teensy3.2"});
        EXPECT_EQ(r.code, 2) << r.err;
    }
}

/* Capture for CI: --until ends the monitor at the first matching line, --duration bounds
 * it; the exit code says whether the line came. */
TEST(OrbMonitor, UntilAndDurationEndTheCapture)
{
    struct Case {
        const char *name;
        std::vector<std::string> args;
        // 0 when the awaited line came, or when the time ran out and no line was awaited; 8 when
        // --duration ended before --until matched.
        int code;
        const char *last_line; /* what the last line printed must match, or null */
    } cases[] = {
        /* Lines the program printed before the monitor opened its port are not seen: the
         * patterns match a line that keeps coming. */
        {"until", {"monitor", "--until", "hel+o [0-9]*3$"}, 0, "^hello [0-9]*3$"},
        {"until with a rate",
         {"monitor", "--rate", "9600", "--until", "hello [0-9]*2$"},
         0,
         "^hello [0-9]*2$"},
        {"until within duration",
         {"monitor", "--until", "o [0-9]*5$", "--duration", "30"},
         0,
         "^hello [0-9]*5$"},
        {"until never", {"monitor", "--until", "^bye", "--duration", "0.5"}, 8, nullptr},
        {"duration", {"monitor", "--duration", "0.5"}, 0, nullptr},
        {"raw until", {"monitor", "--raw", "--until", "hello [0-9]*2$"}, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // No hook interrupts this run: orb has to end by itself, on the line or on the time.
        OrbResult r = run_orb(
            {.args = c.args, .boards = "teensy3.2,program=hello:40,serial=500", .limit_ms = 30000});
        EXPECT_EQ(r.code, c.code) << r.err;
        auto numbers = hello_numbers(r.out);
        // Needed beside the next check, which accepts an empty list.
        EXPECT_FALSE(numbers.empty()) << r.out;
        EXPECT_TRUE(consecutive(numbers));
        // The raw row has no pattern here, because its lines keep their CR before the line feed.
        if (c.last_line) {
            ASSERT_FALSE(r.out.empty());
            EXPECT_EQ(r.out.back(), '\n');
            // Starts the search before the final line feed to find the one that ends the line
            // before. For "hello 2\nhello 3\n" it starts at 14 and finds 7, so the last line
            // begins at 8. With a single line there is none and the line begins at 0. Testing this
            // line shows that nothing was printed after the match.
            size_t start = r.out.rfind('\n', r.out.size() - 2);
            std::string last = r.out.substr(start == std::string::npos ? 0 : start + 1);
            last.pop_back();
            EXPECT_TRUE(std::regex_search(last, std::regex(c.last_line))) << r.out;
        }
    }
}

TEST(OrbMonitor, JsonSummaryCountsTheBoards)
{
    OrbResult r = run_orb({.args = {"--json", "monitor", "--all", "--duration", "0.3"},
                           .boards = "teensy3.2,program=hello:40;teensylc,program=hello:40",
                           .limit_ms = 30000});
    EXPECT_EQ(r.code, 0) << r.err;
    auto lines = r.json();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["type"], "summary") << lines.back();
    EXPECT_EQ(lines.back()["command"], "monitor");
    // Both boards are counted in a single summary, although each is monitored separately.
    EXPECT_EQ(lines.back()["boards"], 2);
    EXPECT_EQ(lines.back()["exit_code"], 0);
    EXPECT_EQ(of_type(lines, "summary").size(), 1u);
}

/* Each line feed of standard input becomes the chosen ending; the echo board sends back
 * exactly what it got. */
TEST(OrbMonitor, LineEndingOfTheInput)
{
    struct Case {
        const char *eol;
        // The input is "a\nb\n": "none" removes both line feeds and leaves 2 bytes, "crlf" makes 6
        // of the 4.
        const char *echoed;
    } cases[] = {{"none", "ab"}, {"lf", "a\nb\n"}, {"cr", "a\rb\r"}, {"crlf", "a\r\nb\r\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.eol);
        bool sent = false;
        std::string echoed = c.echoed;
        // --raw is needed to tell the endings apart: the text form gives CR LF as LF, so "crlf"
        // would look like "lf".
        OrbResult r = run_orb(
            {.args = {"monitor", "--raw", "--eol", c.eol},
             .boards = "teensy3.2,program=echo",
             .on_output = interrupt_when(
                 [&](const std::string &out) { return out.size() >= echoed.size(); }, &sent),
             .limit_ms = 30000,
             .input = "a\nb\n"});
        ASSERT_TRUE(sent) << r.err;
        EXPECT_EQ(r.out, echoed);
    }
}

/* The log marks where the board went away and came back; standard output does not. */
TEST(OrbMonitor, LogMarksDisconnectionAndReconnection)
{
    FlashDir dir;
    std::string log = dir.path + "/monitor.log";
    bool sent = false;
    OrbResult r = run_orb({.args = {"monitor", "--log", log},
                           .boards = "teensy3.2,program=hello:30,replug_after=400",
                           .on_output = interrupt_when(
                               [&log](const std::string &) {
                                   /* A line after the reconnection, in the log. */
                                   std::ifstream in(log);
                                   // The log is read again in full on each call. Until it exists
                                   // the text is empty and the hook goes on waiting. This relies
                                   // on orb writing lines to the file while it runs, not only at
                                   // its end.
                                   std::string text((std::istreambuf_iterator<char>(in)), {});
                                   size_t at = text.find("--- reconnected on ");
                                   return at != std::string::npos &&
                                          text.find("hello ", at) != std::string::npos;
                               },
                               &sent),
                           .limit_ms = 30000});
    ASSERT_TRUE(sent) << r.err;
    std::ifstream in(log);
    std::string copy((std::istreambuf_iterator<char>(in)), {});
    std::regex marker("--- (disconnected from|reconnected on) [^ ]+ at "
                      "[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3} ---\n");
    std::vector<std::string> markers;
    // Keeps only the first group, the words that tell the two markers apart; the place and the
    // time differ from run to run.
    for (auto it = std::sregex_iterator(copy.begin(), copy.end(), marker);
         it != std::sregex_iterator(); ++it)
        markers.push_back((*it)[1]);
    // Exact equality: each marker once, the disconnection first.
    EXPECT_EQ(markers, (std::vector<std::string>{"disconnected from", "reconnected on"})) << copy;
    // With the markers taken out, the log has to be the same as standard output, byte for byte.
    EXPECT_EQ(std::regex_replace(copy, marker, ""), r.out);
    EXPECT_EQ(r.out.find("---"), std::string::npos);
}

/* --log takes a regular file only: a FIFO is refused at once (an ordinary open would wait
 * for a reader for ever); a write that fails ends the monitor with one message. */
TEST(OrbMonitor, LogFileFaults)
{
    FlashDir dir;
    std::string fifo = dir.path + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The limit bounds the run should orb block on opening the FIFO, which has no reader.
    OrbResult r = run_orb({.args = {"monitor", "--log", fifo},
                           .boards = "teensy3.2,program=hello:30",
                           .limit_ms = 10000});
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(
        r.err.find("orb: --log: expected a regular file (or a new one); '" + fifo + "' is not"),
        std::string::npos)
        << r.err;

    std::string log = dir.path + "/small.log";
    // 64 bytes hold eight lines like "hello 1\n" and fewer once the numbers have two digits, so a
    // write fails soon after the start.
    r = run_orb({.args = {"monitor", "--log", log},
                 .boards = "teensy3.2,program=hello:10",
                 .limit_ms = 30000,
                 .file_size_limit = 64});
    EXPECT_EQ(r.code, 1) << r.err;
    // "File too large" is the system's text for EFBIG, the error of a write past the file size
    // limit.
    std::string message = "Cannot write log file '" + log + "': File too large";
    size_t at = r.err.find(message);
    EXPECT_NE(at, std::string::npos) << r.err;
    // The search resumes one character after the first match, so a repeated message would be
    // found.
    EXPECT_EQ(r.err.find(message, at + 1), std::string::npos) << "reported once: " << r.err;
}

TEST(OrbMonitor, UsageErrorsOfTheCaptureOptions)
{
    // The values fail in different ways: "-1" is a number below the range, "5s" has a unit, "nan"
    // parses as a floating-point number but is no duration, and 12345 is a number but not one of
    // the accepted line rates. The upload row gives --until without --monitor.
    const std::vector<std::string> cases[] = {
        {"monitor", "--until", "("},     {"monitor", "--duration", "nan"},
        {"monitor", "--duration", "-1"}, {"monitor", "--duration", "5s"},
        {"monitor", "--eol", "lfcr"},    {"monitor", "--rate", "12345"},
        {"monitor", "--rate", "fast"},   {"upload", "--until", "x", "f.hex"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args[1] + " " + args[2]);
        OrbResult r = run_orb({.args = args, .boards = "teensy3.2"});
        EXPECT_EQ(r.code, 2) << r.err;
    }
    /* A bad pattern is refused before any board is waited for. */
    OrbResult r = run_orb({.args = {"monitor", "--until", "((a{1,100}){1,100}){1,100}"}});
    // The parentheses balance here; the trouble is size. Nested repeats multiply, and 100 times
    // 100 times 100 asks for up to a million copies of "a". The run is given no boards, so a
    // monitor that accepted the pattern would have none to read from.
    EXPECT_EQ(r.code, 2) << r.err;
}

} // namespace
