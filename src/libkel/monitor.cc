// SPDX-License-Identifier: MIT
/*
 * Device enumeration and hotplug monitoring: the rules that turn registry services into
 * device records (skips, warnings, key, location, matching), the monitor's states and the
 * delivery of arrivals and removals, all written against the device-source operations of
 * platform_priv.h so that every backend gives the same devices, messages and callback order.
 */

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <poll.h>

#include <libkel/common.h>
#include <libkel/htable.h>
#include <libkel/monitor.h>
#include "backend_priv.h"
#include "device_priv.h"
#include "platform_priv.h"

struct kel_monitor {
    _kel_match_helper matcher{};
    kel_htable devices{};
    bool devices_ready = false;

    const kel_platform_ops *ops = nullptr;
    kel_platform_notifier *notifier = nullptr;
    bool started = false;

    // Result of the last arrival handler, 0 when there is nothing to report.
    int arrival_result = 0;
    // Callback and user pointer of the refresh in progress.
    kel_enumerate_func callback = nullptr;
    void *udata = nullptr;
};

namespace
{

const int device_types[] = {KEL_DEVICE_HID, KEL_DEVICE_SERIAL};

// Size of the path buffer handed to get_path() (511 characters).
const size_t PATH_SIZE = 512;
// "usb-255-15-15-15-15-15" fits many times; ready-made locations may be longer.
const size_t LOCATION_SIZE = 256;

// One reference on a registry object, given back when it goes out of scope.
class ObjectRef
{
public:
    ObjectRef(const kel_platform_ops *ops, kel_platform_object *obj) : ops_(ops), obj_(obj) {}
    ~ObjectRef() { ops_->release(obj_); }
    ObjectRef(const ObjectRef &) = delete;
    ObjectRef &operator=(const ObjectRef &) = delete;
    ObjectRef(ObjectRef &&other) noexcept : ops_(other.ops_), obj_(other.obj_)
    {
        other.obj_ = nullptr;
    }
    ObjectRef &operator=(ObjectRef &&other) noexcept
    {
        if (this != &other) {
            ops_->release(obj_);
            obj_ = other.obj_;
            other.obj_ = nullptr;
        }
        return *this;
    }

