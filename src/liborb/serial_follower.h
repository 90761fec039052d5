// SPDX-License-Identifier: MIT
/**
 * @file
 * liborb: following one board's serial output by the board's identity.
 *
 * A serial follower holds the serial interface of one board (its USB serial line or its
 * Seremu interface) open whenever the board shows one. When the board reboots, is
 * flashed, is unplugged and plugged again (on any port, any device node), or is dropped by
 * the monitor and found again as a new record with the same id, the follower closes what
 * went away and opens what came back. What the board sends and every change of the link
 * are queued as events behind one descriptor, which a caller's event loop waits on; the
 * caller then takes the events with orb_serial_follower_process(). Writes go to the
 * interface open at the time, with a chosen line ending.
 *
 * Line rate: a generic USB serial device (a board of the Generic class) gets the follower's
 * rate. A board whose USB serial line is virtual (a Teensy running its program) gets
 * 115200 whatever the follower's rate, because on such a line the rate only carries
 * requests (134 baud asks the board to reboot into its bootloader).
 *
 * Threads: a follower is tied to the monitor of its board. Create and free it on the
 * monitor's thread: it registers a monitor callback and follows the board inside
 * orb_monitor_refresh(), on that thread. Every other function may be called from any
 * thread; orb_serial_follower_process() by one thread at a time (its callback runs there,
 * without any lock of the follower held, so it may write). Free every follower of a
 * monitor before the monitor.
 */

#ifndef LIBORB_SERIAL_FOLLOWER_H
#define LIBORB_SERIAL_FOLLOWER_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#include <liborb/common.h>
#include <liborb/system.h>
#include <liborb/monitor.h>

