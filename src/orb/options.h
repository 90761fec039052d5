// SPDX-License-Identifier: MIT
/* Options shared by every command: selection, time limit and output. */

#ifndef ORB_OPTIONS_H
#define ORB_OPTIONS_H

#include <string>
#include <vector>

#include <liborb/common.h>

namespace orbcli
{

struct Options {
    /* -B/--board, in the order given. */
    std::vector<std::string> boards;
    bool all = false;
    /* --expect N: wait until N boards match (0: do not wait). */
    unsigned int expect = 0;
    /* -j/--jobs: parallel tasks (0: one per selected board). */
    unsigned int jobs = 0;
    /* --timeout in seconds; 0 means no limit. */
    double timeout = 30;
    bool json = false;
    bool quiet = false;
    bool verbose = false;
    /* --progress: "auto", "bars", "plain" or "none". */
    std::string progress = "auto";

    /* The time limit in milliseconds, negative for none. */
    int timeout_ms() const;
    /* The time limit for messages: "30 s", "0.5 s". */
    std::string timeout_text() const;
    /* Whether a log line of that level is shown (-q, -v, ORBKIT_DEBUG). */
    bool shows(orb_log_level level) const;
};

} // namespace orbcli

#endif
