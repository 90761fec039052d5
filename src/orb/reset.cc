// SPDX-License-Identifier: MIT
/* orb reset and orb reboot: start the board's program, or send it to its bootloader. */

#include "cli.h"
#include "exit_codes.h"
#include "selection.h"
#include "task_runner.h"

namespace orbcli
{

namespace
{

// Registers the reset and reboot commands, which differ only in their name and in the library
// function that creates their task. Each handler calls run_board_task(), which selects the
// programmable boards and hands them to a TaskRunner, whose result becomes the command's.
int run_board_task(Session &session, const char *name, int (*create)(orb_board *, orb_task **))
{
    std::vector<BoardPtr> boards;
    int code = select_boards(session, is_programmable_board, &boards);
    // A nonzero value is already the exit code, and the boards have not been filled in.
    if (code)
        return code;
    TaskKind kind;
    kind.name = name;
    kind.create = create;
    TaskRunner runner(session, kind);
    return runner.run(boards);
}

} // namespace

void add_reset_commands(Cli &cli)
{
    auto reset =
        cli.add_command("reset", "Reset the selected boards into their program", TASK_OPTIONS);
    cli.commands.push_back(
        {reset, [](Session &session) { return run_board_task(session, "reset", orb_reset); }});
    auto reboot =
        cli.add_command("reboot", "Reboot the selected boards into their bootloader", TASK_OPTIONS);
    cli.commands.push_back(
        {reboot, [](Session &session) { return run_board_task(session, "reboot", orb_reboot); }});
}

} // namespace orbcli
