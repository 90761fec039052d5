// SPDX-License-Identifier: MIT
/*
 * HID ports over the virtual bus (virtual_bus.h).
 *
 * A port finds its endpoint from the registry path of the HID service. Input reports are
 * handed to the port by the thread that produces them (the endpoint calls the sink the
 * reader connected); the reader thread itself only waits for the stop request or the
 * endpoint's removal, and disconnecting waits for a delivery in progress, so no report
 * reaches the port after the reader has returned.
 */

#include "backends.h"
#include "virtual_bus.h"

#include <libkel/common.h>

#include <condition_variable>
#include <mutex>
#include <new>

struct kel_hid_handle {
    std::shared_ptr<kel_virtual::HidEndpoint> endpoint;
    std::mutex mutex;
    std::condition_variable cond;
    bool stop = false;
    bool removed = false;
};

namespace
{

int status_code(kel_virtual::HidStatus status)
{
    switch (status) {
    case kel_virtual::HidStatus::OK:
        return 0;
    case kel_virtual::HidStatus::IO_ERROR:
        return KEL_ERROR_IO;
    case kel_virtual::HidStatus::REMOVED:
        break;
    }
    return KEL_ERROR_NOT_FOUND;
}

int open_device(const char *path, kel_hid_handle **rhandle)
{
    return kel_backend_guard([&]() -> int {
        auto obj = kel_virtual::Bus::get().find_path(path);
        auto endpoint = obj ? obj->hid() : nullptr;
        if (!endpoint || endpoint->removed())
            return KEL_ERROR_NOT_FOUND;
        auto *handle = new kel_hid_handle;
        handle->endpoint = std::move(endpoint);
        *rhandle = handle;
        return 0;
    });
}

void close_device(kel_hid_handle *handle)
{
    delete handle;
}

int get_input_info(kel_hid_handle *handle, size_t *rsize, bool *rnumbered)
{
    *rsize = handle->endpoint->info().max_input_size;
    *rnumbered = handle->endpoint->info().numbered;
    return 0;
}

/* Connects the port's sink to the endpoint: the connection (0 when the endpoint is removed),
   or a negative code already reported. */
int connect_sink(kel_hid_handle *handle, kel_hid_port *port)
{
    return kel_backend_guard([&] {
        kel_virtual::HidEndpoint::Sink sink;
        sink.input = [port](const uint8_t *report, size_t size) {
            kel_hid_port_report(port, report[0], report + 1, size - 1);
        };
        sink.removed = [handle]() {
            {
                std::lock_guard lock(handle->mutex);
                handle->removed = true;
            }
            handle->cond.notify_all();
        };
        return static_cast<int>(handle->endpoint->connect(std::move(sink)));
    });
}

void run_reader(kel_hid_handle *handle, kel_hid_port *port)
{
    // Connected before the handshake ends, so that a report sent as soon as the open
    // returns is not lost.
    int connection = connect_sink(handle, port);
    kel_hid_port_reader_started(port, connection < 0 ? connection : 0);
    if (connection < 0)
        return;
    if (!connection) {
        kel_hid_port_removed(port);
        return;
    }

    bool removed;
    {
        std::unique_lock lock(handle->mutex);
        handle->cond.wait(lock, [handle] { return handle->stop || handle->removed; });
        removed = handle->removed;
    }
    handle->endpoint->disconnect(static_cast<unsigned>(connection));
    if (removed)
        kel_hid_port_removed(port);
}

void stop_reader(kel_hid_handle *handle)
{
    {
        std::lock_guard lock(handle->mutex);
        handle->stop = true;
    }
    handle->cond.notify_all();
}

int write_output(kel_hid_handle *handle, const uint8_t *buf, size_t size)
{
    return kel_backend_guard(
        [&] { return status_code(handle->endpoint->write_output(buf[0], buf + 1, size - 1)); });
}

int write_feature(kel_hid_handle *handle, const uint8_t *buf, size_t size)
{
    return kel_backend_guard(
        [&] { return status_code(handle->endpoint->send_feature(buf[0], buf + 1, size - 1)); });
}

ssize_t read_feature(kel_hid_handle *handle, uint8_t *buf, size_t size)
{
    return kel_backend_guard([&]() -> ssize_t {
        size_t n = 0;
        int r = status_code(handle->endpoint->get_feature(buf[0], buf + 1, size - 1, &n));
        if (r < 0)
            return r;
        return static_cast<ssize_t>(n);
    });
}

} // namespace

const kel_hid_backend kel_virtual::hid_backend = {
    .name = "virtual",
    .get_feature_call = "ioctl(HIDIOCGFEATURE)",
    .open = open_device,
    .close = close_device,
    .get_input_info = get_input_info,
    .run_reader = run_reader,
    .stop_reader = stop_reader,
    .write_output = write_output,
    .write_feature = write_feature,
    .read_feature = read_feature,
};
