// SPDX-License-Identifier: MIT
/*
 * Argument errors of orb, told the same way throughout: one line for standard error that
 * starts with "orb: ", names what was wrong, and offers the closest command or option for
 * a name that does not exist ("orb: unknown command 'uplod'; did you mean 'upload'?").
 */

#ifndef ORB_ARGUMENT_ERRORS_H
#define ORB_ARGUMENT_ERRORS_H

#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "help.h"

namespace orbcli
{

/* The message (without "orb: " and the line end) for an error of the parser. */
std::string argument_error(const CLI::App &program, const HelpCatalog &catalog,
                           const CLI::ParseError &error);

/* The message for a COMMAND that orb does not have. */
std::string unknown_command(const CLI::App &program, const std::string &name);

/* The candidate closest to given: a near spelling (a letter or two wrong, missing, extra
 * or swapped) or the only candidate that given begins; empty when none is close. */
std::string closest_name(std::string_view given, const std::vector<std::string> &candidates);

} // namespace orbcli

#endif
