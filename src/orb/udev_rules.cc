// SPDX-License-Identifier: MIT
/* The udev rules and the hints that name them. */

#include <unistd.h>

#include <algorithm>
#include <iterator>

#include "udev_rules.h"

namespace orbcli
{

// Turns the location of the udev rules into a shell command and a message for a user whose board
// refused access. The message is built from the command, and the command from the first readable
// copy of the rules. Nothing is cached or installed here: the files are tested again on each call
// and the command is only text.
const char *const UDEV_RULES_NAME = "60-orbflash.rules";
const char *const UDEV_RULES_DIRS[5] = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                        "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d",
                                        "/lib/udev/rules.d"};

std::string installed_udev_rules()
{
    return ORB_UDEV_RULES_INSTALLED;
}

std::string udev_rules_to_copy()
{
    // The installed copy is tried first. When neither copy is readable the bare name is left, and
    // the command then works from the directory that holds the file.
    for (std::string candidate : {installed_udev_rules(), std::string(ORB_UDEV_RULES_SOURCE)}) {
        if (access(candidate.c_str(), R_OK) == 0)
            return candidate;
    }
    return UDEV_RULES_NAME;
}

std::string udev_rules_install_command()
{
    return "sudo cp " + udev_rules_to_copy() +
           " /etc/udev/rules.d/ && sudo udevadm control --reload-rules && sudo udevadm trigger";
}

std::string permission_hint()
{
    std::string installed = installed_udev_rules();
    /* The installed copy is already active when it sits in a directory that udev reads. */
    std::string installed_dir = installed.substr(0, installed.rfind('/'));
    // The match is on exact text: "/usr/lib/udev/rules.d/60-orbflash.rules" is cut to
    // "/usr/lib/udev/rules.d", which is in the list.
    bool active = std::any_of(std::begin(UDEV_RULES_DIRS), std::end(UDEV_RULES_DIRS),
                              [&](const char *dir) { return installed_dir == dir; });
    if (active && access(installed.c_str(), R_OK) == 0)
        return "The board refused access. The udev rules '" + installed +
               "' are installed: unplug the board and plug it in again, or log in again, so "
               "that they apply.";
    return "The board refused access: install the udev rules that give the logged-in user "
           "access to the boards with '" +
           udev_rules_install_command() + "', then unplug the board and plug it in again.";
}

} // namespace orbcli
