// SPDX-License-Identifier: MIT
/*
 * Text output. Data (board listings, serial data) goes to standard output; logs, states,
 * progress and results to standard error. On a terminal each board with a task has one
 * progress line at the bottom, redrawn in place: a log line is printed above them by
 * moving the cursor up over the bars, clearing, printing and drawing the bars again, so
 * that nothing interleaves. Bars are cut to the terminal's width, since a wrapped line
 * would break the cursor arithmetic. Off a terminal, progress is a plain line at each
 * tenth of the work.
 */

#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "output.h"

namespace orbcli
{

namespace
{

const char *const RED = "\x1b[31m";
const char *const GREEN = "\x1b[32m";
const char *const YELLOW = "\x1b[33m";
const char *const BOLD = "\x1b[1m";
const char *const RESET = "\x1b[0m";

const size_t BAR_WIDTH = 30;

std::string format_duration(double seconds)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%.1f s", seconds);
    return buf;
}

struct TerminalSize {
    size_t columns = 80;
    size_t rows = 24;
};

TerminalSize terminal_size()
{
    TerminalSize size;
    struct winsize ws = {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0) {
        if (ws.ws_col > 0)
            size.columns = ws.ws_col;
        if (ws.ws_row > 0)
            size.rows = ws.ws_row;
    }
    return size;
}

struct Bar {
    std::string board;
    std::string state = "starting";
    /* Set while the board waits for its button: the bar shows for how long. */
    std::optional<std::chrono::steady_clock::time_point> button_since;
    uint64_t done = 0;
    uint64_t total = 0;
    /* Set once the task has ended: the result and whether it succeeded. */
    std::string result;
    bool failed = false;
    /* Last tenth printed off a terminal. */
    int tenth = -1;
};

class TextOutput : public Output
{
public:
    TextOutput(bool bars, bool color, bool quiet)
        : bars_(bars && !quiet), color_(color), quiet_(quiet)
    {
    }

    void board(const BoardInfo &info, const char *event) override
    {
        std::string out;
        if (event) {
            char head[16];
            snprintf(head, sizeof(head), "%-12s", event);
            out = head;
        }
        out += info.id + "  " + info.model + "  " + info.status + "  " + info.location;
        if (event) {
            for (const auto &iface : info.interfaces)
                out += "  " + iface.name + " " + iface.path;
            out += "\n";
        } else {
            out += "\n";
            if (info.tag != info.id)
                out += "  tag            " + info.tag + "\n";
            if (!info.serial_number.empty())
                out += "  serial number  " + info.serial_number + "\n";
            if (!info.description.empty())
                out += "  description    " + info.description + "\n";
            out += "  capabilities   " + join(info.capabilities, ", ") + "\n";
            for (const auto &iface : info.interfaces)
                out += "  interface      " + iface.name + " " + iface.path + "\n";
        }
        print_data(out);
    }

    void log(orb_log_level level, int, std::string_view board, std::string_view text) override
    {
        std::string line;
        if (!board.empty())
            line += paint(BOLD, std::string(board) + ":") + " ";
        if (level == ORB_LOG_ERROR) {
            line += paint(RED, "error:") + " ";
        } else if (level == ORB_LOG_WARNING) {
            line += paint(YELLOW, "warning:") + " ";
        } else if (board.empty() && level == ORB_LOG_DEBUG) {
            line += "debug: ";
        }
        line += text;
        print_line(line);
    }

    void selection_error(const SelectionError &error) override
    {
        std::string text = error.message;
        if (error.error == "no_match" && !error.boards.empty())
            text += "; the boards present:";
        for (const auto &board : error.boards)
            text += "\n  " + board.tag + " (" + board.model + ", " + board.status + ", " +
                    board.location + ")";
        log(ORB_LOG_ERROR, 0, {}, text);
    }

    void task_begin(const TaskBegin &begin) override
    {
        Bar bar;
        bar.board = begin.board;
        bars_list_.push_back(bar);
        redraw();
    }

    void state(std::string_view board, std::string_view state, std::string_view phase) override
    {
        Bar *bar = find(board);
        if (!bar)
            return;
        bar->button_since.reset();
        if (phase == "waiting_button") {
            bar->button_since = std::chrono::steady_clock::now();
        } else if (phase == "waiting_bootloader") {
            bar->state = "rebooting";
        } else if (phase == "waiting_program") {
            bar->state = "starting";
        } else if (!state.empty()) {
            bar->state = state;
        }
        redraw();
    }

    void refresh() override { redraw(); }

