// SPDX-License-Identifier: MIT
/* The command line and the dispatch to commands. */

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>

#include <libkel/common.h>
#include <liborb/board.h>

#include "argument_errors.h"
#include "cli.h"
#include "exit_codes.h"
#include "selection.h"
#include "value_checks.h"

namespace orbcli
{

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
    app.set_help_flag("-h,--help", "Print this help and exit");
    app.set_version_flag("--version", version_text(), "Print the version and exit");
    // No command at all is accepted here, so that parse() can answer it with its own message and
    // the program's help; a second command is refused.
    app.require_subcommand(0, 1);
    app.fallthrough();
    app.footer("Run 'orb help COMMAND' for the options of a command; see orb(1) for the exit "
               "codes and the JSON format.");
    add_shared_options();

    add_list_command(*this);
    add_upload_command(*this);
    add_reset_commands(*this);
    add_monitor_command(*this);
    add_doctor_command(*this);
    add_help_command();
}

void Cli::add_shared_options()
{
    // Notes the group of each shared option in the catalog. add_command() stores which groups a
    // command takes, and the help and the argument errors use both to name only options that
    // apply. Returning the option lets the calls below chain their settings.
    auto shared = [this](CLI::Option *opt, unsigned group) {
        catalog.shared_options[opt] = group;
        return opt;
    };
    // An option that fills a list would otherwise take several values in a row. With extra
    // arguments off, each -B takes one TAG, and a file name after it is left for the command.
    shared(app.add_option("-B,--board", options.boards,
                          "Select the board TAG: serial number, id, tag, serial-family, "
                          "@location or device path (repeatable; see orb(1))"),
           SHARED_SELECTION)
        ->type_name("TAG")
        ->allow_extra_args(false);
    shared(app.add_flag("--all", options.all, "Select every matching board"), SHARED_SELECTION);
    shared(app.add_option("--expect", options.expect,
                          "Wait until N boards match (implies --all; fails after --timeout)"),
           SHARED_SELECTION)
        ->type_name("N")
        ->check(count_check(1, 100000, "boards"));
    shared(app.add_option("-j,--jobs", options.jobs,
                          "Run at most N tasks at once (default: one per board)"),
           SHARED_JOBS)
        ->type_name("N")
        ->check(count_check(1, 100000, "tasks"));
    shared(app.add_option("--timeout", options.timeout,
                          "Give up a wait after SECONDS without progress (default 30; 0: no "
                          "limit)"),
           SHARED_TIMEOUT)
        ->type_name("SECONDS")
        ->check(seconds_check());
    shared(app.add_flag("--json", options.json, "Write JSON Lines on standard output"),
           SHARED_OUTPUT);
    shared(app.add_option("--progress", options.progress,
                          "Show progress as bars redrawn in place, plain lines at each tenth, "
                          "or none (default auto: bars on a terminal that can redraw, else "
                          "plain)"),
           SHARED_PROGRESS)
        ->type_name("MODE")
        ->check(choice_check({"auto", "bars", "plain", "none"}))
        ->transform([](std::string value) {
            // CLI11 runs a transform ahead of the checks, although it is added after them here, so
            // "BARS" reaches choice_check() as "bars". The cast matters because tolower() is
            // undefined for negative char values.
            for (char &c : value)
                c = (char)tolower((unsigned char)c);
            return value;
        });
    // Kept in a variable so that --verbose can exclude it: giving both is an argument error.
    auto quiet =
        shared(app.add_flag("-q,--quiet", options.quiet, "Print only errors"), SHARED_OUTPUT);
    shared(app.add_flag("-v,--verbose", options.verbose, "Add the board library's debug lines"),
           SHARED_OUTPUT)
        ->excludes(quiet);
}

bool Cli::help_text(const std::string &topic, std::string *text) const
{
    size_t width = help_width();
    if (topic.empty()) {
        *text = program_help(app, width);
        return true;
    }
    // With a filter, get_subcommands() returns the defined commands; without one it would return
    // only those on the parsed command line. An unknown topic leaves *text untouched.
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; })) {
        if (sub->get_name() == topic) {
            *text = command_help(app, *sub, catalog, width);
            return true;
        }
    }
    return false;
}

