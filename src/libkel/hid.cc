// SPDX-License-Identifier: MIT
/*
 * HID ports: the logic shared by every HID backend.
 *
 * A port opened for reading runs one reader thread, whose body is the backend's
 * run_reader(); the backend hands input reports, failures and the removal over through
 * the kel_hid_port_* calls. Reports go into a queue of at most 128 entries, each entry
 * owning a buffer of report_size + 1 bytes (report ID first) that is reused by later
 * reports. A non-blocking pipe carries the wake-ups: its read end is the poll handle and
 * holds exactly one byte while something waits for a reader (a report, a pending error,
 * the removal) and none otherwise.
 */

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <new>

#include <libkel/array.h>
#include <libkel/common.h>
#include <libkel/device.h>
#include <libkel/hid.h>

#include "backend_priv.h"
#include "device_priv.h"
#include "hid_priv.h"

namespace
{

constexpr size_t QUEUE_LIMIT = 128;

/* One queued report; data holds report_size + 1 bytes, the report ID first. */
struct ReportEntry {
    size_t size;
    uint8_t *data;
};

} // namespace

struct kel_hid_port {
    kel_port *port = nullptr;
    const kel_hid_backend *backend = nullptr;
    kel_hid_handle *handle = nullptr;

    /* Largest input report, without the ID byte; entry buffers are one byte larger. */
    size_t report_size = 0;

    /* Guards everything below up to removed (which is also read without it). */
    std::mutex mutex;
    std::condition_variable cond;

    /* Start handshake of the reader thread. */
    bool start_done = false;
    int start_result = 0;
    /* Error raised by the reader, handed once to the next read; 0 for none. */
    int thread_result = 0;

    /* Entries [0, count) are queued reports, oldest first; the slots after them keep
       spare buffers (or null) for reuse. */
    kel_array queue{};

    int notify_pipe[2] = {-1, -1};
    /* True while the pipe holds its wake-up byte. */
    bool pipe_signalled = false;

    pthread_t reader_thread{};
    bool reader_created = false;

    std::atomic<bool> removed{false};
};

static const char *port_path(const kel_hid_port *hid)
{
    return hid->port->path;
}

static int removed_error(const kel_hid_port *hid)
{
    return kel_error(KEL_ERROR_IO, "Device '%s' was removed", port_path(hid));
}

/* Keeps the wake-up byte in the pipe exactly while a reader has something to take. Called
   with the mutex held after every change of the queue, the pending error or removed. */
static void update_pipe_locked(kel_hid_port *hid)
{
    if (hid->notify_pipe[0] < 0)
        return;

    bool wanted = hid->queue.count > 0 || hid->thread_result < 0 || hid->removed.load();
    if (wanted && !hid->pipe_signalled) {
        char c = '.';
        if (write(hid->notify_pipe[1], &c, 1) == 1)
            hid->pipe_signalled = true;
    } else if (!wanted && hid->pipe_signalled) {
        char c;
        if (read(hid->notify_pipe[0], &c, 1) == 1)
            hid->pipe_signalled = false;
    }
}

static ReportEntry *queue_entries(kel_hid_port *hid)
{
    return _kel_array_data(&hid->queue, ReportEntry);
}

/* Removes the oldest entry. Its buffer moves to the slot freed at the end, so that no two
   slots ever point to one buffer; when the queue falls to half its capacity or less, the
   spare buffers are freed and the storage is fitted to the entries in use. */
static void queue_pop_locked(kel_hid_port *hid)
{
    ReportEntry *entries = queue_entries(hid);
    uint8_t *spare = entries[0].data;

    memmove(entries, entries + 1, (hid->queue.count - 1) * sizeof(ReportEntry));
    hid->queue.count--;
    entries[hid->queue.count] = ReportEntry{0, spare};

    if (hid->queue.count <= hid->queue.allocated / 2) {
        for (size_t i = hid->queue.count; i < hid->queue.allocated; i++) {
            free(entries[i].data);
            entries[i] = ReportEntry{0, nullptr};
        }
        _kel_array_shrink_(&hid->queue, sizeof(ReportEntry));
    }
}

static void queue_release(kel_hid_port *hid)
{
    ReportEntry *entries = queue_entries(hid);
    for (size_t i = 0; i < hid->queue.allocated; i++)
        free(entries[i].data);
    _kel_array_release_(&hid->queue);
}

/* ---- Calls from the backends ---- */

void kel_hid_port_reader_started(kel_hid_port *hid, int result)
{
    std::lock_guard<std::mutex> lock(hid->mutex);
    if (hid->start_done)
        return;
    hid->start_result = result < 0 ? result : 0;
    hid->start_done = true;
    hid->cond.notify_all();
}

