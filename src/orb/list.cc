// SPDX-License-Identifier: MIT
/* orb list [--watch]: the boards present, or every board event as it happens. */

#include "cli.h"
#include "exit_codes.h"

namespace orbcli
{

namespace
{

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

struct ListContext {
    Output *output;
    const char *event;
    unsigned int count;
};

int print_board(orb_board *board, orb_monitor_event, void *udata)
{
    auto ctx = static_cast<ListContext *>(udata);
    ctx->output->board(BoardInfo::of(board), ctx->event);
    ctx->count++;
    return 0;
}

int run_list(Session &session, bool watch)
{
    Output &output = session.output();
    ListContext ctx = {&output, watch ? "added" : nullptr, 0};
    orb_monitor_list(session.monitor(), print_board, &ctx);
    if (!watch) {
        Summary summary;
        summary.command = "list";
        summary.boards = ctx.count;
        output.report_summary(summary);
        return EXIT_OK;
    }

    session.add_listener([&output](orb_board *board, orb_monitor_event event) {
        output.board(BoardInfo::of(board), event_name(event));
    });
    /* Until interrupted, or until the reader of the listing has gone. */
    session.run([&session] { return session.output_lost(); });
    return session.output_lost() ? EXIT_FAILURE_OTHER : EXIT_INTERRUPTED;
}

} // namespace

void add_list_command(Cli &cli)
{
    auto sub = cli.add_command("list", "List the boards present");
    auto watch = std::make_shared<bool>(false);
    sub->add_flag("-w,--watch", *watch,
                  "Keep running and print each board that is added, changes, disappears or "
                  "is dropped");
    cli.commands.push_back({sub, [watch](Session &session) { return run_list(session, *watch); }});
}

} // namespace orbcli
