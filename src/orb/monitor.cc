// SPDX-License-Identifier: MIT
/* orb monitor: the serial monitor of the selected boards. */

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "cli.h"
#include "exit_codes.h"
#include "serial_monitor.h"
#include "selection.h"

namespace orbcli
{

namespace
{

/* "HH:MM:SS.mmm " in local time. */
std::string timestamp(SerialLines::Clock::time_point when)
{
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch());
    time_t seconds = (time_t)(ms.count() / 1000);
    struct tm tm = {};
    localtime_r(&seconds, &tm);
    char buf[32];
    snprintf(buf, sizeof(buf), "%02d:%02d:%02d.%03d ", tm.tm_hour, tm.tm_min, tm.tm_sec,
             (int)(ms.count() % 1000));
    return buf;
}

/* Boards whose serial output can be followed: any board with a serial interface now, or
 * one that will have one when its program runs. */
bool has_serial_or_program(orb_board *board)
{
    int caps = orb_board_get_capabilities(board);
    return caps & ((1 << ORB_BOARD_CAPABILITY_SERIAL) | (1 << ORB_BOARD_CAPABILITY_RUN) |
                   (1 << ORB_BOARD_CAPABILITY_UPLOAD));
}

} // namespace

std::vector<CLI::Option *> add_monitor_options(CLI::App *app, MonitorOptions &options)
{
    auto raw = app->add_flag("--raw", options.raw,
                             "Print the bytes as they arrive, without line handling (one "
                             "board only)");
    auto timestamps = app->add_flag("--timestamps", options.timestamps,
                                    "Begin each line with the time its first byte arrived")
                          ->excludes(raw);
    auto log = app->add_option("--log", options.log_file, "Also write the text printed to FILE")
                   ->type_name("FILE");
    return {timestamps, log, raw};
}

SerialMonitor::SerialMonitor(Session &session, const MonitorOptions &options)
    : session_(session), options_(options)
{
}

SerialMonitor::~SerialMonitor()
{
    if (stdin_watch_ >= 0)
        session_.unwatch(stdin_watch_);
    streams_.clear();
    if (log_)
        fclose(log_);
}

int SerialMonitor::prepare(size_t board_count)
{
    if (options_.raw && board_count > 1) {
        session_.error("--raw takes one board: the output of several would interleave");
        return EXIT_USAGE;
    }
    if (!options_.log_file.empty()) {
        log_ = fopen(options_.log_file.c_str(), "we");
        if (!log_) {
            session_.error("Cannot open log file '" + options_.log_file + "': " + strerror(errno));
            return errno == EACCES ? EXIT_PERMISSION : EXIT_FAILURE_OTHER;
        }
    }
    return 0;
}

void SerialMonitor::follow(const std::vector<BoardPtr> &boards, bool after_bootloader)
{
    for (const auto &board : boards) {
        auto stream = std::make_unique<Stream>();
        Stream *raw = stream.get();
        streams_.push_back(std::move(stream));
        raw->follower = std::make_unique<SerialFollower>(
            session_, board.get(), after_bootloader,
            [this, raw](std::string_view data) { received(*raw, data); },
            [this, raw](const std::string &path) { linked(*raw, path); });
        raw->follower->start();
    }
}

int SerialMonitor::run()
{
    /* A closed standard input would make every wait fail. */
    if (fcntl(orb_standard_get_descriptor(0), F_GETFD) >= 0) {
        orb_descriptor_set set = {};
        orb_descriptor_set_add(&set, orb_standard_get_descriptor(0), 0);
        stdin_watch_ = session_.watch(set, [this] { read_input(); });
    }

    /* Until interrupted, or until the reader of the output has gone. */
    session_.run([this] { return session_.output_lost(); });
    for (auto &stream : streams_)
        stream->lines.flush([&](std::string_view line, SerialLines::Clock::time_point start) {
            print_line(*stream, line, start);
        });
    return session_.output_lost() ? EXIT_FAILURE_OTHER : EXIT_INTERRUPTED;
}

void SerialMonitor::received(Stream &stream, std::string_view data)
{
    if (options_.raw) {
        emit(stream, data, std::string(data));
        return;
    }
    stream.lines.feed(data, [&](std::string_view line, SerialLines::Clock::time_point start) {
        print_line(stream, line, start);
    });
}

void SerialMonitor::print_line(Stream &stream, std::string_view line,
                               SerialLines::Clock::time_point start)
{
    std::string text;
    if (streams_.size() > 1)
        text += "[" + stream.follower->tag() + "] ";
    if (options_.timestamps)
        text += timestamp(start);
    text += line;
    /* Pieces of an endless line, and the rest of a line cut by a disconnection, each get a
     * line of their own. */
    if (text.back() != '\n')
        text += '\n';
    emit(stream, line, text);
}

void SerialMonitor::emit(Stream &stream, std::string_view json_data, const std::string &text)
{
    if (log_) {
        fwrite(text.data(), 1, text.size(), log_);
        fflush(log_);
    }
    session_.output().serial(stream.follower->tag(),
                             session_.options().json ? json_data : std::string_view(text));
}

void SerialMonitor::linked(Stream &stream, const std::string &path)
{
    if (path.empty()) {
        stream.lines.flush([&](std::string_view line, SerialLines::Clock::time_point start) {
            print_line(stream, line, start);
        });
    } else {
        input_dropped_ = false;
    }
    if (!session_.options().shows(ORB_LOG_INFO))
        return;
    std::string text = path.empty() ? "Serial interface gone, waiting for the board to return"
                                    : "Monitoring serial interface " + path;
    session_.output().log(ORB_LOG_INFO, 0, stream.follower->tag(), text);
}

void SerialMonitor::read_input()
{
    char buf[4096];
    ssize_t r = read(orb_standard_get_descriptor(0), buf, sizeof(buf));
    if (r < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (r <= 0) {
        /* End of input: the boards are still monitored, until interrupted. */
        session_.unwatch(stdin_watch_);
        stdin_watch_ = -1;
        return;
    }
    bool sent = false;
    for (auto &stream : streams_)
        sent |= stream->follower->write(std::string_view(buf, (size_t)r));
    if (!sent && !input_dropped_) {
        input_dropped_ = true;
        session_.output().log(ORB_LOG_WARNING, 0, {},
                              "No board is connected: input is dropped until one is");
    }
}

namespace
{

int run_monitor(Session &session, const MonitorOptions &options)
{
    std::vector<BoardPtr> boards;
    int code = select_boards(session, has_serial_or_program, &boards);
    if (code)
        return code;
    SerialMonitor monitor(session, options);
    code = monitor.prepare(boards.size());
    if (code)
        return code;
    monitor.follow(boards, false);
    return monitor.run();
}

} // namespace

void add_monitor_command(Cli &cli)
{
    auto sub = cli.add_command("monitor", "Show the serial output of the selected boards and "
                                          "send standard input to them");
    auto options = std::make_shared<MonitorOptions>();
    add_monitor_options(sub, *options);
    cli.commands.push_back(
        {sub, [options](Session &session) { return run_monitor(session, *options); }});
}

} // namespace orbcli
