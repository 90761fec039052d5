// SPDX-License-Identifier: MIT
/* Options shared by every command. */

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>

#include "options.h"

namespace orbcli
{

// Turns the parsed options into what commands use: a limit in milliseconds, its text for messages
// and the log filter, where quiet outranks verbose.
int Options::timeout_ms() const
{
    if (timeout <= 0)
        return -1;
    double ms = timeout * 1000.0;
    // Casting a double beyond int's range is undefined, so a huge limit is capped first.
    return ms >= INT_MAX ? INT_MAX : (int)ms;
}

std::string Options::timeout_text() const
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%g s", timeout);
    return buf;
}

bool Options::shows(orb_log_level level) const
{
    if (quiet)
        return level == ORB_LOG_ERROR;
    if (level == ORB_LOG_DEBUG)
        return verbose || getenv("ORBKIT_DEBUG");
    return true;
}

} // namespace orbcli
