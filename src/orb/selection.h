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

/* The tags that select boards: the -B values, else ORB_BOARD when it is set. */
std::vector<std::string> selection_tags(const Options &options);

/* Why the selection of the command line cannot be used (a value that names nothing, such
 * as "", "@" or "-", which would select every board), or empty when it can. Checked before
 * any board is touched; the text names the value. */
std::string selection_usage_error(const Options &options);

/* Whether a tag selects the board: as the board library matches tags, and a tag that is a
 * device path (it starts with "/", or is the path of one of the board's interfaces, as
 * orb list prints it) selects the board that owns that device even without its "@". */
bool board_matches(orb_board *board, const std::string &tag);

/* Whether the selection of the command line (its tags; every board without one) takes
 * the board. */
bool is_selected(const Options &options, orb_board *board);

/* How select_boards() treats the boards it finds. */
enum class SelectionMode {
    /* A command on boards: no selection needs exactly one board, a tag that matches
     * several is an error without --all. */
    TASK,
    /* A listing: every board the tags match, none an empty listing. */
    LISTING
};

/*
 * Selects the boards for a command. Returns 0 with the boards in *rboards (in the
 * monitor's order), or an exit code after reporting why: 3 no board matches, 4 several
 * boards where one is needed, 9 --expect ran out of time, 130 interrupted.
 */
int select_boards(Session &session, const BoardFilter &filter, std::vector<BoardPtr> *rboards,
                  SelectionMode mode = SelectionMode::TASK);

} // namespace orbcli

#endif