    kel_platform_object *get() const { return obj_; }
    explicit operator bool() const { return obj_ != nullptr; }

private:
    const kel_platform_ops *ops_;
    kel_platform_object *obj_;
};

struct DeviceDeleter {
    void operator()(kel_device *dev) const { kel_device_unref(dev); }
};
using DevicePtr = std::unique_ptr<kel_device, DeviceDeleter>;

struct IteratorFree {
    const kel_platform_ops *ops;
    void operator()(kel_platform_iterator *iter) const { ops->iterator_free(iter); }
};
using IteratorPtr = std::unique_ptr<kel_platform_iterator, IteratorFree>;

// The first ancestor of @obj (not @obj itself) that conforms to @class_name.
ObjectRef find_ancestor(const kel_platform_ops *ops, kel_platform_object *obj,
                        const char *class_name)
{
    ObjectRef current(ops, ops->get_parent(obj));
    while (current && !ops->conforms_to(current.get(), class_name))
        current = ObjectRef(ops, ops->get_parent(current.get()));
    return current;
}

/*
 * The parts of a device record, each read from the registry by one function. Each returns
 * 1 when the part is read, 0 when the service is to be skipped (with its warning or debug
 * line, if any), or a negative code (already reported) that ends the whole walk.
 */

// The type and the node that ports open.
int read_node(const kel_platform_ops *ops, kel_platform_object *service, kel_device *dev)
{
    if (ops->conforms_to(service, "IOSerialBSDClient")) {
        dev->type = KEL_DEVICE_SERIAL;
        int r = ops->get_text(service, "IOCalloutDevice", &dev->path);
        if (!r)
            kel_log(KEL_LOG_WARNING, "Serial device does not have property 'IOCalloutDevice'");
        return r;
    }
    if (ops->conforms_to(service, "IOHIDDevice")) {
        dev->type = KEL_DEVICE_HID;
        char path[PATH_SIZE];
        int status = ops->get_path(service, path, sizeof(path));
        if (status) {
            kel_log(KEL_LOG_DEBUG, "%s() failed with code %d", ops->path_call, status);
            return 0;
        }
        dev->path = strdup(path);
        return dev->path ? 1 : kel_error(KEL_ERROR_MEMORY, nullptr);
    }
    kel_log(KEL_LOG_WARNING, "Cannot find device node for unknown device entry class");
    return 0;
}

// The identity of the USB device and the interface: key, identifiers and texts.
int read_identity(const kel_platform_ops *ops, kel_platform_object *usb_obj,
                  kel_platform_object *iface_obj, kel_device *dev)
{
    struct NumberProperty {
        kel_platform_object *obj;
        const char *name;
        uint64_t value;
    };
    NumberProperty numbers[] = {
        {usb_obj, "sessionID", 0},
        {usb_obj, "idVendor", 0},
        {usb_obj, "idProduct", 0},
        {iface_obj, "bInterfaceNumber", 0},
    };
    for (NumberProperty &prop : numbers) {
        if (!ops->get_number(prop.obj, prop.name, &prop.value)) {
            kel_log(KEL_LOG_WARNING, "Missing property '%s', ignoring device", prop.name);
            return 0;
        }
    }
    dev->vid = static_cast<uint16_t>(numbers[1].value);
    dev->pid = static_cast<uint16_t>(numbers[2].value);
    dev->iface = static_cast<uint8_t>(numbers[3].value);

    struct TextProperty {
        const char *name;
        char **field;
    };
    const TextProperty texts[] = {
        {"USB Vendor Name", &dev->manufacturer},
        {"USB Product Name", &dev->product},
        {"USB Serial Number", &dev->serial_number},
    };
    for (const TextProperty &prop : texts) {
        int r = ops->get_text(usb_obj, prop.name, prop.field);
        if (r < 0)
            return r;
    }

    char key[32];
    snprintf(key, sizeof(key), "%llx", static_cast<unsigned long long>(numbers[0].value));
    dev->key = strdup(key);
    return dev->key ? 1 : kel_error(KEL_ERROR_MEMORY, nullptr);
}

// The usage of a HID device; a service without one is kept, with a warning and usage 0.
void read_hid_usage(const kel_platform_ops *ops, kel_platform_object *service, kel_device *dev)
{
    uint64_t page = 0, usage = 0;
    bool has_page = ops->get_number(service, "PrimaryUsagePage", &page);
    bool has_usage = ops->get_number(service, "PrimaryUsage", &usage);
    if (!has_page || !has_usage)
        kel_log(KEL_LOG_WARNING, "Invalid HID values for '%s", dev->path);
    dev->hid_usage_page = has_page ? static_cast<uint16_t>(page) : 0;
    dev->hid_usage = has_usage ? static_cast<uint16_t>(usage) : 0;
}

// The location, from the backend's own text or from the "locationID" number.
int read_location(const kel_platform_ops *ops, kel_platform_object *usb_obj, kel_device *dev)
{
    char location[LOCATION_SIZE];
    bool has_location;
    if (ops->get_location) {
        has_location = ops->get_location(usb_obj, location, sizeof(location)) > 0;
    } else {
        uint64_t location_id;
        has_location = ops->get_number(usb_obj, "locationID", &location_id);
        if (has_location)
            _kel_location_from_id(static_cast<uint32_t>(location_id), location, sizeof(location));
    }
    if (!has_location) {
        kel_log(KEL_LOG_WARNING, "Ignoring device without 'locationID' property");
        return 0;
    }
    dev->location = strdup(location);
    return dev->location ? 1 : kel_error(KEL_ERROR_MEMORY, nullptr);
}

/*
 * Builds the device record of one service. Returns 1 with the new record (one creation
 * reference) stored through @rdev, 0 when the service is skipped (with its warning or debug
 * line, if any), or a negative code (already reported) that ends the whole walk.
 */
int build_device(const kel_platform_ops *ops, kel_platform_object *service,
                 const _kel_match_helper *matcher, kel_device **rdev)
{
    ObjectRef iface_obj = find_ancestor(ops, service, "IOUSBInterface");
    if (!iface_obj)
        return 0;
    ObjectRef usb_obj = find_ancestor(ops, iface_obj.get(), "IOUSBDevice");
    if (!usb_obj)
        return 0;

    kel_device *raw;
    int r = _kel_device_new(&raw);
    if (r < 0)
        return r;
    DevicePtr dev(raw);

    r = read_node(ops, service, dev.get());
    if (r <= 0)
        return r;
    r = read_identity(ops, usb_obj.get(), iface_obj.get(), dev.get());
    if (r <= 0)
        return r;
    if (dev->type == KEL_DEVICE_HID)
        read_hid_usage(ops, service, dev.get());
    r = read_location(ops, usb_obj.get(), dev.get());
    if (r <= 0)
        return r;

    void *match_udata;
    if (!_kel_match_helper_match(matcher, dev.get(), &match_udata))
        return 0;
    dev->match_udata = match_udata;

    *rdev = dev.release();
    return 1;
}

using BuildFunc = int (*)(kel_device *dev, void *ctx);

/*
 * Builds a device from each service of @iter and hands it to @func, then drops the creation
 * reference. Skipped services never reach @func. A non-zero result of @func, or a failure,
 * ends the walk and is returned; the services not taken stay in the iterator.
 */
int build_devices(const kel_platform_ops *ops, kel_platform_iterator *iter,
                  const _kel_match_helper *matcher, BuildFunc func, void *ctx)
{
    for (;;) {
        ObjectRef service(ops, ops->iterator_next(iter));
        if (!service)
            return 0;

        kel_device *raw = nullptr;
        int r = build_device(ops, service.get(), matcher, &raw);
        if (r < 0)
            return r;
        if (!r)
            continue;

        DevicePtr dev(raw);
        r = func(dev.get(), ctx);
        if (r)
            return r;
    }
}

// ---- Enumeration ----

struct EnumerateContext {
    kel_enumerate_func callback;
    void *udata;
};

int enumerate_one(kel_device *dev, void *ctx)
{
    auto *ectx = static_cast<EnumerateContext *>(ctx);
    _kel_device_log(dev, "Enumerate");
    return ectx->callback(dev, ectx->udata);
}

int find_one(kel_device *dev, void *udata)
{
    *static_cast<kel_device **>(udata) = kel_device_ref(dev);
    return 1;
}

// ---- Monitor ----

int add_silently(kel_device *dev, void *ctx)
{
    auto *monitor = static_cast<kel_monitor *>(ctx);
    return _kel_monitor_add(&monitor->devices, dev, nullptr, nullptr);
}

int add_and_report(kel_device *dev, void *ctx)
{
    auto *monitor = static_cast<kel_monitor *>(ctx);
    return _kel_monitor_add(&monitor->devices, dev, monitor->callback, monitor->udata);
}

void arrival_handler(void *ctx, kel_platform_iterator *iter)
{
    auto *monitor = static_cast<kel_monitor *>(ctx);
    monitor->arrival_result =
        build_devices(monitor->ops, iter, &monitor->matcher, add_and_report, monitor);
}

void removal_handler(void *ctx, kel_platform_iterator *iter)
{
    auto *monitor = static_cast<kel_monitor *>(ctx);
    const kel_platform_ops *ops = monitor->ops;

    for (;;) {
        ObjectRef usb_obj(ops, ops->iterator_next(iter));
        if (!usb_obj)
            return;

        uint64_t session;
        if (!ops->get_number(usb_obj.get(), "sessionID", &session))
            continue;
        char key[32];
        snprintf(key, sizeof(key), "%llx", static_cast<unsigned long long>(session));
        _kel_monitor_remove(&monitor->devices, key, monitor->callback, monitor->udata);
    }
}

// Empties the list and unregisters every notification, whatever the started flag says.
void stop_monitor(kel_monitor *monitor)
{
    _kel_monitor_clear_devices(&monitor->devices);
    monitor->ops->notifier_clear(monitor->notifier);
    monitor->started = false;
}

} // namespace

