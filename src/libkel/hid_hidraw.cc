// SPDX-License-Identifier: MIT
/*
 * HID backend over Linux hidraw nodes (/dev/hidrawN).
 *
 * Kernel interface and its quirks:
 * - The node is opened read-write, non-blocking, close-on-exec. Without the udev rules the
 *   node usually belongs to root: EACCES is the common failure.
 * - HIDIOCGRDESCSIZE / HIDIOCGRDESC give the report descriptor, which tells the largest
 *   input report and whether reports are numbered.
 * - read() gives one input report per call. Numbered reports start with their ID byte;
 *   unnumbered ones come WITHOUT an ID byte (the shared code gets ID 0 for them).
 * - write() takes the ID byte first (0 for unnumbered reports, stripped by the kernel) and
 *   counts it in its result; HIDIOCSFEATURE(len) takes the same buffer. HIDIOCGFEATURE(len)
 *   takes the ID in byte 0 and returns a length that INCLUDES the ID byte.
 * - After an unplug, poll() gives POLLERR/POLLHUP (with POLLIN while queued reports
 *   remain), read() returns what was queued and then fails with EIO, and write() and the
 *   ioctls fail with ENODEV. Some kernels keep answering EAGAIN to a non-blocking read
 *   after the unplug, so the removal is decided from poll().
 * - The reader thread waits on the node and on an eventfd that closing the port signals.
 */

#include <errno.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <memory>
#include <new>

#include <libkel/common.h>

#include "hid_priv.h"

namespace
{

/* The kernel refuses reports larger than this (HID_MAX_BUFFER_SIZE). */
constexpr size_t MAX_REPORT_SIZE = 16384;
/* Largest length that the feature ioctls can encode. */
constexpr size_t MAX_IOCTL_SIZE = (1u << _IOC_SIZEBITS) - 1;

struct HidrawHandle {
    char *path = nullptr;
    int fd = -1;
    /* Signalled by stop_reader(); created by the reader body, which runs it before any
       stop request can come (the shared code stops a reader only once it has started). */
    int stop_fd = -1;
    bool numbered = false;
    size_t max_input = 0;
};

HidrawHandle *from_handle(kel_hid_handle *handle)
{
    return reinterpret_cast<HidrawHandle *>(handle);
}

/* Maps the errno of a failed transfer or ioctl to the backend's unreported codes. */
int transfer_error(int err)
{
    switch (err) {
    case ENODEV:
    case ENXIO:
    case ENOENT:
        return KEL_ERROR_NOT_FOUND;
    default:
        return KEL_ERROR_IO;
    }
}

int hidraw_open(const char *path, kel_hid_handle **rhandle)
{
    HidrawHandle *h = new (std::nothrow) HidrawHandle;
    if (!h)
        return kel_error(KEL_ERROR_MEMORY, nullptr);
    h->path = strdup(path);
    if (!h->path) {
        delete h;
        return kel_error(KEL_ERROR_MEMORY, nullptr);
    }

    h->fd = open(path, O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (h->fd < 0) {
        int err = errno;
        kel_log(KEL_LOG_DEBUG, "open('%s') failed: %s", path, strerror(err));
        free(h->path);
        delete h;
        switch (err) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
            return KEL_ERROR_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EROFS:
            return KEL_ERROR_ACCESS;
        case ENOMEM:
            return kel_error(KEL_ERROR_MEMORY, nullptr);
        default:
            return KEL_ERROR_SYSTEM;
        }
    }

    *rhandle = reinterpret_cast<kel_hid_handle *>(h);
    return 0;
}

void hidraw_close(kel_hid_handle *handle)
{
    HidrawHandle *h = from_handle(handle);
    if (h->stop_fd >= 0)
        close(h->stop_fd);
    close(h->fd);
    free(h->path);
    delete h;
}

int hidraw_get_input_info(kel_hid_handle *handle, size_t *rsize, bool *rnumbered)
{
    HidrawHandle *h = from_handle(handle);

    int desc_size = 0;
    if (ioctl(h->fd, HIDIOCGRDESCSIZE, &desc_size) < 0) {
        kel_log(KEL_LOG_DEBUG, "ioctl(HIDIOCGRDESCSIZE) failed on '%s': %s", h->path,
                strerror(errno));
        return KEL_ERROR_SYSTEM;
    }
    if (desc_size < 0 || desc_size > HID_MAX_DESCRIPTOR_SIZE) {
        kel_log(KEL_LOG_DEBUG, "HID device '%s' gives a descriptor size of %d", h->path, desc_size);
        return KEL_ERROR_SYSTEM;
    }

    struct hidraw_report_descriptor desc;
    memset(&desc, 0, sizeof(desc));
    desc.size = static_cast<__u32>(desc_size);
    if (ioctl(h->fd, HIDIOCGRDESC, &desc) < 0) {
        kel_log(KEL_LOG_DEBUG, "ioctl(HIDIOCGRDESC) failed on '%s': %s", h->path, strerror(errno));
        return KEL_ERROR_SYSTEM;
    }

    _kel_hid_descriptor_info info;
    if (_kel_hid_parse_report_descriptor(desc.value, desc.size, &info) < 0) {
        kel_log(KEL_LOG_DEBUG, "HID device '%s' has a malformed report descriptor", h->path);
        return KEL_ERROR_SYSTEM;
    }

    h->numbered = info.numbered;
    h->max_input =
        info.max_input_report < MAX_REPORT_SIZE ? info.max_input_report : MAX_REPORT_SIZE;
    *rsize = h->max_input;
    *rnumbered = h->numbered;
    return 0;
}

/* Reads every report the node has ready. Returns false when the node says the device is
   gone (EIO, ENODEV) or the reader cannot go on. */
bool drain_reports(HidrawHandle *h, kel_hid_port *port, uint8_t *buf, size_t size)
{
    for (;;) {
        ssize_t n = read(h->fd, buf, size);
        if (n > 0) {
            if (h->numbered) {
                kel_hid_port_report(port, buf[0], buf + 1, static_cast<size_t>(n) - 1);
            } else {
                kel_hid_port_report(port, 0, buf, static_cast<size_t>(n));
            }
            continue;
        }
        if (n == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return true;
        if (errno == EIO || errno == ENODEV)
            return false;

        kel_hid_port_error(
            port, kel_error(KEL_ERROR_IO, "read('%s') failed: %s", h->path, strerror(errno)));
        return false;
    }
}

void hidraw_run_reader(kel_hid_handle *handle, kel_hid_port *port)
{
    HidrawHandle *h = from_handle(handle);

    h->stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (h->stop_fd < 0) {
        kel_hid_port_reader_started(
            port, kel_error(KEL_ERROR_SYSTEM, "eventfd() failed: %s", strerror(errno)));
        return;
    }

    /* Room for the largest report and its ID byte. */
    size_t size = h->max_input + 1;
    std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[size]);
    if (!buf) {
        kel_hid_port_reader_started(port, kel_error(KEL_ERROR_MEMORY, nullptr));
        return;
    }
    kel_hid_port_reader_started(port, 0);

    struct pollfd pfds[2] = {};
    pfds[0].fd = h->fd;
    pfds[0].events = POLLIN;
    pfds[1].fd = h->stop_fd;
    pfds[1].events = POLLIN;

    for (;;) {
        int r = poll(pfds, 2, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            kel_hid_port_error(port, kel_error(KEL_ERROR_SYSTEM, "poll('%s') failed: %s", h->path,
                                               strerror(errno)));
            return;
        }
        if (pfds[1].revents)
            return;

        short revents = pfds[0].revents;
        if ((revents & POLLIN) && !drain_reports(h, port, buf.get(), size)) {
            kel_hid_port_removed(port);
            return;
        }
        if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
            kel_hid_port_removed(port);
            return;
        }
    }
}

