// SPDX-License-Identifier: MIT
/*
 * Serial line settings and I/O with termios, modem-control ioctls and poll().
 *
 * CRTSCTS is Linux's single flag for hardware flow control in both directions. Lines without
 * modem-control signals (pseudo-terminals) refuse TIOCMGET/TIOCMSET with ENOTTY or EINVAL:
 * their RTS and DTR settings are skipped with a debug line. Every wait takes its start time
 * once and is resumed with the time left after an interrupted call.
 */

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <libkel/serial.h>

#include "backend_priv.h"
#include "device_priv.h"

namespace
{

// One row ties a plain baud number to its termios constant. Both lookup directions scan the same
// rows, so a new row extends setting, reading back and kel_serial_is_supported_rate() together.
struct rate_entry {
    uint32_t rate;
    speed_t speed;
};

// Each rate and each speed appears once, which makes the two lookups exact inverses of one
// another.
const rate_entry rates[] = {
    {110, B110},     {134, B134},     {150, B150},       {200, B200},
    {300, B300},     {600, B600},     {1200, B1200},     {1800, B1800},
    {2400, B2400},   {4800, B4800},   {9600, B9600},     {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400},
};

// Writes *rspeed only on a match, so callers must test the result before using it. A rate of 0 has
// no row and yields false.
bool speed_of_rate(uint32_t rate, speed_t *rspeed)
{
    for (const rate_entry &entry : rates) {
        if (entry.rate == rate) {
            *rspeed = entry.speed;
            return true;
        }
    }
    return false;
}

// The 0 for an unlisted speed is also the value that means "leave unchanged" when setting, so a
// configuration read from such a line can be written back without altering its rate.
uint32_t rate_of_speed(speed_t speed)
{
    for (const rate_entry &entry : rates) {
        if (entry.speed == speed)
            return entry.rate;
    }
    return 0;
}

// Reads the modem-control lines. Returns 1 with the bits, 0 when the line has none, or an
// error (reported with get_message).
int get_modem_bits(const kel_port *port, int *rbits, const char *get_message)
{
    // This return leaves *rbits unwritten, which is why callers start it at 0.
    if (!port->u.file.modem_lines)
        return 0;
    if (ioctl(port->u.file.fd, TIOCMGET, rbits) < 0) {
        if (_kel_serial_is_modem_refusal(errno)) {
            kel_log(KEL_LOG_DEBUG, "Serial line '%s' has no modem-control lines", port->path);
            return 0;
        }
        // get_message must hold exactly two %s conversions, the port path first and the error text
        // second.
        return kel_error(KEL_ERROR_SYSTEM, get_message, port->path, strerror(errno));
    }
    return 1;
}

// Returns poll()'s own result: positive when ready, 0 when time ran out, negative with errno set.
// start must be the kel_millis() value from the beginning of the whole operation, because the
// remaining time is recomputed from it on each retry. A positive result can also mean an error or
// hang-up, which the caller's following read() or write() then meets.
int wait_fd(int fd, short events, int timeout, uint64_t start)
{
    struct pollfd pfd = {fd, events, 0};
    int r;
    do {
        r = poll(&pfd, 1, kel_adjust_timeout(timeout, start));
    } while (r < 0 && errno == EINTR);
    return r;
}

} // namespace

bool kel_serial_is_supported_rate(uint32_t rate)
{
    speed_t speed;
    return speed_of_rate(rate, &speed);
}

