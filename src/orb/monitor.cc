// SPDX-License-Identifier: MIT
/* orb monitor: the serial monitor of the selected boards. */

#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "cli.h"
#include "exit_codes.h"
#include "serial_monitor.h"
#include "selection.h"
#include "value_checks.h"

namespace orbcli
{

namespace
{

/* "HH:MM:SS.mmm" in local time. */
std::string clock_text(SerialLines::Clock::time_point when)
{
    // One reading is split in two: 3661007 ms gives second 3661 and ".007", which is 01:01:01.007
    // where local time is UTC.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
    time_t seconds = (time_t)(ms.count() / 1000);
    struct tm tm = {};
    localtime_r(&seconds, &tm);
    char buf[32];
    snprintf(buf, sizeof(buf), "%02d:%02d:%02d.%03d", tm.tm_hour, tm.tm_min, tm.tm_sec,
             (int)(ms.count() % 1000));
    return buf;
}

/* Boards whose serial output can be followed: any board with a serial interface now, or
 * one that will have one when its program runs. */
bool has_serial_or_program(orb_board *board)
{
    // The capability enumerators are bit positions, hence the shifts. Any one of the three bits is
    // enough.
    int caps = orb_board_get_capabilities(board);
    return caps & ((1 << ORB_BOARD_CAPABILITY_SERIAL) | (1 << ORB_BOARD_CAPABILITY_RUN) |
                   (1 << ORB_BOARD_CAPABILITY_UPLOAD));
}

// The names are repeated in the choice check of --eol. A name added here must be added there too,
// or it is refused before it can be mapped.
const std::map<std::string, orb_serial_line_ending> LINE_ENDINGS = {
    {"none", ORB_SERIAL_LINE_ENDING_NONE},
    {"lf", ORB_SERIAL_LINE_ENDING_LF},
    {"cr", ORB_SERIAL_LINE_ENDING_CR},
    {"crlf", ORB_SERIAL_LINE_ENDING_CRLF},
};

} // namespace

// Binds the options to the fields of the given struct, which must therefore outlive the parse. The
// options are returned so that the caller can refer to them.
std::vector<CLI::Option *> add_monitor_options(CLI::App *app, MonitorOptions &options)
{
    // Created first because --timestamps needs the pointer to declare that the two exclude each
    // other.
    auto raw = app->add_flag("--raw", options.raw,
                             "Print the bytes as they arrive, without line handling (one "
                             "board only)");
    auto timestamps = app->add_flag("--timestamps", options.timestamps,
                                    "Begin each line with the time its first byte arrived")
                          ->excludes(raw);
    auto log = app->add_option("--log", options.log_file,
                               "Also write the text printed to FILE (a regular file), with "
                               "a marker line at each disconnection and reconnection")
                   ->type_name("FILE");
    auto until = app->add_option("--until", options.until,
                                 "Stop at the first line that matches REGEX (RE2 syntax, "
                                 "searched in each line): exit 0, or 8 when --duration runs "
                                 "out first")
                     ->type_name("REGEX")
                     ->check(regex_check());
    auto duration = app->add_option("--duration", options.duration,
                                    "Stop after SECONDS (0: no limit); exit 0 unless --until "
                                    "found no line")
                        ->type_name("SECONDS")
                        ->check(seconds_check());
    auto eol =
        app->add_option("--eol", options.eol,
                        "What ends each line sent from standard input: none, lf "
                        "(default), cr or crlf")
            ->type_name("ENDING")
            ->transform(CLI::CheckedTransformer(LINE_ENDINGS, CLI::ignore_case).description(""))
            /* Transforms run last added first: the value is checked before it is
             * mapped. */
            ->transform(choice_check({"none", "lf", "cr", "crlf"}));
    auto rate = app->add_option("--rate", options.rate,
                                "Line rate of generic USB serial devices, in baud (default "
                                "115200); boards that take firmware ignore it")
                    ->type_name("BAUD")
                    ->check(rate_check());
    // This order differs from the order of creation above.
    return {timestamps, log, raw, until, duration, eol, rate};
}

// The calls go prepare(), follow(), run(). Followers deliver bytes to received(), which passes
// them through the stream's line splitter to line(), then print_line() and emit(), which feeds
// both the log and the output. Connection changes arrive in linked(). Once matched_ or log_failed_
// is set, received() and line() ignore what still comes and run() ends.
SerialMonitor::SerialMonitor(Session &session, const MonitorOptions &options)
    : session_(session), options_(options)
{
}

// The order matters: the input callback uses this object and its streams, so it is removed first.
// The followers' callbacks can reach write_log(), so the streams go before the log is closed.
SerialMonitor::~SerialMonitor()
{
    if (stdin_watch_ >= 0)
        session_.unwatch(stdin_watch_);
    streams_.clear();
    if (log_)
        fclose(log_);
}

// Returns 0 or the exit code to end with. It checks what can fail before any board is followed.
int SerialMonitor::prepare(size_t board_count)
{
    if (options_.raw && board_count > 1) {
        session_.output().usage_error(
            "--raw takes one board: the output of several would interleave");
        return EXIT_USAGE;
    }
    if (!options_.until.empty()) {
        std::string why;
        // Leaves the compiled expression in until_, where line() searches with it.
        if (!until_.compile(options_.until, &why)) {
            session_.output().usage_error("--until: expected a regular expression in RE2 syntax: " +
                                          why);
            return EXIT_USAGE;
        }
    }
    // The log is opened last, so a usage error found above leaves an existing file with its
    // contents.
    return options_.log_file.empty() ? 0 : open_log();
}

/* Opens the log without blocking (a FIFO without a reader would block an ordinary open
 * for ever) and takes only a regular file, which it then empties. */
int SerialMonitor::open_log()
{
    const std::string &name = options_.log_file;
    // O_TRUNC is left out on purpose: nothing is emptied until the file is known to be regular.
    // O_NOCTTY keeps a terminal given by name from becoming the controlling one.
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    struct stat st;
    bool regular = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // ENXIO is what a FIFO without a reader gives for a non-blocking open. It falls through to the
    // "expected a regular file" message below.
    if (fd < 0 && errno != ENXIO) {
        // Saved because the value is needed again after the error is reported, and calls in
        // between may change errno.
        int err = errno;
        session_.error("Cannot open log file '" + name + "': " + strerror(err));
        return err == EACCES ? EXIT_PERMISSION : EXIT_FAILURE_OTHER;
    }
    if (!regular) {
        // The descriptor is negative here in the ENXIO case.
        if (fd >= 0)
            close(fd);
        session_.output().usage_error("--log: expected a regular file (or a new one); '" + name +
                                      "' is not");
        return EXIT_USAGE;
    }
    // Once the file is known to be regular it is emptied and O_NONBLOCK is cleared. fdopen() comes
    // last: when it succeeds the stream owns the descriptor, and until then a failure must close
    // it here.
    if (ftruncate(fd, 0) < 0 || fcntl(fd, F_SETFL, 0) < 0 || !(log_ = fdopen(fd, "w"))) {
        session_.error("Cannot open log file '" + name + "': " + strerror(errno));
        close(fd);
        return EXIT_FAILURE_OTHER;
    }
    return 0;
}

// The first failure is reported and remembered in log_failed_, which silences later calls, ends
// run() and makes the exit code a failure.
void SerialMonitor::write_log(const std::string &text)
{
    if (!log_ || log_failed_)
        return;
    // Flushing after each text keeps the file current and brings out errors, such as a full disk,
    // that buffering would hide until later.
    if (fwrite(text.data(), 1, text.size(), log_) == text.size() && fflush(log_) == 0)
        return;
    log_failed_ = true;
    session_.error("Cannot write log file '" + options_.log_file + "': " + strerror(errno));
}

void SerialMonitor::follow(const std::vector<BoardPtr> &boards, bool after_bootloader)
{
    SerialFollower::Settings settings;
    settings.after_bootloader = after_bootloader;
    settings.rate = options_.rate;
    settings.line_ending = options_.eol;
    for (const auto &board : boards) {
        auto stream = std::make_unique<Stream>();
        // Stays valid as streams_ grows, because the vector moves the owning pointers and not the
        // streams. The callbacks rely on this.
        Stream *raw = stream.get();
        streams_.push_back(std::move(stream));
        raw->follower = std::make_unique<SerialFollower>(
            session_, board.get(), settings,
            [this, raw](std::string_view data) { received(*raw, data); },
            [this, raw](bool connected, const std::string &path) {
                linked(*raw, connected, path);
            });
        // Started only once raw->follower is set, since the callbacks read the tag through it.
        raw->follower->start();
        // With after_bootloader set, no wait is reported.
        if (!after_bootloader && !raw->follower->connected())
            tell_wait(*raw, board.get());
    }
}

/* No wait is silent: a board in its bootloader needs its program started, which the
 * monitor does not do (it only watches); any other board's program has yet to open its
 * serial interface. */
void SerialMonitor::tell_wait(const Stream &stream, orb_board *board)
{
    const std::string &tag = stream.follower->tag();
    if (board_in_bootloader(board))
        session_.output().serial_wait(tag, "bootloader",
                                      "Waiting for the board to start its program: it is in "
                                      "its bootloader (run 'orb reset' or upload to it)");
    else
        session_.output().serial_wait(tag, "no_serial",
                                      "Waiting for the board's program to open its serial "
                                      "interface");
}

// Watches standard input, waits until something ends the monitor, prints what is left of
// unfinished lines and turns the outcome into an exit code.
int SerialMonitor::run()
{
    /* A closed standard input would make every wait fail. */
    if (fcntl(orb_standard_get_descriptor(0), F_GETFD) >= 0) {
        orb_descriptor_set set = {};
        orb_descriptor_set_add(&set, orb_standard_get_descriptor(0), 0);
        stdin_watch_ = session_.watch(set, [this] { read_input(); });
    }

    // Zero means no deadline.
    uint64_t deadline = 0;
    // Seconds become milliseconds, rounded to the nearest: 1.5 gives 1500.
    if (options_.duration > 0)
        deadline = orb_millis() + (uint64_t)llround(options_.duration * 1000.0);
    // Stands when the wait below is skipped because the outcome is already settled.
    Session::Wake wake = Session::Wake::DONE;
    /* Under upload --monitor the boards are followed during the upload already. The
     * monitor also ends when the reader of its output has gone. */
    if (!matched_ && !log_failed_)
        wake = session_.run([this] { return matched_ || log_failed_ || session_.output_lost(); },
                            deadline);
    // A last line without a newline is still printed and tested by --until. The flush can
    // therefore set matched_, which is why the exit code is worked out only afterwards.
    if (!matched_) {
        for (auto &stream : streams_)
            stream->lines.flush([&](std::string_view text, SerialLines::Clock::time_point start) {
                line(*stream, text, start);
            });
    }
    return end_code(wake);
}

// The order of the tests is the precedence: a lost log or output outweighs a match, and a match
// outweighs an interruption. What remains is the deadline, which is a failure only when --until
// was still waiting for its line.
int SerialMonitor::end_code(Session::Wake wake) const
{
    if (log_failed_ || session_.output_lost())
        return EXIT_FAILURE_OTHER;
    if (matched_)
        return EXIT_OK;
    if (wake == Session::Wake::INTERRUPTED)
        return EXIT_INTERRUPTED;
    return options_.until.empty() ? EXIT_OK : EXIT_BOOT_CHECK;
}

void SerialMonitor::received(Stream &stream, std::string_view data)
{
    if (matched_ || log_failed_)
        return;
    // Raw bytes are printed at once, without waiting for the end of a line.
    if (options_.raw)
        emit(stream, data, std::string(data));
    // Under --raw the line splitter is fed only for the sake of --until; line() then searches
    // without printing.
    if (!options_.raw || !options_.until.empty())
        stream.lines.feed(data, [&](std::string_view text, SerialLines::Clock::time_point start) {
            line(stream, text, start);
        });
}

/* One line (or piece of an endless one): printed unless --raw printed its bytes already,
 * and looked at by --until. */
void SerialMonitor::line(Stream &stream, std::string_view text,
                         SerialLines::Clock::time_point start)
{
    // Tested for each line because one block of data may hold several: with --until READY,
    // "a\nREADY\nb\n" prints the first two lines and drops the third.
    if (matched_ || log_failed_)
        return;
    if (!options_.raw)
        print_line(stream, text, start);
    if (options_.until.empty())
        return;
    // The line ending is removed for the search only, so that "ok$" matches "boot ok\r\n".
    std::string_view content = text;
    while (!content.empty() && (content.back() == '\n' || content.back() == '\r'))
        content.remove_suffix(1);
    if (!until_.search(content))
        return;
    // Set after the line was printed, so the matching line itself is shown.
    matched_ = true;
    if (session_.options().shows(ORB_LOG_INFO))
        session_.output().log(ORB_LOG_INFO, 0, stream.follower->tag(),
                              "Line matching '" + options_.until + "' received");
}

// Builds the form for people: with two boards and --timestamps, "hello" becomes "[TAG]
// 12:34:56.789 hello". The bare line is passed on beside it for JSON.
void SerialMonitor::print_line(Stream &stream, std::string_view line,
                               SerialLines::Clock::time_point start)
{
    std::string text;
    // The tag is needed only to tell several boards apart.
    if (streams_.size() > 1)
        text += "[" + stream.follower->tag() + "] ";
    if (options_.timestamps)
        text += clock_text(start) + " ";
    text += line;
    /* Pieces of an endless line, and the rest of a line cut by a disconnection, each get a
     * line of their own. */
    if (text.back() != '\n')
        text += '\n';
    emit(stream, line, text);
}

// The log receives the text form even under --json. The JSON line takes the bare data, since it
// names the board in a field of its own.
void SerialMonitor::emit(Stream &stream, std::string_view json_data, const std::string &text)
{
    write_log(text);
    session_.output().serial(stream.follower->tag(),
                             session_.options().json ? json_data : std::string_view(text));
}

void SerialMonitor::linked(Stream &stream, bool connected, const std::string &path)
{
    std::string marker;
    if (!connected) {
        // Done before the marker is written, so that a line cut by the disconnection stands before
        // it in the log and is not joined to the first bytes after the return.
        stream.lines.flush([&](std::string_view text, SerialLines::Clock::time_point start) {
            line(stream, text, start);
        });
        marker = "disconnected from " + path;
    } else {
        // A board can take input again, so the next time input is dropped is worth a new warning.
        input_dropped_ = false;
        // The first connection leaves no marker; only a later one is a reconnection.
        if (stream.seen)
            marker = "reconnected on " + path;
        stream.seen = true;
    }
    if (!marker.empty()) {
        std::string head = streams_.size() > 1 ? "[" + stream.follower->tag() + "] " : "";
        // Markers go to the log file alone. The output gets the message below instead, and only
        // when info messages are shown.
        write_log(head + "--- " + marker + " at " + clock_text(SerialLines::Clock::now()) +
                  " ---\n");
    }
    if (!session_.options().shows(ORB_LOG_INFO))
        return;
    std::string text = !connected ? "Serial interface gone, waiting for the board to return"
                                  : "Monitoring serial interface " + path;
    session_.output().log(ORB_LOG_INFO, 0, stream.follower->tag(), text);
}

// Sends what was read, unchanged, to the follower of each board. One call reads at most one
// buffer; the rest waits for the next wake-up.
void SerialMonitor::read_input()
{
    char buf[4096];
    ssize_t r = read(orb_standard_get_descriptor(0), buf, sizeof(buf));
    // Nothing was lost: the watch stays and a later wake-up reads again.
    if (r < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    // Covers errors as well as the end of input.
    if (r <= 0) {
        /* End of input: the boards are still monitored, until interrupted. */
        session_.unwatch(stdin_watch_);
        // Tells the destructor that there is no watch left to remove.
        stdin_watch_ = -1;
        return;
    }
    bool sent = false;
    // The |= does not short-circuit, so write() is called for each board even after one has
    // accepted the input.
    for (auto &stream : streams_)
        sent |= stream->follower->write(std::string_view(buf, (size_t)r));
    // Warns once for each spell without a connected board, not once for each block read; linked()
    // rearms the warning.
    if (!sent && !input_dropped_) {
        input_dropped_ = true;
        session_.output().log(ORB_LOG_WARNING, 0, {},
                              "No board is connected: input is dropped until one is");
    }
}

namespace
{

// Non-zero codes from the selection and from prepare() end the command before any board is
// followed.
int run_monitor(Session &session, const MonitorOptions &options)
{
    std::vector<BoardPtr> boards;
    int code = select_boards(session, has_serial_or_program, &boards);
    if (code)
        return code;
    if (!session.can_follow(boards.size()))
        return EXIT_FAILURE_OTHER;
    // Declared after the boards, so it is destroyed before them on return.
    SerialMonitor monitor(session, options);
    code = monitor.prepare(boards.size());
    if (code)
        return code;
    monitor.follow(boards, false);
    code = monitor.run();
    // The summary is for JSON readers only.
    if (session.options().json) {
        Summary summary;
        summary.command = "monitor";
        summary.boards = (unsigned int)boards.size();
        summary.exit_code = code;
        session.output().report_summary(summary);
    }
    return code;
}

} // namespace

void add_monitor_command(Cli &cli)
{
    auto sub = cli.add_command("monitor",
                               "Show the serial output of the selected boards and send "
                               "standard input to them",
                               SHARED_SELECTION | SHARED_TIMEOUT);
    // Shared with the command's lambda, because the parser fills the struct after this function
    // has returned.
    auto options = std::make_shared<MonitorOptions>();
    add_monitor_options(sub, *options);
    cli.commands.push_back(
        {sub, [options](Session &session) { return run_monitor(session, *options); }});
}

} // namespace orbcli
