// SPDX-License-Identifier: MIT
/**
 * @file
 * liborb: the board monitor.
 *
 * A board is one physical microcontroller board as the user sees it, whatever USB
 * interfaces it shows at the moment: its running program, its bootloader, or several
 * interfaces at once. The board monitor follows the device library's arrivals and removals,
 * groups interfaces into boards by the USB location of their device, asks the device
 * classes whether an interface belongs to a known board, keeps a board that has briefly
 * gone (a reboot, a switch to the bootloader) for a drop delay, and reports every change to
 * registered callbacks as a monitor event.
 *
 * Threads: a monitor belongs to the thread that created it (its main thread). Start,
 * refresh, list, callback registration and stop run there, and callbacks are called there,
 * synchronously. Other threads only read boards and wait for changes with
 * orb_monitor_wait(), which sleeps until the main thread's next refresh.
 *
 * The operations on boards and interfaces (accessors, references, opening interfaces,
 * uploads) are declared in board.h.
 */

#ifndef ORB_MONITOR_H
#define ORB_MONITOR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <liborb/common.h>
#include <liborb/system.h>

#ifdef __cplusplus
extern "C" {
#endif

/** A board: one physical device and its present interfaces (opaque; see board.h). */
typedef struct orb_board orb_board;
/** One USB interface of a board (opaque; see board.h). */
typedef struct orb_board_interface orb_board_interface;
/** The board monitor (opaque). */
typedef struct orb_monitor orb_monitor;

/** Status of a board. */
typedef enum orb_board_status {
    /** Removed for good: in no monitor any more (also the value while being created). */
    ORB_BOARD_STATUS_DROPPED = 0,
    /** Every interface has gone; the board is kept for the drop delay. */
    ORB_BOARD_STATUS_MISSING = 1,
    /** At least one interface is present. */
    ORB_BOARD_STATUS_ONLINE = 2
} orb_board_status;

/** What happened to a board, as told to monitor callbacks. */
typedef enum orb_monitor_event {
    /** A new board appeared. */
    ORB_MONITOR_EVENT_ADDED = 0,
    /** The interfaces or the identity of a board changed; the board is online. */
    ORB_MONITOR_EVENT_CHANGED = 1,
    /** The board became missing (its last interface went away). */
    ORB_MONITOR_EVENT_DISAPPEARED = 2,
    /** The board was dropped from the monitor. */
    ORB_MONITOR_EVENT_DROPPED = 3
} orb_monitor_event;

/**
 * Monitor callback, called on the monitor's thread.
 *
 * @param board The board.
 * @param event What happened to it.
 * @param udata The user pointer given at registration.
 * @return 0 to stay registered, a positive value to be removed after this call, or a
 *         negative error code to stop the delivery of this event to the callbacks registered
 *         later (they stay registered); the code then becomes the result of the monitor
 *         operation that raised the event.
 */
typedef int orb_monitor_callback_func(orb_board *board, orb_monitor_event event, void *udata);

/**
 * Predicate of orb_monitor_wait().
 *
 * @param monitor The monitor waited on.
 * @param udata   The pointer given to orb_monitor_wait().
 * @return 0 to keep waiting; any other value ends the wait and is its result.
 */
typedef int orb_monitor_wait_func(orb_monitor *monitor, void *udata);

/**
 * Create a stopped monitor on the calling thread, which becomes its main thread.
 *
 * The drop delay is read from the environment variable ORBKIT_DROP_BOARD_DELAY (in
 * milliseconds, read as a base-10 integer; text that is not a number reads as 0; a negative
 * value means that missing boards are never dropped), 15000 when it is not set. The device
 * monitor is created with the device class match table, which must not change afterwards.
 *
 * @param rmonitor Receives the monitor on success.
 * @return 0, or ORB_ERROR_MEMORY, ORB_ERROR_SYSTEM or a translated device-library error
 *         (nothing is left allocated then).
 */
ORB_API int orb_monitor_new(orb_monitor **rmonitor);

/**
 * Stop and free the monitor. Boards that callers still hold stay valid with a null monitor
 * and their last status. Threads waiting on the monitor (orb_monitor_wait(),
 * orb_board_wait_for()) are woken and their waits fail; the free returns once they have
 * left.
 *
 * @param monitor The monitor, or null (nothing happens).
 */
ORB_API void orb_monitor_free(orb_monitor *monitor);

/**
 * Add the monitor's two descriptors to @p set, both with @p id: the device monitor's, then
 * the drop timer's. Call orb_monitor_refresh() when either becomes readable.
 *
 * @param monitor The monitor.
 * @param set     The set to add to.
 * @param id      The id of both entries.
 */
ORB_API void orb_monitor_get_descriptors(orb_monitor *monitor, orb_descriptor_set *set, int id);

/**
 * Start monitoring: start the device monitor and handle every device already present as
 * if it had just arrived (callbacks see ADDED events).
 *
 * @param monitor The monitor.
 * @return 0 (also when already started) or the first failure, after which the monitor is
 *         stopped again.
 */
ORB_API int orb_monitor_start(orb_monitor *monitor);

/**
 * Stop monitoring (nothing happens when not started). No event is raised: every board
 * leaves the monitor with its last status and a null monitor, and the monitor's references
 * on boards and interfaces are released. The monitor can be started again.
 *
 * @param monitor The monitor.
 */
ORB_API void orb_monitor_stop(orb_monitor *monitor);

/**
 * Handle pending work: drop the missing boards whose drop delay has run out (when the drop
 * timer has fired), then the pending device arrivals and removals. Callbacks run inside.
 * After a successful refresh, threads waiting in orb_monitor_wait() are woken.
 *
 * @param monitor The monitor.
 * @return 0 or an error: a failure while handling an arrival (the new interface is
 *         discarded; later notifications stay pending for the next refresh), a callback's
 *         negative result, or a timer failure.
 */
ORB_API int orb_monitor_refresh(orb_monitor *monitor);

/**
 * Register @p f with @p udata, after the callbacks already registered.
 *
 * @param monitor The monitor.
 * @param f       The callback.
 * @param udata   Handed to @p f.
 * @return The callback's id (0 or above, unique within the monitor) or ORB_ERROR_MEMORY.
 */
ORB_API int orb_monitor_register_callback(orb_monitor *monitor, orb_monitor_callback_func *f,
                                          void *udata);

/**
 * Remove a registered callback; nothing happens for an unknown id.
 *
 * @param monitor The monitor.
 * @param id      The id returned by orb_monitor_register_callback().
 */
ORB_API void orb_monitor_deregister_callback(orb_monitor *monitor, int id);

/**
 * Call @p f for every online board, in creation order, with the event
 * ORB_MONITOR_EVENT_ADDED. Missing boards are skipped.
 *
 * @param monitor The monitor.
 * @param f       Called for each online board.
 * @param udata   Handed to @p f.
 * @return 0, or the first non-zero result of @p f, which stops the walk.
 */
ORB_API int orb_monitor_list(orb_monitor *monitor, orb_monitor_callback_func *f, void *udata);

/**
 * Wait until @p f returns non-zero.
 *
 * On the monitor's main thread the wait drives the monitor: it refreshes, asks @p f (may be
 * null there, in which case only the timeout or an error ends the wait) and waits on the
 * monitor's descriptors, in a loop. On any other thread it relies on the main thread's
 * refreshes: @p f is required and is called under the monitor's refresh lock, once at the
 * start and again after every refresh. There the wait also ends when the monitor is being
 * freed (ORB_ERROR_NOT_FOUND) and when the pool of the calling worker is being freed
 * (ORB_ERROR_CANCELLED).
 *
 * @param monitor The monitor.
 * @param f       The predicate.
 * @param udata   Handed to @p f.
 * @param timeout The longest wait in ms (negative: no limit).
 * @return The non-zero result of @p f, 0 when the time ran out, or an error (of a refresh
 *         or of the wait).
 */
ORB_API int orb_monitor_wait(orb_monitor *monitor, orb_monitor_wait_func *f, void *udata,
                             int timeout);

#ifdef __cplusplus
}
#endif

#endif
