// SPDX-License-Identifier: MIT
/* The command line and the dispatch to commands. */

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <cmath>

#include <libkel/common.h>
#include <liborb/board.h>

#include "cli.h"
#include "exit_codes.h"
#include "selection.h"

namespace orbcli
{

namespace
{

/* A finite number of seconds from 0 to a million: NaN, infinities and negative zero (which
 * compares equal to 0 but is no time limit anyone means) are refused before conversion. */
CLI::Validator seconds_validator()
{
    return CLI::Validator(
        [](std::string &value) -> std::string {
            const char *text = value.c_str();
            char *end = nullptr;
            errno = 0;
            double seconds = strtod(text, &end);
            bool number = end != text && *end == '\0' && errno == 0;
            if (!number || !std::isfinite(seconds) || std::signbit(seconds) || seconds > 1e6)
                return "expected a number of seconds from 0 to 1000000 (0: no limit), such "
                       "as 30 or 2.5; got '" +
                       value + "'";
            return {};
        },
        "SECONDS");
}

} // namespace

/* One version, the package's; the libraries' own is named only when it differs (a program
 * run against libraries of another release). The board library's interface level follows
 * its own numbering. */
std::string version_text()
{
    std::string text = std::string("orb ") + ORB_PROGRAM_VERSION;
    if (std::string(kel_version_string()) != ORB_PROGRAM_VERSION)
        text += std::string(", libraries ") + kel_version_string();
    return text + " (board library interface level " + orb_version_string() + ")";
}

Cli::Cli() : app("Flash and reset USB microcontroller boards from the command line.", "orb")
{
    app.set_version_flag("--version", version_text(), "Print the version and exit");
    app.require_subcommand(0, 1);
    app.fallthrough();
    app.footer("Run 'orb help COMMAND' for the options of a command; see orb(1) for the exit "
               "codes and the JSON format.");

    app.add_option("-B,--board", options.boards,
                   "Select the board TAG: serial number, [serial][-family][@location], id, "
                   "tag or device path (repeatable)")
        ->type_name("TAG")
        ->allow_extra_args(false);
    app.add_flag("--all", options.all, "Select every matching board");
    app.add_option("--expect", options.expect,
                   "Wait until N boards match (implies --all; fails after --timeout)")
        ->type_name("N")
        ->check(CLI::Range(1u, 100000u));
    app.add_option("-j,--jobs", options.jobs,
                   "Run at most N tasks at once (default: one per board)")
        ->type_name("N")
        ->check(CLI::Range(1u, 100000u));
    app.add_option("--timeout", options.timeout,
                   "Give up a wait after SECONDS without progress (0: no limit)")
        ->capture_default_str()
        ->type_name("SECONDS")
        ->check(seconds_validator());
    app.add_flag("--json", options.json, "Write JSON Lines on standard output");
    app.add_option("--progress", options.progress,
                   "Show progress as bars redrawn in place, plain lines at each tenth, or "
                   "none (default auto: bars on a terminal that can redraw, else plain)")
        ->type_name("MODE")
        ->check(CLI::IsMember({"auto", "bars", "plain", "none"}));
    auto quiet = app.add_flag("-q,--quiet", options.quiet, "Print only errors");
    app.add_flag("-v,--verbose", options.verbose, "Add the board library's debug lines")
        ->excludes(quiet);

    add_list_command(*this);
    add_upload_command(*this);
    add_reset_commands(*this);
    add_monitor_command(*this);
    add_doctor_command(*this);

    auto help = add_command("help", "Show the help of a command");
    help->add_option("COMMAND", help_topic, "The command");
    commands.push_back({help, [this](Session &) -> int {
                            const std::string &topic = help_topic;
                            if (topic.empty()) {
                                printf("%s", app.help().c_str());
                                return EXIT_OK;
                            }
                            for (auto sub : app.get_subcommands({})) {
                                if (sub->get_name() == topic) {
                                    printf("%s", sub->help().c_str());
                                    return EXIT_OK;
                                }
                            }
                            fprintf(stderr, "orb: unknown command '%s'\n", topic.c_str());
                            return EXIT_USAGE;
                        }});
}

CLI::App *Cli::add_command(const std::string &name, const std::string &description)
{
    CLI::App *sub = app.add_subcommand(name, description);
    sub->fallthrough();
    return sub;
}

int Cli::main(int argc, char **argv)
{
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int code = app.exit(e);
        return code ? EXIT_USAGE : EXIT_OK;
    }

    const Command *chosen = nullptr;
    for (const auto &command : commands) {
        if (command.app->parsed())
            chosen = &command;
    }
    if (!chosen) {
        fprintf(stderr, "%s", app.help().c_str());
        return EXIT_USAGE;
    }

    std::unique_ptr<Output> output = make_output(options);
    Session session(options, *output);
    int code = EXIT_OK;
    std::string selection_error = selection_usage_error(options);
    if (!selection_error.empty()) {
        fprintf(stderr, "orb: %s\n", selection_error.c_str());
        code = EXIT_USAGE;
    } else if (chosen->app->get_name() != "help") {
        code = session.start();
    }
    if (code == EXIT_OK)
        code = chosen->run(session);
    if (options.json && !output->summarized()) {
        Summary summary;
        summary.command = chosen->app->get_name();
        summary.exit_code = code;
        output->report_summary(summary);
    }
    return session.finish(code);
}

} // namespace orbcli
