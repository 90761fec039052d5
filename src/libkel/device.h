// SPDX-License-Identifier: MIT
/**
 * @file
 * Devices, ports and match specifications.
 *
 * A kel_device is a reference-counted, read-only record of one USB HID or serial interface
 * that the library recognises. The record is opaque: read it with the kel_device_get_*()
 * accessors. Everything but the status is fixed once the record is handed out; the status
 * moves once, from online to disconnected, when the monitor sees the USB device leave (a
 * re-plugged device yields a new record). References may be taken and dropped from any
 * thread; the status may be read from any thread but is only a hint (port operations report
 * the real state).
 *
 * Within one monitor a device is identified by its key and interface number: all interfaces
 * of one USB device share the key, so a composite device gives one record per interface.
 *
 * A kel_port is an open device (serial or HID), created by kel_port_open() and released by
 * kel_port_close(); it holds a reference on its device until it is closed.
 */

#ifndef LIBKEL_DEVICE_H
#define LIBKEL_DEVICE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <libkel/common.h>

#ifdef __cplusplus
extern "C" {
#endif

/** A device record (opaque, reference-counted). */
typedef struct kel_device kel_device;
/** An open device (opaque). */
typedef struct kel_port kel_port;

/** Device types. 0 is used only in match specifications, where it means any type. */
typedef enum kel_device_type {
    KEL_DEVICE_HID = 1,   /**< a USB HID interface */
    KEL_DEVICE_SERIAL = 2 /**< a USB serial interface with a character device node */
} kel_device_type;

/** Device statuses. */
typedef enum kel_device_status {
    KEL_DEVICE_STATUS_ONLINE = 1,      /**< set when the record is created */
    KEL_DEVICE_STATUS_DISCONNECTED = 2 /**< set by the monitor when the device goes away */
} kel_device_status;

/** Port modes: bit 0 read, bit 1 write. */
typedef enum kel_port_mode {
    KEL_PORT_MODE_READ = 1,  /**< read only */
    KEL_PORT_MODE_WRITE = 2, /**< write only */
    KEL_PORT_MODE_RW = 3     /**< read and write */
} kel_port_mode;

/**
 * A filter on device type, vendor and product. A list of specifications is passed as a
 * pointer and a count: a null list admits every device (with a null match_udata), a non-null
 * list with a count of 0 admits none, and otherwise the first specification that fits admits
 * the device and gives it its udata (the order of the list matters).
 */
typedef struct kel_match_spec {
    /** 0 for any type, else a kel_device_type. */
    int type;
    /** 0 for any vendor. */
    uint16_t vid;
    /** 0 for any product. */
    uint16_t pid;
    /** Handed to the admitted device as its match_udata. */
    void *udata;
} kel_match_spec;

/**
 * Device callback of enumerations, refreshes and lists.
 *
 * @param dev   The device, valid during the call; a callback that keeps it takes its own
 *              reference with kel_device_ref().
 * @param udata The pointer given to the walking call.
 * @return 0 to continue; any other value stops the walk and becomes the walking call's result.
 */
typedef int (*kel_enumerate_func)(kel_device *dev, void *udata);

/**
 * Atomically takes a reference on @p dev.
 *
 * @param dev The device.
 * @return @p dev.
 */
KEL_API kel_device *kel_device_ref(kel_device *dev);

/**
 * Atomically drops a reference; at zero the record and its texts are freed.
 *
 * @param dev The device, or null (nothing happens).
 */
KEL_API void kel_device_unref(kel_device *dev);

/**
 * Key of the physical USB device, shared by its interfaces.
 *
 * @param dev The device.
 * @return The key in lower-case hexadecimal ("%llx").
 */
KEL_API const char *kel_device_get_key(const kel_device *dev);

/**
 * Type of the device.
 *
 * @param dev The device.
 * @return KEL_DEVICE_HID or KEL_DEVICE_SERIAL.
 */
KEL_API kel_device_type kel_device_get_type(const kel_device *dev);

/**
 * Current status (an atomic read; only a hint, see above).
 *
 * @param dev The device.
 * @return The status.
 */
KEL_API kel_device_status kel_device_get_status(const kel_device *dev);

/**
 * Physical position on the bus.
 *
 * @param dev The device.
 * @return "usb", "-" and the bus number, then "-" and each hub port on the way
 *         ("usb-1-2-3").
 */
KEL_API const char *kel_device_get_location(const kel_device *dev);

/**
 * What the port layer opens.
 *
 * @param dev The device.
 * @return The device node ("/dev/ttyACM0", "/dev/hidraw3"), or the path that another
 *         backend set gives its devices (libkel/backend.h).
 */
KEL_API const char *kel_device_get_path(const kel_device *dev);

/**
 * USB vendor identifier.
 *
 * @param dev The device.
 * @return The vendor identifier.
 */
KEL_API uint16_t kel_device_get_vid(const kel_device *dev);

/**
 * USB product identifier.
 *
 * @param dev The device.
 * @return The product identifier.
 */
KEL_API uint16_t kel_device_get_pid(const kel_device *dev);

/**
 * USB interface number.
 *
 * @param dev The device.
 * @return The interface number.
 */
KEL_API uint8_t kel_device_get_iface(const kel_device *dev);

/**
 * USB manufacturer string.
 *
 * @param dev The device.
 * @return The text, or null when the device has none.
 */
KEL_API const char *kel_device_get_manufacturer(const kel_device *dev);

/**
 * USB product string.
 *
 * @param dev The device.
 * @return The text, or null when the device has none.
 */
KEL_API const char *kel_device_get_product(const kel_device *dev);

/**
 * USB serial number string.
 *
 * @param dev The device.
 * @return The text, or null when the device has none.
 */
KEL_API const char *kel_device_get_serial_number(const kel_device *dev);

/**
 * The udata of the match specification that admitted the device.
 *
 * @param dev The device.
 * @return The pointer (null when the device was admitted without a list).
 */
KEL_API void *kel_device_get_match_udata(const kel_device *dev);

/**
 * HID devices only: primary usage page of the interface.
 *
 * @param dev The device.
 * @return The usage page, 0 when not reported.
 */
KEL_API uint16_t kel_device_get_hid_usage_page(const kel_device *dev);

/**
 * HID devices only: primary usage of the interface.
 *
 * @param dev The device.
 * @return The usage, 0 when not reported.
 */
KEL_API uint16_t kel_device_get_hid_usage(const kel_device *dev);

/**
 * Parses a match string "VID:PID" or "VID:PID/TYPE" (at most four hexadecimal digits each, of
 * either case; TYPE is "hid" or "serial", case-sensitive; anything after the type word is
 * ignored) into @p spec, with a null udata. Leading blanks are skipped; an empty or blank text
 * gives the specification that admits everything (all zero). A vendor or product of 0 means
 * any.
 *
 * @param str  The match string.
 * @param spec Receives the specification; left untouched on failure.
 * @return 0, or KEL_ERROR_PARSE ("Malformed device match string '%s'" or "Unknown device type
 *         '%s' in match string '%s'").
 */
KEL_API int kel_match_parse(const char *str, kel_match_spec *spec);

/**
 * Opens @p dev, which must be online: serial devices as terminal lines in raw mode (see
 * serial.h), HID devices as HID ports (see hid.h). The port holds a reference on @p dev.
 *
 * @param dev   The device to open.
 * @param mode  The access mode.
 * @param rport Receives the new port on success; a failed open stores nothing and leaves
 *              nothing behind.
 * @return 0, or a negative code (KEL_ERROR_NOT_FOUND "Device '%s' is not connected" for a
 *         disconnected device, or the error of the open).
 */
KEL_API int kel_port_open(kel_device *dev, kel_port_mode mode, kel_port **rport);

/**
 * Closes the port and releases everything it holds, its device reference included. Also the
 * way to release a port whose device went away.
 *
 * @param port The port, or null (nothing happens).
 */
KEL_API void kel_port_close(kel_port *port);

/**
 * The port's device.
 *
 * @param port The port.
 * @return The device, without a new reference.
 */
KEL_API kel_device *kel_port_get_device(const kel_port *port);

/**
 * A descriptor that becomes readable when the port has input.
 *
 * @param port The port.
 * @return The serial port's file descriptor, or the read end of the HID port's notification
 *         pipe (-1 for a HID port opened without KEL_PORT_MODE_READ). Owned by the port.
 */
KEL_API int kel_port_get_poll_handle(const kel_port *port);

#ifdef __cplusplus
}
#endif

#endif
