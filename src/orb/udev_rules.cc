// SPDX-License-Identifier: MIT
/* The udev rules and the hints that name them. */

#include <unistd.h>

#include "udev_rules.h"

namespace orbcli
{

const char *const UDEV_RULES_NAME = "60-orbflash.rules";

std::string installed_udev_rules()
{
    return ORB_UDEV_RULES_INSTALLED;
}

std::string udev_rules_to_copy()
{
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
    bool active = installed.rfind("/usr/local/lib/udev/", 0) == 0 ||
                  installed.rfind("/usr/lib/udev/", 0) == 0 ||
                  installed.rfind("/lib/udev/", 0) == 0;
    if (active && access(installed.c_str(), R_OK) == 0)
        return "The board refused access. The udev rules '" + installed +
               "' are installed: unplug the board and plug it in again, or log in again, so "
               "that they apply.";
    return "The board refused access: install the udev rules that give the logged-in user "
           "access to the boards with '" +
           udev_rules_install_command() + "', then unplug the board and plug it in again.";
}

} // namespace orbcli
