// SPDX-License-Identifier: MIT
/*
 * Text output. Data (board listings, serial data) goes to standard output; logs, states,
 * progress and results to standard error. Text from outside (USB strings, messages that
 * quote them, file names) is passed through visible(), so that a board cannot move the
 * cursor or retitle the terminal; serial data alone goes out as the board sent it.
 *
 * With bars, each board with a task has one progress line at the bottom of a terminal,
 * redrawn in place. Redraws are at least REDRAW_INTERVAL_MS apart whatever the number of
 * boards: changes in between are gathered, and the lines printed meanwhile are held back
 * and printed above the bars at the next redraw, which moves the cursor up over the bars,
 * clears, prints the lines and draws the bars again, so that nothing interleaves. Bars are
 * cut to the terminal's width, since a wrapped line would break the cursor arithmetic; the
 * meter shrinks first and the percentage stays. Once the command is over, each board's
 * final line is printed in full. Without bars, progress is a plain line at each tenth of
 * the work.
 */

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

/* Widest and narrowest meter; below the narrowest, the meter is left out. */
const size_t METER_WIDTH = 30;
const size_t METER_MIN = 5;
/* At most 10 redraws a second, in total. */
const uint64_t REDRAW_INTERVAL_MS = 100;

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
    /* The board's tag, made visible. */
    std::string board;
    std::string state = "starting";
    /* Set while the board waits for its button: the bar shows for how long. */
    std::optional<std::chrono::steady_clock::time_point> button_since;
    uint64_t done = 0;
    uint64_t total = 0;
    /* Set once the task has ended: the result and whether it succeeded. */
    std::string result;
    bool failed = false;
    /* Last tenth printed without bars. */
    int tenth = -1;
};

std::string join(const std::vector<std::string> &parts, const char *sep)
{
    std::string out;
    for (const auto &part : parts) {
        if (!out.empty())
            out += sep;
        out += part;
    }
    return out;
}

