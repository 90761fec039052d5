// SPDX-License-Identifier: MIT
/* The open-file limit. */

#include <sys/resource.h>

#include "open_files.h"

namespace orbcli
{

namespace
{

// Reads and raises the process's limit on open files and turns it into numbers of boards. Both
// readers pass the system's values through to_count(); boards() and followers() divide what
// room_for() finds left in the soft limit.
uint64_t to_count(rlim_t value)
{
    return value == RLIM_INFINITY ? UINT64_MAX : (uint64_t)value;
}

// The test also keeps the unsigned subtraction from wrapping. With a soft limit of 1024, 960
// remain: 480 boards at 2 each, or 240 followers at 4.
uint64_t room_for(uint64_t soft, uint64_t each)
{
    if (soft <= BASE_DESCRIPTORS)
        return 0;
    return (soft - BASE_DESCRIPTORS) / each;
}

} // namespace

uint64_t OpenFileLimit::boards() const
{
    return room_for(soft, DESCRIPTORS_PER_BOARD);
}

uint64_t OpenFileLimit::followers() const
{
    return room_for(soft, DESCRIPTORS_PER_FOLLOWER);
}

OpenFileLimit raise_open_file_limit()
{
    struct rlimit limit;
    // A limit that cannot be read counts as none.
    if (getrlimit(RLIMIT_NOFILE, &limit) < 0)
        return {UINT64_MAX, UINT64_MAX};
    if (limit.rlim_cur != limit.rlim_max) {
        struct rlimit raised = {limit.rlim_max, limit.rlim_max};
        // If raising fails, the old soft limit stays and is what gets returned.
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            limit.rlim_cur = limit.rlim_max;
    }
    return {to_count(limit.rlim_cur), to_count(limit.rlim_max)};
}

OpenFileLimit current_open_file_limit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) < 0)
        return {UINT64_MAX, UINT64_MAX};
    return {to_count(limit.rlim_cur), to_count(limit.rlim_max)};
}

} // namespace orbcli
