// SPDX-License-Identifier: MIT
/* What orb tells about a board: a copy of its identity, status and interfaces, taken on
 * the monitor's thread, plus the helpers that name board states. */

#ifndef ORB_BOARD_INFO_H
#define ORB_BOARD_INFO_H

#include <memory>
#include <string>
#include <vector>

#include <liborb/board.h>

namespace orbcli
{

struct InterfaceInfo {
    std::string name;
    std::string path;
    std::vector<std::string> capabilities;
};

struct BoardInfo {
    std::string id;
    std::string tag;
    std::string model;
    /* "running", "bootloader" or "missing" (see board_status_name). */
    std::string status;
    std::string location;
    std::string serial_number;
    std::string description;
    std::vector<std::string> capabilities;
    std::vector<InterfaceInfo> interfaces;

    /* Monitor's thread only: it reads the board's interface list. */
    static BoardInfo of(orb_board *board);
};

/* "missing" when the board has no interface, "bootloader" when it can take an upload,
 * otherwise "running". */
const char *board_status_name(orb_board *board);

/* Whether the board shows its bootloader now (it can take an upload): it runs no program,
 * and shows no serial interface until one is started. */
bool board_in_bootloader(orb_board *board);

/* The path of the board's serial interface, empty when it has none. */
std::string board_serial_path(orb_board *board);

/* Names of the capability bits in mask, in bit order. */
std::vector<std::string> capability_names(int mask);

/* A board reference that is released when it goes. */
struct BoardUnref {
    void operator()(orb_board *board) const { orb_board_unref(board); }
};
using BoardPtr = std::unique_ptr<orb_board, BoardUnref>;

inline BoardPtr share_board(orb_board *board)
{
    return BoardPtr(orb_board_ref(board));
}

} // namespace orbcli

#endif
