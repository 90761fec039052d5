// SPDX-License-Identifier: MIT
/* Argument errors in one form, with the closest name for an unknown one. */

#include <strings.h>

#include <algorithm>

#include "argument_errors.h"

namespace orbcli
{

namespace
{

/* Edits (a letter changed, added, removed, or two neighbours swapped) from a to b. */
size_t edit_distance(std::string_view a, std::string_view b)
{
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); i++)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); j++)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        for (size_t j = 1; j <= b.size(); j++) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

std::string_view without_dashes(std::string_view name)
{
    while (!name.empty() && name.front() == '-')
        name.remove_prefix(1);
    return name;
}

/* The first parsed command, null when none was given. */
const CLI::App *chosen_command(const CLI::App &program)
{
    auto chosen = program.get_subcommands();
    return chosen.empty() ? nullptr : chosen.front();
}

std::string help_hint(const CLI::App *command)
{
    return command ? "; run 'orb help " + command->get_name() + "' for its usage"
                   : "; run 'orb help' for the usage";
}

void add_names(const CLI::Option *opt, std::vector<std::string> *names)
{
    if (opt->get_group().empty())
        return;
    for (const auto &name : opt->get_lnames())
        names->push_back("--" + name);
    for (const auto &name : opt->get_snames())
        names->push_back("-" + name);
}

/* The options a command line may name: the command's own and the shared ones that apply
 * to it, or the program's when no command was given. */
std::vector<std::string> option_names(const CLI::App &program, const HelpCatalog &catalog,
                                      const CLI::App *command)
{
    std::vector<std::string> names;
    if (!command) {
        for (const CLI::Option *opt : program.get_options())
            add_names(opt, &names);
        return names;
    }
    for (const CLI::Option *opt : command->get_options())
        add_names(opt, &names);
    for (const CLI::Option *opt : applicable_shared_options(program, catalog, *command))
        add_names(opt, &names);
    return names;
}

std::string unknown_option(const CLI::App &program, const HelpCatalog &catalog,
                           const CLI::App *command, const std::string &argument)
{
    std::string name = argument.substr(0, argument.find('='));
    std::string closest = closest_name(name, option_names(program, catalog, command));
    std::string text = "unknown option '" + name + "'";
    if (command)
        text += " for '" + command->get_name() + "'";
    if (!closest.empty())
        return text + "; did you mean '" + closest + "'?";
    return text + help_hint(command);
}

/* "--timeout: 1 required SECONDS missing": the option that wants a value, or null. */
const CLI::Option *option_missing_a_value(const CLI::App &program, const CLI::App *command,
                                          const std::string &message)
{
    if (message.empty() || message[0] != '-')
        return nullptr;
    std::string name = message.substr(0, message.find(':'));
    const CLI::Option *opt = command ? command->get_option_no_throw(name) : nullptr;
    return opt ? opt : program.get_option_no_throw(name);
}

} // namespace

std::string closest_name(std::string_view given, const std::vector<std::string> &candidates)
{
    std::string_view word = without_dashes(given);
    if (word.empty())
        return {};
    /* A letter wrong in a short name, two in a longer one, three in a long one; a name of
     * one or two letters is only ever another letter's case (every letter is one edit
     * from every other). */
    size_t allowed = word.size() <= 2 ? 0 : word.size() <= 4 ? 1 : word.size() <= 8 ? 2 : 3;
    std::string best;
    size_t best_distance = allowed + 1;
    std::vector<std::string> extensions;
    for (const auto &candidate : candidates) {
        std::string_view name = without_dashes(candidate);
        bool other_case =
            name.size() == word.size() && strncasecmp(name.data(), word.data(), name.size()) == 0;
        size_t distance = other_case ? 0 : edit_distance(word, name);
        if (distance < best_distance) {
            best_distance = distance;
            best = candidate;
        }
        if (name.size() > word.size() && name.substr(0, word.size()) == word &&
            given.size() - word.size() == candidate.size() - name.size())
            extensions.push_back(candidate);
    }
    if (!best.empty())
        return best;
    return extensions.size() == 1 ? extensions.front() : std::string();
}

std::string unknown_command(const CLI::App &program, const std::string &name)
{
    std::vector<std::string> commands;
    for (const CLI::App *sub : program.get_subcommands([](const CLI::App *) { return true; }))
        commands.push_back(sub->get_name());
    std::string closest = closest_name(name, commands);
    std::string text = "unknown command '" + name + "'";
    if (!closest.empty())
        return text + "; did you mean '" + closest + "'?";
    return text + "; run 'orb help' for the commands";
}

std::string argument_error(const CLI::App &program, const HelpCatalog &catalog,
                           const CLI::ParseError &error)
{
    const CLI::App *command = chosen_command(program);
    /* An unknown name explains the other errors it causes (a value taken for a file, a
     * required argument left out), so it comes first. */
    for (const std::string &argument : program.remaining(true)) {
        if (argument.size() > 1 && argument[0] == '-')
            return unknown_option(program, catalog, command, argument);
        if (!command)
            return unknown_command(program, argument);
        return "unexpected argument '" + argument + "' for '" + command->get_name() + "'" +
               help_hint(command);
    }
    std::string message = error.what();
    if (dynamic_cast<const CLI::ValidationError *>(&error))
        return message;
    if (dynamic_cast<const CLI::ArgumentMismatch *>(&error)) {
        const CLI::Option *opt = option_missing_a_value(program, command, message);
        if (opt && opt->get_type_size() > 0) {
            std::string type = opt->get_type_name();
            return opt->get_name() + " needs a value (" + type.substr(0, type.find(':')) + ")" +
                   help_hint(command);
        }
    }
    if (dynamic_cast<const CLI::RequiredError *>(&error) && command)
        message = command->get_name() + ": " + message;
    return message + help_hint(command);
}

} // namespace orbcli
