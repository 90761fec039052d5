// SPDX-License-Identifier: MIT
/*
 * Cutting a board's serial output into lines: "\r\n" and "\n" end a line (given on as
 * "\n"), and a line longer than MAX_LINE is given on in pieces of that size, so that a
 * board that never sends a newline cannot make orb hold more and more of its text.
 */

#ifndef ORB_SERIAL_LINES_H
#define ORB_SERIAL_LINES_H

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace orbcli
{

class SerialLines
{
public:
    static constexpr size_t MAX_LINE = 4096;
    using Clock = std::chrono::system_clock;
    /* A line and the time its first byte arrived; the line ends with "\n" unless it is a
     * piece of a longer one or the rest given by flush(). */
    using LineFn = std::function<void(std::string_view line, Clock::time_point start)>;

    /* Adds data; calls fn for each line it completes. */
    void feed(std::string_view data, const LineFn &fn);
    /* Gives the incomplete line, if any, to fn. */
    void flush(const LineFn &fn);

private:
    std::string pending_;
    Clock::time_point start_;
    /* A "\r" ended the last data: "\n" may follow in the next. */
    bool pending_cr_ = false;
};

} // namespace orbcli

#endif
