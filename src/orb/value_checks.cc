// SPDX-License-Identifier: MIT
/* Checks of option values that say what a value should look like. */

#include <errno.h>
#include <stdlib.h>
#include <strings.h>

#include <cmath>

#include <libkel/serial.h>

#include "regex_match.h"
#include "value_checks.h"

namespace orbcli
{

namespace
{

// Builds the validators that the command line parser runs on option values. Each one returns an
// empty string to accept a value, or a message that says what was expected. The number checks
// parse the whole text and then test the range, and most messages end with the refused value. The
// values themselves are left as typed, so conversion to the option's type happens elsewhere.
std::string got(const std::string &value)
{
    return "; got '" + value + "'";
}

/* "a, b or c". */
std::string listing(const std::vector<std::string> &items)
{
    // The first item is tested before the last, so a single choice gets no separator.
    std::string text;
    for (size_t i = 0; i < items.size(); i++)
        text += (i == 0 ? "" : i + 1 == items.size() ? " or " : ", ") + items[i];
    return text;
}

/* A plain decimal number (digits only, no sign or blank) that fits, into @p n. */
bool parse_digits(const std::string &value, unsigned long long *n)
{
    // strtoull would accept a sign or leading blanks and turn "-1" into a huge number, so such
    // text is refused first.
    if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // strtoull reports overflow through errno alone and does not clear it on success, hence the
    // reset.
    errno = 0;
    *n = strtoull(value.c_str(), nullptr, 10);
    return errno == 0;
}

} // namespace

/* NaN, infinities and negative zero (which compares equal to 0 but is no time anyone
 * means) are refused before conversion. */
CLI::Validator seconds_check()
{
    return CLI::Validator(
        [](std::string &value) -> std::string {
            const char *text = value.c_str();
            char *end = nullptr;
            errno = 0;
            double seconds = strtod(text, &end);
            // "5s" stops at the 's' and empty text converts nothing, so both fail here; "1e999"
            // fails through errno.
            bool number = end != text && *end == '\0' && errno == 0;
            if (!number || !std::isfinite(seconds) || std::signbit(seconds) || seconds > 1e6)
                return "expected a number of seconds from 0 to 1000000 (0: no limit), such as 30 "
                       "or 2.5" +
                       got(value);
            return {};
        },
        "");
}

CLI::Validator count_check(unsigned int min, unsigned int max, const std::string &what)
{
    // The bounds and the noun are captured by copy because the validator outlives this call.
    return CLI::Validator(
        [=](std::string &value) -> std::string {
            unsigned long long n = 0;
            if (!parse_digits(value, &n) || n < min || n > max)
                return "expected a number of " + what + " from " + std::to_string(min) + " to " +
                       std::to_string(max) + got(value);
            return {};
        },
        "");
}

CLI::Validator choice_check(const std::vector<std::string> &choices)
{
    return CLI::Validator(
        [=](std::string &value) -> std::string {
            for (const auto &choice : choices) {
                // "HEX" passes for the choice "hex" but is not rewritten, so code that reads the
                // option must ignore case too.
                if (strcasecmp(choice.c_str(), value.c_str()) == 0)
                    return {};
            }
            return "expected " + listing(choices) + got(value);
        },
        "");
}

CLI::Validator regex_check()
{
    return CLI::Validator(
        [](std::string &value) -> std::string {
            RegexMatcher matcher;
            std::string why;
            if (matcher.compile(value, &why))
                return {};
            return "expected a regular expression in RE2 syntax (see orb(1)): " + why;
        },
        "");
}

CLI::Validator rate_check()
{
    return CLI::Validator(
        [](std::string &value) -> std::string {
            unsigned long long rate = 0;
            // The range test has to come before the cast: 4294976896 would otherwise be cut to 32
            // bits and pass as 9600.
            if (!parse_digits(value, &rate) || rate > UINT32_MAX ||
                !kel_serial_is_supported_rate((uint32_t)rate))
                return "expected a line rate in baud: 110, 134, 150, 200, 300, 600, 1200, 1800, "
                       "2400, 4800, 9600, 19200, 38400, 57600, 115200 or 230400" +
                       got(value);
            return {};
        },
        "");
}

} // namespace orbcli