// Works only on the caller's copies and never touches the line. Fields are handled in order, so
// when a later one is refused the earlier ones are already merged into *tio and *bits; after a
// negative return both must be thrown away.
int _kel_serial_config_to_termios(const kel_serial_config *config, struct termios *tio, int *bits)
{
    if (config->baudrate) {
        speed_t speed;
        if (!speed_of_rate(config->baudrate, &speed))
            return kel_error(KEL_ERROR_SYSTEM, "Unsupported baud rate value: %u", config->baudrate);
        cfsetispeed(tio, speed);
        cfsetospeed(tio, speed);
    }

    if (config->databits) {
        tcflag_t size;
        switch (config->databits) {
        case 5:
            size = CS5;
            break;
        case 6:
            size = CS6;
            break;
        case 7:
            size = CS7;
            break;
        case 8:
            size = CS8;
            break;
        default:
            return kel_error(KEL_ERROR_SYSTEM, "Invalid data bits setting: %u", config->databits);
        }
        // CSIZE is a multi-bit field, so the old size has to be cleared before the new one is
        // merged. On Linux CS6 is octal 020 and CS7 is 040; going from 6 to 7 bits without the
        // clearing would give 060, which is CS8.
        tio->c_cflag = (tio->c_cflag & ~static_cast<tcflag_t>(CSIZE)) | size;
    }

    if (config->stopbits) {
        switch (config->stopbits) {
        case 1:
            tio->c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
            break;
        case 2:
            tio->c_cflag |= CSTOPB;
            break;
        default:
            return kel_error(KEL_ERROR_SYSTEM, "Invalid stop bits setting: %u", config->stopbits);
        }
    }

    if (config->parity) {
        switch (config->parity) {
        case KEL_SERIAL_CONFIG_PARITY_OFF:
            tio->c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
            break;
        case KEL_SERIAL_CONFIG_PARITY_EVEN:
            // PARODD may be left over from an odd setting and would keep the parity odd once
            // PARENB is set.
            tio->c_cflag &= ~static_cast<tcflag_t>(PARODD);
            tio->c_cflag |= PARENB;
            break;
        case KEL_SERIAL_CONFIG_PARITY_ODD:
            tio->c_cflag |= PARENB | PARODD;
            break;
        case KEL_SERIAL_CONFIG_PARITY_MARK:
        case KEL_SERIAL_CONFIG_PARITY_SPACE:
            return kel_error(KEL_ERROR_SYSTEM, "Mark/space parity is not supported");
        default:
            return kel_error(KEL_ERROR_SYSTEM, "Invalid parity setting: %d",
                             static_cast<int>(config->parity));
        }
    }

    if (config->rts) {
        switch (config->rts) {
        case KEL_SERIAL_CONFIG_RTS_OFF:
            // A fixed RTS level, low or high, needs hardware flow control off, since otherwise the
            // driver moves RTS itself. The level goes into *bits, not into the termios flags.
            tio->c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
            *bits &= ~TIOCM_RTS;
            break;
        case KEL_SERIAL_CONFIG_RTS_ON:
            tio->c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
            *bits |= TIOCM_RTS;
            break;
        case KEL_SERIAL_CONFIG_RTS_FLOW:
            // *bits stays as it was, so this choice alone causes no TIOCMSET.
            tio->c_cflag |= CRTSCTS;
            break;
        default:
            return kel_error(KEL_ERROR_SYSTEM, "Invalid RTS setting: %d",
                             static_cast<int>(config->rts));
        }
    }

    if (config->dtr) {
        switch (config->dtr) {
        case KEL_SERIAL_CONFIG_DTR_OFF:
            *bits &= ~TIOCM_DTR;
            break;
        case KEL_SERIAL_CONFIG_DTR_ON:
            *bits |= TIOCM_DTR;
            break;
        default:
            return kel_error(KEL_ERROR_SYSTEM, "Invalid DTR setting: %d",
                             static_cast<int>(config->dtr));
        }
    }

    if (config->xonxoff) {
        const tcflag_t all = IXON | IXOFF | IXANY;
        switch (config->xonxoff) {
        case KEL_SERIAL_CONFIG_XONXOFF_OFF:
            tio->c_iflag &= ~all;
            break;
        case KEL_SERIAL_CONFIG_XONXOFF_IN:
            tio->c_iflag = (tio->c_iflag & ~all) | IXOFF;
            break;
        case KEL_SERIAL_CONFIG_XONXOFF_OUT:
            // IXANY belongs to output pacing, so it accompanies IXON here and is cleared in the
            // input-only case above.
            tio->c_iflag = (tio->c_iflag & ~all) | IXON | IXANY;
            break;
        case KEL_SERIAL_CONFIG_XONXOFF_INOUT:
            tio->c_iflag |= all;
            break;
        default:
            return kel_error(KEL_ERROR_SYSTEM, "Invalid XON/XOFF setting: %d",
                             static_cast<int>(config->xonxoff));
        }
    }

    return 0;
}

