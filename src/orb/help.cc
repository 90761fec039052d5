// SPDX-License-Identifier: MIT
/* The help texts, laid out for the width of the terminal. */

#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "help.h"

namespace orbcli
{

namespace
{

constexpr size_t DEFAULT_WIDTH = 80;
constexpr size_t MIN_WIDTH = 20;
/* Wider than this, lines get hard to read: a giant COLUMNS is held to it. */
constexpr size_t MAX_WIDTH = 500;
/* Rows are indented by this much, and a label is kept this far from its description. */
constexpr size_t INDENT = 2;
constexpr size_t GAP = 2;

struct Row {
    std::string label;
    std::string description;
};

struct Section {
    std::string title;
    std::vector<Row> rows;
};

/* "FILE...", "[COMMAND]" for a positional; "-B, --board TAG" for an option. */
std::string option_label(const CLI::Option *opt)
{
    if (opt->get_positional() && opt->get_snames().empty() && opt->get_lnames().empty()) {
        std::string label = opt->get_name(true);
        if (opt->get_items_expected_max() > 1)
            label += "...";
        return label;
    }
    std::string label;
    for (const auto &name : opt->get_snames())
        label += (label.empty() ? "-" : ", -") + name;
    for (const auto &name : opt->get_lnames())
        label += (label.empty() ? "--" : ", --") + name;
    /* CLI11 appends the descriptions of validators after a colon; ours have none, but a
     * library validator would, and the shape is told in the description already. A flag
     * has no type. */
    std::string type = opt->get_type_name();
    type = type.substr(0, type.find(':'));
    return type.empty() ? label : label + " " + type;
}

bool is_shown(const CLI::Option *opt)
{
    return !opt->get_group().empty();
}

std::vector<Row> option_rows(const std::vector<const CLI::Option *> &options)
{
    std::vector<Row> rows;
    for (const CLI::Option *opt : options) {
        if (is_shown(opt))
            rows.push_back({option_label(opt), opt->get_description()});
    }
    return rows;
}

/* Where the descriptions start: after the longest label, but never past two fifths of the
 * line, so that a narrow terminal keeps room for them (longer labels get a line of their
 * own). */
size_t description_column(const std::vector<Section> &sections, size_t width)
{
    size_t longest = 0;
    for (const auto &section : sections)
        for (const auto &row : section.rows)
            longest = std::max(longest, row.label.size());
    return std::min(INDENT + longest + GAP, std::max(width * 2 / 5, INDENT + 6));
}

std::string render(const std::string &usage, const std::string &description,
                   const std::vector<Section> &sections, const std::string &footer, size_t width)
{
    std::string text = wrap_text(usage, 0, 7, width) + "\n";
    if (!description.empty())
        text += "\n" + wrap_text(description, 0, 0, width) + "\n";
    size_t column = description_column(sections, width);
    for (const auto &section : sections) {
        if (section.rows.empty())
            continue;
        text += "\n" + wrap_text(section.title + ":", 0, 0, width) + "\n";
        for (const auto &row : section.rows) {
            std::string line(INDENT, ' ');
            line += row.label;
            if (line.size() + GAP > column) {
                text += line + "\n";
                line.assign(column, ' ');
            } else {
                line.resize(column, ' ');
            }
            text += line + wrap_text(row.description, column, column, width) + "\n";
        }
    }
    if (!footer.empty())
        text += "\n" + wrap_text(footer, 0, 0, width) + "\n";
    return text;
}

std::string positional_usage(const CLI::App &command)
{
    std::string usage;
    for (const CLI::Option *opt : command.get_options()) {
        if (!opt->get_positional() || !is_shown(opt) || !opt->get_lnames().empty())
            continue;
        std::string label = option_label(opt);
        usage += " " + (opt->get_required() ? label : "[" + label + "]");
    }
    return usage;
}

} // namespace

size_t help_width()
{
    struct winsize ws = {};
    size_t width = 0;
    /* Standard output first; help piped into a pager or head still wraps to the terminal
     * that standard error shows. */
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        if (!width && isatty(fd) && ioctl(fd, TIOCGWINSZ, &ws) == 0)
            width = ws.ws_col;
    }
    const char *columns = getenv("COLUMNS");
    if (!width && columns && *columns) {
        char *end = nullptr;
        unsigned long value = strtoul(columns, &end, 10);
        if (*end == '\0' && columns[0] != '-')
            width = value > MAX_WIDTH ? MAX_WIDTH : (size_t)value;
    }
    if (!width)
        width = DEFAULT_WIDTH;
    return std::clamp(width, MIN_WIDTH, MAX_WIDTH);
}

std::string wrap_text(std::string_view text, size_t first_indent, size_t indent, size_t width)
{
    std::string out;
    size_t used = first_indent;
    bool line_empty = true;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t start = text.find_first_not_of(' ', pos);
        if (start == std::string_view::npos)
            break;
        size_t end = std::min(text.find(' ', start), text.size());
        std::string_view word = text.substr(start, end - start);
        pos = end;
        if (!line_empty && used + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            used = indent;
            line_empty = true;
        }
        if (!line_empty) {
            out += ' ';
            used++;
        }
        out += word;
        used += word.size();
        line_empty = false;
    }
    return out;
}

std::vector<const CLI::Option *> applicable_shared_options(const CLI::App &program,
                                                           const HelpCatalog &catalog,
                                                           const CLI::App &command)
{
    unsigned groups = SHARED_OUTPUT;
    auto found = catalog.command_groups.find(&command);
    if (found != catalog.command_groups.end())
        groups |= found->second;
    std::vector<const CLI::Option *> options;
    for (const CLI::Option *opt : program.get_options()) {
        auto group = catalog.shared_options.find(opt);
        if (group != catalog.shared_options.end() && (group->second & groups))
            options.push_back(opt);
    }
    return options;
}

std::string program_help(const CLI::App &program, size_t width)
{
    Section commands{"Commands", {}};
    for (const CLI::App *sub : program.get_subcommands([](const CLI::App *) { return true; }))
        commands.rows.push_back({sub->get_name(), sub->get_description()});
    Section options{"Options", option_rows(program.get_options())};
    return render("Usage: " + program.get_name() + " [OPTIONS] COMMAND [ARGUMENTS]",
                  program.get_description(), {commands, options}, program.get_footer(), width);
}

std::string command_help(const CLI::App &program, const CLI::App &command,
                         const HelpCatalog &catalog, size_t width)
{
    /* The command's options by group, in the order the groups come ("Options" first). */
    std::vector<Section> sections = {{"Arguments", {}}, {"Options", {}}};
    for (const CLI::Option *opt : command.get_options()) {
        if (!is_shown(opt))
            continue;
        bool positional = opt->get_positional() && opt->get_lnames().empty();
        std::string title = positional ? "Arguments" : opt->get_group();
        auto section = std::find_if(sections.begin(), sections.end(),
                                    [&](const Section &s) { return s.title == title; });
        if (section == sections.end())
            section = sections.insert(sections.end(), {title, {}});
        section->rows.push_back({option_label(opt), opt->get_description()});
    }
    Section shared{"Shared options (also before the command)", {}};
    for (const CLI::Option *opt : applicable_shared_options(program, catalog, command))
        shared.rows.push_back({option_label(opt), opt->get_description()});
    sections.push_back(shared);
    std::string usage = "Usage: " + program.get_name() + " " + command.get_name() + " [OPTIONS]" +
                        positional_usage(command);
    return render(usage, command.get_description(), sections, {}, width);
}

} // namespace orbcli
