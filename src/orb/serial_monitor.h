// SPDX-License-Identifier: MIT
/*
 * orb monitor, and upload --monitor: the serial monitor of the selected boards. What the
 * boards send is printed line by line (prefixed by the board's tag when there are several,
 * by the time with --timestamps) or byte for byte with --raw; standard input goes to every
 * connected board, each line feed replaced by the --eol ending. Each board is followed by
 * its identity through reboots, uploads and replugging. The monitor runs until
 * interrupted, until a line matches --until, or for --duration seconds.
 *
 * --log FILE gets a copy of the text printed, plus a marker line for each disconnection
 * and reconnection of a board's serial interface. Only a regular file is taken (a FIFO or
 * a device would block the open or stall the monitor); the first failed write ends the
 * monitor with one message and exit code 1.
 */

#ifndef ORB_SERIAL_MONITOR_H
#define ORB_SERIAL_MONITOR_H

#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "board_info.h"
#include "regex_match.h"
#include "serial_follower.h"
#include "serial_lines.h"
#include "session.h"

namespace orbcli
{

struct MonitorOptions {
    bool timestamps = false;
    bool raw = false;
    /* --log FILE: a copy of the text printed, written from the start. */
    std::string log_file;
    /* --until REGEX: stop (exit 0) at the first line that matches. */
    std::string until;
    /* --duration SECONDS: stop after this long (0: no limit). */
    double duration = 0;
    /* --eol: what each line feed of standard input becomes. */
    orb_serial_line_ending eol = ORB_SERIAL_LINE_ENDING_LF;
    /* --rate: line rate of generic serial devices (0: the library's default). */
    unsigned int rate = 0;
};

/* Adds the monitor's options to a command; returns them. */
std::vector<CLI::Option *> add_monitor_options(CLI::App *app, MonitorOptions &options);

class SerialMonitor
{
public:
    SerialMonitor(Session &session, const MonitorOptions &options);
    ~SerialMonitor();
    SerialMonitor(const SerialMonitor &) = delete;
    SerialMonitor &operator=(const SerialMonitor &) = delete;

    /* Checks the options against the number of boards, compiles --until and opens the log
     * file. Returns 0 or an exit code (reported). */
    int prepare(size_t board_count);
    /* Follows the boards (after_bootloader: only once each has shown its bootloader). */
    void follow(const std::vector<BoardPtr> &boards, bool after_bootloader);
    /* Prints and sends until interrupted (130), until --until matched (0), until
     * --duration ran out (0, or 8 with --until), or until the log failed (1). */
    int run();

private:
    struct Stream {
        std::unique_ptr<SerialFollower> follower;
        SerialLines lines;
        /* The interface was open once: the next opening is a reconnection. */
        bool seen = false;
    };

    Session &session_;
    const MonitorOptions &options_;
    std::vector<std::unique_ptr<Stream>> streams_;
    RegexMatcher until_;
    bool matched_ = false;
    FILE *log_ = nullptr;
    bool log_failed_ = false;
    int stdin_watch_ = -1;
    bool input_dropped_ = false;

    int open_log();
    void write_log(const std::string &text);
    void received(Stream &stream, std::string_view data);
    void line(Stream &stream, std::string_view line, SerialLines::Clock::time_point start);
    void print_line(Stream &stream, std::string_view line, SerialLines::Clock::time_point start);
    void emit(Stream &stream, std::string_view json_data, const std::string &text);
    void linked(Stream &stream, bool connected, const std::string &path);
    void tell_wait(const Stream &stream, orb_board *board);
    void read_input();
    int end_code(Session::Wake wake) const;
};

} // namespace orbcli

#endif