#ifdef __cplusplus
extern "C" {
#endif

/** A serial follower (opaque). */
typedef struct orb_serial_follower orb_serial_follower;

/** Open nothing before the board has shown its bootloader, so that only the output of the
 * program started after an upload is seen. */
#define ORB_SERIAL_FOLLOWER_AFTER_BOOTLOADER 1

/** Rate given to generic serial devices when the caller names none. */
#define ORB_SERIAL_FOLLOWER_DEFAULT_RATE 115200

/** What ends a line written with orb_serial_follower_write(). */
typedef enum orb_serial_line_ending {
    /** "\n" (the text is sent as it is). */
    ORB_SERIAL_LINE_ENDING_LF = 0,
    /** No line ending: each "\n" of the text is left out. */
    ORB_SERIAL_LINE_ENDING_NONE = 1,
    /** "\r" in place of each "\n". */
    ORB_SERIAL_LINE_ENDING_CR = 2,
    /** "\r\n" in place of each "\n". */
    ORB_SERIAL_LINE_ENDING_CRLF = 3
} orb_serial_line_ending;

/** Kinds of orb_serial_event. */
typedef enum orb_serial_event_type {
    /** The serial interface of the board was opened; reading starts. */
    ORB_SERIAL_EVENT_CONNECTED = 0,
    /** The open interface went away (or failed); the follower waits for the board. */
    ORB_SERIAL_EVENT_DISCONNECTED = 1,
    /** Bytes the board sent. */
    ORB_SERIAL_EVENT_DATA = 2
} orb_serial_event_type;

/** One event of a follower, valid during the callback that receives it. */
typedef struct orb_serial_event {
    /** What happened. */
    orb_serial_event_type type;
    /** CONNECTED and DISCONNECTED: the device node path of the interface opened or lost;
     * null for DATA. */
    const char *path;
    /** DATA: the bytes received, in order; null otherwise. */
    const char *data;
    /** DATA: the number of bytes at @c data; 0 otherwise. */
    size_t size;
} orb_serial_event;

/**
 * Receives the events of orb_serial_follower_process(), on the thread that calls it. It may
 * write to the follower and change its settings; it must not process or free it.
 *
 * @param follower The follower.
 * @param event    The event (and its texts, valid during the call only).
 * @param udata    The pointer given to orb_serial_follower_process().
 * @return 0 to go on; a non-zero value stops the delivery: the events not yet delivered
 *         stay queued (the descriptor stays readable) and the value is returned by
 *         orb_serial_follower_process().
 */
typedef int orb_serial_event_func(orb_serial_follower *follower, const orb_serial_event *event,
                                  void *udata);

/**
 * Create a follower of @p board, on the thread of the board's monitor. When the board
 * shows a serial interface now (and @p flags do not ask to wait for the bootloader), it is
 * opened at once and a CONNECTED event is queued.
 *
 * @param board     The board, which must be in a monitor; the follower keeps a reference
 *                  on the board it follows.
 * @param flags     0 or ORB_SERIAL_FOLLOWER_AFTER_BOOTLOADER.
 * @param rate      Line rate of generic serial devices, 0 for
 *                  ORB_SERIAL_FOLLOWER_DEFAULT_RATE.
 * @param rfollower Receives the follower.
 * @return 0, ORB_ERROR_NOT_FOUND "Cannot follow unmonitored board '%s'",
 *         ORB_ERROR_MEMORY or ORB_ERROR_SYSTEM.
 */
ORB_API int orb_serial_follower_new(orb_board *board, int flags, unsigned int rate,
                                    orb_serial_follower **rfollower);

/**
 * Close the interface, deregister from the monitor and free the follower, on the monitor's
 * thread, while no other thread uses the follower. Queued events are discarded.
 *
 * @param follower The follower, or null (nothing happens).
 */
ORB_API void orb_serial_follower_free(orb_serial_follower *follower);

/**
 * Add the follower's descriptor to @p set. It stays the same for the follower's life and
 * is readable while events wait (queued link events, or data on the open interface): call
 * orb_serial_follower_process() then.
 *
 * @param follower The follower.
 * @param set      The set to add to.
 * @param id       The id of the entry.
 */
ORB_API void orb_serial_follower_get_descriptors(const orb_serial_follower *follower,
                                                 orb_descriptor_set *set, int id);

/**
 * Deliver the pending events to @p f, in the order they happened: link events as the
 * monitor saw them, then what the open interface has to read now (a bounded amount per
 * call, so that a fast talker cannot hold the caller's loop). Never waits. A read that
 * fails or finds the interface hung up closes it and gives a DISCONNECTED event; such
 * failures of a board going away are not reported as errors.
 *
 * @param follower The follower.
 * @param f        The callback.
 * @param udata    Handed to @p f.
 * @return 0 when every pending event was delivered, the non-zero result of @p f that
 *         stopped the delivery, or ORB_ERROR_MEMORY.
 */
ORB_API int orb_serial_follower_process(orb_serial_follower *follower, orb_serial_event_func *f,
                                        void *udata);

/**
 * Write @p size bytes of @p buf to the open interface, each "\n" replaced by the line
 * ending (see orb_serial_follower_set_line_ending()). Waits as the interface's own writes
 * do (a generic serial write at most 5 s); the follower's other work goes on meanwhile.
 *
 * @param follower The follower.
 * @param buf      The text.
 * @param size     The number of bytes of @p buf.
 * @return The number of bytes of @p buf consumed (all of them on success), 0 while no
 *         interface is open (nothing is sent and nothing is reported), or the error of the
 *         write (reported; the link's fate is told by its events).
 */
ORB_API ssize_t orb_serial_follower_write(orb_serial_follower *follower, const char *buf,
                                          size_t size);

/**
 * Choose what replaces each "\n" of written text; ORB_SERIAL_LINE_ENDING_LF at creation.
 *
 * @param follower The follower.
 * @param ending   The line ending.
 */
ORB_API void orb_serial_follower_set_line_ending(orb_serial_follower *follower,
                                                 orb_serial_line_ending ending);

/**
 * Change the line rate of generic serial devices, for the open interface at once and for
 * every interface opened later.
 *
 * @param follower The follower.
 * @param rate     The rate, 0 for ORB_SERIAL_FOLLOWER_DEFAULT_RATE.
 * @return 0, or the error of setting the open interface's line (the rate is kept for later
 *         interfaces all the same).
 */
ORB_API int orb_serial_follower_set_rate(orb_serial_follower *follower, unsigned int rate);

/**
 * Whether an interface is open now. The answer may be out of date as soon as it is given
 * (the monitor's thread may close it); events tell each change.
 *
 * @param follower The follower.
 * @return True while the follower holds an open interface.
 */
ORB_API bool orb_serial_follower_is_connected(orb_serial_follower *follower);

/**
 * The board record followed now: the one given at creation, or the record with the same
 * id that the monitor created after dropping it. Call on the monitor's thread.
 *
 * @param follower The follower.
 * @return The board (no reference taken for the caller).
 */
ORB_API orb_board *orb_serial_follower_get_board(const orb_serial_follower *follower);

#ifdef __cplusplus
}
#endif

#endif
