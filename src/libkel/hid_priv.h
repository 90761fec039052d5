/*
 * HID ports, internal side: the HID backend operations table, the calls by which a backend
 * hands input reports and the removal to the shared port logic (hid.cc), and the report
 * descriptor parser used by the udev device source and the hidraw backend.
 *
 * Split of work: hid.cc owns everything a caller sees (the queue of 128 reports, the
 * notification pipe that is the poll handle, the reader thread and its start handshake,
 * the pending error handed once to the next read, the removed state, the report ID
 * convention, every message of the public functions). A backend only reaches the device:
 * open and close it by its path, tell the largest input report, run the body of the reader
 * thread, send output and feature reports and read feature reports.
 *
 * Errors: unlike most internal tables, the I/O operations of a backend return a negative
 * kel error code WITHOUT reporting it; hid.cc reports it with the message of the
 * situation ("Device '%s' not found", "I/O error while writing to '%s'", ...), so that the
 * messages are the same on every backend. A backend may add a debug line (kel_log) with
 * the system's error text before returning. Two exceptions: the reader body (run_reader),
 * whose failures are platform failures that only the backend can describe, reports them
 * itself with kel_error() and hands the code over; and KEL_ERROR_MEMORY, from any
 * operation, is reported by the backend where memory ran out (kel_error() with the default
 * text, as the guards of guard_priv.h do) and only passed on by hid.cc.
 */

#ifndef LIBKEL_HID_PRIV_H
#define LIBKEL_HID_PRIV_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <libkel/hid.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The HID state of an open port (kel_port.u.hid). Defined and used by hid.cc only; a
   backend sees it as the opaque context of the _kel_hid_port_* calls below. */
struct _kel_hid_port;
typedef struct _kel_hid_port _kel_hid_port;

/* A device opened by a backend. Opaque to hid.cc: each backend casts its own type to and
   from this incomplete type. */
struct _kel_hid_handle;
typedef struct _kel_hid_handle _kel_hid_handle;

typedef struct _kel_hid_backend {
    /* Backend name for debug lines ("hidraw", "virtual"). */
    const char *name;

    /* Name of the platform call that read_feature() uses, for the message
       "%s failed on '%s'" (hidraw: "ioctl(HIDIOCGFEATURE)"). */
    const char *get_feature_call;

    /* Opens the HID device whose kel_device path is @path for reading and writing. Called
       by kel_port_open() on the opening thread; may block briefly (opening a node).
       Returns 0 with the handle stored through @rhandle, or one of these codes, NOT
       reported (hid.cc writes the message):
         KEL_ERROR_NOT_FOUND  the device is gone or the path names nothing
         KEL_ERROR_ACCESS     the process may not open the device
         KEL_ERROR_MEMORY     out of memory (reported)
         KEL_ERROR_SYSTEM     any other failure to open it */
    int (*open)(const char *path, _kel_hid_handle **rhandle);

    /* Closes a handle obtained from open(). Called once, after the reader body (if any)
       has returned; never concurrently with another operation on @handle. */
    void (*close)(_kel_hid_handle *handle);

    /* Tells the size in bytes of the largest input report of the device, NOT counting the
       report ID byte, through @rsize, and through @rnumbered whether the device numbers its
       reports (has report IDs). Called once per open in read mode, before the reader
       starts. Returns 0, or a negative code NOT reported (hid.cc reports "HID device '%s'
       has no valid report size key"). A size of 0 is valid (a device without input
       reports). */
    int (*get_input_info)(_kel_hid_handle *handle, size_t *rsize, bool *rnumbered);

    /* The body of the port's reader thread, run on that thread (created by hid.cc) for
       ports opened in read mode. It must:
         1. prepare what it needs to wait and to deliver, then call
            _kel_hid_port_reader_started(port, 0) exactly once; if the preparation fails,
            report the failure with kel_error() and call
            _kel_hid_port_reader_started(port, code) instead, then return at once.
            kel_port_open() returns as soon as the reader said it started, so from that
            call on every report the device produces must reach the port: a backend whose
            device side delivers through a registered sink or callback registers it
            BEFORE calling _kel_hid_port_reader_started(), or reports sent right after
            kel_port_open() are lost;
         2. deliver each input report with _kel_hid_port_report() as it arrives (the
            backend may also call it from another thread of its own, under the same rule
            as below), hand runtime failures (already reported with kel_error()) with
            _kel_hid_port_error(), and the disappearance of the device with
            _kel_hid_port_removed(), after which it returns;
         3. return as soon as stop_reader() has been called, even when stop_reader() ran
            before run_reader() reached its wait (the stop request is sticky).
       No _kel_hid_port_* call for @port may happen after run_reader() has returned. */
    void (*run_reader)(_kel_hid_handle *handle, _kel_hid_port *port);

    /* Asks the reader body of @handle to return soon. Called by the closing thread, at
       most once, and only after the start handshake ended (run_reader() has called
       _kel_hid_port_reader_started()), possibly after run_reader() returned by itself;
       must not block on the reader and must not fail. hid.cc joins the thread
       afterwards. */
    void (*stop_reader)(_kel_hid_handle *handle);

    /* Sends an output report synchronously on the calling thread. @buf[0] is the report
       ID; @size is at least 2. What goes to the device follows the report ID convention of
       hid.h: for ID 0 the report is @buf + 1 (@size - 1 bytes); for any other ID it is the
       whole buffer, ID byte first. May run concurrently with the reader body and with
       read_feature() / write_feature() of another thread. Returns 0, or one of these codes,
       NOT reported:
         KEL_ERROR_NOT_FOUND  the device is gone (hid.cc marks the port removed)
         KEL_ERROR_IO         the transfer failed (device refused, timed out, ...)
       or KEL_ERROR_MEMORY (reported). */
    int (*write_output)(_kel_hid_handle *handle, const uint8_t *buf, size_t size);

    /* Sends a feature report; same buffer convention, threads and results as
       write_output(). */
    int (*write_feature)(_kel_hid_handle *handle, const uint8_t *buf, size_t size);

    /* Reads feature report @buf[0] (the report ID, set by hid.cc) into @buf + 1, which has
       room for @size - 1 bytes (@size is at least 1). Leaves @buf[0] as it was. Returns
       the number of report bytes stored after the ID byte, or KEL_ERROR_NOT_FOUND (device
       gone) / KEL_ERROR_IO (request failed), NOT reported, or KEL_ERROR_MEMORY (reported). */
    ssize_t (*read_feature)(_kel_hid_handle *handle, uint8_t *buf, size_t size);
} _kel_hid_backend;

