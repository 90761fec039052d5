// SPDX-License-Identifier: MIT
/*
 * orb's text output on a terminal (a pseudo-terminal of the test's own) and off one: bars
 * redrawn at most 10 times a second whatever the number of boards, plain lines on a dumb
 * or unknown terminal, --progress forcing a mode, a narrow terminal keeping the
 * percentage, every tenth printed off a terminal, the final lines in full, a fresh line
 * after Ctrl-C, board strings that cannot act on the terminal, and help at the terminal's
 * width.
 */

#include <pty.h>
#include <termios.h>

#include <regex>

#include "orb_process.h"

using namespace orb_test;

namespace
{

struct PtyRun {
    std::vector<std::string> args;
    std::string boards;
    std::map<std::string, std::string> env;
    unsigned short columns = 80;
    unsigned short rows = 24;
    /* Called with everything read so far; may write to the terminal (keys). */
    std::function<void(int master, pid_t pid, const std::string &out)> on_output;
    int limit_ms = 60000;
    /* When set, standard output goes to this file instead of the terminal. */
    std::string stdout_path;
};

struct PtyResult {
    int code = -1;
    /* Everything orb wrote to the terminal, both streams. */
    std::string out;
    double seconds = 0;
};

PtyResult run_on_pty(const PtyRun &run)
{
    std::vector<std::string> env_strings;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        if (entry.rfind("ORB", 0) != 0 && entry.rfind("NO_COLOR=", 0) != 0 &&
            entry.rfind("TERM=", 0) != 0)
            env_strings.push_back(entry);
    }
    env_strings.push_back("ORBKIT_VIRTUAL_BOARDS=" + run.boards);
    for (const auto &[k, v] : run.env)
        env_strings.push_back(k + "=" + v);
    const OrbCommandLine command(run.args, std::move(env_strings));

    PtyResult result;
    struct winsize ws = {run.rows, run.columns, 0, 0};
    int master = -1;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
        if (!run.stdout_path.empty()) {
            int out = open(run.stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || dup2(out, STDOUT_FILENO) < 0)
                _exit(126);
        }
        execve(ORB_PROGRAM, command.argv(), command.envp());
        _exit(127);
    }
    if (pid < 0) {
        ADD_FAILURE() << "forkpty: " << strerror(errno);
        return result;
    }
    auto deadline = start + std::chrono::milliseconds(run.limit_ms);
    struct pollfd fd = {master, POLLIN, 0};
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            ADD_FAILURE() << "orb ran too long: " << result.out;
            break;
        }
        if (poll(&fd, 1, left) <= 0)
            continue;
        char buf[65536];
        ssize_t n = read(master, buf, sizeof(buf));
        /* EIO once the child has closed its end. */
        if (n <= 0)
            break;
        result.out.append(buf, (size_t)n);
        if (run.on_output)
            run.on_output(master, pid, result.out);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    close(master);
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size())
        n++;
    return n;
}

std::string boards_of(int n)
{
    std::string list;
    for (int i = 0; i < n; i++)
        list += "teensy3.2;";
    return list;
}