void hidraw_stop_reader(kel_hid_handle *handle)
{
    HidrawHandle *h = from_handle(handle);
    if (h->stop_fd >= 0) {
        uint64_t one = 1;
        /* Cannot fail short of a counter overflow, and one signal is enough. */
        ssize_t r = write(h->stop_fd, &one, sizeof(one));
        (void)r;
    }
}

int hidraw_write_output(kel_hid_handle *handle, const uint8_t *buf, size_t size)
{
    HidrawHandle *h = from_handle(handle);

    ssize_t r;
    do {
        r = write(h->fd, buf, size);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        int err = errno;
        kel_log(KEL_LOG_DEBUG, "write('%s') failed: %s", h->path, strerror(err));
        return transfer_error(err);
    }
    if (static_cast<size_t>(r) != size) {
        kel_log(KEL_LOG_DEBUG, "write('%s') sent %zd of %zu bytes", h->path, r, size);
        return KEL_ERROR_IO;
    }
    return 0;
}

int hidraw_write_feature(kel_hid_handle *handle, const uint8_t *buf, size_t size)
{
    HidrawHandle *h = from_handle(handle);

    if (size > MAX_IOCTL_SIZE)
        return KEL_ERROR_IO;

    int r;
    do {
        r = ioctl(h->fd, HIDIOCSFEATURE(size), buf);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        int err = errno;
        kel_log(KEL_LOG_DEBUG, "ioctl(HIDIOCSFEATURE) failed on '%s': %s", h->path, strerror(err));
        return transfer_error(err);
    }
    return 0;
}

ssize_t hidraw_read_feature(kel_hid_handle *handle, uint8_t *buf, size_t size)
{
    HidrawHandle *h = from_handle(handle);

    if (size > MAX_IOCTL_SIZE)
        size = MAX_IOCTL_SIZE;

    int r;
    do {
        r = ioctl(h->fd, HIDIOCGFEATURE(size), buf);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        int err = errno;
        kel_log(KEL_LOG_DEBUG, "ioctl(HIDIOCGFEATURE) failed on '%s': %s", h->path, strerror(err));
        return transfer_error(err);
    }
    /* The kernel counts the ID byte; callers count only the report bytes. */
    if (r == 0)
        return 0;
    if (static_cast<size_t>(r) > size)
        r = static_cast<int>(size);
    return r - 1;
}

} // namespace

extern const kel_hid_backend _kel_hid_hidraw = {
    .name = "hidraw",
    .get_feature_call = "ioctl(HIDIOCGFEATURE)",
    .open = hidraw_open,
    .close = hidraw_close,
    .get_input_info = hidraw_get_input_info,
    .run_reader = hidraw_run_reader,
    .stop_reader = hidraw_stop_reader,
    .write_output = hidraw_write_output,
    .write_feature = hidraw_write_feature,
    .read_feature = hidraw_read_feature,
};
