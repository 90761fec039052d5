// SPDX-License-Identifier: MIT
/*
 * The open-file limit and how many boards it allows at work at once. A board at work holds
 * at most two descriptors at a time: its serial port while it is asked to reboot (a
 * virtual board's line holds a second one in the process, the simulator's end of it), then
 * its HalfKay port, which may overlap the serial port's last moments. The rest of the
 * program needs a small constant number. Board tasks run on at most that many boards at
 * once; the others wait their turn.
 */

#ifndef ORB_OPEN_FILES_H
#define ORB_OPEN_FILES_H

#include <stdint.h>

namespace orbcli
{

/* Descriptors the program needs beyond those of its boards: the standard streams, the
 * event loop, the board monitor, the output writer, the thread pool. */
constexpr uint64_t BASE_DESCRIPTORS = 64;
/* Descriptors one board at work holds at most at a time. */
constexpr uint64_t DESCRIPTORS_PER_BOARD = 2;
/* Descriptors one serial follower holds for the whole run (upload --check or --monitor,
 * monitor): its own two (an epoll instance and its wake-up event) and its board's open
 * line (two for a virtual line), whose place the board's task descriptors take while the
 * task runs. Followers are not capped like tasks: each follows its board from the start. */
constexpr uint64_t DESCRIPTORS_PER_FOLLOWER = 4;

struct OpenFileLimit {
    /* The limit in force (the soft limit), and the most it may be raised to. */
    uint64_t soft = 0;
    uint64_t hard = 0;
    /* How many boards the soft limit allows at work at once (0 when it leaves no room
     * beyond the program's own descriptors). */
    uint64_t boards() const;
    /* How many serial followers the soft limit allows at once. */
    uint64_t followers() const;
};

/* Raises the soft limit of open files to the hard limit (best effort) and returns the
 * limit then in force; the value of the system's "no limit" counts as UINT64_MAX. */
OpenFileLimit raise_open_file_limit();
/* The limit in force now, without changing it. */
OpenFileLimit current_open_file_limit();

} // namespace orbcli

#endif
