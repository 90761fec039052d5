// SPDX-License-Identifier: MIT
/**
 * @file
 * HID ports: input, output and feature reports on an open KEL_DEVICE_HID device.
 *
 * A HID port is a kel_port opened with kel_port_open() on a HID device. A port opened with
 * KEL_PORT_MODE_READ receives input reports on a private reader thread into a queue of at
 * most 128 reports; kel_port_get_poll_handle() then gives a descriptor that is readable
 * while a report (or an error) waits, and for good once the device is gone. Reports that
 * arrive while 128 are queued are dropped. A port opened for writing only has no queue and
 * its poll handle is -1.
 *
 * @par Report ID convention (the same for every function and every system)
 *
 * Byte 0 of every report buffer is the report ID: 0 for a device without numbered
 * reports, else the ID of the report.
 *
 *   - Reads (kel_hid_read, kel_hid_get_feature_report) store the report ID in byte 0 and
 *     the report bytes after it, also for unnumbered reports (byte 0 is then 0).
 *   - Writes (kel_hid_write, kel_hid_send_feature_report) take the report ID from byte 0.
 *     For ID 0 the ID byte is not sent: the report is the rest of the buffer. For any other
 *     ID the whole buffer, ID byte included, is sent as report of that ID. Writes return
 *     the buffer size, which counts the ID byte either way; a buffer of fewer than 2 bytes
 *     sends nothing and returns 0.
 *
 * Example: writing { 0x00, 0xAB } sends the one-byte report 0xAB and returns 2; writing
 * { 0x02, 0xAB } sends both bytes as report 2 and returns 2.
 *
 * @par Errors
 *
 * Every function returns a negative kel error code on failure, already reported
 * through kel_error() (so the message is also kel_error_last_message()):
 *   - KEL_ERROR_IO: "Device '%s' was removed" (any operation once the device is gone),
 *     "I/O error while writing to '%s'" (a report could not be sent),
 *     "<call> failed on '%s'" (a feature report could not be read)
 *   - KEL_ERROR_SYSTEM: "poll('%s') failed: %s" (waiting for input failed)
 *   - KEL_ERROR_MEMORY: "Memory error" (raised on the reader thread, handed to the next read)
 *
 * @par Threads
 *
 * One thread may read while another writes or sends feature reports on the same
 * port. Two concurrent readers of one port are not supported. Opening and closing happen
 * while no other operation runs on the port.
 */

#ifndef LIBKEL_HID_H
#define LIBKEL_HID_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <libkel/common.h>

#ifdef __cplusplus
extern "C" {
#endif

/** An open device (opaque; see device.h). */
typedef struct kel_port kel_port;

/**
 * Takes the oldest queued input report of @p port (opened with KEL_PORT_MODE_READ) into
 * @p buf: the report ID in byte 0, the report bytes after it. A report longer than
 * @p size is cut to @p size bytes and the rest of it is lost; the next read returns the
 * next report.
 *
 * Waits up to @p timeout milliseconds for a report (negative: no limit; 0: do not wait).
 * An error raised meanwhile on the reader thread (already logged there) is returned by the
 * next read, exactly once.
 *
 * @param port    A HID port.
 * @param buf     Receives the report.
 * @param size    The room in @p buf.
 * @param timeout The longest wait in milliseconds.
 * @return The number of bytes stored (report ID byte included), 0 when no report came in
 *         time, or a negative error code (KEL_ERROR_IO when the device was removed).
 */
KEL_API ssize_t kel_hid_read(kel_port *port, uint8_t *buf, size_t size, int timeout);

/**
 * Sends the output report in @p buf (report ID in byte 0, see the report ID convention
 * above) synchronously on the calling thread.
 *
 * @param port A HID port.
 * @param buf  The report.
 * @param size The number of bytes in @p buf, ID byte included.
 * @return @p size when the report was sent, 0 when @p size is below 2 (nothing sent), or a
 *         negative error code (KEL_ERROR_IO: removed device or failed transfer).
 */
KEL_API ssize_t kel_hid_write(kel_port *port, const uint8_t *buf, size_t size);

/**
 * Reads feature report @p report_id into @p buf: the report ID in byte 0 and up to
 * @p size - 1 report bytes after it.
 *
 * @param port      A HID port.
 * @param report_id The ID of the report to read.
 * @param buf       Receives the report.
 * @param size      The room in @p buf; 0 reads nothing and returns 0.
 * @return The number of report bytes received, NOT counting the ID byte (unlike the other
 *         functions of this header), or a negative error code.
 */
KEL_API ssize_t kel_hid_get_feature_report(kel_port *port, uint8_t report_id, uint8_t *buf,
                                           size_t size);

/**
 * Sends the feature report in @p buf (report ID in byte 0, see the report ID convention
 * above) synchronously on the calling thread.
 *
 * @param port A HID port.
 * @param buf  The report.
 * @param size The number of bytes in @p buf, ID byte included.
 * @return @p size when the report was sent, 0 when @p size is below 2 (nothing sent), or a
 *         negative error code (KEL_ERROR_IO: removed device or failed transfer).
 */
KEL_API ssize_t kel_hid_send_feature_report(kel_port *port, const uint8_t *buf, size_t size);

/**
 * Tells whether the device of @p port is known to be gone: a transfer or the reader thread
 * found it removed, and every later operation fails with "Device '%s' was removed". Both a
 * removed device and a refused transfer fail with KEL_ERROR_IO; a caller that retries
 * refused transfers asks this to stop at once. Nothing is reported. Any thread.
 *
 * @param port  an open HID port
 * @return true once the device is known to be removed
 */
KEL_API bool kel_hid_is_removed(kel_port *port);

#ifdef __cplusplus
}
#endif

#endif