// A read-modify-write of the line: current state is fetched, the requested fields are merged into
// it, and the modem lines are set before the termios settings. Fields left at 0 thus keep what the
// line had.
int kel_serial_set_config(kel_port *port, const kel_serial_config *config)
{
    int fd = port->u.file.fd;
    struct termios tio;
    int bits = 0;

    if (tcgetattr(fd, &tio) < 0)
        return kel_error(KEL_ERROR_SYSTEM, "Unable to get serial port settings from '%s': %s",
                         port->path, strerror(errno));
    int modem = get_modem_bits(port, &bits, "Unable to get modem bits from '%s': %s");
    if (modem < 0)
        return modem;
    // Kept for comparison, so the modem lines are written only if a setting really changed them;
    // asking for DTR high when it is already high issues no ioctl.
    int old_bits = bits;

    // Everything is checked and applied on these copies first, so that a refused value leaves
    // the line untouched.
    int r = _kel_serial_config_to_termios(config, &tio, &bits);
    if (r < 0)
        return r;

    if (modem > 0 && bits != old_bits && ioctl(fd, TIOCMSET, &bits) < 0) {
        // A line that refuses modem control still gets its rate, character size and other termios
        // settings below.
        if (!_kel_serial_is_modem_refusal(errno))
            return kel_error(KEL_ERROR_SYSTEM, "Unable to set modem bits of '%s': %s", port->path,
                             strerror(errno));
        kel_log(KEL_LOG_DEBUG, "Serial line '%s' has no modem-control lines", port->path);
    }

    // TCSANOW applies the change at once, without waiting for pending output to be sent.
    if (tcsetattr(fd, TCSANOW, &tio) < 0)
        return kel_error(KEL_ERROR_SYSTEM, "Unable to change serial port settings of '%s': %s",
                         port->path, strerror(errno));
    // Reached only once tcsetattr() has succeeded.
    _kel_backend_serial_line_changed(fd);

    return 0;
}

// The reverse of _kel_serial_config_to_termios(). The structure is zeroed first, so whatever
// cannot be determined stays 0 and is skipped if the result is later passed to
// kel_serial_set_config().
void _kel_serial_config_from_termios(const struct termios *tio, int bits, bool modem,
                                     kel_serial_config *config)
{
    *config = kel_serial_config{};

    // Only the input speed is consulted; setting a rate here gives both directions the same speed.
    config->baudrate = rate_of_speed(cfgetispeed(tio));

    switch (tio->c_cflag & CSIZE) {
    case CS5:
        config->databits = 5;
        break;
    case CS6:
        config->databits = 6;
        break;
    case CS7:
        config->databits = 7;
        break;
    case CS8:
        config->databits = 8;
        break;
    }

    config->stopbits = (tio->c_cflag & CSTOPB) ? 2 : 1;

    // PARENB is tested first because PARODD has no effect while parity is disabled.
    if (!(tio->c_cflag & PARENB)) {
        config->parity = KEL_SERIAL_CONFIG_PARITY_OFF;
    } else if (tio->c_cflag & PARODD) {
        config->parity = KEL_SERIAL_CONFIG_PARITY_ODD;
    } else {
        config->parity = KEL_SERIAL_CONFIG_PARITY_EVEN;
    }

    // Without modem-control lines RTS (outside flow control) and DTR are unknown: left 0.
    if (tio->c_cflag & CRTSCTS) {
        // Flow control takes precedence over the RTS bit, whose momentary level is then not a
        // setting.
        config->rts = KEL_SERIAL_CONFIG_RTS_FLOW;
    } else if (modem) {
        config->rts = (bits & TIOCM_RTS) ? KEL_SERIAL_CONFIG_RTS_ON : KEL_SERIAL_CONFIG_RTS_OFF;
    }
    if (modem)
        config->dtr = (bits & TIOCM_DTR) ? KEL_SERIAL_CONFIG_DTR_ON : KEL_SERIAL_CONFIG_DTR_OFF;

    // IXANY is left out of the mask, so a line with IXON alone also reads as XONXOFF_OUT.
    switch (tio->c_iflag & (IXON | IXOFF)) {
    case 0:
        config->xonxoff = KEL_SERIAL_CONFIG_XONXOFF_OFF;
        break;
    case IXOFF:
        config->xonxoff = KEL_SERIAL_CONFIG_XONXOFF_IN;
        break;
    case IXON:
        config->xonxoff = KEL_SERIAL_CONFIG_XONXOFF_OUT;
        break;
    default:
        config->xonxoff = KEL_SERIAL_CONFIG_XONXOFF_INOUT;
        break;
    }
}

