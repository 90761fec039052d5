// SPDX-License-Identifier: MIT
/*
 * File ports on POSIX systems: a device node opened non-blocking, close-on-exec and without
 * becoming the controlling terminal; serial lines are then switched to raw mode. The serial
 * opener of the installed backend set, when it has one, is asked before open(): its answers
 * go through the same handling as open()'s, so that every failure keeps its message.
 *
 * Pseudo-terminals (serial devices of backends that simulate boards, umockdev's nodes) accept
 * termios but
 * refuse modem-control ioctls with ENOTTY or EINVAL; such a line is used without modem
 * lines instead of failing.
 */

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include "backend_priv.h"
#include "device_priv.h"

namespace
{

constexpr int busy_retries = 4;
constexpr long busy_delay_ns = 20 * 1000000L;

void sleep_busy_delay()
{
    struct timespec ts = {0, busy_delay_ns};
    while (nanosleep(&ts, &ts) < 0 && errno == EINTR)
        continue;
}

int open_node(const char *path, kel_port_mode mode)
{
    int flags = O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    switch (mode) {
    case KEL_PORT_MODE_WRITE:
        flags |= O_WRONLY;
        break;
    case KEL_PORT_MODE_RW:
        flags |= O_RDWR;
        break;
    default:
        flags |= O_RDONLY;
        break;
    }

    int busy = 0;
    for (;;) {
        int fd = -1;
        int opened = _kel_backend_open_serial(path, flags, &fd);
        if (opened == 0)
            fd = open(path, flags);
        if (fd >= 0)
            return fd;

        switch (errno) {
        case EINTR:
            continue;
        case EBUSY:
            if (busy++ < busy_retries) {
                sleep_busy_delay();
                continue;
            }
            break;
        case ENOENT:
        case ENOTDIR:
            return kel_error(KEL_ERROR_NOT_FOUND, "Device '%s' not found", path);
        case EIO:
        case ENXIO:
        case ENODEV:
            return kel_error(KEL_ERROR_IO, "I/O error while opening device '%s'", path);
        case EACCES:
            return kel_error(KEL_ERROR_ACCESS, "Permission denied for device '%s'", path);
        }
        return kel_error(KEL_ERROR_SYSTEM, "open('%s') failed: %s", path, strerror(errno));
    }
}

int prepare_serial_line(kel_port *port)
{
    int fd = port->u.file.fd;
    struct termios tio;

    if (tcgetattr(fd, &tio) < 0)
        return kel_error(KEL_ERROR_SYSTEM, "tcgetattr() failed on '%s': %s", port->path,
                         strerror(errno));

    cfmakeraw(&tio);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    tio.c_cflag |= CREAD | CLOCAL | HUPCL;

    if (tcsetattr(fd, TCSANOW, &tio) < 0)
        return kel_error(KEL_ERROR_SYSTEM, "tcsetattr() failed on '%s': %s", port->path,
                         strerror(errno));

    int bits = TIOCM_DTR;
    port->u.file.modem_lines = true;
    if (ioctl(fd, TIOCMBIS, &bits) < 0) {
        if (!_kel_serial_is_modem_refusal(errno))
            return kel_error(KEL_ERROR_SYSTEM, "ioctl(TIOCMBIS, TIOCM_DTR) failed on '%s': %s",
                             port->path, strerror(errno));
        port->u.file.modem_lines = false;
        kel_log(KEL_LOG_DEBUG, "Serial line '%s' has no modem-control lines", port->path);
    }

    if (tcflush(fd, TCIFLUSH) < 0)
        return kel_error(KEL_ERROR_SYSTEM, "tcflush(TCIFLUSH) failed on '%s': %s", port->path,
                         strerror(errno));

    return 0;
}

} // namespace

bool _kel_serial_is_modem_refusal(int err)
{
    return err == ENOTTY || err == EINVAL;
}

int _kel_open_file_port(kel_device *dev, kel_port_mode mode, kel_port **rport)
{
    kel_port *port;
    int r = _kel_port_new(dev, mode, &port);
    if (r < 0)
        return r;
    port->u.file.fd = -1;

    r = open_node(port->path, mode);
    if (r < 0) {
        _kel_port_free(port);
        return r;
    }
    port->u.file.fd = r;

    if (dev->type == KEL_DEVICE_SERIAL) {
        r = prepare_serial_line(port);
        if (r < 0) {
            _kel_close_file_port(port);
            return r;
        }
    }

    *rport = port;
    return 0;
}

void _kel_close_file_port(kel_port *port)
{
    if (!port)
        return;
    if (port->u.file.fd >= 0)
        close(port->u.file.fd);
    _kel_port_free(port);
}

int _kel_get_file_port_poll_handle(const kel_port *port)
{
    return port->u.file.fd;
}
