// SPDX-License-Identifier: MIT
/**
 * @file
 * liborb: the board library.
 *
 * This is the library's chief header: it brings every public liborb header and declares
 * the operations on boards and their interfaces (identity, tags, interface opening by
 * capability, serial I/O, the direct upload, reset and reboot, waiting for a capability)
 * and the board tasks (upload, reset, reboot, send) that run them on a thread pool.
 *
 * Conventions: every fallible function returns 0 (or a positive count where it says so)
 * on success and a negative orb error code on failure; the failure has already been
 * reported through the message system when the function returns. Out parameters come last
 * and are written only on success.
 */

#ifndef ORB_BOARD_H
#define ORB_BOARD_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <liborb/common.h>
#include <liborb/system.h>
#include <liborb/firmware.h>
#include <liborb/model.h>
#include <liborb/task.h>
#include <liborb/monitor.h>
#include <liborb/ini.h>
#include <liborb/serial_follower.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Repeated from monitor.h and libkel/device.h, documented there. */
/** @cond */
typedef struct orb_board orb_board;
typedef struct orb_board_interface orb_board_interface;
typedef struct orb_monitor orb_monitor;
typedef struct kel_device kel_device;
typedef struct kel_port kel_port;
/** @endcond */

/**
 * @name Boards: references and identity
 *
 * The accessors are plain reads without locking. The strings they return stay valid while
 * the caller holds a board reference, also after they were replaced (by the monitor or by
 * orb_board_set_tag()).
 * @{
 */

/**
 * Take one more reference on @p board.
 *
 * @param board The board.
 * @return @p board.
 */
ORB_API orb_board *orb_board_ref(orb_board *board);

/**
 * Drop one reference. The last one frees the board's strings, releases its interfaces (an
 * interface that nobody else holds closes its port and releases its device) and the record.
 * It does not touch the board's current task: a board task clears it itself when it
 * finalizes.
 *
 * @param board The board, or null (nothing happens).
 */
ORB_API void orb_board_unref(orb_board *board);

/**
 * The monitor that owns the board.
 *
 * @param board The board.
 * @return The monitor, or null once the board is dropped or the monitor stopped.
 */
ORB_API orb_monitor *orb_board_get_monitor(const orb_board *board);

/**
 * The board status.
 *
 * @param board The board.
 * @return Dropped, missing or online.
 */
ORB_API orb_board_status orb_board_get_status(const orb_board *board);

/**
 * The board's identity.
 *
 * @param board The board.
 * @return "<serial>-<family>" as built by its device class.
 */
ORB_API const char *orb_board_get_id(const orb_board *board);

/**
 * The name used for the board in messages.
 *
 * @param board The board.
 * @return Its own tag once set, else its id.
 */
ORB_API const char *orb_board_get_tag(const orb_board *board);

/**
 * The USB location that groups the board's interfaces.
 *
 * @param board The board.
 * @return The location (e.g. "usb-1-2-3").
 */
ORB_API const char *orb_board_get_location(const orb_board *board);

/**
 * The board's serial number as text.
 *
 * @param board The board.
 * @return The text, or null when unknown.
 */
ORB_API const char *orb_board_get_serial_number(const orb_board *board);

/**
 * The board's description (USB product string or the bootloader's name).
 *
 * @param board The board.
 * @return The text, or null.
 */
ORB_API const char *orb_board_get_description(const orb_board *board);

/**
 * The board's model.
 *
 * @param board The board.
 * @return An index into orb_models.
 */
ORB_API orb_model orb_board_get_model(const orb_board *board);

/**
 * Store @p model as the board's model (used to restore a remembered model).
 *
 * @param board The board.
 * @param model An index into orb_models.
 */
ORB_API void orb_board_set_model(orb_board *board, orb_model model);

/**
 * The board's capabilities.
 *
 * @param board The board.
 * @return A mask with bit n set for capability n (orb_board_capability).
 */
ORB_API int orb_board_get_capabilities(const orb_board *board);

/**
 * Give the board a tag of its own, or make the tag the id again. Any thread, at any time:
 * the previous tag stays valid until the board is freed, so a thread that is formatting a
 * message with it is not disturbed.
 *
 * @param board The board.
 * @param tag   The new tag (copied), or null for the id.
 * @return 0 or ORB_ERROR_MEMORY (the tag is then unchanged).
 */