    void progress(std::string_view board, uint64_t done, uint64_t total) override
    {
        Bar *bar = find(board);
        if (!bar)
            return;
        bar->done = done;
        bar->total = total;
        if (quiet_)
            return;
        if (bars_) {
            redraw();
            return;
        }
        int tenth = total ? (int)(done * 10 / total) : 10;
        if (tenth != bar->tenth) {
            bar->tenth = tenth;
            print_line(std::string(board) + ": writing " + std::to_string(tenth * 10) + "%");
        }
    }

    void task_end(const TaskEnd &end) override
    {
        Bar *bar = find(end.board);
        std::string what;
        if (end.result == "success") {
            what = "done in " + format_duration(end.duration);
            if (!end.firmware.empty())
                what += ", " + end.firmware;
            if (!end.serial.empty())
                what += ", serial " + end.serial;
        } else {
            /* The failure itself has been logged already. */
            what = end.result == "failure"   ? "failed"
                   : end.result == "timeout" ? "timed out"
                                             : end.result;
            if (bar && bar->total && bar->done < bar->total)
                what += " at " + std::to_string(bar->done * 100 / bar->total) + "% of the writing";
        }
        Bar none;
        if (!bar)
            bar = &none;
        bar->result = what;
        bar->failed = end.result != "success";
        if (bars_) {
            redraw();
        } else if (!quiet_ || bar->failed) {
            print_line(end.board + ": " +
                       paint(end.result == "success" ? GREEN : RED, end.task + " " + what));
        }
    }

    void summary(const Summary &summary) override
    {
        /* The bars are final now: they stay on screen as they are, and what follows (the
         * serial output of upload --monitor) is printed below them. */
        if (drawn_) {
            redraw();
            drawn_ = 0;
        }
        bars_list_.clear();
        /* One board's result line says it all; a listing has no summary line. */
        unsigned int tasks = summary.succeeded + summary.failed + summary.interrupted;
        if (tasks < 2 || (quiet_ && summary.failed_boards.empty()))
            return;
        std::string line = std::to_string(summary.succeeded) + " of " +
                           std::to_string(summary.boards) + " boards succeeded";
        if (!summary.failed_boards.empty())
            line += "; not done: " + join(summary.failed_boards, ", ");
        /* The bars hold their final state: the summary goes below them. */
        drawn_ = 0;
        bars_list_.clear();
        print_line(paint(summary.failed_boards.empty() ? GREEN : RED, line));
    }

    void check(const Check &check) override
    {
        /* Data goes to standard output: colour only when that is a terminal too. */
        bool color = color_ && isatty(STDOUT_FILENO);
        std::string out = !color     ? std::string(check.ok ? "ok       " : "problem  ")
                          : check.ok ? std::string(GREEN) + "ok" + RESET + "       "
                                     : std::string(RED) + "problem" + RESET + "  ";
        out += check.message + "\n";
        if (!check.fix.empty())
            out += "         fix: " + check.fix + "\n";
        print_data(out);
    }

    void serial(std::string_view, std::string_view data) override { print_data(std::string(data)); }

    void station_result(const TaskEnd &end) override
    {
        /* The board's bar has done its work; its next appearance gets a new one. */
        bars_list_.erase(std::remove_if(bars_list_.begin(), bars_list_.end(),
                                        [&](const Bar &bar) { return bar.board == end.board; }),
                         bars_list_.end());
        std::string line = end.board + "  " + end.result;
        if (end.result == "success") {
            if (!end.firmware.empty())
                line += "  " + end.firmware;
            line += "  " + format_duration(end.duration);
        } else if (!end.message.empty()) {
            line += "  " + end.message;
        }
        print_data(line + "\n");
    }

private:
    bool bars_;
    bool color_;
    bool quiet_;
    std::vector<Bar> bars_list_;
    /* Bar lines on screen below the cursor's line of text. */
    size_t drawn_ = 0;

    static std::string join(const std::vector<std::string> &parts, const char *sep)
    {
        std::string out;
        for (const auto &part : parts) {
            if (!out.empty())
                out += sep;
            out += part;
        }
        return out;
    }

    std::string paint(const char *color, const std::string &text) const
    {
        return color_ ? color + text + RESET : text;
    }

    Bar *find(std::string_view board)
    {
        for (auto &bar : bars_list_) {
            if (bar.board == board)
                return &bar;
        }
        return nullptr;
    }

    void print_line(const std::string &line)
    {
        std::string out = erase_bars() + line + "\n";
        fwrite(out.data(), 1, out.size(), stderr);
        redraw();
    }