void Cli::add_help_command()
{
    help_command_ = add_command("help", "Show the help of the program or of a command", 0);
    help_command_->add_option("COMMAND", help_topic, "The command to show the help of");
    // The lambda keeps this, and the options are bound to members by reference, so the Cli object
    // must stay in place while it is in use.
    commands.push_back({help_command_, [this](Session &session) -> int {
                            std::string text;
                            if (!help_text(help_topic, &text)) {
                                session.output().usage_error(unknown_command(app, help_topic));
                                return EXIT_USAGE;
                            }
                            session.output().help(help_topic, text);
                            return EXIT_OK;
                        }});
}

CLI::App *Cli::add_command(const std::string &name, const std::string &description, unsigned shared)
{
    CLI::App *sub = app.add_subcommand(name, description);
    // Passes options the command does not know up to the program, so that shared ones may follow
    // the command, as in 'orb upload --all'.
    sub->fallthrough();
    catalog.command_groups[sub] = shared;
    return sub;
}

/* Parses the command line into the options and the chosen command. A request for help
 * chooses the help command with the topic it names. Returns 0, the exit code of
 * --version, or EXIT_USAGE after an argument error (reported). */
int Cli::parse(int argc, char **argv, const Command **chosen)
{
    *chosen = nullptr;
    // CLI11 reports help, version and errors by exceptions. The first two derive from ParseError,
    // so their handlers must come before the general one.
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &) {
        // 'orb upload --help' has upload as its parsed command and gives the topic "upload"; 'orb
        // --help' has none and gives the empty topic, which help_text() answers with the program's
        // help.
        auto parsed = app.get_subcommands();
        help_topic = parsed.empty() ? std::string() : parsed.front()->get_name();
        for (const auto &command : commands) {
            if (command.app == help_command_)
                *chosen = &command;
        }
        return 0;
    } catch (const CLI::CallForVersion &e) {
        // app.exit() prints the version and returns 0. *chosen stays null, which tells main() to
        // stop although the code is 0.
        return app.exit(e) ? EXIT_USAGE : EXIT_OK;
    } catch (const CLI::ParseError &e) {
        fprintf(stderr, "orb: %s\n", argument_error(app, catalog, e).c_str());
        return EXIT_USAGE;
    }
    for (const auto &command : commands) {
        if (command.app->parsed())
            *chosen = &command;
    }
    if (!*chosen) {
        /* Someone trying orb for the first time: the error, then what there is to run. */
        fprintf(stderr, "orb: no command given\n\n%s", program_help(app, help_width()).c_str());
        return EXIT_USAGE;
    }
    return 0;
}

int Cli::main(int argc, char **argv)
{
    const Command *chosen = nullptr;
    int code = parse(argc, argv, &chosen);
    if (code || !chosen)
        return code;

    // The session is handed the output, so the output is created first and, as locals are
    // destroyed in reverse order, goes last.
    std::unique_ptr<Output> output = make_output(options);
    Session session(options, *output);
    // Help skips both the selection check and session.start(), so it works whatever selection
    // options are given.
    std::string selection_error =
        chosen->app == help_command_ ? std::string() : selection_usage_error(options);
    if (!selection_error.empty()) {
        output->usage_error(selection_error);
        code = EXIT_USAGE;
    } else if (chosen->app != help_command_) {
        code = session.start();
    }
    // A selection error or a failed start has already set the code, and then the command does not
    // run.
    if (code == EXIT_OK)
        code = chosen->run(session);
    // With --json, a run that got this far ends with a summary even if its command never started.
    // A command that wrote its own is not summarized twice.
    if (options.json && !output->summarized()) {
        Summary summary;
        summary.command = chosen->app->get_name();
        summary.exit_code = code;
        output->report_summary(summary);
    }
    // Called on every path that created a session, with the code decided so far; what it returns
    // is the program's exit code.
    return session.finish(code);
}

} // namespace orbcli