class TextOutput : public Output
{
public:
    TextOutput(ProgressMode progress, bool color, bool quiet)
        : progress_(quiet ? ProgressMode::NONE : progress), bars_(progress_ == ProgressMode::BARS),
          color_(color), quiet_(quiet), terminal_(isatty(STDERR_FILENO))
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
        out += visible(info.id + "  " + info.model + "  " + info.status + "  " + info.location);
        if (event) {
            for (const auto &iface : info.interfaces)
                out += "  " + visible(iface.name + " " + iface.path);
            out += "\n";
        } else {
            out += "\n";
            if (info.tag != info.id)
                out += "  tag            " + visible(info.tag) + "\n";
            if (!info.serial_number.empty())
                out += "  serial number  " + visible(info.serial_number) + "\n";
            if (!info.description.empty())
                out += "  description    " + visible(info.description) + "\n";
            out += "  capabilities   " + join(info.capabilities, ", ") + "\n";
            for (const auto &iface : info.interfaces)
                out += "  interface      " + visible(iface.name + " " + iface.path) + "\n";
        }
        print_data(out);
    }

    void log(orb_log_level level, int, std::string_view board, std::string_view text) override
    {
        log_line(level, board, visible(text));
    }

    void selection_error(const SelectionError &error) override
    {
        /* One line per board: the line breaks are orb's own, the fields are made visible. */
        std::string text = visible(error.message);
        if (error.error == "no_match" && !error.boards.empty())
            text += "; the boards present:";
        for (const auto &board : error.boards)
            text += "\n  " + visible(board.tag + " (" + board.model + ", " + board.status + ", " +
                                     board.location + ")");
        log_line(ORB_LOG_ERROR, {}, text);
    }

    void task_begin(const TaskBegin &begin) override
    {
        Bar bar;
        bar.board = visible(begin.board);
        bars_list_.push_back(bar);
        changed();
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
            bar->state = visible(state);
        }
        changed();
    }

    void progress(std::string_view board, uint64_t done, uint64_t total) override
    {
        Bar *bar = find(board);
        if (!bar)
            return;
        bar->done = done;
        bar->total = total;
        if (progress_ == ProgressMode::NONE)
            return;
        if (bars_) {
            changed();
            return;
        }
        /* Every tenth reached gets its line, also those that one report went past. */
        int tenth = total ? (int)(std::min(done, total) * 10 / total) : 10;
        for (int t = bar->tenth + 1; t <= tenth; t++)
            write_err(bar->board + ": writing " + std::to_string(t * 10) + "%\n",
                      OutputWriter::PROGRESS);
        bar->tenth = std::max(bar->tenth, tenth);
    }

    void task_end(const TaskEnd &end) override
    {
        Bar *bar = find(end.board);
        std::string what;
        if (end.result == "success") {
            what = "done in " + format_duration(end.duration);
            if (!end.firmware.empty())
                what += ", " + visible(end.firmware);
            if (!end.serial.empty())
                what += ", serial " + visible(end.serial);
        } else {
            /* The failure itself has been logged already. */
            what = end.result == "failure"   ? "failed"
                   : end.result == "timeout" ? "timed out"
                                             : visible(end.result);
            if (bar && bar->total && bar->done < bar->total)
                what += " at " + std::to_string(bar->done * 100 / bar->total) + "% of the writing";
        }
        Bar none;
        if (!bar)
            bar = &none;
        bar->result = what;
        bar->failed = end.result != "success";
        if (bars_) {
            changed();
        } else if (!quiet_ || bar->failed) {
            print_line(visible(end.board) + ": " +
                       paint(end.result == "success" ? GREEN : RED, end.task + " " + what));
        }
    }

    void summary(const Summary &summary) override
    {
        /* The bars are final now: each board's last line is printed in full, and what
         * follows (the serial output of upload --monitor) goes below. */
        settle();
        /* One board's result line says it all; a listing has no summary line. */
        unsigned int tasks = summary.succeeded + summary.failed + summary.interrupted;
        if (tasks < 2 || (quiet_ && summary.failed_boards.empty()))
            return;
        std::string line = std::to_string(summary.succeeded) + " of " +
                           std::to_string(summary.boards) + " boards succeeded";
        if (!summary.failed_boards.empty())
            line += "; not done: " + visible(join(summary.failed_boards, ", "));
        print_line(paint(summary.failed_boards.empty() ? GREEN : RED, line));
    }

    void check(const Check &check) override
    {
        /* Data goes to standard output: colour only when that is a terminal too. */
        bool color = color_ && isatty(STDOUT_FILENO);
        std::string out = !color     ? std::string(check.ok ? "ok       " : "problem  ")
                          : check.ok ? std::string(GREEN) + "ok" + RESET + "       "
                                     : std::string(RED) + "problem" + RESET + "  ";
        out += visible(check.message) + "\n";
        if (!check.fix.empty())
            out += "         fix: " + visible(check.fix) + "\n";
        print_data(out);
    }

    /* Serial data goes out as the board sent it, as a serial terminal does. */
    void serial(std::string_view, std::string_view data) override { print_data(std::string(data)); }

    void serial_wait(std::string_view board, std::string_view, std::string_view message) override
    {
        if (!quiet_)
            log_line(ORB_LOG_INFO, board, visible(message));
    }

    void help(std::string_view, std::string_view text) override
    {
        writer().write(OutputWriter::STDOUT, text);
    }

    void station_result(const TaskEnd &end) override
    {
        /* The board's bar has done its work; its next appearance gets a new one. */
        std::string board = visible(end.board);
        bars_list_.erase(std::remove_if(bars_list_.begin(), bars_list_.end(),
                                        [&](const Bar &bar) { return bar.board == board; }),
                         bars_list_.end());
        std::string line = board + "  " + visible(end.result);
        if (end.result == "success") {
            if (!end.firmware.empty())
                line += "  " + visible(end.firmware);
            line += "  " + format_duration(end.duration);
        } else if (!end.message.empty()) {
            line += "  " + visible(end.message);
        }
        print_data(line + "\n");
        changed();
    }

    uint64_t refresh_due() const override { return dirty_ ? last_redraw_ + REDRAW_INTERVAL_MS : 0; }

    void refresh() override
    {
        /* The time a board has waited for its button has moved on. */
        if (std::any_of(bars_list_.begin(), bars_list_.end(),
                        [](const Bar &bar) { return bar.button_since.has_value(); }))
            dirty_ = true;
        if (dirty_)
            changed();
    }

    void tasks_over() override { settle(); }

    void interrupted() override
    {
        /* The terminal echoed "^C" where the cursor was: a redraw of the bars clears it,
         * any other text must start on a line of its own. */
        if (terminal_)
            newline_pending_ = true;
    }

    void finish() override
    {
        settle();
        if (newline_pending_)
            write_err("\n");
        newline_pending_ = false;
    }