    void print_data(const std::string &data)
    {
        if (drawn_) {
            std::string erase = erase_bars();
            fwrite(erase.data(), 1, erase.size(), stderr);
            fflush(stderr);
        }
        fwrite(data.data(), 1, data.size(), stdout);
        fflush(stdout);
        redraw();
    }

    /* Moves the cursor to the first bar line and clears the screen below. */
    std::string erase_bars()
    {
        if (!drawn_)
            return {};
        std::string out = "\x1b[" + std::to_string(drawn_) + "F\x1b[J";
        drawn_ = 0;
        return out;
    }

    std::string bar_line(const Bar &bar, size_t label_width, size_t width) const
    {
        std::string label = bar.board;
        label.resize(std::max(label_width, label.size()), ' ');
        std::string plain;
        std::string colored;
        if (!bar.result.empty()) {
            plain = label + "  " + bar.result;
            colored = paint(BOLD, label) + "  " + paint(bar.failed ? RED : GREEN, bar.result);
        } else {
            std::string state = bar.state;
            if (bar.button_since) {
                auto waited = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::steady_clock::now() - *bar.button_since);
                state = "press button " + std::to_string(waited.count()) + " s";
            }
            state.resize(std::max<size_t>(10, state.size()), ' ');
            size_t filled = bar.total ? (size_t)(bar.done * BAR_WIDTH / bar.total) : 0;
            std::string meter =
                "[" + std::string(filled, '#') + std::string(BAR_WIDTH - filled, '.') + "]";
            char percent[16];
            snprintf(percent, sizeof(percent), "%3d%%",
                     bar.total ? (int)(bar.done * 100 / bar.total) : 0);
            plain = label + "  " + state + " " + meter + " " + percent;
            colored =
                paint(BOLD, label) + "  " + paint(YELLOW, state) + " " + meter + " " + percent;
        }
        /* Cut plain text only; a cut coloured line drops its colours. */
        if (plain.size() >= width) {
            plain.resize(width ? width - 1 : 0);
            return plain;
        }
        return colored;
    }

    void redraw()
    {
        if (!bars_ || bars_list_.empty()) {
            fflush(stderr);
            return;
        }
        size_t label_width = 0;
        for (const auto &bar : bars_list_)
            label_width = std::max(label_width, bar.board.size());
        TerminalSize size = terminal_size();
        /* Bars taller than the screen would scroll away from the cursor: past that, the
         * boards still at work come first, then as many finished ones as fit, and the rest
         * are counted on one line. */
        size_t room = size.rows > 3 ? size.rows - 2 : 1;
        std::vector<const Bar *> shown;
        size_t hidden_done = 0, hidden_failed = 0;
        if (bars_list_.size() <= room) {
            for (const auto &bar : bars_list_)
                shown.push_back(&bar);
        } else {
            for (const auto &bar : bars_list_) {
                if (bar.result.empty() && shown.size() + 1 < room)
                    shown.push_back(&bar);
            }
            for (const auto &bar : bars_list_) {
                if (bar.result.empty())
                    continue;
                if (shown.size() + 1 < room) {
                    shown.push_back(&bar);
                } else if (bar.failed) {
                    hidden_failed++;
                } else {
                    hidden_done++;
                }
            }
        }
        std::string out = drawn_ ? "\x1b[" + std::to_string(drawn_) + "F" : std::string();
        for (const Bar *bar : shown)
            out += "\x1b[2K" + bar_line(*bar, label_width, size.columns) + "\n";
        drawn_ = shown.size();
        if (shown.size() < bars_list_.size()) {
            size_t waiting = bars_list_.size() - shown.size() - hidden_done - hidden_failed;
            std::string more = "... " + std::to_string(bars_list_.size() - shown.size()) +
                               " more boards: " + std::to_string(hidden_done) + " done, " +
                               std::to_string(hidden_failed) + " failed, " +
                               std::to_string(waiting) + " at work";
            if (more.size() >= size.columns)
                more.resize(size.columns ? size.columns - 1 : 0);
            out += "\x1b[2K" + more + "\n";
            drawn_++;
        }
        /* Lines left over from a taller drawing go. */
        out += "\x1b[J";
        fwrite(out.data(), 1, out.size(), stderr);
        fflush(stderr);
    }
};

} // namespace

std::unique_ptr<Output> make_text_output(bool bars, bool color, bool quiet)
{
    return std::make_unique<TextOutput>(bars, color, quiet);
}

} // namespace orbcli
