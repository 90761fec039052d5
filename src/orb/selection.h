// SPDX-License-Identifier: MIT
/*
 * Board selection, shared by every command: -B/--board TAG (repeatable), --all, --expect N
 * (implies --all, waits within --timeout) and ORB_BOARD (a default -B). With no selection
 * exactly one board must be present; several are an error that lists them.
 */

#ifndef ORB_SELECTION_H
#define ORB_SELECTION_H

#include <functional>
#include <vector>

#include "board_info.h"
#include "session.h"

namespace orbcli
{

/* Which boards a command considers when no TAG names them. */
using BoardFilter = std::function<bool(orb_board *board)>;

/* Boards that take uploads, resets and reboots (not plain USB serial devices). */
bool is_programmable_board(orb_board *board);

/*
 * Selects the boards for a command. Returns 0 with the boards in *rboards (in the
 * monitor's order), or an exit code after reporting why: 3 no board matches, 4 several
 * boards where one is needed, 9 --expect ran out of time, 130 interrupted.
 */
int select_boards(Session &session, const BoardFilter &filter, std::vector<BoardPtr> *rboards);

} // namespace orbcli

#endif