// The conversion comes last, so *config is untouched when either query fails.
int kel_serial_get_config(kel_port *port, kel_serial_config *config)
{
    struct termios tio;
    int bits = 0;

    if (tcgetattr(port->u.file.fd, &tio) < 0)
        return kel_error(KEL_ERROR_SYSTEM, "Unable to read port settings from '%s': %s", port->path,
                         strerror(errno));
    int modem = get_modem_bits(port, &bits, "Unable to get modem bits from '%s': %s");
    if (modem < 0)
        return modem;

    _kel_serial_config_from_termios(&tio, bits, modem > 0, config);
    return 0;
}

ssize_t kel_serial_read(kel_port *port, uint8_t *buf, size_t size, int timeout)
{
    int fd = port->u.file.fd;

    // A timeout of 0 skips poll() and goes straight to the single read attempt.
    if (timeout) {
        int r = wait_fd(fd, POLLIN, timeout, kel_millis());
        if (r < 0)
            return kel_error(KEL_ERROR_IO, "I/O error while reading from '%s': %s", port->path,
                             strerror(errno));
        if (!r)
            return 0;
    }

    ssize_t r = read(fd, buf, size);
    if (r < 0) {
        // Having no data ready, or being interrupted by a signal, counts as nothing received
        // rather than as an error.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return 0;
        return kel_error(KEL_ERROR_IO, "I/O error while reading from '%s': %s", port->path,
                         strerror(errno));
    }
    return r;
}

// Alternates waiting and writing until everything is accepted or time runs out. With 100 bytes and
// 500 ms, if 60 bytes are taken after 200 ms, the next wait lasts at most 300 ms; if it expires,
// 60 is returned. An error after a partial write returns the error code, not the count.
ssize_t kel_serial_write(kel_port *port, const uint8_t *buf, size_t size, int timeout)
{
    int fd = port->u.file.fd;
    // Taken once, outside the loop, so the timeout bounds the whole call and not each wait.
    uint64_t start = kel_millis();
    size_t written = 0;

    // An empty write returns before poll(), so it cannot block on a busy line.
    if (!size)
        return 0;

    for (;;) {
        int r = wait_fd(fd, POLLOUT, timeout, start);
        if (r < 0)
            return kel_error(KEL_ERROR_IO, "I/O error while writing to '%s': %s", port->path,
                             strerror(errno));
        if (!r)
            return static_cast<ssize_t>(written);

        ssize_t w;
        do {
            w = write(fd, buf + written, size - written);
        } while (w < 0 && errno == EINTR);
        if (w < 0)
            return kel_error(KEL_ERROR_IO, "I/O error while writing to '%s': %s", port->path,
                             strerror(errno));
        written += static_cast<size_t>(w);

        // Ends a zero-timeout call after one attempt even if only part was taken. Otherwise the
        // loop continues with written below size, so write() is never asked for zero bytes.
        if (written == size || !kel_adjust_timeout(timeout, start))
            return static_cast<ssize_t>(written);
    }
}