void kel_hid_port_report(kel_hid_port *hid, uint8_t report_id, const uint8_t *data, size_t size)
{
    std::lock_guard<std::mutex> lock(hid->mutex);

    if (hid->queue.count >= QUEUE_LIMIT)
        return;

    int r = _kel_array_expand_(&hid->queue, sizeof(ReportEntry), 1);
    if (r < 0) {
        hid->thread_result = r;
        update_pipe_locked(hid);
        return;
    }

    ReportEntry *entry = &queue_entries(hid)[hid->queue.count];
    if (!entry->data) {
        entry->data = static_cast<uint8_t *>(malloc(hid->report_size + 1));
        if (!entry->data) {
            hid->thread_result = kel_error(KEL_ERROR_MEMORY, nullptr);
            update_pipe_locked(hid);
            return;
        }
    }

    if (size > hid->report_size)
        size = hid->report_size;
    entry->data[0] = report_id;
    if (size)
        memcpy(entry->data + 1, data, size);
    entry->size = size + 1;
    hid->queue.count++;

    update_pipe_locked(hid);
}

void kel_hid_port_error(kel_hid_port *hid, int code)
{
    if (code >= 0)
        return;

    std::lock_guard<std::mutex> lock(hid->mutex);
    hid->thread_result = code;
    update_pipe_locked(hid);
}

void kel_hid_port_removed(kel_hid_port *hid)
{
    std::lock_guard<std::mutex> lock(hid->mutex);
    if (hid->removed.exchange(true))
        return;
    kel_log(KEL_LOG_DEBUG, "HID device '%s' was removed", port_path(hid));
    update_pipe_locked(hid);
}

/* ---- Opening and closing ---- */

static void *reader_main(void *udata)
{
    kel_hid_port *hid = static_cast<kel_hid_port *>(udata);

    // The thread's own boundary: an exception that escapes the body ends the reader as a
    // failure it reported would.
    int r = kel_backend_guard([hid] {
        hid->backend->run_reader(hid->handle, hid);
        return 0;
    });

    std::lock_guard<std::mutex> lock(hid->mutex);
    if (!hid->start_done) {
        /* A body that returned without finishing the handshake must not leave the opener
           waiting for ever. */
        hid->start_result = r < 0 ? r
                                  : kel_error(KEL_ERROR_SYSTEM,
                                              "HID reader of '%s' failed to start", port_path(hid));
        hid->start_done = true;
        hid->cond.notify_all();
    } else if (r < 0) {
        hid->thread_result = r;
        update_pipe_locked(hid);
    }
    return nullptr;
}

static int open_error(const kel_hid_port *hid, int code)
{
    switch (code) {
    case KEL_ERROR_NOT_FOUND:
        return kel_error(KEL_ERROR_NOT_FOUND, "Device '%s' not found", port_path(hid));
    case KEL_ERROR_ACCESS:
        return kel_error(KEL_ERROR_ACCESS, "Permission denied for device '%s'", port_path(hid));
    case KEL_ERROR_MEMORY:
        /* The one code a backend has already reported. */
        return code;
    default:
        return kel_error(KEL_ERROR_SYSTEM, "Failed to open HID device '%s'", port_path(hid));
    }
}

static int start_reader(kel_hid_port *hid)
{
    bool numbered = false;
    int r = hid->backend->get_input_info(hid->handle, &hid->report_size, &numbered);
    if (r < 0)
        return kel_error(KEL_ERROR_SYSTEM, "HID device '%s' has no valid report size key",
                         port_path(hid));

    if (pipe(hid->notify_pipe) < 0) {
        hid->notify_pipe[0] = hid->notify_pipe[1] = -1;
        return kel_error(KEL_ERROR_SYSTEM, "pipe() failed: %s", strerror(errno));
    }
    for (int fd : hid->notify_pipe) {
        if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK) < 0 ||
            fcntl(fd, F_SETFD, FD_CLOEXEC) < 0)
            return kel_error(KEL_ERROR_SYSTEM, "fcntl() failed: %s", strerror(errno));
    }

    std::unique_lock<std::mutex> lock(hid->mutex);
    r = pthread_create(&hid->reader_thread, nullptr, reader_main, hid);
    if (r != 0)
        return kel_error(KEL_ERROR_SYSTEM, "pthread_create() failed: %s", strerror(r));
    hid->reader_created = true;

    hid->cond.wait(lock, [hid] { return hid->start_done; });
    return hid->start_result;
}

static void close_hid(kel_port *port)
{
    kel_hid_port *hid = port->u.hid;

    if (hid) {
        if (hid->reader_created) {
            hid->backend->stop_reader(hid->handle);
            pthread_join(hid->reader_thread, nullptr);
        }
        queue_release(hid);
        for (int &fd : hid->notify_pipe) {
            if (fd >= 0)
                close(fd);
            fd = -1;
        }
        if (hid->handle)
            hid->backend->close(hid->handle);
        delete hid;
        port->u.hid = nullptr;
    }
    _kel_port_free(port);
}