/* The lines of a terminal's output with the escape sequences taken out. */
std::vector<std::string> screen_text_lines(const std::string &out)
{
    static const std::regex csi("\x1b\\[[0-9;]*[A-Za-z]");
    std::string plain = std::regex_replace(out, csi, "");
    std::vector<std::string> lines;
    std::string line;
    for (char c : plain) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else if (c != '\r') {
            line += c;
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

// 64 boards at once: redraws stay at most 10 a second in total (the count of redraws is
// bounded by the run's own length, so this holds on any machine).
TEST(OrbTerminal, RedrawsAreBoundedWhateverTheNumberOfBoards)
{
    FlashDir dir;
    std::string file = write_teensy32_hex(dir.path, 64 * 1024);
    PtyResult r = run_on_pty({.args = {"upload", "--all", file},
                              .boards = boards_of(64),
                              .env = {{"TERM", "xterm"}, {"ORBKIT_VIRTUAL_FLASH_DIR", dir.path}}});
    EXPECT_EQ(r.code, 0) << r.out.substr(r.out.size() > 2000 ? r.out.size() - 2000 : 0);
    /* Every redraw ends its last bar line and clears what is below (the terminal turns
     * "\n" into "\r\n"). */
    size_t redraws = count(r.out, "\r\n\x1b[J");
    EXPECT_LE(redraws, (size_t)(r.seconds * 10) + 2) << r.seconds << " s";
    RecordProperty("terminal_bytes", (int)r.out.size());
    RecordProperty("redraws", (int)redraws);
    EXPECT_NE(r.out.find("64 of 64 boards succeeded"), std::string::npos);
}

// Which terminals get bars, and what --progress forces.
TEST(OrbTerminal, ProgressModes)
{
    FlashDir dir;
    std::string file = write_teensy32_hex(dir.path, 64 * 1024);
    const struct {
        const char *name;
        const char *term;
        std::vector<std::string> progress;
        bool bars;
        bool plain_lines;
    } cases[] = {
        {"xterm", "xterm", {}, true, false},
        {"dumb terminal", "dumb", {}, false, true},
        {"no TERM", nullptr, {}, false, true},
        {"terminal unknown to terminfo", "no-such-terminal-xyz", {}, false, true},
        {"plain forced", "xterm", {"--progress", "plain"}, false, true},
        {"none", "xterm", {"--progress", "none"}, false, false},
        {"bars forced on a dumb terminal", "dumb", {"--progress", "bars"}, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, std::string> env = {{"ORBKIT_VIRTUAL_FLASH_DIR", dir.path}};
        if (c.term)
            env["TERM"] = c.term;
        std::vector<std::string> args = c.progress;
        args.insert(args.end(), {"upload", "--all", file});
        PtyResult r = run_on_pty({.args = args, .boards = boards_of(2), .env = env});
        EXPECT_EQ(r.code, 0) << r.out;
        /* Bars end each redraw by clearing below them; colours alone do not count. */
        EXPECT_EQ(r.out.find("\x1b[J") != std::string::npos, c.bars) << r.out;
        /* Plain lines: every tenth of each board, once. */
        EXPECT_EQ(count(r.out, ": writing "), c.plain_lines ? 22u : 0u) << r.out;
        if (c.plain_lines) {
            for (int t = 0; t <= 100; t += 10)
                EXPECT_EQ(count(r.out, "writing " + std::to_string(t) + "%\r\n"), 2u) << t;
        }
        EXPECT_NE(r.out.find("2 of 2 boards succeeded"), std::string::npos) << r.out;
    }
}

// Off a terminal, every tenth is printed, even when the progress reports (at most 8 a
// second) skip some: small images are written in fewer reports than tenths.
TEST(OrbTerminal, EveryTenthOffATerminal)
{
    FlashDir dir;
    for (const std::string &file :
         {example("teensy32_idle.hex"), write_teensy32_hex(dir.path, 20 * 1024)}) {
        SCOPED_TRACE(file);
        OrbResult r =
            run_orb({.args = {"upload", file}, .boards = "teensy3.2", .flash_dir = dir.path});
        EXPECT_EQ(r.code, 0) << r.err;
        for (int t = 0; t <= 100; t += 10)
            EXPECT_EQ(count(r.err, "writing " + std::to_string(t) + "%\n"), 1u) << t << r.err;
    }
}

// A narrow terminal: bars fit and keep their percentage; the final lines are printed in full.
TEST(OrbTerminal, NarrowTerminal)
{
    FlashDir dir;
    std::string file = write_teensy32_hex(dir.path, 64 * 1024);
    for (unsigned short columns : {40, 24, 12}) {
        SCOPED_TRACE(columns);
        PtyResult r =
            run_on_pty({.args = {"upload", "--all", file},
                        /* The second board finishes later, so the first one's finished
                         * bar is drawn at the narrow width too. */
                        .boards = "teensy3.2;teensy3.2,erase_ms=1500",
                        .env = {{"TERM", "xterm"}, {"ORBKIT_VIRTUAL_FLASH_DIR", dir.path}},
                        .columns = columns});
        EXPECT_EQ(r.code, 0) << r.out;
        /* The bars: the lines drawn with "erase line" before them. */
        size_t bars = 0, with_percent = 0;
        std::string without_percent;
        for (size_t pos = 0; (pos = r.out.find("\x1b[2K", pos)) != std::string::npos;) {
            pos += 4;
            size_t end = r.out.find('\n', pos);
            std::string line = screen_text_lines(r.out.substr(pos, end - pos)).at(0);
            bars++;
            EXPECT_LT(line.size(), columns) << line;
            /* A bar at work keeps its percentage, a finished one its result's first word. */
            bool shows_percent = std::regex_search(line, std::regex(" done( |$)")) ||
                                 std::regex_search(line, std::regex("[0-9]+%$"));
            with_percent += shows_percent;
            if (!shows_percent)
                without_percent += line + "\n";
        }
        EXPECT_GT(bars, 0u);
        EXPECT_EQ(with_percent, bars) << without_percent;
        /* The final lines, and the summary, are whole. */
        auto lines = screen_text_lines(r.out);
        size_t whole = 0;
        for (const auto &line : lines)
            whole +=
                std::regex_search(line, std::regex("done in [0-9.]+ s, big-65536.hex, serial "));
        EXPECT_GE(whole, 2u) << r.out;
        EXPECT_NE(r.out.find("2 of 2 boards succeeded"), std::string::npos);
    }
}

// Ctrl-C: the terminal echoes "^C" where the cursor is; orb's last line ends with a newline.
TEST(OrbTerminal, CtrlCLeavesAFreshLine)
{
    for (const char *term : {"xterm", "dumb"}) {
        SCOPED_TRACE(term);
        bool sent = false;
        PtyResult r = run_on_pty({.args = {"list", "--watch"},
                                  .boards = "teensy3.2",
                                  .env = {{"TERM", term}},
                                  .on_output = [&](int master, pid_t pid, const std::string &out) {
                                      if (!sent && out.find("added") != std::string::npos) {
                                          sent = true;
                                          wait_until_asleep(pid);
                                          struct termios t;
                                          tcgetattr(master, &t);
                                          char intr = (char)t.c_cc[VINTR];
                                          EXPECT_EQ(write(master, &intr, 1), 1);
                                      }
                                  }});
        ASSERT_TRUE(sent);
        EXPECT_EQ(r.code, 130) << r.out;
        ASSERT_FALSE(r.out.empty());
        EXPECT_EQ(r.out.back(), '\n') << r.out;
    }
}

// A product string with terminal controls (ESC, BEL, the C1 CSI) cannot act on the terminal
// through text output; JSON carries it as it is, escaped by JSON.
TEST(OrbTerminal, BoardStringsAreMadeVisible)
{
    const std::string product = "Evil\x1b[2J\x07\xc2\x9b"
                                "31m";
    const std::string shown = "Evil\\x1b[2J\\x07\\x9b31m";
    const std::string boards = "teensy3.2,product=" + product;
    OrbResult r = run_orb({.args = {"list"}, .boards = boards});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("description    " + shown + "\n"), std::string::npos) << r.out;
    for (const char *control : {"\x1b", "\x07", "\xc2\x9b"})
        EXPECT_EQ(r.out.find(control), std::string::npos) << r.out;
    OrbResult json = run_orb({.args = {"--json", "list"}, .boards = boards});
    auto listed = of_type(json.json(), "board");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["description"], product);
}

/* Help text wrapped to @columns: no line passes the width but for a word too long for the
 * room, and the text fills the width it has. */
void expect_help_fills(const std::string &text, unsigned short columns)
{
    size_t widest = 0;
    for (const auto &line : screen_text_lines(text)) {
        std::istringstream words(line);
        std::string word;
        int count = 0;
        while (words >> word)
            count++;
        /* Only a word too long for the room may pass the width: alone, or after its
         * option's name. */
        if (line.size() > columns) {
            EXPECT_LE(count, 2) << line;
        } else {
            widest = std::max(widest, line.size());
        }
    }
    /* Wider than 70 columns when it has 100. */
    EXPECT_GT(widest, columns - 10u);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// On a terminal the help takes the terminal's width, whatever COLUMNS says (a shell may
// have left a stale one in the environment).
TEST(OrbTerminal, HelpTakesTheTerminalWidth)
{
    FlashDir dir;
    /* On the terminal, and piped (as into a pager) with only standard error on it. */
    for (bool piped : {false, true}) {
        for (unsigned short columns : {40, 100}) {
            SCOPED_TRACE(std::to_string(columns) + (piped ? " piped" : ""));
            std::string out_path = piped ? dir.path + "/help.txt" : "";
            PtyResult r = run_on_pty({.args = {"help", "upload"},
                                      .env = {{"TERM", "dumb"}, {"COLUMNS", "70"}},
                                      .columns = columns,
                                      .stdout_path = out_path});
            EXPECT_EQ(r.code, 0) << r.out;
            expect_help_fills(piped ? read_file(out_path) : r.out, columns);
        }
    }
}

} // namespace
