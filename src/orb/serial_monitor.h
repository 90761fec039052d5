// SPDX-License-Identifier: MIT
/*
 * orb monitor, and upload --monitor: the serial monitor of the selected boards. What the
 * boards send is printed line by line (prefixed by the board's tag when there are several,
 * by the time with --timestamps) or byte for byte with --raw; standard input goes to every
 * connected board. Each board is followed by its identity through reboots, uploads and
 * replugging. The monitor runs until interrupted.
 */

#ifndef ORB_SERIAL_MONITOR_H
#define ORB_SERIAL_MONITOR_H

#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "board_info.h"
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
};

/* Adds --timestamps, --log and --raw to a command; returns them. */
std::vector<CLI::Option *> add_monitor_options(CLI::App *app, MonitorOptions &options);

class SerialMonitor
{
public:
    SerialMonitor(Session &session, const MonitorOptions &options);
    ~SerialMonitor();
    SerialMonitor(const SerialMonitor &) = delete;
    SerialMonitor &operator=(const SerialMonitor &) = delete;

    /* Checks the options against the number of boards and opens the log file. Returns 0 or
     * an exit code (reported). */
    int prepare(size_t board_count);
    /* Follows the boards (after_bootloader: only once each has shown its bootloader). */
    void follow(const std::vector<BoardPtr> &boards, bool after_bootloader);
    /* Prints and sends until interrupted; returns 130. */
    int run();

private:
    struct Stream {
        std::unique_ptr<SerialFollower> follower;
        SerialLines lines;
    };

    Session &session_;
    const MonitorOptions &options_;
    std::vector<std::unique_ptr<Stream>> streams_;
    FILE *log_ = nullptr;
    int stdin_watch_ = -1;
    bool input_dropped_ = false;

    void received(Stream &stream, std::string_view data);
    void print_line(Stream &stream, std::string_view line, SerialLines::Clock::time_point start);
    void emit(Stream &stream, std::string_view json_data, const std::string &text);
    void linked(Stream &stream, const std::string &path);
    void read_input();
};

} // namespace orbcli

#endif
