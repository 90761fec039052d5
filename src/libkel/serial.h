// SPDX-License-Identifier: MIT
/**
 * @file
 * Serial ports: kel_port objects opened on KEL_DEVICE_SERIAL devices, terminal lines used in
 * raw mode. A serial port has no lock and no thread; use it from one thread at a time.
 *
 * Opening (kel_port_open()) switches the line to raw mode (no input or output processing, no
 * echo, reads return what is there), enables the receiver, ignores the modem status lines,
 * hangs up on last close, raises DTR and discards stale input; the rate and character size are
 * kept until kel_serial_set_config() changes them. Lines without modem-control signals (such
 * as pseudo-terminals) are accepted: DTR and RTS settings are then ignored.
 *
 * Timeouts are in milliseconds: negative waits without limit, 0 does not wait.
 */

#ifndef LIBKEL_SERIAL_H
#define LIBKEL_SERIAL_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <libkel/device.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Parity settings of kel_serial_config.parity. */
enum {
    KEL_SERIAL_CONFIG_PARITY_OFF = 1,  /**< no parity bit */
    KEL_SERIAL_CONFIG_PARITY_EVEN = 2, /**< even parity */
    KEL_SERIAL_CONFIG_PARITY_ODD = 3,  /**< odd parity */
    KEL_SERIAL_CONFIG_PARITY_MARK = 4, /**< refused */
    KEL_SERIAL_CONFIG_PARITY_SPACE = 5 /**< refused */
};

/** RTS settings of kel_serial_config.rts. */
enum {
    KEL_SERIAL_CONFIG_RTS_OFF = 1, /**< RTS low */
    KEL_SERIAL_CONFIG_RTS_ON = 2,  /**< RTS high */
    KEL_SERIAL_CONFIG_RTS_FLOW = 3 /**< hardware RTS/CTS flow control */
};

/** DTR settings of kel_serial_config.dtr. */
enum {
    KEL_SERIAL_CONFIG_DTR_OFF = 1, /**< DTR low */
    KEL_SERIAL_CONFIG_DTR_ON = 2   /**< DTR high */
};

/** Software flow control settings of kel_serial_config.xonxoff. */
enum {
    KEL_SERIAL_CONFIG_XONXOFF_OFF = 1,  /**< no software flow control */
    KEL_SERIAL_CONFIG_XONXOFF_IN = 2,   /**< the port sends XON/XOFF to pace its input */
    KEL_SERIAL_CONFIG_XONXOFF_OUT = 3,  /**< the port obeys XON/XOFF on output, any char restarts */
    KEL_SERIAL_CONFIG_XONXOFF_INOUT = 4 /**< both */
};

/**
 * Line settings. When setting, 0 in a field leaves that setting unchanged; when reading, every
 * field is filled (baudrate 0 when the rate is not one of the supported ones).
 */
typedef struct kel_serial_config {
    /** 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200
     * or 230400. */
    uint32_t baudrate;
    /** 5, 6, 7 or 8. */
    uint32_t databits;
    /** 1 or 2. */
    uint32_t stopbits;
    /** KEL_SERIAL_CONFIG_PARITY_*. */
    uint32_t parity;
    /** KEL_SERIAL_CONFIG_RTS_*. */
    uint32_t rts;
    /** KEL_SERIAL_CONFIG_DTR_*. */
    uint32_t dtr;
    /** KEL_SERIAL_CONFIG_XONXOFF_*. */
    uint32_t xonxoff;
} kel_serial_config;

/**
 * Changes the line settings given by the non-zero fields of @p config. All values are checked
 * before anything is applied: a refused value leaves the port entirely unchanged.
 *
 * @param port   A serial port.
 * @param config The settings to change.
 * @return 0 or a negative code (KEL_ERROR_SYSTEM "Unsupported baud rate value: %u", "Invalid
 *         data bits setting: %u", ... for a refused value).
 */
KEL_API int kel_serial_set_config(kel_port *port, const kel_serial_config *config);

/**
 * Whether @p rate is one of the line rates kel_serial_set_config() accepts (those listed at
 * kel_serial_config.baudrate).
 *
 * @param rate A rate in baud.
 * @return True when the rate is supported.
 */
KEL_API bool kel_serial_is_supported_rate(uint32_t rate);

/**
 * Reads the current line settings.
 *
 * @param port   A serial port.
 * @param config Receives every setting.
 * @return 0 or a negative code.
 */
KEL_API int kel_serial_get_config(kel_port *port, kel_serial_config *config);

/**
 * Waits up to @p timeout ms for input, then reads at most @p size bytes once.
 *
 * @param port    A serial port.
 * @param buf     Receives the bytes read.
 * @param size    The room in @p buf.
 * @param timeout The longest wait in milliseconds (negative: no limit; 0: do not wait).
 * @return The number of bytes read, 0 when nothing came in time, or KEL_ERROR_IO.
 */
KEL_API ssize_t kel_serial_read(kel_port *port, uint8_t *buf, size_t size, int timeout);

/**
 * Writes @p buf, waiting up to @p timeout ms in all for the line to accept it.
 *
 * @param port    A serial port.
 * @param buf     The bytes to write.
 * @param size    The number of bytes in @p buf.
 * @param timeout The longest wait in milliseconds (negative: no limit; 0: one attempt).
 * @return The number of bytes written (fewer than @p size when the time ran out), or
 *         KEL_ERROR_IO.
 */
KEL_API ssize_t kel_serial_write(kel_port *port, const uint8_t *buf, size_t size, int timeout);

#ifdef __cplusplus
}
#endif

#endif
