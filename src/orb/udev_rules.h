// SPDX-License-Identifier: MIT
/* Where the udev rules that give the user access to the boards live, and the command that
 * installs them: shared by the permission hint of failed tasks and by orb doctor. */

#ifndef ORB_UDEV_RULES_H
#define ORB_UDEV_RULES_H

#include <string>

namespace orbcli
{

/* The file name of the rules. */
extern const char *const UDEV_RULES_NAME;

/* The directories udev reads rules from, in udev's own order: udev has no interface that
 * names them. The rules of the default install prefix, /usr/local, count as installed. */
extern const char *const UDEV_RULES_DIRS[5];

/* The installed copy of the rules (may be absent), and the copy to install from: the
 * installed one when it exists, else the one of the source tree, else the bare name. */
std::string installed_udev_rules();
std::string udev_rules_to_copy();

/* "sudo cp RULES /etc/udev/rules.d/ && sudo udevadm control --reload-rules && sudo udevadm
 * trigger" */
std::string udev_rules_install_command();

/* What to do when a board refuses access, as the window says it. */
std::string permission_hint();

} // namespace orbcli

#endif
