// SPDX-License-Identifier: MIT
/* Station mode of upload: flashing boards as they appear. */

#include <map>
#include <set>

#include "boot_check.h"
#include "exit_codes.h"
#include "selection.h"
#include "station.h"

namespace orbcli
{

namespace
{

// Flashes selected boards as they appear and prints a result line for each. Monitor events and one
// initial listing both go through board_event(), which compares a board's status with the one
// remembered in seen_ and calls flash() on an appearance. The runner reports each task's end
// through on_end to ended(), which refreshes seen_ and records successful serial numbers for
// flash() to consult. All of this happens on the session's thread, so the two containers need no
// lock.
class Station
{
public:
    Station(Session &session, TaskRunner &runner, BootCheck *check, bool skip_done)
        : session_(session), runner_(runner), check_(check), skip_done_(skip_done)
    {
    }

    int run();

private:
    Session &session_;
    TaskRunner &runner_;
    BootCheck *check_;
    bool skip_done_;
    /* The status of each board seen while no task of ours held it, by board id. */
    std::map<std::string, std::string> seen_;
    /* Serial numbers flashed successfully in this run. */
    std::set<std::string> done_;

    bool selected(orb_board *board) const;
    void board_event(orb_board *board, orb_monitor_event event);
    void flash(orb_board *board);
    void ended(orb_board *board, const TaskEnd &end);
};

bool Station::selected(orb_board *board) const
{
    if (!is_programmable_board(board))
        return false;
    /* -B only: ORB_BOARD, a default for commands on one board, does not narrow a station. */
    const auto &tags = session_.options().boards;
    if (tags.empty())
        return true;
    for (const auto &tag : tags) {
        if (board_matches(board, tag))
            return true;
    }
    return false;
}

void Station::board_event(orb_board *board, orb_monitor_event event)
{
    std::string id = orb_board_get_id(board);
    if (event == ORB_MONITOR_EVENT_DROPPED) {
        seen_.erase(id);
        return;
    }
    /* Without a reader for the results, no new board is taken; the station ends. */
    if (runner_.busy(board) || !selected(board) || session_.output_lost())
        return;
    std::string status = board_status_name(board);
    auto it = seen_.find(id);
    // From "running" to "bootloader" with no task active is an appearance, while "bootloader" to
    // "running" is not. A "missing" board is only recorded, so its next other status counts.
    bool appeared = status != "missing" && (it == seen_.end() || it->second == "missing" ||
                                            (it->second == "running" && status == "bootloader"));
    // Stored before flash(): a task that fails to start calls ended() from within it, and that
    // newer status must stay.
    seen_[id] = status;
    if (appeared)
        flash(board);
}

void Station::flash(orb_board *board)
{
    const char *serial = orb_board_get_serial_number(board);
    // A board without a serial number cannot be recognised again, so it is never skipped.
    if (skip_done_ && serial && *serial && done_.count(serial)) {
        TaskEnd end;
        end.board = orb_board_get_tag(board);
        end.task = "upload";
        end.result = "skipped";
        end.message = std::string("serial number ") + serial + " already flashed in this run";
        end.status = board_status_name(board);
        session_.output().station_result(end);
        return;
    }
    if (check_)
        check_->follow(board);
    runner_.start(board);
}

void Station::ended(orb_board *board, const TaskEnd &end)
{
    // Events were ignored while the task held the board. If an upload that began at "running"
    // leaves it in "bootloader", the stale entry would make the next event flash it again.
    seen_[orb_board_get_id(board)] = board_status_name(board);
    const char *serial = orb_board_get_serial_number(board);
    if (end.result == "success" && serial && *serial)
        done_.insert(serial);
    session_.output().station_result(end);
}

int Station::run()
{
    runner_.on_end = [this](orb_board *board, const TaskEnd &end) { ended(board, end); };
    int listener = -1;
    // The callback runs once the runner has its pool, which flash() needs.
    int code = runner_.run_open([this, &listener] {
        listener = session_.add_listener(
            [this](orb_board *board, orb_monitor_event event) { board_event(board, event); });
        /* The boards present now are appearances too. */
        orb_monitor_list(
            session_.monitor(),
            [](orb_board *board, orb_monitor_event event, void *udata) {
                static_cast<Station *>(udata)->board_event(board, event);
                return 0;
            },
            this);
        if (session_.options().shows(ORB_LOG_INFO))
            session_.output().log(ORB_LOG_INFO, 0, {}, "Waiting for boards; press Ctrl-C to stop");
    });
    // Ids start at 0; -1 means the run failed before the callback.
    if (listener >= 0)
        session_.remove_listener(listener);
    // The handler captures this station, which the runner outlives.
    runner_.on_end = nullptr;
    return code;
}

} // namespace

int run_station(Session &session, TaskRunner &runner, BootCheck *check, bool skip_done)
{
    Station station(session, runner, check, skip_done);
    return station.run();
}

} // namespace orbcli
