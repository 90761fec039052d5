// SPDX-License-Identifier: MIT
/* Exit codes of orb, documented in orb(1). */

#ifndef ORB_EXIT_CODES_H
#define ORB_EXIT_CODES_H

namespace orbcli
{

enum ExitCode : int {
    EXIT_OK = 0,
    /* Any failure that has no code of its own. */
    EXIT_FAILURE_OTHER = 1,
    /* Bad command line. */
    EXIT_USAGE = 2,
    /* No board matches the selection. */
    EXIT_NO_BOARD = 3,
    /* Several boards match where one is needed. */
    EXIT_AMBIGUOUS = 4,
    /* A device node cannot be opened for lack of access rights. */
    EXIT_PERMISSION = 5,
    /* A firmware file is missing, unreadable, malformed or does not fit the board. */
    EXIT_FIRMWARE = 6,
    /* A transfer failed or the board went away. */
    EXIT_TRANSFER = 7,
    /* The board's output did not show the expected line after the reset. */
    EXIT_BOOT_CHECK = 8,
    /* A wait ran out of time. */
    EXIT_TIMEOUT = 9,
    /* Some boards of a run over several boards failed. */
    EXIT_SOME_FAILED = 10,
    /* Stopped by SIGINT or SIGTERM. */
    EXIT_INTERRUPTED = 130
};

} // namespace orbcli

#endif
