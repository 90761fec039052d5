// SPDX-License-Identifier: MIT
/*
 * The help texts of orb: the program's ("orb help", "orb --help") and each command's
 * ("orb help COMMAND", "orb COMMAND --help", the same text). A command's help lists its
 * own options and the shared options that apply to it. Text is wrapped to the width of the
 * terminal without cutting words, the descriptions starting in one aligned column.
 */

#ifndef ORB_HELP_H
#define ORB_HELP_H

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

namespace orbcli
{

/* Groups of the options shared by every command, as a command declares which it takes. */
enum SharedOptions : unsigned {
    /* -B/--board, --all, --expect. */
    SHARED_SELECTION = 1u << 0,
    /* -j/--jobs. */
    SHARED_JOBS = 1u << 1,
    /* --timeout. */
    SHARED_TIMEOUT = 1u << 2,
    /* --progress. */
    SHARED_PROGRESS = 1u << 3,
    /* --json, -q/--quiet, -v/--verbose: every command takes them. */
    SHARED_OUTPUT = 1u << 4,
};

/* The shared options of the commands that run board tasks. */
constexpr unsigned TASK_OPTIONS = SHARED_SELECTION | SHARED_JOBS | SHARED_TIMEOUT | SHARED_PROGRESS;

/* Where the shared options belong, for the helps of the commands. */
struct HelpCatalog {
    /* The group of each shared option of the program. */
    std::map<const CLI::Option *, unsigned> shared_options;
    /* The shared groups each command takes (SHARED_OUTPUT is implied). */
    std::map<const CLI::App *, unsigned> command_groups;
};

/* The width to wrap help to: the terminal's on a terminal (TIOCGWINSZ on standard
 * output, else on standard error), else COLUMNS when it holds a number, else 80; never
 * less than 20. */
size_t help_width();

/* The program's shared options that apply to @p command (those of its groups, and the
 * output options), in the program's order. */
std::vector<const CLI::Option *> applicable_shared_options(const CLI::App &program,
                                                           const HelpCatalog &catalog,
                                                           const CLI::App &command);

/* The help of the program. */
std::string program_help(const CLI::App &program, size_t width);

/* The help of one command: "Usage: orb COMMAND ...", its description, its arguments, its
 * own options and the shared options that apply to it. */
std::string command_help(const CLI::App &program, const CLI::App &command,
                         const HelpCatalog &catalog, size_t width);

/* Text wrapped to width at blanks: each line begins with indent spaces (the first after
 * first_indent columns already used); a word longer than a line stands alone, whole. */
std::string wrap_text(std::string_view text, size_t first_indent, size_t indent, size_t width);

} // namespace orbcli

#endif
