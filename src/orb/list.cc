// SPDX-License-Identifier: MIT
/* orb list [--watch]: the boards present, or every board event as it happens. */

#include "cli.h"
#include "exit_codes.h"
#include "selection.h"

namespace orbcli
{

namespace
{

// Prints the selected boards, then either ends with a summary or stays to print board events. A
// plain listing goes through select_boards(), whose non-zero code ends the command. With --watch,
// list_selected() gathers the boards already present, which are printed as "added", and a listener
// then prints later events under the names given by event_name(). Both the first list and the
// listener filter by the selection options.
const char *event_name(orb_monitor_event event)
{
    switch (event) {
    case ORB_MONITOR_EVENT_ADDED:
        return "added";
    case ORB_MONITOR_EVENT_CHANGED:
        return "changed";
    case ORB_MONITOR_EVENT_DISAPPEARED:
        return "disappeared";
    case ORB_MONITOR_EVENT_DROPPED:
        break;
    }
    return "dropped";
}

int list_selected(orb_board *board, orb_monitor_event, void *udata)
{
    // The untyped pointer must be the address of exactly this pair type, as run_list() builds it.
    auto ctx = static_cast<std::pair<Session *, std::vector<BoardPtr> *> *>(udata);
    if (is_selected(ctx->first->options(), board))
        ctx->second->push_back(share_board(board));
    return 0;
}

int run_list(Session &session, bool watch)
{
    Output &output = session.output();
    std::vector<BoardPtr> boards;
    if (watch) {
        /* A board that the selection names may come later: no error for one not here. */
        auto ctx = std::make_pair(&session, &boards);
        orb_monitor_list(session.monitor(), list_selected, &ctx);
    } else {
        int code = select_boards(session, nullptr, &boards, SelectionMode::LISTING);
        if (code)
            return code;
    }
    for (const auto &board : boards)
        output.board(BoardInfo::of(board.get()), watch ? "added" : nullptr);
    if (!watch) {
        Summary summary;
        summary.command = "list";
        summary.boards = (unsigned int)boards.size();
        output.report_summary(summary);
        return EXIT_OK;
    }

    // Added after the boards already present are printed, so their lines come before those of the
    // listener.
    session.add_listener([&session, &output](orb_board *board, orb_monitor_event event) {
        if (is_selected(session.options(), board))
            output.board(BoardInfo::of(board), event_name(event));
    });
    /* Until interrupted, or until the reader of the listing has gone. */
    session.run([&session] { return session.output_lost(); });
    // There is no deadline, so an end without lost output counts as an interruption.
    return session.output_lost() ? EXIT_FAILURE_OTHER : EXIT_INTERRUPTED;
}

} // namespace

void add_list_command(Cli &cli)
{
    auto sub =
        cli.add_command("list", "List the boards present", SHARED_SELECTION | SHARED_TIMEOUT);
    // The parser writes to this flag after the function has returned; the copy held by the
    // command's lambda keeps it alive.
    auto watch = std::make_shared<bool>(false);
    sub->add_flag("-w,--watch", *watch,
                  "Keep running and print each board that is added, changes, disappears or "
                  "is dropped");
    cli.commands.push_back({sub, [watch](Session &session) { return run_list(session, *watch); }});
}

} // namespace orbcli
