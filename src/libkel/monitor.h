// SPDX-License-Identifier: MIT
/**
 * @file
 * Device enumeration and hotplug monitoring.
 *
 * kel_enumerate() walks the USB HID and serial interfaces present once; a kel_monitor keeps
 * the live list of present interfaces and follows arrivals and removals, exposing a single
 * pollable descriptor so that the caller's event loop can wait for changes. kel_poll() waits
 * on several descriptors at once.
 *
 * A monitor is used from one thread at a time; notifications are only delivered inside
 * kel_monitor_refresh(), on the calling thread. kel_enumerate(), kel_find() and kel_poll()
 * may run on any thread.
 */

#ifndef LIBKEL_MONITOR_H
#define LIBKEL_MONITOR_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <libkel/device.h>

#ifdef __cplusplus
extern "C" {
#endif

/**
 * The live list of present devices behind one pollable descriptor. Opaque; created with
 * kel_monitor_new(), released with kel_monitor_free().
 */
typedef struct kel_monitor kel_monitor;

/** One descriptor to wait on with kel_poll(). */
typedef struct kel_poll_source {
    /** The descriptor to wait on (must be below 1024). */
    int desc;
    /** The caller's pointer, never touched by kel_poll(). */
    void *udata;
    /** Set by kel_poll(): 1 when desc is readable after the wait, else 0. */
    int ready;
} kel_poll_source;

/**
 * Calls @p callback for every present device admitted by the match specifications @p specs
 * (@p count of them; a null list admits every device, a non-null list with a count of 0
 * admits none). HID devices are always visited before serial devices. Each device is
 * described at debug level ("Enumerate ...") before the callback sees it. The device is
 * valid during the callback; a callback that keeps it takes its own reference.
 *
 * @param specs    The match specifications, or null.
 * @param count    The number of specifications in @p specs.
 * @param callback Called for each admitted device.
 * @param udata    Handed to @p callback.
 * @return 0 when all devices were visited, the callback's first non-zero result (which
 *         stops the walk), or a negative error code.
 */
KEL_API int kel_enumerate(const kel_match_spec *specs, unsigned int count,
                          kel_enumerate_func callback, void *udata);

/**
 * Finds the first present device admitted by @p specs / @p count (same rules and order as
 * kel_enumerate()).
 *
 * @param specs The match specifications, or null.
 * @param count The number of specifications in @p specs.
 * @param rdev  Receives a new reference owned by the caller (release it with
 *              kel_device_unref()); untouched when no device is found.
 * @return 1 when a device was found, 0 when none was, or a negative error code.
 */
KEL_API int kel_find(const kel_match_spec *specs, unsigned int count, kel_device **rdev);

/**
 * Creates a stopped monitor that admits devices with @p specs / @p count. The list is
 * borrowed: the caller keeps it alive and unchanged for the monitor's life. The monitor's
 * descriptor is valid from here to kel_monitor_free().
 *
 * @param specs    The match specifications, or null.
 * @param count    The number of specifications in @p specs.
 * @param rmonitor Receives the monitor on success; nothing is stored and nothing left behind
 *                 on failure.
 * @return 0, or a negative error code.
 */
KEL_API int kel_monitor_new(const kel_match_spec *specs, unsigned int count,
                            kel_monitor **rmonitor);

/**
 * Releases the monitor: its notifications, its descriptor and its references on the listed
 * devices (other holders keep valid records).
 *
 * @param monitor The monitor, or null (nothing happens).
 */
KEL_API void kel_monitor_free(kel_monitor *monitor);

/**
 * The descriptor that is readable while notifications are pending (and only then); call
 * kel_monitor_refresh() when it is.
 *
 * @param monitor The monitor.
 * @return The descriptor, which belongs to the monitor.
 */
KEL_API int kel_monitor_get_poll_handle(const kel_monitor *monitor);

/**
 * Arms the notifications and fills the device list with every present, admitted device
 * (each described with an "Add" debug line; no callback is called: read the list with
 * kel_monitor_list()). Notifications are armed before the present devices are listed, so
 * that a device arriving meanwhile is not lost; it is listed once.
 *
 * @param monitor The monitor.
 * @return 0 (also when already started) or a negative error code, after which the monitor
 *         is stopped and empty.
 */
KEL_API int kel_monitor_start(kel_monitor *monitor);

/**
 * Disarms the notifications and empties the device list without calling any callback.
 * Nothing happens when the monitor is not started. The monitor can be started again.
 *
 * @param monitor The monitor.
 */
KEL_API void kel_monitor_stop(kel_monitor *monitor);

/**
 * Processes the pending notifications without waiting, calling @p callback for each arrival
 * (after it was added to the list) and each removal (with the device already marked
 * disconnected and still valid during the call). A removal callback's result
 * is ignored; an arrival callback's non-zero result ends the refresh at once and is
 * returned, leaving the notifications not yet processed pending (the descriptor stays
 * readable for the next refresh).
 *
 * @param monitor  The monitor.
 * @param callback Called for each change; may be null.
 * @param udata    Handed to @p callback.
 * @return 0 when everything pending was processed (or the monitor is stopped), an arrival
 *         callback's non-zero result, or a negative error code (the monitor stays started
 *         with the changes handled so far).
 */
KEL_API int kel_monitor_refresh(kel_monitor *monitor, kel_enumerate_func callback, void *udata);

/**
 * Calls @p callback for every device in the list.
 *
 * @param monitor  The monitor.
 * @param callback Called for each listed device.
 * @param udata    Handed to @p callback.
 * @return 0 when all were visited, else the first non-zero result of @p callback, which
 *         stops the walk.
 */
KEL_API int kel_monitor_list(kel_monitor *monitor, kel_enumerate_func callback, void *udata);

/**
 * Waits until at least one of @p count descriptors in @p sources is readable, for at most
 * @p timeout milliseconds (negative: no limit; 0: do not wait). Each source's ready flag is
 * set to 1 when its descriptor is readable, else 0. Descriptors of 1024 and above are
 * refused (every ready flag is then 0).
 *
 * @param sources The descriptors to wait on; their ready flags are set.
 * @param count   The number of entries of @p sources.
 * @param timeout The longest wait in milliseconds (negative: no limit; 0: do not wait).
 * @return The number of readable descriptors, 0 on timeout, or a negative error code.
 */
KEL_API int kel_poll(kel_poll_source *sources, unsigned int count, int timeout);

#ifdef __cplusplus
}
#endif

#endif
