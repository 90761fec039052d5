// SPDX-License-Identifier: MIT
/*
 * Output of every command, in one of two forms chosen at start: text (data on standard
 * output; logs, states and progress on standard error, as bars on a terminal) or JSON
 * Lines on standard output (--json). Commands report events; the form decides how they
 * look. Everything here runs on the session's thread; the bytes go through the output's
 * OutputWriter, so that no reader can hold that thread up.
 */

#ifndef ORB_OUTPUT_H
#define ORB_OUTPUT_H

#include <memory>
#include <stdint.h>
#include <string>
#include <string_view>
#include <vector>

#include <liborb/common.h>

#include "board_info.h"
#include "options.h"
#include "output_writer.h"

namespace orbcli
{

struct TaskBegin {
    std::string board;
    /* "upload", "reset" or "reboot". */
    std::string task;
    /* The library's task name, "<verb>@<tag>". */
    std::string name;
    /* Candidate firmware files of an upload. */
    std::vector<std::string> files;
};

struct TaskEnd {
    std::string board;
    std::string task;
    /* "success", "failure", "timeout", "interrupted" or "written" (interrupted after the
     * whole image was written). */
    std::string result;
    /* Name of the library's error code ("io", "timeout", ...), empty on success. */
    std::string error;
    /* The failure's message, empty on success. */
    std::string message;
    double duration = 0;
    /* The serial device the board shows at the end, empty when none. */
    std::string serial;
    /* The firmware an upload wrote, empty when none. */
    std::string firmware;
    /* The board's state at the end: "running", "bootloader" or "missing". */
    std::string status;
    int exit_code = 0;
    /* Attempts made (more than 1 only with --retries). */
    unsigned int attempts = 1;
};

struct Summary {
    std::string command;
    unsigned int boards = 0;
    unsigned int succeeded = 0;
    unsigned int failed = 0;
    unsigned int interrupted = 0;
    /* Ids of the boards whose task did not succeed. */
    std::vector<std::string> failed_boards;
    int exit_code = 0;
};

/* A selection that cannot be served: which error, its message, and the boards that the
 * user may choose from (for "no_match" the boards present, for "ambiguous" the boards
 * that match, for "timeout" those that came). */
struct SelectionError {
    /* "no_match", "ambiguous", "no_board" or "timeout". */
    std::string error;
    std::string message;
    std::vector<BoardInfo> boards;
};

/* One finding of orb doctor. */
struct Check {
    /* What was checked: "udev_rules", "node", "usb_device", "usb_bus" or "open_files". */
    std::string check;
    bool ok = false;
    std::string message;
    /* The command that fixes a problem, empty when ok. */
    std::string fix;
};

class Output
{
public:
    virtual ~Output() = default;

    /* One board of a listing; event is null for a plain listing, else "added", "changed",
     * "disappeared" or "dropped". */
    virtual void board(const BoardInfo &info, const char *event) = 0;
    /* A log line, already filtered by verbosity; board is empty for a line of no board. */
    virtual void log(orb_log_level level, int err, std::string_view board,
                     std::string_view text) = 0;
    /* Why no board, or too many, could be selected: an error log line with the boards. */
    virtual void selection_error(const SelectionError &error) = 0;
    virtual void task_begin(const TaskBegin &begin) = 0;
    /* A board's new state during a task: "rebooting", "waiting" (for the button),
     * "bootloader", "writing", "resetting", "running" or "checking", with the board
     * library's name of the task's phase then ("rebooting", "waiting_bootloader",
     * "waiting_button", "writing", "resetting", "waiting_program", "done"; "none" for a
     * state of orb's own); state is empty for a phase that has no state of its own. */
    virtual void state(std::string_view board, std::string_view state, std::string_view phase) = 0;
    /* Bytes written so far out of total; callers send at most 10 per second per board,
     * always the first and the last. */
    virtual void progress(std::string_view board, uint64_t done, uint64_t total) = 0;
    virtual void task_end(const TaskEnd &end) = 0;
    /* The last event of a command. Its exit code becomes 1 when output has been lost
     * (see OutputWriter::incomplete()). */
    void report_summary(const Summary &summary);
    bool summarized() const { return summarized_; }
    virtual void check(const Check &check) = 0;
    /* Data a board sent on its serial interface. */
    virtual void serial(std::string_view board, std::string_view data) = 0;
    /* The monitor waits for a board to show a serial interface: reason "bootloader" (the
     * board is in its bootloader; its program has to be started) or "no_serial" (its
     * program shows none yet); message says so. Shown in text unless quiet. */
    virtual void serial_wait(std::string_view board, std::string_view reason,
                             std::string_view message) = 0;
    /* A help text: on standard output as it is, or in JSON as an object that carries it;
     * command is the command it is the help of, empty for the program's. */
    virtual void help(std::string_view command, std::string_view text) = 0;
    /* An argument or usage error, found once the command has started: "orb: " and the
     * text on standard error, in either form (standard output stays data only). */
    void usage_error(std::string_view text);

    /* Station mode: the result line of one board, after its task_end; result "skipped"
     * (with the reason as message) for a board that got no task. */
    virtual void station_result(const TaskEnd &end) = 0;

    /* The orb_millis() time at which refresh() wants to run, 0 for none: the session's loop
     * calls it then (redraws of the progress bars are spaced out this way). */
    virtual uint64_t refresh_due() const { return 0; }
    /* Brings what the output shows up to date; also called about once a second while a
     * board waits for its button, to show the time. */
    virtual void refresh() {}
    /* The tasks of a command that goes on after them (upload --monitor) are over; its
     * summary comes at the end. Text settles the bars here, so that what follows goes
     * below them. */
    virtual void tasks_over() {}
    /* A signal has asked the program to stop (the terminal has echoed "^C"). */
    virtual void interrupted() {}
    /* The command is over: whatever is held back is written now. */
    virtual void finish() {}

    OutputWriter &writer() { return writer_; }

protected:
    virtual void summary(const Summary &summary) = 0;

private:
    OutputWriter writer_;
    bool summarized_ = false;
};

/* The output that options ask for: JSON Lines with --json, else text (terminal bars and
 * colour when standard error is a terminal). */
std::unique_ptr<Output> make_output(const Options &options);

std::unique_ptr<Output> make_json_output();

/* How text output shows progress (--progress). */
enum class ProgressMode {
    /* Bars redrawn in place on standard error, at most 10 times a second. */
    BARS,
    /* A line at each tenth of the work. */
    PLAIN,
    /* No progress at all; states, logs and results as usual. */
    NONE,
};
/* color: ANSI colours; quiet: only failures (and no progress). */
std::unique_ptr<Output> make_text_output(ProgressMode progress, bool color, bool quiet);

/* Whether the terminal named by TERM (null or empty: none) is known to handle the cursor
 * movements of the bars: not "dumb" or "unknown", and described in the terminfo database. */
bool terminal_handles_bars(const char *term);

/* Text from outside (USB strings, file names) made safe for a terminal: control
 * characters (C0 but tab, DEL, C1) and bytes that are not UTF-8 become visible escapes
 * ("\x1b"); everything else is kept. */
std::string visible(std::string_view text);

/* Short name of a library error code: "io", "not_found", "cancelled", ... */
const char *error_code_name(int err);

} // namespace orbcli

#endif