void _kel_location_from_id(uint32_t location_id, char *buf, size_t size)
{
    if (!size)
        return;
    size_t len = static_cast<size_t>(snprintf(buf, size, "usb"));

    unsigned int bus = location_id >> 24;
    if (!bus)
        return;
    len += static_cast<size_t>(snprintf(buf + len, len < size ? size - len : 0, "-%u", bus));
    for (int shift = 20; shift >= 4 && len < size; shift -= 4) {
        unsigned int port = (location_id >> shift) & 0xF;
        if (!port)
            break;
        len += static_cast<size_t>(snprintf(buf + len, size - len, "-%u", port));
    }
}

int kel_enumerate(const kel_match_spec *specs, unsigned int count, kel_enumerate_func callback,
                  void *udata)
{
    const kel_platform_ops *ops;
    int r = _kel_platform_select(&ops);
    if (r < 0)
        return r;

    _kel_match_helper matcher;
    _kel_match_helper_init(&matcher, specs, count);

    EnumerateContext ctx = {callback, udata};
    for (int type : device_types) {
        auto dtype = static_cast<kel_device_type>(type);
        if (!_kel_match_helper_has_type(&matcher, dtype))
            continue;

        kel_platform_iterator *raw;
        r = ops->list_services(dtype, &raw);
        if (r < 0)
            break;
        IteratorPtr iter(raw, IteratorFree{ops});
        r = build_devices(ops, iter.get(), &matcher, enumerate_one, &ctx);
        if (r)
            break;
    }

    _kel_match_helper_release(&matcher);
    return r;
}

int kel_find(const kel_match_spec *specs, unsigned int count, kel_device **rdev)
{
    kel_device *dev = nullptr;
    int r = kel_enumerate(specs, count, find_one, &dev);
    if (r <= 0) {
        // A failure after the find cannot happen: the walk stops at the first device.
        kel_device_unref(dev);
        return r;
    }
    *rdev = dev;
    return 1;
}

