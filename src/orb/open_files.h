// SPDX-License-Identifier: MIT
/*
 * The open-file limit and how many boards it allows. Each board at work holds about one
 * descriptor at a time (the serial port that asks it to reboot, then its HalfKay port while
 * the image is written, or the serial port that is followed); the rest of the program needs
 * a small constant number.
 */

#ifndef ORB_OPEN_FILES_H
#define ORB_OPEN_FILES_H

#include <stdint.h>

namespace orbcli
{

/* Descriptors the program needs beyond those of its boards: the standard streams, the
 * event loop, the board monitor, the output writer, the thread pool. */
constexpr uint64_t BASE_DESCRIPTORS = 64;
/* Descriptors one board at work holds at a time. */
constexpr uint64_t DESCRIPTORS_PER_BOARD = 1;

struct OpenFileLimit {
    /* The limit in force (the soft limit), and the most it may be raised to. */
    uint64_t soft = 0;
    uint64_t hard = 0;
    /* How many boards the soft limit allows at work at once. */
    uint64_t boards() const;
};

/* Raises the soft limit of open files to the hard limit (best effort) and returns the
 * limit then in force; the value of the system's "no limit" counts as UINT64_MAX. */
OpenFileLimit raise_open_file_limit();

} // namespace orbcli

#endif
