// SPDX-License-Identifier: MIT
/*
 * Checks of the values of typed options. Each refuses a value by saying what the value
 * should look like and what was given ("expected a number of seconds ...; got '5s'"), so
 * that the argument error reads "orb: --timeout: expected ...". The checks have no
 * description of their own: the help tells the shape in the option's text.
 */

#ifndef ORB_VALUE_CHECKS_H
#define ORB_VALUE_CHECKS_H

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace orbcli
{

/* A finite number of seconds from 0 to 1000000 (0: no limit), such as 30 or 2.5. */
CLI::Validator seconds_check();

/* A whole number from min to max of what ("boards", "tasks", ...). */
CLI::Validator count_check(unsigned int min, unsigned int max, const std::string &what);

/* One of the choices, in any case. */
CLI::Validator choice_check(const std::vector<std::string> &choices);

/* A regular expression in RE2 syntax that compiles within orb's limits. */
CLI::Validator regex_check();

/* A serial line rate that the device library can set, in baud. */
CLI::Validator rate_check();

} // namespace orbcli

#endif
