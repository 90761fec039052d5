// SPDX-License-Identifier: MIT
/*
 * orb's help and argument errors: "orb help" is the program's help, "orb help COMMAND" and
 * "orb COMMAND --help" are one text that starts "Usage: orb COMMAND" and lists the shared
 * options that apply; argument errors are one line on standard error that starts "orb: ",
 * offers the closest name and says what a value should look like; help wraps to the width
 * without cutting words; with --json nothing but JSON reaches standard output.
 */

#include <regex>

#include "orb_process.h"

using namespace orb_test;

namespace
{

const char *const COMMANDS[] = {"list", "upload", "reset", "reboot", "monitor", "doctor", "help"};

/* Whether the help has a row for the option: "  --timeout SECONDS  ..." or "  -B, --board". */
bool lists_option(const std::string &help, const std::string &option)
{
    std::regex row("(^|\n)  (-[a-zA-Z], )?" + option + "([ ,\n]|$)");
    return std::regex_search(help, row);
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

/* The words of a text, whatever the wrapping. */
std::vector<std::string> words_of(const std::string &text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        words.push_back(word);
    return words;
}

TEST(OrbHelp, HelpCommandAndHelpOptionGiveOneText)
{
    OrbResult program = run_orb({.args = {"help"}});
    EXPECT_EQ(program.code, 0) << program.err;
    EXPECT_EQ(program.out.rfind("Usage: orb [OPTIONS] COMMAND", 0), 0u) << program.out;
    EXPECT_EQ(program.out, run_orb({.args = {"--help"}}).out);
    for (const char *command : COMMANDS) {
        SCOPED_TRACE(command);
        OrbResult topic = run_orb({.args = {"help", command}});
        OrbResult flag = run_orb({.args = {command, "--help"}});
        EXPECT_EQ(topic.code, 0) << topic.err;
        EXPECT_EQ(flag.code, 0) << flag.err;
        EXPECT_EQ(topic.out.rfind("Usage: orb " + std::string(command) + " ", 0), 0u) << topic.out;
        EXPECT_EQ(topic.out, flag.out);
        EXPECT_EQ(topic.err, "");
    }
    /* Options before the command and a required argument left out do not hide the help. */
    EXPECT_EQ(run_orb({.args = {"-B", "1", "upload", "-h"}}).out,
              run_orb({.args = {"help", "upload"}}).out);
}

TEST(OrbHelp, CommandHelpListsTheSharedOptionsThatApply)
{
    const std::vector<std::string> output = {"--json", "--quiet", "--verbose", "--help"};
    struct Case {
        const char *command;
        std::vector<std::string> listed;
        std::vector<std::string> not_listed;
    } cases[] = {
        {"upload",
         {"--board", "--all", "--expect", "--jobs", "--timeout", "--progress", "--noreset",
          "--check", "--monitor", "--until"},
         {"--version"}},
        {"reset", {"--board", "--all", "--expect", "--jobs", "--timeout", "--progress"}, {}},
        {"list", {"--board", "--expect", "--timeout", "--watch"}, {"--jobs", "--progress"}},
        {"monitor",
         {"--board", "--all", "--timeout", "--until", "--eol", "--rate"},
         {"--jobs", "--progress", "--noreset"}},
        {"doctor", {}, {"--board", "--all", "--expect", "--jobs", "--timeout", "--progress"}},
        {"help", {}, {"--board", "--timeout"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        std::string help = run_orb({.args = {"help", c.command}}).out;
        for (const auto &option : output)
            EXPECT_TRUE(lists_option(help, option)) << option << " in\n" << help;
        for (const auto &option : c.listed)
            EXPECT_TRUE(lists_option(help, option)) << option << " in\n" << help;
        for (const auto &option : c.not_listed)
            EXPECT_FALSE(lists_option(help, option)) << option << " in\n" << help;
    }
    /* -B is shown with its short name and its value. */
    EXPECT_TRUE(lists_option(run_orb({.args = {"help", "upload"}}).out, "--board TAG"));
}

/* Each error is one line on standard error, nothing on standard output (also with
 * --json), exit code 2. */
TEST(OrbHelp, ArgumentErrorsNameTheFaultAndTheClosestName)
{
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"uplod", "x.hex"}, "orb: unknown command 'uplod'; did you mean 'upload'?"},
        {{"--json", "rest"}, "orb: unknown command 'rest'; did you mean 'reset'?"},
        {{"frobnicate"}, "orb: unknown command 'frobnicate'; run 'orb help' for the commands"},
        {{"help", "lst"}, "orb: unknown command 'lst'; did you mean 'list'?"},
        {{"upload", "--tmeout", "5", "x.hex"},
         "orb: unknown option '--tmeout' for 'upload'; did you mean '--timeout'?"},
        {{"--jsn", "list"}, "orb: unknown option '--jsn' for 'list'; did you mean '--json'?"},
        {{"list", "--wtch=1"}, "orb: unknown option '--wtch' for 'list'; did you mean '--watch'?"},
        {{"upload", "--json", "--frob", "x.hex"},
         "orb: unknown option '--frob' for 'upload'; run 'orb help upload' for its usage"},
        {{"upload", "-x", "x.hex"},
         "orb: unknown option '-x' for 'upload'; run 'orb help upload' for its usage"},
        {{"-b", "1", "list"}, "orb: unknown option '-b' for 'list'; did you mean '-B'?"},
        {{"list", "extra"},
         "orb: unexpected argument 'extra' for 'list'; run 'orb help list' for its usage"},
        {{"upload"}, "orb: upload: FILE is required; run 'orb help upload' for its usage"},
        {{"upload", "x.hex", "--timeout"},
         "orb: --timeout needs a value (SECONDS); run 'orb help upload' for its usage"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        OrbResult r = run_orb({.args = c.args, .boards = "teensy3.2"});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, std::string(c.message) + "\n");
        EXPECT_EQ(r.out, "");
    }
    /* No command at all: the error, then the program's help, on standard error. */
    OrbResult none = run_orb({.args = {}});
    EXPECT_EQ(none.code, 2);
    EXPECT_EQ(none.err, "orb: no command given\n\n" + run_orb({.args = {"help"}}).out);
    EXPECT_EQ(none.out, "");
}

TEST(OrbHelp, ValueErrorsSayWhatTheValueShouldLookLike)
{
    std::string file = example("teensy32_idle.hex");
    struct Case {
        std::vector<std::string> args;
        const char *message;
    } cases[] = {
        {{"upload", "--timeout", "5s", file},
         "orb: --timeout: expected a number of seconds from 0 to 1000000 (0: no limit), such as "
         "30 or 2.5; got '5s'"},
        {{"--expect", "0", "list"},
         "orb: --expect: expected a number of boards from 1 to 100000; "
         "got '0'"},
        {{"-j", "two", "reset"},
         "orb: --jobs: expected a number of tasks from 1 to 100000; got "
         "'two'"},
        {{"upload", "--retries", "-1", file},
         "orb: --retries: expected a number of retries from 0 to 100; got '-1'"},
        {{"--progress", "fancy", "reset"},
         "orb: --progress: expected auto, bars, plain or none; got 'fancy'"},
        {{"monitor", "--eol", "lfcr"}, "orb: --eol: expected none, lf, cr or crlf; got 'lfcr'"},
        {{"monitor", "--rate", "1000"},
         "orb: --rate: expected a line rate in baud: 110, 134, 150, 200, 300, 600, 1200, 1800, "
         "2400, 4800, 9600, 19200, 38400, 57600, 115200 or 230400; got '1000'"},
        {{"monitor", "--duration", "nan"},
         "orb: --duration: expected a number of seconds from 0 to 1000000 (0: no limit), such "
         "as 30 or 2.5; got 'nan'"},
        {{"monitor", "--until", "(ready"},
         "orb: --until: expected a regular expression in RE2 syntax (see orb(1)): missing ): "
         "(ready"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        OrbResult r = run_orb({.args = c.args, .boards = "teensy3.2"});
        EXPECT_EQ(r.code, 2);
        EXPECT_EQ(r.err, std::string(c.message) + "\n");
        EXPECT_EQ(r.out, "");
    }
    /* The values those checks let through still work, in any case for the choices. */
    OrbResult r = run_orb({.args = {"--progress", "PLAIN", "--timeout", "2.5", "upload", file},
                           .boards = "teensy3.2"});
    EXPECT_EQ(r.code, 0) << r.err;
}

/* A usage error found once the boards are known is told the same way. */
TEST(OrbHelp, UsageErrorsAfterTheStartHaveTheSameForm)
{
    OrbResult r = run_orb({.args = {"monitor", "--all", "--raw"}, .boards = "teensy3.2;teensy3.2"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "orb: --raw takes one board: the output of several would interleave\n");
}

TEST(OrbHelp, HelpWrapsToTheWidthWithoutCuttingWords)
{
    for (const char *command : {"upload", "monitor", ""}) {
        SCOPED_TRACE(command);
        std::vector<std::string> args = {"help"};
        if (*command)
            args.push_back(command);
        std::string wide = run_orb({.args = args, .env = {{"COLUMNS", "300"}}}).out;
        for (const auto &[columns, width] : std::vector<std::pair<const char *, size_t>>{
                 {"40", 40}, {"", 80}, {"junk", 80}, {"1", 20}}) {
            SCOPED_TRACE(columns);
            std::string help = run_orb({.args = args, .env = {{"COLUMNS", columns}}}).out;
            EXPECT_EQ(words_of(help), words_of(wide));
            size_t column = 0;
            for (const auto &line : lines_of(help)) {
                /* Rows of options: the description starts in the same column in each. */
                std::smatch m;
                bool row = std::regex_match(line, m, std::regex("  -[^ ].*?  +([^ ].*)"));
                if (row) {
                    size_t at = (size_t)m.position(1);
                    if (column == 0)
                        column = at;
                    EXPECT_EQ(at, column) << line;
                }
                /* Only a word longer than the room for it may pass the width, alone (after
                 * its option's name on a row). */
                if (line.size() > width) {
                    EXPECT_EQ(words_of(row ? m[1].str() : line).size(), 1u) << line;
                }
            }
            /* At 20 columns every name stands on a line of its own. */
            if (width >= 40) {
                EXPECT_GT(column, 0u);
            }
        }
    }
}

TEST(OrbHelp, JsonHelpWritesOnlyJson)
{
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"--json", "help"}, {"--json", "help", "upload"}, {"upload", "--help", "--json"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        OrbResult r = run_orb({.args = args});
        EXPECT_EQ(r.code, 0) << r.err;
        auto lines = r.json();
        ASSERT_EQ(lines.size(), 2u) << r.out;
        bool of_command = args.size() == 3;
        EXPECT_EQ(lines[0]["type"], "help");
        EXPECT_EQ(lines[0]["command"], of_command ? nlohmann::json("upload") : nlohmann::json());
        std::string text = run_orb({.args = of_command ? std::vector<std::string>{"help", "upload"}
                                                       : std::vector<std::string>{"help"}})
                               .out;
        EXPECT_EQ(lines[0]["text"], text);
        EXPECT_EQ(lines[1]["type"], "summary");
        EXPECT_EQ(lines[1]["command"], "help");
        EXPECT_EQ(lines[1]["exit_code"], 0);
        EXPECT_EQ(r.err, "");
    }
    /* An unknown topic: the error on standard error, the summary with its code. */
    OrbResult r = run_orb({.args = {"--json", "help", "uplaod"}});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "orb: unknown command 'uplaod'; did you mean 'upload'?\n");
    auto lines = r.json();
    ASSERT_EQ(lines.size(), 1u) << r.out;
    EXPECT_EQ(lines[0]["type"], "summary");
    EXPECT_EQ(lines[0]["exit_code"], 2);
}

} // namespace