ORB_API int orb_board_set_tag(orb_board *board, const char *tag);

/**
 * Whether @p board matches the identity text @p tag, as typed by a user.
 *
 * Null matches every board; a board's own tag matches exactly. Otherwise the text reads
 * "[serial][-family][@location]", each part optional: a "-" introduces the family only
 * before any "-" or "@", everything after the first "@" is the location (dashes included),
 * and an empty part counts as absent. The serial and family parts are compared with the
 * parts of the board's id before and after its first "-" (when both have the part); the
 * location part matches the board's location or the path of one of its interfaces'
 * devices, also through a symbolic link or another name for the same device node.
 *
 * @param board The board.
 * @param tag   The identity text, or null.
 * @return True when the board matches.
 */
ORB_API bool orb_board_matches_tag(orb_board *board, const char *tag);

/** @} */

/**
 * @name Board interfaces
 * @{
 */

/**
 * Walk function of orb_board_list_interfaces().
 *
 * @param iface The interface.
 * @param udata The pointer given to orb_board_list_interfaces().
 * @return 0 to go on; non-zero stops the walk.
 */
typedef int orb_board_list_interfaces_func(orb_board_interface *iface, void *udata);

/**
 * Call @p f for each present interface of the board, in list order, with the board's
 * interface lock held (so @p f must not call operations that take it, such as
 * orb_board_open_interface() or orb_board_matches_tag()).
 *
 * @param board The board.
 * @param f     Called for each interface.
 * @param udata Handed to @p f.
 * @return 0 or the first non-zero result of @p f.
 */
ORB_API int orb_board_list_interfaces(orb_board *board, orb_board_list_interfaces_func *f,
                                      void *udata);

/**
 * Open the interface that serves @p capability. Opens are counted: the port is opened by
 * the first and closed by the last close.
 *
 * @param board      The board.
 * @param capability An orb_board_capability.
 * @param riface     Receives an interface with an open port and one reference for the
 *                   caller, to be given back with orb_board_interface_close().
 * @return 1 on success; 0 when no interface serves the capability (@p riface untouched); or
 *         a negative error of the opening, which leaves the interface as it was.
 */
ORB_API int orb_board_open_interface(orb_board *board, int capability,
                                     orb_board_interface **riface);

/**
 * Take one more reference on @p iface.
 *
 * @param iface The interface.
 * @return @p iface.
 */
ORB_API orb_board_interface *orb_board_interface_ref(orb_board_interface *iface);

/**
 * Drop one reference; the last one closes the port and frees the record.
 *
 * @param iface The interface, or null (nothing happens).
 */
ORB_API void orb_board_interface_unref(orb_board_interface *iface);

/**
 * Open @p iface (counted like orb_board_open_interface()) and take a reference for the
 * caller. Pair with orb_board_interface_close().
 *
 * @param iface The interface.
 * @return 0 or a negative error.
 */
ORB_API int orb_board_interface_open(orb_board_interface *iface);

/**
 * Undo one successful open: the last close closes the port. Releases the reference that the
 * open took. An interface the monitor has removed stays usable through handles still open;
 * its port closes with the last close.
 *
 * @param iface The interface, or null (nothing happens).
 */
ORB_API void orb_board_interface_close(orb_board_interface *iface);

/**
 * Display name of the interface.
 *
 * @param iface The interface.
 * @return "Serial", "HalfKay", "Seremu" or "RawHID".
 */
ORB_API const char *orb_board_interface_get_name(const orb_board_interface *iface);

/**
 * Capabilities of the interface.
 *
 * @param iface The interface.
 * @return A capability mask (bit n for capability n).
 */
ORB_API int orb_board_interface_get_capabilities(const orb_board_interface *iface);

/**
 * The interface's device.
 *
 * @param iface The interface.
 * @return The device (no reference taken).
 */
ORB_API kel_device *orb_board_interface_get_device(const orb_board_interface *iface);

/**
 * The device node path of the interface.
 *
 * @param iface The interface.
 * @return The path (e.g. "/dev/hidraw3").
 */
ORB_API const char *orb_board_interface_get_path(const orb_board_interface *iface);

/**
 * The USB interface number of the interface's device.
 *
 * @param iface The interface.
 * @return The interface number.
 */
