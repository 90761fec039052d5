// SPDX-License-Identifier: MIT
/* Board snapshots for listing and reports. */

#include "board_info.h"

namespace orbcli
{

namespace
{

// Copies what the board library knows about a board into plain strings and lists, so that the
// result can be used after the board has changed or gone. BoardInfo::of() gathers the fields,
// turning null texts into empty ones, and add_interface() is the callback that collects the
// interfaces, for it and for board_serial_path().
std::string text_or_empty(const char *text)
{
    return text ? text : "";
}

int add_interface(orb_board_interface *iface, void *udata)
{
    // udata is the vector that the caller passed to orb_board_list_interfaces(), so its type has
    // to match this cast.
    auto list = static_cast<std::vector<InterfaceInfo> *>(udata);
    list->push_back({text_or_empty(orb_board_interface_get_name(iface)),
                     text_or_empty(orb_board_interface_get_path(iface)),
                     capability_names(orb_board_interface_get_capabilities(iface))});
    return 0;
}

} // namespace

std::vector<std::string> capability_names(int mask)
{
    // A mask of 5 yields the names of bits 0 and 2; bits at or above ORB_BOARD_CAPABILITY_COUNT
    // are ignored.
    std::vector<std::string> names;
    for (int bit = 0; bit < ORB_BOARD_CAPABILITY_COUNT; bit++) {
        if (mask & (1 << bit))
            names.push_back(orb_board_capability_get_name(bit));
    }
    return names;
}

const char *board_status_name(orb_board *board)
{
    // Tested before the capabilities, so a board that is not online is "missing" whatever its
    // capability bits say.
    if (orb_board_get_status(board) != ORB_BOARD_STATUS_ONLINE)
        return "missing";
    return board_in_bootloader(board) ? "bootloader" : "running";
}

bool board_in_bootloader(orb_board *board)
{
    return orb_board_get_capabilities(board) & (1 << ORB_BOARD_CAPABILITY_UPLOAD);
}

std::string board_serial_path(orb_board *board)
{
    std::vector<InterfaceInfo> interfaces;
    orb_board_list_interfaces(board, add_interface, &interfaces);
    for (const auto &iface : interfaces) {
        // InterfaceInfo keeps capability names rather than the mask, hence the comparison by name.
        // The first serial interface in list order wins.
        for (const auto &cap : iface.capabilities) {
            if (cap == orb_board_capability_get_name(ORB_BOARD_CAPABILITY_SERIAL))
                return iface.path;
        }
    }
    return {};
}

BoardInfo BoardInfo::of(orb_board *board)
{
    BoardInfo info;
    info.id = text_or_empty(orb_board_get_id(board));
    info.tag = text_or_empty(orb_board_get_tag(board));
    info.model = orb_models[orb_board_get_model(board)].name;
    info.status = board_status_name(board);
    info.location = text_or_empty(orb_board_get_location(board));
    info.serial_number = text_or_empty(orb_board_get_serial_number(board));
    info.description = text_or_empty(orb_board_get_description(board));
    info.capabilities = capability_names(orb_board_get_capabilities(board));
    orb_board_list_interfaces(board, add_interface, &info.interfaces);
    return info;
}

} // namespace orbcli
