// SPDX-License-Identifier: MIT
/*
 * upload --watch: station mode for production benches. Every matching board is flashed
 * as it appears (the boards present at start, then each one plugged in or entering its
 * bootloader by itself), in parallel, once per appearance, with one result line per board,
 * until interrupted. A board's own return after the reset that ends its upload belongs to
 * the same appearance; a new one is an unplug and plug, or the bootloader entered without
 * orb. With --skip-done, a serial number flashed successfully in this run is skipped.
 */

#ifndef ORB_STATION_H
#define ORB_STATION_H

#include "session.h"
#include "task_runner.h"

namespace orbcli
{

class BootCheck;

/* Runs the station until interrupted: 0 when every board it flashed succeeded, else 10. */
int run_station(Session &session, TaskRunner &runner, BootCheck *check, bool skip_done);

} // namespace orbcli

#endif