ORB_API uint8_t orb_board_interface_get_interface_number(const orb_board_interface *iface);

/**
 * The open port of the interface.
 *
 * @param iface The interface.
 * @return The port, or null while the interface is closed.
 */
ORB_API kel_port *orb_board_interface_get_handle(const orb_board_interface *iface);

/**
 * Add the open port's pollable descriptor to @p set; adds nothing while the interface is
 * closed.
 *
 * @param iface The interface.
 * @param set   The set to add to.
 * @param id    The id of the new entry.
 */
ORB_API void orb_board_interface_get_descriptors(const orb_board_interface *iface,
                                                 orb_descriptor_set *set, int id);

/** @} */

/**
 * @name Direct board operations
 *
 * Each opens the interface that serves the capability it needs, performs one device-class
 * operation on it and closes it again. A board without such an interface fails with
 * ORB_ERROR_MODE and a message naming the board's tag.
 * @{
 */

/**
 * Progress function of an upload: called before the first block (with @p uploaded 0) and
 * after each block.
 *
 * @param board      The board being written.
 * @param fw         The firmware being written.
 * @param uploaded   The bytes written so far.
 * @param flash_size The flash capacity of the board's model.
 * @param udata      The pointer given to the upload.
 * @return 0 to go on; a non-zero result stops the upload and becomes its result.
 */
typedef int orb_upload_progress_func(const orb_board *board, const orb_firmware *fw,
                                     size_t uploaded, size_t flash_size, void *udata);

/**
 * Read serial data from the board's serial interface.
 *
 * @param board   The board.
 * @param buf     Receives the data.
 * @param size    The room in @p buf.
 * @param timeout The longest wait in ms (negative: no limit).
 * @return The byte count (0: nothing arrived in time) or an error; ORB_ERROR_MODE "Board
 *         '%s' is not available for serial I/O" without a serial interface.
 */
ORB_API ssize_t orb_board_serial_read(orb_board *board, char *buf, size_t size, int timeout);

/**
 * Write serial data to the board's serial interface.
 *
 * @param board The board.
 * @param buf   The data.
 * @param size  The number of bytes in @p buf.
 * @return The byte count (possibly less than @p size) or an error; ORB_ERROR_MODE without a
 *         serial interface.
 */
ORB_API ssize_t orb_board_serial_write(orb_board *board, const char *buf, size_t size);

/**
 * Write @p fw into the flash of a board that shows its bootloader.
 *
 * @param board The board.
 * @param fw    The firmware to write.
 * @param f     Called for progress; may be null.
 * @param udata Handed to @p f.
 * @return 0 or an error; ORB_ERROR_MODE "Cannot upload to board '%s'" when the board cannot
 *         upload now.
 */
ORB_API int orb_board_upload(orb_board *board, orb_firmware *fw, orb_upload_progress_func *f,
                             void *udata);

/**
 * Start the uploaded program from the bootloader.
 *
 * @param board The board.
 * @return 0 or an error; ORB_ERROR_MODE "Cannot reset board '%s'".
 */
ORB_API int orb_board_reset(orb_board *board);

/**
 * Ask the running program to enter its bootloader.
 *
 * @param board The board.
 * @return 0 or an error; ORB_ERROR_MODE "Cannot reboot board '%s'".
 */
ORB_API int orb_board_reboot(orb_board *board);

/**
 * Wait until the board has @p capability. On the monitor's own thread the wait refreshes
 * the monitor; on any other thread it sleeps until the monitor's thread has refreshed it.
 *
 * @param board      The board.
 * @param capability An orb_board_capability.
 * @param timeout    The longest wait in ms (negative: no limit).
 * @return 1 when the capability is present, 0 on timeout, or ORB_ERROR_NOT_FOUND when the
 *         board is dropped ("Board '%s' has disappeared") or not monitored ("Cannot wait on
 *         unmonitored board '%s'").
 */
ORB_API int orb_board_wait_for(orb_board *board, int capability, int timeout);

/** @} */

/**
 * @name Board tasks
 *
 * Each function checks that the board is free (else ORB_ERROR_BUSY "Board '%s' is busy on
 * task '%s'"), and returns a ready task named "<verb>@<tag>" that holds a reference on the
 * board and the data it needs; the caller owns one task reference, sets the task's pool and
 * message callback and starts it (orb_task_start) or runs it (orb_task_join). The board is
 * busy until the task has finalized: right after its run function, or when the task is freed
 * unrun. After a successful upload the task's result is the firmware that was uploaded
 * (an orb_firmware with a reference of its own, released with the task).
 * @{
 */