int kel_monitor_new(const kel_match_spec *specs, unsigned int count, kel_monitor **rmonitor)
{
    auto *monitor = new (std::nothrow) kel_monitor;
    if (!monitor)
        return kel_error(KEL_ERROR_MEMORY, nullptr);

    _kel_match_helper_init(&monitor->matcher, specs, count);

    int r = _kel_platform_select(&monitor->ops);
    if (r < 0)
        goto error;
    r = _kel_htable_init(&monitor->devices, 64);
    if (r < 0)
        goto error;
    monitor->devices_ready = true;
    r = monitor->ops->notifier_new(&monitor->notifier);
    if (r < 0)
        goto error;

    *rmonitor = monitor;
    return 0;

error:
    kel_monitor_free(monitor);
    return r;
}

void kel_monitor_free(kel_monitor *monitor)
{
    if (!monitor)
        return;

    if (monitor->notifier) {
        monitor->ops->notifier_clear(monitor->notifier);
        monitor->ops->notifier_free(monitor->notifier);
    }
    if (monitor->devices_ready) {
        _kel_monitor_clear_devices(&monitor->devices);
        _kel_htable_release(&monitor->devices);
    }
    _kel_match_helper_release(&monitor->matcher);
    delete monitor;
}

int kel_monitor_get_poll_handle(const kel_monitor *monitor)
{
    return monitor->ops->notifier_get_descriptor(monitor->notifier);
}

int kel_monitor_start(kel_monitor *monitor)
{
    if (monitor->started)
        return 0;

    const kel_platform_ops *ops = monitor->ops;
    int r = 0;
    for (int type : device_types) {
        auto dtype = static_cast<kel_device_type>(type);
        if (!_kel_match_helper_has_type(&monitor->matcher, dtype))
            continue;

        kel_platform_iterator *raw;
        r = ops->notifier_add_arrivals(monitor->notifier, dtype, arrival_handler, monitor, &raw);
        if (r < 0)
            goto error;
        IteratorPtr iter(raw, IteratorFree{ops});
        r = build_devices(ops, iter.get(), &monitor->matcher, add_silently, monitor);
        if (r < 0)
            goto error;
    }
    r = ops->notifier_add_removals(monitor->notifier, removal_handler, monitor);
    if (r < 0)
        goto error;

    monitor->started = true;
    return 0;

error:
    stop_monitor(monitor);
    return r;
}

void kel_monitor_stop(kel_monitor *monitor)
{
    if (!monitor->started)
        return;
    stop_monitor(monitor);
}

int kel_monitor_refresh(kel_monitor *monitor, kel_enumerate_func callback, void *udata)
{
    if (!monitor->started)
        return 0;

    monitor->callback = callback;
    monitor->udata = udata;

    int r;
    for (;;) {
        r = monitor->ops->dispatch(monitor->notifier);
        if (r <= 0)
            break;
        if (monitor->arrival_result) {
            // What is still queued stays pending for the next refresh.
            r = monitor->arrival_result;
            monitor->arrival_result = 0;
            break;
        }
    }

    monitor->callback = nullptr;
    monitor->udata = nullptr;
    return r;
}

int kel_monitor_list(kel_monitor *monitor, kel_enumerate_func callback, void *udata)
{
    return _kel_monitor_list(&monitor->devices, callback, udata);
}

int kel_poll(kel_poll_source *sources, unsigned int count, int timeout)
{
    std::unique_ptr<struct pollfd[]> fds;
    if (count) {
        fds.reset(new (std::nothrow) struct pollfd[count]);
        if (!fds)
            return kel_error(KEL_ERROR_MEMORY, nullptr);
    }

    for (unsigned int i = 0; i < count; i++) {
        // The limit of select() is kept so that callers behave the same everywhere.
        if (sources[i].desc >= 1024) {
            for (unsigned int j = 0; j < count; j++)
                sources[j].ready = 0;
            return kel_error(KEL_ERROR_SYSTEM, "Cannot select() on descriptor %d (too big)",
                             sources[i].desc);
        }
        fds[i].fd = sources[i].desc;
        fds[i].events = POLLIN;
        fds[i].revents = 0;
        sources[i].ready = 0;
    }

    uint64_t start = kel_millis();
    int r;
    do {
        r = poll(fds.get(), count, kel_adjust_timeout(timeout, start));
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return kel_error(KEL_ERROR_SYSTEM, "poll() failed: %s", strerror(errno));
    if (!r)
        return 0;

    int ready = 0;
    for (unsigned int i = 0; i < count; i++) {
        // A closed descriptor makes select() fail; poll() flags it instead.
        if (fds[i].revents & POLLNVAL)
            return kel_error(KEL_ERROR_SYSTEM, "poll() failed: %s", strerror(EBADF));
    }
    for (unsigned int i = 0; i < count; i++) {
        // Hang-ups and errors read as readable, as with select(): the next read tells.
        sources[i].ready = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) ? 1 : 0;
        ready += sources[i].ready;
    }
    return ready;
}