/* HID ports over Linux hidraw nodes (hid_hidraw.cc). */
extern const _kel_hid_backend _kel_hid_hidraw;
/* HID ports over the in-memory virtual bus (hid_virtual.cc). */
extern const _kel_hid_backend _kel_hid_virtual;

/* Picks the backend for this process: the virtual bus when _kel_virtual_bus_active()
   returns 1, hidraw when it returns 0. Returns 0 with the table stored through @rbackend,
   or the negative code already reported by _kel_virtual_bus_active(). */
int _kel_hid_select_backend(const _kel_hid_backend **rbackend);

/* ---- Calls from a backend into the shared port logic ----
   All of them are thread-safe with respect to the port's readers and writers, and are
   only valid between the start of run_reader() and its return (see run_reader above). */

/* Ends the start handshake of the reader: 0 once the reader is ready to deliver, or the
   negative code (already reported) of a failed preparation. Called exactly once. */
void _kel_hid_port_reader_started(_kel_hid_port *port, int result);

/* Hands over one input report: @report_id (0 for devices without numbered reports) and
   the @size report bytes that follow the ID (the ID byte NOT included). The bytes are
   copied; a report longer than the device's largest input report is cut. Dropped without
   notice when 128 reports are queued. */
void _kel_hid_port_report(_kel_hid_port *port, uint8_t report_id, const uint8_t *data, size_t size);

/* Hands over a failure of the reader (already reported with kel_error()), returned once by
   the next kel_hid_read(). A later failure replaces one not yet returned. */
void _kel_hid_port_error(_kel_hid_port *port, int code);

/* Tells that the device is gone: every later operation on the port fails with "Device '%s'
   was removed" and its poll handle stays readable for good. Idempotent. */
void _kel_hid_port_removed(_kel_hid_port *port);

/* ---- Report descriptors ---- */

/* What the report descriptor of a HID interface tells about it. */
typedef struct _kel_hid_descriptor_info {
    /* The page of the first Usage item: the high half of a 4-byte (extended) Usage, else
       the Usage Page in effect there. Without any Usage item (or without a page in
       effect at it), the first Usage Page item. 0 when has_usage_page is false. */
    uint16_t usage_page;
    /* The low 16 bits of the first Usage item; 0 when has_usage is false. */
    uint16_t usage;
    bool has_usage_page;
    bool has_usage;
    /* Size in bytes of the largest input report, NOT counting the report ID byte: for each
       report ID, the sum of Report Size x Report Count over its Input items, in bits,
       rounded up to whole bytes (saturated at SIZE_MAX: a backend caps it at what its
       system can deliver). 0 when the descriptor declares no input. */
    size_t max_input_report;
    /* True when the descriptor has a Report ID item (reports are numbered). */
    bool numbered;
} _kel_hid_descriptor_info;

/* Parses the HID report descriptor @desc of @len bytes (short items of 0, 1, 2 or 4 data
   bytes, little-endian; long items, introduced by 0xFE, are skipped; Push and Pop of the
   global state are honoured). A pure function: reports nothing, any thread.
   Returns 0 with @info filled, or KEL_ERROR_PARSE (NOT reported; @info untouched) when an
   item runs past the end of the descriptor or Push/Pop are unbalanced beyond their
   stack. */
int _kel_hid_parse_report_descriptor(const uint8_t *desc, size_t len,
                                     _kel_hid_descriptor_info *info);

#ifdef __cplusplus
}
#endif

#endif