/** Do not trigger a reboot: wait without limit for the user to start the bootloader. */
#define ORB_UPLOAD_WAIT 1
/** Do not reset the board after the upload. */
#define ORB_UPLOAD_NORESET 2
/** Upload the first firmware without checking that it fits the board's model. */
#define ORB_UPLOAD_NOCHECK 4

/** How long upload and reset tasks wait, by default, for the board to run its program
    after the reset, in ms (see orb_board_task_set_program_timeout()). */
#define ORB_PROGRAM_WAIT_TIMEOUT 8000

/** Most candidate firmwares that one upload considers; further ones are ignored. */
#define ORB_UPLOAD_MAX_FIRMWARES 256

/**
 * Create an upload task. When run, the task reboots the board into its bootloader if
 * needed, picks the first firmware that fits the board's model, writes it and resets the
 * board into it. Phases: rebooting and waiting_bootloader (only for a board that runs its
 * program; waiting_button after ORB_BUTTON_HINT_DELAY without an answer, or at once with
 * ORB_UPLOAD_WAIT), writing, then resetting and waiting_program (not with
 * ORB_UPLOAD_NORESET), and done.
 *
 * @param board     The board.
 * @param fws       The candidate firmwares; each gets a reference of the task.
 * @param fws_count The number of entries of @p fws, at least 1.
 * @param flags     ORB_UPLOAD_* flags.
 * @param rtask     Receives the task and its reference.
 * @return 0 or an error (ORB_ERROR_PARAMETER without any firmware).
 */
ORB_API int orb_upload(orb_board *board, orb_firmware **fws, unsigned int fws_count, int flags,
                       orb_task **rtask);

/**
 * Create a task that starts the board's program (rebooting it first when it must).
 * Phases: rebooting and waiting_bootloader (only when the board cannot reset as it is),
 * resetting, waiting_program, done.
 *
 * @param board The board.
 * @param rtask Receives the task and its reference.
 * @return 0 or an error.
 */
ORB_API int orb_reset(orb_board *board, orb_task **rtask);

/**
 * Create a task that sends the board to its bootloader.
 * Phases: rebooting, waiting_bootloader (waiting_button after ORB_BUTTON_HINT_DELAY), done.
 *
 * @param board The board.
 * @param rtask Receives the task and its reference.
 * @return 0 or an error.
 */
ORB_API int orb_reboot(orb_board *board, orb_task **rtask);

/**
 * Create a task that writes a copy of @p size bytes of @p buf to the board's serial
 * interface. Phases: writing, done (also for orb_send_file()).
 *
 * @param board The board.
 * @param buf   The data, copied now.
 * @param size  The number of bytes in @p buf.
 * @param rtask Receives the task and its reference.
 * @return 0 or an error.
 */
ORB_API int orb_send(orb_board *board, const void *buf, size_t size, orb_task **rtask);

/**
 * Create a task that writes the file @p filename to the board's serial interface. The file
 * is opened now: a missing, unreadable or empty file fails here with its own message, and
 * so does anything but a regular file (a FIFO, a device, a socket: "File '%s' is not a
 * regular file"). The task sends exactly the size measured here; a file that shrinks
 * before it is sent fails the task with ORB_ERROR_IO, saying how many bytes were sent.
 *
 * @param board    The board.
 * @param filename The file to send.
 * @param rtask    Receives the task and its reference.
 * @return 0 or an error.
 */
ORB_API int orb_send_file(orb_board *board, const char *filename, orb_task **rtask);

/**
 * Set how long an upload or reset task waits for the board to run its program after the
 * reset. Before the task starts.
 *
 * @param task    An upload or reset task.
 * @param timeout The longest wait in ms (negative: no limit); ORB_PROGRAM_WAIT_TIMEOUT
 *                unless set.
 * @return 0, or ORB_ERROR_PARAMETER for another kind of task or a task that has started.
 */
ORB_API int orb_board_task_set_program_timeout(orb_task *task, int timeout);

/** @} */

#ifdef __cplusplus
}
#endif

#endif