private:
    ProgressMode progress_;
    bool bars_;
    bool color_;
    bool quiet_;
    bool terminal_;
    std::vector<Bar> bars_list_;
    /* Bar lines on screen below the cursor's line of text. */
    size_t drawn_ = 0;
    /* Text held back while bars are on screen, for the next redraw. */
    std::vector<std::pair<OutputWriter::Stream, std::string>> held_;
    /* Something changed since the last redraw, which was at last_redraw_. */
    bool dirty_ = false;
    uint64_t last_redraw_ = 0;
    bool newline_pending_ = false;

    std::string paint(const char *color, const std::string &text) const
    {
        return color_ ? color + text + RESET : text;
    }

    Bar *find(std::string_view board)
    {
        std::string shown = visible(board);
        for (auto &bar : bars_list_) {
            if (bar.board == shown)
                return &bar;
        }
        return nullptr;
    }

    /* A log line whose text is safe for the terminal already. */
    void log_line(orb_log_level level, std::string_view board, const std::string &text)
    {
        std::string line;
        if (!board.empty())
            line += paint(BOLD, visible(board) + ":") + " ";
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

    /* After "^C": a new line, unless bars are on screen (their redraw clears it). */
    std::string fresh_line()
    {
        bool needed = newline_pending_ && !drawn_;
        newline_pending_ = false;
        return needed ? "\n" : "";
    }

    /* Whether bars are, or are about to be, on screen. */
    bool drawing() const { return bars_ && (drawn_ || !bars_list_.empty()); }

    void write_err(std::string text, OutputWriter::Kind kind = OutputWriter::NORMAL)
    {
        if (newline_pending_) {
            newline_pending_ = false;
            text.insert(0, "\n");
        }
        writer().write(OutputWriter::STDERR, text, kind);
    }

    void print_line(const std::string &line)
    {
        if (drawing()) {
            held_.emplace_back(OutputWriter::STDERR, line + "\n");
            changed();
            return;
        }
        write_err(line + "\n");
    }

    void print_data(const std::string &data)
    {
        if (drawing()) {
            held_.emplace_back(OutputWriter::STDOUT, data);
            changed();
            return;
        }
        if (newline_pending_)
            write_err("");
        writer().write(OutputWriter::STDOUT, data);
    }

    /* Redraws now unless the last redraw is too recent; the session's loop calls refresh()
     * for the rest. */
    void changed()
    {
        if (!bars_)
            return;
        dirty_ = true;
        if (orb_millis() >= last_redraw_ + REDRAW_INTERVAL_MS)
            redraw();
    }

    /* Prints what is held back and the final line of every bar in full, below which the
     * text that follows goes on as usual. */
    void settle()
    {
        if (!bars_)
            return;
        std::string out = fresh_line() + erase_bars();
        std::string rest = write_held(out);
        out += rest;
        for (const auto &bar : bars_list_)
            out += bar_line(bar, label_width(), std::string::npos) + "\n";
        bars_list_.clear();
        dirty_ = false;
        writer().write(OutputWriter::STDERR, out);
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

    /* Writes the held-back text in order, out being the standard error text that goes
     * first; returns the standard error text still to be written after it. */
    std::string write_held(std::string &out)
    {
        std::string err;
        for (auto &[stream, text] : held_) {
            if (stream == OutputWriter::STDERR) {
                err += text;
                continue;
            }
            writer().write(OutputWriter::STDERR, out + err);
            out.clear();
            err.clear();
            writer().write(OutputWriter::STDOUT, text);
        }
        held_.clear();
        return err;
    }

    size_t label_width() const
    {
        size_t width = 0;
        for (const auto &bar : bars_list_)
            width = std::max(width, bar.board.size());
        return width;
    }

    /* A bar's line in at most width - 1 columns (npos: no limit). The meter shrinks first,
     * then the state goes, then the label is cut: the percentage stays. */
    std::string bar_line(const Bar &bar, size_t label_width, size_t width) const
    {
        std::string label = bar.board;
        label.resize(std::max(label_width, label.size()), ' ');
        size_t room = width == std::string::npos ? std::string::npos : width ? width - 1 : 0;
        if (!bar.result.empty()) {
            std::string plain = label + "  " + bar.result;
            if (plain.size() <= room)
                return paint(BOLD, label) + "  " + paint(bar.failed ? RED : GREEN, bar.result);
            /* Cut the label before the result's first word ("done", "failed"), as the
             * percentage stays on a bar at work. */
            std::string word = bar.result.substr(0, bar.result.find(' '));
            size_t keep = room > word.size() + 1 ? room - word.size() - 1 : 0;
            if (keep >= label.size())
                return plain.substr(0, room);
            return (label.substr(0, keep) + " " + bar.result).substr(0, room);
        }
        std::string state = bar.state;
        if (bar.button_since) {
            auto waited = std::chrono::duration_cast<std::chrono::seconds>(
                std::chrono::steady_clock::now() - *bar.button_since);
            state = "press button " + std::to_string(waited.count()) + " s";
        }
        state.resize(std::max<size_t>(10, state.size()), ' ');
        char percent[16];
        snprintf(percent, sizeof(percent), "%3d%%",
                 bar.total ? (int)(std::min(bar.done, bar.total) * 100 / bar.total) : 0);
        /* label, two spaces, state, a space, [meter], a space, percentage */
        size_t fixed = label.size() + 2 + state.size() + 1 + 2 + 1 + 4;
        size_t meter = METER_WIDTH;
        if (room != std::string::npos)
            meter = room > fixed ? std::min(METER_WIDTH, room - fixed) : 0;
        if (meter >= METER_MIN) {
            size_t filled =
                bar.total ? (size_t)(std::min(bar.done, bar.total) * meter / bar.total) : 0;
            std::string gauge =
                "[" + std::string(filled, '#') + std::string(meter - filled, '.') + "]";
            return paint(BOLD, label) + "  " + paint(YELLOW, state) + " " + gauge + " " + percent;
        }
        std::string plain = label + "  " + state + " " + percent;
        if (plain.size() <= room)
            return plain;
        plain = label + " " + percent;
        if (plain.size() <= room)
            return plain;
        /* Not even the label fits: its end goes. */
        size_t keep = room > 5 ? room - 5 : 0;
        return (label.substr(0, keep) + " " + percent).substr(0, room);
    }

    /* The bars that fit the screen, and a line that counts the others. */
    std::vector<std::string> screen_lines(const TerminalSize &size) const
    {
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
        std::vector<std::string> lines;
        size_t width = label_width();
        for (const Bar *bar : shown)
            lines.push_back(bar_line(*bar, width, size.columns));
        if (shown.size() < bars_list_.size()) {
            size_t waiting = bars_list_.size() - shown.size() - hidden_done - hidden_failed;
            std::string more = "... " + std::to_string(bars_list_.size() - shown.size()) +
                               " more boards: " + std::to_string(hidden_done) + " done, " +
                               std::to_string(hidden_failed) + " failed, " +
                               std::to_string(waiting) + " at work";
            if (more.size() >= size.columns)
                more.resize(size.columns ? size.columns - 1 : 0);
            lines.push_back(more);
        }
        return lines;
    }

    void redraw()
    {
        dirty_ = false;
        last_redraw_ = orb_millis();
        std::string out = fresh_line();
        if (!held_.empty()) {
            out += erase_bars();
            std::string rest = write_held(out);
            out += rest;
        } else if (drawn_) {
            /* Overwrite in place: less flicker than clearing first. */
            out += "\x1b[" + std::to_string(drawn_) + "F";
        }
        std::vector<std::string> lines = screen_lines(terminal_size());
        for (const auto &line : lines)
            out += "\x1b[2K" + line + "\n";
        drawn_ = lines.size();
        /* Lines left over from a taller drawing go. */
        out += "\x1b[J";
        writer().write(OutputWriter::STDERR, out);
    }
};

} // namespace

std::unique_ptr<Output> make_text_output(ProgressMode progress, bool color, bool quiet)
{
    return std::make_unique<TextOutput>(progress, color, quiet);
}

} // namespace orbcli
