// SPDX-License-Identifier: MIT
/* Board selection. */

#include <stdlib.h>

#include "exit_codes.h"
#include "selection.h"

namespace orbcli
{

namespace
{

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

std::vector<std::string> selection_tags(const Options &options)
{
    if (!options.boards.empty())
        return options.boards;
    const char *env = getenv("ORB_BOARD");
    if (env && *env)
        return {env};
    return {};
}

std::string board_list_text(const std::vector<orb_board *> &boards)
{
    std::string text;
    for (orb_board *board : boards) {
        text += "\n  ";
        text += orb_board_get_tag(board);
        text += " (";
        text += orb_models[orb_board_get_model(board)].name;
        text += ", ";
        text += board_status_name(board);
        text += ", ";
        text += orb_board_get_location(board);
        text += ")";
    }
    return text;
}

struct Match {
    std::vector<orb_board *> boards;
    /* The first tag that matches no board, or that matches several when one is needed. */
    std::string unmatched;
    std::string ambiguous;
    std::vector<orb_board *> ambiguous_boards;
};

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
            if (orb_board_matches_tag(board, tag.c_str()))
                hits.push_back(board);
        }
        if (hits.empty() && match.unmatched.empty())
            match.unmatched = tag;
        if (hits.size() > 1 && !all && match.ambiguous.empty()) {
            match.ambiguous = tag;
            match.ambiguous_boards = hits;
        }
        for (orb_board *board : hits) {
            bool seen = false;
            for (orb_board *other : match.boards)
                seen = seen || other == board;
            if (!seen)
                match.boards.push_back(board);
        }
    }
    /* Keep the monitor's order whatever the order of the tags. */
    std::vector<orb_board *> ordered;
    for (orb_board *board : present) {
        for (orb_board *hit : match.boards) {
            if (hit == board)
                ordered.push_back(board);
        }
    }
    match.boards = ordered;
    return match;
}

} // namespace

bool is_programmable_board(orb_board *board)
{
    return orb_board_get_model(board) != ORB_MODEL_GENERIC;
}

int select_boards(Session &session, const BoardFilter &filter, std::vector<BoardPtr> *rboards)
{
    const Options &options = session.options();
    std::vector<std::string> tags = selection_tags(options);
    bool all = options.all || options.expect > 0;

    Match match = match_boards(session.monitor(), tags, filter, all);
    if (options.expect > 0 && match.boards.size() < options.expect) {
        int timeout = options.timeout_ms();
        uint64_t deadline = timeout < 0 ? 0 : orb_millis() + (uint64_t)timeout;
        auto enough = [&] {
            match = match_boards(session.monitor(), tags, filter, all);
            return match.boards.size() >= options.expect;
        };
        Session::Wake wake = session.run(enough, deadline);
        if (wake == Session::Wake::INTERRUPTED)
            return EXIT_INTERRUPTED;
        if (wake == Session::Wake::DEADLINE) {
            session.error("Found " + std::to_string(match.boards.size()) + " of the " +
                          std::to_string(options.expect) + " expected boards within " +
                          options.timeout_text() + board_list_text(match.boards));
            return EXIT_TIMEOUT;
        }
    } else if (!match.unmatched.empty()) {
        session.error("No board matches '" + match.unmatched + "'");
        return EXIT_NO_BOARD;
    }

    if (!match.ambiguous.empty()) {
        session.error("Several boards match '" + match.ambiguous +
                      "', give one of these with -B, or use --all:" +
                      board_list_text(match.ambiguous_boards));
        return EXIT_AMBIGUOUS;
    }
    if (match.boards.empty()) {
        session.error("No board found");
        return EXIT_NO_BOARD;
    }
    if (!all && tags.empty() && match.boards.size() > 1) {
        session.error("Several boards are present, select one with -B TAG, or use --all:" +
                      board_list_text(match.boards));
        return EXIT_AMBIGUOUS;
    }

    rboards->clear();
    for (orb_board *board : match.boards)
        rboards->push_back(share_board(board));
    return 0;
}

} // namespace orbcli