int _kel_hid_open_port(kel_device *dev, kel_port_mode mode, kel_port **rport)
{
    const kel_hid_backend *backend;
    int r = _kel_hid_select_backend(&backend);
    if (r < 0)
        return r;

    kel_port *port;
    r = _kel_port_new(dev, mode, &port);
    if (r < 0)
        return r;

    kel_hid_port *hid = new (std::nothrow) kel_hid_port;
    if (!hid) {
        _kel_port_free(port);
        return kel_error(KEL_ERROR_MEMORY, nullptr);
    }
    port->u.hid = hid;
    hid->port = port;
    hid->backend = backend;

    r = backend->open(port->path, &hid->handle);
    if (r < 0) {
        hid->handle = nullptr;
        r = open_error(hid, r);
        goto error;
    }

    if (mode & KEL_PORT_MODE_READ) {
        r = start_reader(hid);
        if (r < 0)
            goto error;
    }

    *rport = port;
    return 0;

error:
    close_hid(port);
    return r;
}

void _kel_hid_close_port(kel_port *port)
{
    if (port)
        close_hid(port);
}

int _kel_hid_get_port_poll_handle(const kel_port *port)
{
    return port->u.hid->notify_pipe[0];
}

/* ---- Reports ---- */

static int wait_readable(kel_hid_port *hid, int timeout)
{
    struct pollfd pfd = {};
    pfd.fd = hid->notify_pipe[0];
    pfd.events = POLLIN;

    uint64_t start = kel_millis();
    int r;
    do {
        r = poll(&pfd, 1, kel_adjust_timeout(timeout, start));
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return kel_error(KEL_ERROR_SYSTEM, "poll('%s') failed: %s", port_path(hid),
                         strerror(errno));
    return r;
}

ssize_t kel_hid_read(kel_port *port, uint8_t *buf, size_t size, int timeout)
{
    kel_hid_port *hid = port->u.hid;

    if (hid->notify_pipe[0] < 0)
        return kel_error(KEL_ERROR_IO, "HID device '%s' was not opened for reading",
                         port_path(hid));
    if (hid->removed.load())
        return removed_error(hid);

    if (timeout) {
        int r = wait_readable(hid, timeout);
        if (r <= 0)
            return r;
    }

    std::lock_guard<std::mutex> lock(hid->mutex);

    ssize_t result = 0;
    if (hid->thread_result < 0) {
        result = hid->thread_result;
        hid->thread_result = 0;
    } else if (hid->queue.count) {
        ReportEntry *entry = &queue_entries(hid)[0];
        size_t n = entry->size < size ? entry->size : size;
        if (n)
            memcpy(buf, entry->data, n);
        result = static_cast<ssize_t>(n);
        queue_pop_locked(hid);
    } else if (hid->removed.load()) {
        /* The wake-up came from the removal: say so instead of looking like a timeout. */
        result = removed_error(hid);
    }

    update_pipe_locked(hid);
    return result;
}

/* Sends one output or feature report through @send after the checks common to both. */
static ssize_t send_report(kel_port *port, const uint8_t *buf, size_t size,
                           int (*send)(kel_hid_handle *, const uint8_t *, size_t))
{
    kel_hid_port *hid = port->u.hid;

    if (hid->removed.load())
        return removed_error(hid);
    if (size < 2)
        return 0;

    int r = send(hid->handle, buf, size);
    if (r == KEL_ERROR_NOT_FOUND) {
        kel_hid_port_removed(hid);
        return removed_error(hid);
    }
    if (r == KEL_ERROR_MEMORY)
        return r;
    if (r < 0)
        return kel_error(KEL_ERROR_IO, "I/O error while writing to '%s'", port_path(hid));
    return static_cast<ssize_t>(size);
}

ssize_t kel_hid_write(kel_port *port, const uint8_t *buf, size_t size)
{
    return send_report(port, buf, size, port->u.hid->backend->write_output);
}

ssize_t kel_hid_send_feature_report(kel_port *port, const uint8_t *buf, size_t size)
{
    return send_report(port, buf, size, port->u.hid->backend->write_feature);
}

ssize_t kel_hid_get_feature_report(kel_port *port, uint8_t report_id, uint8_t *buf, size_t size)
{
    kel_hid_port *hid = port->u.hid;

    if (hid->removed.load())
        return removed_error(hid);
    if (!size)
        return 0;

    buf[0] = report_id;
    ssize_t r = hid->backend->read_feature(hid->handle, buf, size);
    if (r == KEL_ERROR_NOT_FOUND) {
        kel_hid_port_removed(hid);
        return removed_error(hid);
    }
    if (r == KEL_ERROR_MEMORY)
        return r;
    if (r < 0)
        return kel_error(KEL_ERROR_IO, "%s failed on '%s'", hid->backend->get_feature_call,
                         port_path(hid));
    buf[0] = report_id;
    return r;
}

bool kel_hid_is_removed(kel_port *port)
{
    return port->u.hid->removed.load();
}
