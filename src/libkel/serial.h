/*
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

enum {
    KEL_SERIAL_CONFIG_PARITY_OFF = 1,
    KEL_SERIAL_CONFIG_PARITY_EVEN = 2,
    KEL_SERIAL_CONFIG_PARITY_ODD = 3,
    KEL_SERIAL_CONFIG_PARITY_MARK = 4, /* refused */
    KEL_SERIAL_CONFIG_PARITY_SPACE = 5 /* refused */
};

enum {
    KEL_SERIAL_CONFIG_RTS_OFF = 1,
    KEL_SERIAL_CONFIG_RTS_ON = 2,
    KEL_SERIAL_CONFIG_RTS_FLOW = 3 /* hardware RTS/CTS flow control */
};

enum { KEL_SERIAL_CONFIG_DTR_OFF = 1, KEL_SERIAL_CONFIG_DTR_ON = 2 };

enum {
    KEL_SERIAL_CONFIG_XONXOFF_OFF = 1,
    KEL_SERIAL_CONFIG_XONXOFF_IN = 2,   /* the port sends XON/XOFF to pace its input */
    KEL_SERIAL_CONFIG_XONXOFF_OUT = 3,  /* the port obeys XON/XOFF on output, any char restarts */
    KEL_SERIAL_CONFIG_XONXOFF_INOUT = 4 /* both */
};

/*
 * Line settings. When setting, 0 in a field leaves that setting unchanged; when reading, every
 * field is filled (baudrate 0 when the rate is not one of the supported ones).
 */
typedef struct kel_serial_config {
    /* 110, 134, 150, 200, 300, 600, 1200, 1800, 2400, 4800, 9600, 19200, 38400, 57600, 115200
     * or 230400. */
    uint32_t baudrate;
    /* 5, 6, 7 or 8. */
    uint32_t databits;
    /* 1 or 2. */
    uint32_t stopbits;
    /* KEL_SERIAL_CONFIG_PARITY_*. */
    uint32_t parity;
    /* KEL_SERIAL_CONFIG_RTS_*. */
    uint32_t rts;
    /* KEL_SERIAL_CONFIG_DTR_*. */
    uint32_t dtr;
    /* KEL_SERIAL_CONFIG_XONXOFF_*. */
    uint32_t xonxoff;
} kel_serial_config;

/*
 * Changes the line settings given by the non-zero fields of config. All values are checked
 * before anything is applied: a refused value (KEL_ERROR_SYSTEM, "Unsupported baud rate value:
 * %u", "Invalid data bits setting: %u", ...) leaves the port entirely unchanged.
 *
 * Returns 0 or a negative code.
 */
int kel_serial_set_config(kel_port *port, const kel_serial_config *config);

/* Reads the current line settings into config. Returns 0 or a negative code. */
int kel_serial_get_config(kel_port *port, kel_serial_config *config);

/*
 * Waits up to timeout ms for input, then reads at most size bytes once.
 * Returns the number of bytes read, 0 when nothing came in time, or KEL_ERROR_IO.
 */
ssize_t kel_serial_read(kel_port *port, uint8_t *buf, size_t size, int timeout);

/*
 * Writes buf, waiting up to timeout ms in all for the line to accept it (with 0, one attempt).
 * Returns the number of bytes written (fewer than size when the time ran out), or
 * KEL_ERROR_IO.
 */
ssize_t kel_serial_write(kel_port *port, const uint8_t *buf, size_t size, int timeout);

#ifdef __cplusplus
}
#endif

#endif
