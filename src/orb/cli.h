// SPDX-License-Identifier: MIT
/*
 * The command line: the global options (selection, time limit, output) and one
 * subcommand per command. Each command file adds its subcommand with add_*_command() and
 * gives the function that runs it once the session has started.
 */

#ifndef ORB_CLI_H
#define ORB_CLI_H

#include <functional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "help.h"
#include "options.h"
#include "session.h"

namespace orbcli
{

struct Command {
    CLI::App *app;
    /* Runs the command; returns its exit code. */
    std::function<int(Session &session)> run;
};

class Cli
{
public:
    Cli();

    /* Parses the command line, runs the chosen command and returns the exit code. */
    int main(int argc, char **argv);

    CLI::App app;
    Options options;
    std::vector<Command> commands;
    /* The COMMAND of "orb help COMMAND" (or of "orb COMMAND --help"). */
    std::string help_topic;
    /* Which shared options each command takes, for the helps and the suggestions. */
    HelpCatalog catalog;

    /* Adds a subcommand that accepts the global options after its name too; shared is the
     * set of SharedOptions groups that apply to it. */
    CLI::App *add_command(const std::string &name, const std::string &description, unsigned shared);

private:
    CLI::App *help_command_ = nullptr;

    void add_shared_options();
    void add_help_command();
    /* The help text of COMMAND, or of the program for an empty one; false when there is
     * no such command. */
    bool help_text(const std::string &topic, std::string *text) const;
    int parse(int argc, char **argv, const Command **chosen);
};

void add_list_command(Cli &cli);
void add_upload_command(Cli &cli);
void add_reset_commands(Cli &cli);
void add_monitor_command(Cli &cli);
void add_doctor_command(Cli &cli);

/* "orb X.Y.Z (liborb A.B.C)". */
std::string version_text();

} // namespace orbcli

#endif
