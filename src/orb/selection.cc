// SPDX-License-Identifier: MIT
/* Board selection. */

#include <stdint.h>
#include <stdlib.h>

#include <algorithm>

#include "exit_codes.h"
#include "selection.h"

namespace orbcli
{

namespace
{

// Turns the user's tags, from -B or else ORB_BOARD, into the boards a command works on.
// select_boards() drives this: it matches the monitor's boards against the tags, waits in the
// session's loop if --expect asks for more, reports a failure through the output and finally
// shares the chosen boards with the caller. Until that last step the boards are plain pointers
// from the monitor's listing. is_selected() applies the same tags to a single board.
int collect_board(orb_board *board, orb_monitor_event, void *udata)
{
    static_cast<std::vector<orb_board *> *>(udata)->push_back(board);
    return 0;
}

std::vector<orb_board *> online_boards(orb_monitor *monitor)
{
    std::vector<orb_board *> boards;
    orb_monitor_list(monitor, collect_board, &boards);
    return boards;
}

// boards is filled even when unmatched or ambiguous is set, so a caller has to look at those
// before it uses the list.
struct Match {
    std::vector<orb_board *> boards;
    /* The first tag that matches no board, or that matches several when one is needed. */
    std::string unmatched;
    std::string ambiguous;
    std::vector<orb_board *> ambiguous_boards;
};

// The filter applies only when there are no tags: a board named by a tag is taken whatever the
// filter says.
Match match_boards(orb_monitor *monitor, const std::vector<std::string> &tags,
                   const BoardFilter &filter, bool all)
{
    Match match;
    std::vector<orb_board *> present = online_boards(monitor);
    if (tags.empty()) {
        for (orb_board *board : present) {
            if (!filter || filter(board))
                match.boards.push_back(board);
        }
        return match;
    }
    for (const auto &tag : tags) {
        std::vector<orb_board *> hits;
        for (orb_board *board : present) {
            if (board_matches(board, tag))
                hits.push_back(board);
        }
        // Only the first failing tag is kept for the message, but the loop goes on so that boards
        // holds the hits of every tag.
        if (hits.empty() && match.unmatched.empty())
            match.unmatched = tag;
        if (hits.size() > 1 && !all && match.ambiguous.empty()) {
            match.ambiguous = tag;
            match.ambiguous_boards = hits;
        }
        for (orb_board *board : hits) {
            // A board hit by two tags, say its id and its path, is kept once; otherwise it would
            // count twice towards --expect and get two tasks.
            if (std::find(match.boards.begin(), match.boards.end(), board) == match.boards.end())
                match.boards.push_back(board);
        }
    }
    /* Keep the monitor's order whatever the order of the tags. */
    std::vector<orb_board *> ordered;
    // With A, B and C present, tags that hit C and then A give A, C.
    for (orb_board *board : present) {
        if (std::find(match.boards.begin(), match.boards.end(), board) != match.boards.end())
            ordered.push_back(board);
    }
    match.boards = ordered;
    return match;
}

struct PathSearch {
    const std::string *path;
    bool found;
};

int find_interface_path(orb_board_interface *iface, void *udata)
{
    auto search = static_cast<PathSearch *>(udata);
    const char *path = orb_board_interface_get_path(iface);
    // Each call overwrites found, so the nonzero return on a match has to end the listing for the
    // result to last.
    search->found = path && *search->path == path;
    return search->found;
}

/* A value that names nothing: empty, or made only of the separators and blanks of the tag
 * syntax, so that every part of it is empty and it would match every board. */
bool names_nothing(const std::string &tag)
{
    return tag.find_first_not_of("-@ \t") == std::string::npos;
}

void report_selection_error(Session &session, const char *error, const std::string &message,
                            const std::vector<orb_board *> &boards)
{
    SelectionError report;
    report.error = error;
    report.message = message;
    for (orb_board *board : boards)
        report.boards.push_back(BoardInfo::of(board));
    session.output().selection_error(report);
}

/* With --all and no -B, ORB_BOARD narrows the boards: say so, so that a leftover default
 * never hides boards silently. */
void tell_default_selection(Session &session, const Match &match, const BoardFilter &filter)
{
    const Options &options = session.options();
    if (!options.boards.empty() || !(options.all || options.expect) ||
        !session.options().shows(ORB_LOG_INFO))
        return;
    const char *env = getenv("ORB_BOARD");
    if (!env || !*env)
        return;
    size_t candidates = 0;
    // Adds one for each board that passes the filter, the same set that a selection without tags
    // would give.
    for (orb_board *board : online_boards(session.monitor()))
        candidates += !filter || filter(board);
    session.output().log(ORB_LOG_INFO, 0, {},
                         std::string("ORB_BOARD=") + env + " selects " +
                             std::to_string(match.boards.size()) + " of " +
                             std::to_string(candidates) + (candidates == 1 ? " board" : " boards"));
}

} // namespace

// Any -B replaces ORB_BOARD entirely. The variable is taken as one tag and is not split, and an
// empty value counts as unset.
std::vector<std::string> selection_tags(const Options &options)
{
    if (!options.boards.empty())
        return options.boards;
    const char *env = getenv("ORB_BOARD");
    if (env && *env)
        return {env};
    return {};
}

// Returns an empty string when there is nothing to complain about. ORB_BOARD is checked only
// without -B, because selection_tags() ignores it otherwise.
std::string selection_usage_error(const Options &options)
{
    for (const auto &tag : options.boards) {
        if (names_nothing(tag))
            return "-B '" + tag +
                   "' names no board; give a serial number, id, tag, @location or device path";
    }
    const char *env = getenv("ORB_BOARD");
    if (options.boards.empty() && env && *env && names_nothing(env))
        return std::string("ORB_BOARD='") + env +
               "' names no board; give a serial number, id, tag, @location or device path, or "
               "unset it";
    return {};
}

bool board_matches(orb_board *board, const std::string &tag)
{
    if (orb_board_matches_tag(board, tag.c_str()))
        return true;
    // A tag that starts with "@" already has the location form, so adding another would make no
    // sense.
    if (tag.empty() || tag.find('@') == 0)
        return false;
    /* The path as orb list prints it: the library reads it after an "@". */
    PathSearch search = {&tag, false};
    // A value starting with "/" goes straight to the "@" form. Another one, such as COM3, must
    // first equal the path of one of the board's interfaces, so that an ordinary tag is not taken
    // for a location.
    if (tag[0] != '/' && !orb_board_list_interfaces(board, find_interface_path, &search))
        return false;
    return orb_board_matches_tag(board, ("@" + tag).c_str());
}

bool is_selected(const Options &options, orb_board *board)
{
    std::vector<std::string> tags = selection_tags(options);
    // Without tags every board counts as selected; no filter is applied here.
    return tags.empty() || std::any_of(tags.begin(), tags.end(), [board](const auto &tag) {
               return board_matches(board, tag);
           });
}

bool is_programmable_board(orb_board *board)
{
    return orb_board_get_model(board) != ORB_MODEL_GENERIC;
}

// Returns 0 with rboards replaced, or an exit code with rboards left as it was. Errors have been
// reported by then, while an interruption returns without a report.
int select_boards(Session &session, const BoardFilter &filter, std::vector<BoardPtr> *rboards,
                  SelectionMode mode)
{
    const Options &options = session.options();
    std::vector<std::string> tags = selection_tags(options);
    bool listing = mode == SelectionMode::LISTING;
    // --expect implies --all, since several boards are then wanted and must not count as
    // ambiguous.
    bool all = listing || options.all || options.expect > 0;

    Match match = match_boards(session.monitor(), tags, filter, all);
    if (options.expect > 0 && match.boards.size() < options.expect) {
        int timeout = options.timeout_ms();
        // A deadline of 0 stands for no limit.
        uint64_t deadline = timeout < 0 ? 0 : orb_millis() + (uint64_t)timeout;
        /* No silent wait: say how many boards are there each time that changes. */
        size_t told = SIZE_MAX;
        // Captures match by reference and renews it on each call, so the code after the wait sees
        // the boards of the latest check, not those from before it.
        auto enough = [&] {
            match = match_boards(session.monitor(), tags, filter, all);
            if (match.boards.size() >= options.expect)
                return true;
            // told starts at a value no count reaches, so the first check reports even when no
            // board is present; later ones report only a changed number.
            if (match.boards.size() != told && options.shows(ORB_LOG_INFO)) {
                told = match.boards.size();
                session.output().log(ORB_LOG_INFO, 0, {},
                                     "Waiting for " + std::to_string(options.expect) + " boards (" +
                                         std::to_string(told) + " present)...");
            }
            return false;
        };
        Session::Wake wake = session.run(enough, deadline);
        if (wake == Session::Wake::INTERRUPTED)
            return EXIT_INTERRUPTED;
        if (wake == Session::Wake::DEADLINE) {
            report_selection_error(session, "timeout",
                                   "Found " + std::to_string(match.boards.size()) + " of the " +
                                       std::to_string(options.expect) + " expected boards within " +
                                       options.timeout_text(),
                                   match.boards);
            return EXIT_TIMEOUT;
        }
    } else if (!match.unmatched.empty()) {
        report_selection_error(session, "no_match", "No board matches '" + match.unmatched + "'",
                               online_boards(session.monitor()));
        return EXIT_NO_BOARD;
    }

    // match_boards() sets this only without all, and only for a single tag with several hits. Two
    // tags that name one board each select both.
    if (!match.ambiguous.empty()) {
        report_selection_error(session, "ambiguous",
                               "Several boards match '" + match.ambiguous +
                                   "', give one of these with -B, or use --all:",
                               match.ambiguous_boards);
        return EXIT_AMBIGUOUS;
    }
    // A listing may be empty and still succeed.
    if (match.boards.empty() && !listing) {
        report_selection_error(session, "no_board", "No board found", {});
        return EXIT_NO_BOARD;
    }
    // Without tags match_boards() never reports ambiguity, so it is caught here: three boards
    // present and neither -B nor --all ends in EXIT_AMBIGUOUS.
    if (!all && tags.empty() && match.boards.size() > 1) {
        report_selection_error(
            session, "ambiguous",
            "Several boards are present, select one with -B TAG, or use --all:", match.boards);
        return EXIT_AMBIGUOUS;
    }
    if (!listing)
        tell_default_selection(session, match, filter);

    rboards->clear();
    for (orb_board *board : match.boards)
        rboards->push_back(share_board(board));
    return 0;
}

} // namespace orbcli
