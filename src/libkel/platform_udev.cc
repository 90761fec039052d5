// SPDX-License-Identifier: MIT
/*
 * Device sources over libudev and sysfs.
 *
 * Services are udev devices: "hidraw" devices are HID services, "tty" devices serial
 * services; their ancestors of subsystem "usb" with devtype "usb_interface" and
 * "usb_device" are the USB interface and the USB device. Properties come from sysfs
 * attributes (idVendor, idProduct and bInterfaceNumber are hexadecimal text, busnum and
 * devnum decimal; real sysfs ends them with a newline) and, for the HID usage, from the
 * report descriptor of the "hid" parent, which is readable without opening the node.
 *
 * The key ("sessionID") is the bus number in the high half and the device number in the
 * low half: the same for every interface of one attachment, different after a re-plug (the
 * kernel hands out a new device number), and computable from a remove event, whose
 * BUSNUM/DEVNUM properties survive although the sysfs attributes are gone.
 *
 * Notifications come from a udev_monitor on the "udev" netlink source, so that events
 * arrive after the rules (and the node permissions) were applied. The monitor is created and
 * enabled when the first notification is registered, before the caller lists the present
 * devices, so nothing that arrives in between is lost; it is destroyed by notifier_clear(),
 * which is the only way to drop its queued events. Since the monitor's socket therefore
 * comes and goes, the pollable descriptor handed out is an epoll descriptor that holds the
 * socket while there is one: it stays the same number for the notifier's whole life and is
 * readable exactly while an event is queued.
 */

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <libudev.h>

#include <libkel/common.h>
#include "hid_priv.h"
#include "platform_priv.h"

namespace
{

struct udev_iterator {
    struct udev *udev = nullptr;
    // The scan, whose list of syspaths the iterator walks; it owns the list entries.
    struct udev_enumerate *enumerate = nullptr;
    struct udev_list_entry *next = nullptr;
    // A notification's iterator yields one device, handed over without a lookup.
    struct udev_device *single = nullptr;
};

struct udev_notifier {
    struct udev *udev = nullptr;
    struct udev_monitor *monitor = nullptr;
    int epoll_fd = -1;

    kel_platform_handler_func *arrival_handlers[3] = {};
    void *arrival_ctx[3] = {};
    kel_platform_handler_func *removal_handler = nullptr;
    void *removal_ctx = nullptr;
};

struct udev_device *to_udev(kel_platform_object *obj)
{
    return reinterpret_cast<struct udev_device *>(obj);
}

kel_platform_object *to_obj(struct udev_device *dev)
{
    return reinterpret_cast<kel_platform_object *>(dev);
}

udev_iterator *to_iter(kel_platform_iterator *iter)
{
    return reinterpret_cast<udev_iterator *>(iter);
}

udev_notifier *to_notifier(kel_platform_notifier *notifier)
{
    return reinterpret_cast<udev_notifier *>(notifier);
}

const udev_notifier *to_notifier(const kel_platform_notifier *notifier)
{
    return reinterpret_cast<const udev_notifier *>(notifier);
}

const char *subsystem_of_type(kel_device_type type)
{
    switch (type) {
    case KEL_DEVICE_HID:
        return "hidraw";
    case KEL_DEVICE_SERIAL:
        return "tty";
    }
    return nullptr;
}

bool is_subsystem(struct udev_device *dev, const char *subsystem, const char *devtype)
{
    const char *value = udev_device_get_subsystem(dev);
    if (!value || strcmp(value, subsystem) != 0)
        return false;
    if (devtype) {
        value = udev_device_get_devtype(dev);
        if (!value || strcmp(value, devtype) != 0)
            return false;
    }
    return true;
}

// Parses an unsigned number that may be followed by white space (sysfs ends its values with
// a newline, umockdev's do not). Anything else makes the value absent.
bool parse_number(const char *text, int base, uint64_t *rvalue)
{
    if (!text)
        return false;
    while (*text == ' ' || *text == '\t')
        text++;
    if (!*text || *text == '-' || *text == '+')
        return false;

    errno = 0;
    char *end;
    unsigned long long value = strtoull(text, &end, base);
    if (errno || end == text)
        return false;
    while (*end == ' ' || *end == '\t' || *end == '\n' || *end == '\r')
        end++;
    if (*end)
        return false;

    *rvalue = value;
    return true;
}

bool read_attribute_number(struct udev_device *dev, const char *name, int base, uint64_t *rvalue)
{
    return parse_number(udev_device_get_sysattr_value(dev, name), base, rvalue);
}

// Bus and device numbers from the event or uevent properties first (a removed device has no
// sysfs attributes left), then from the attributes, then from the DEVNAME node name
// "bus/usb/BBB/DDD".
bool read_bus_and_device(struct udev_device *dev, uint64_t *rbus, uint64_t *rdevnum)
{
    uint64_t bus, devnum;

    if (parse_number(udev_device_get_property_value(dev, "BUSNUM"), 10, &bus) &&
        parse_number(udev_device_get_property_value(dev, "DEVNUM"), 10, &devnum)) {
        *rbus = bus;
        *rdevnum = devnum;
        return true;
    }
    if (read_attribute_number(dev, "busnum", 10, &bus) &&
        read_attribute_number(dev, "devnum", 10, &devnum)) {
        *rbus = bus;
        *rdevnum = devnum;
        return true;
    }
    const char *devname = udev_device_get_property_value(dev, "DEVNAME");
    if (devname) {
        const char *name = strstr(devname, "bus/usb/");
        unsigned int b, d;
        char tail;
        if (name && sscanf(name, "bus/usb/%u/%u%c", &b, &d, &tail) == 2) {
            *rbus = b;
            *rdevnum = d;
            return true;
        }
    }
    return false;
}

// PRODUCT of a usb_device event is "vid/pid/bcdDevice" in hexadecimal without zeros.
bool read_product_property(struct udev_device *dev, bool want_pid, uint64_t *rvalue)
{
    const char *product = udev_device_get_property_value(dev, "PRODUCT");
    unsigned int vid, pid;
    if (!product || sscanf(product, "%x/%x/", &vid, &pid) != 2)
        return false;
    *rvalue = want_pid ? pid : vid;
    return true;
}

bool read_hid_usage(struct udev_device *dev, bool want_usage, uint64_t *rvalue)
{
    struct udev_device *hid = udev_device_get_parent_with_subsystem_devtype(dev, "hid", nullptr);
    if (!hid)
        return false;
    const char *syspath = udev_device_get_syspath(hid);
    if (!syspath)
        return false;

    char filename[PATH_MAX];
    if (snprintf(filename, sizeof(filename), "%s/report_descriptor", syspath) >=
        static_cast<int>(sizeof(filename)))
        return false;
    int fd = open(filename, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Report descriptors are at most 4096 bytes long.
    uint8_t buf[4097];
    size_t len = 0;
    while (len < sizeof(buf)) {
        ssize_t r = read(fd, buf + len, sizeof(buf) - len);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        len += static_cast<size_t>(r);
    }
    close(fd);
    if (!len)
        return false;

    _kel_hid_descriptor_info info;
    if (_kel_hid_parse_report_descriptor(buf, len, &info) < 0)
        return false;
    if (want_usage) {
        if (!info.has_usage)
            return false;
        *rvalue = info.usage;
    } else {
        if (!info.has_usage_page)
            return false;
        *rvalue = info.usage_page;
    }
    return true;
}

// Copies a sysfs text without the trailing white space of real sysfs files.
int copy_text(const char *value, char **rtext)
{
    if (!value)
        return 0;
    size_t len = strlen(value);
    while (len && (value[len - 1] == '\n' || value[len - 1] == '\r' || value[len - 1] == ' '))
        len--;

    char *text = static_cast<char *>(malloc(len + 1));
    if (!text)
        return kel_error(KEL_ERROR_MEMORY, nullptr);
    memcpy(text, value, len);
    text[len] = 0;
    *rtext = text;
    return 1;
}

// ---- Registry ----

int op_list_services(kel_device_type type, kel_platform_iterator **riter);

kel_platform_object *op_iterator_next(kel_platform_iterator *iter)
{
    udev_iterator *it = to_iter(iter);

    if (it->single) {
        struct udev_device *dev = it->single;
        it->single = nullptr;
        return to_obj(dev);
    }
    while (it->next) {
        const char *syspath = udev_list_entry_get_name(it->next);
        it->next = udev_list_entry_get_next(it->next);
        // A device that left since the scan is simply not there any more.
        struct udev_device *dev = udev_device_new_from_syspath(it->udev, syspath);
        if (dev)
            return to_obj(dev);
    }
    return nullptr;
}

void op_iterator_free(kel_platform_iterator *iter)
{
    udev_iterator *it = to_iter(iter);
    if (!it)
        return;
    if (it->single)
        udev_device_unref(it->single);
    if (it->enumerate)
        udev_enumerate_unref(it->enumerate);
    if (it->udev)
        udev_unref(it->udev);
    delete it;
}

// Scans the present devices of one subsystem into a new iterator sharing @udev.
int scan_subsystem(struct udev *udev, const char *subsystem, udev_iterator **riter)
{
    struct udev_enumerate *enumerate = udev_enumerate_new(udev);
    if (!enumerate)
        return kel_error(KEL_ERROR_SYSTEM, "udev_enumerate_new() failed");

    int r = udev_enumerate_add_match_subsystem(enumerate, subsystem);
    if (r >= 0)
        r = udev_enumerate_scan_devices(enumerate);
    if (r < 0) {
        udev_enumerate_unref(enumerate);
        return kel_error(KEL_ERROR_SYSTEM, "udev_enumerate_scan_devices('%s') failed", subsystem);
    }

    udev_iterator *it = new (std::nothrow) udev_iterator;
    if (!it) {
        udev_enumerate_unref(enumerate);
        return kel_error(KEL_ERROR_MEMORY, nullptr);
    }
    it->enumerate = enumerate;
    it->next = udev_enumerate_get_list_entry(enumerate);
    it->udev = udev_ref(udev);
    *riter = it;
    return 0;
}

int op_list_services(kel_device_type type, kel_platform_iterator **riter)
{
    const char *subsystem = subsystem_of_type(type);
    if (!subsystem)
        return kel_error(KEL_ERROR_SYSTEM, "Unknown device type %d", static_cast<int>(type));

    struct udev *udev = udev_new();
    if (!udev)
        return kel_error(KEL_ERROR_SYSTEM, "udev_new() failed");
    udev_iterator *it;
    int r = scan_subsystem(udev, subsystem, &it);
    udev_unref(udev);
    if (r < 0)
        return r;

    *riter = reinterpret_cast<kel_platform_iterator *>(it);
    return 0;
}

void op_release(kel_platform_object *obj)
{
    if (obj)
        udev_device_unref(to_udev(obj));
}

kel_platform_object *op_get_parent(kel_platform_object *obj)
{
    // The parent belongs to the child; the extra reference keeps it alive on its own.
    struct udev_device *parent = udev_device_get_parent(to_udev(obj));
    return parent ? to_obj(udev_device_ref(parent)) : nullptr;
}

bool op_conforms_to(kel_platform_object *obj, const char *class_name)
{
    struct udev_device *dev = to_udev(obj);

    if (!strcmp(class_name, "IOHIDDevice"))
        return is_subsystem(dev, "hidraw", nullptr);
    if (!strcmp(class_name, "IOSerialBSDClient"))
        return is_subsystem(dev, "tty", nullptr);
    if (!strcmp(class_name, "IOUSBInterface"))
        return is_subsystem(dev, "usb", "usb_interface");
    if (!strcmp(class_name, "IOUSBDevice"))
        return is_subsystem(dev, "usb", "usb_device");
    return false;
}

int op_get_path(kel_platform_object *obj, char *buf, size_t size)
{
    const char *node = udev_device_get_devnode(to_udev(obj));
    if (!node)
        return ENOENT;
    size_t len = strlen(node);
    if (len >= size)
        return ENAMETOOLONG;
    memcpy(buf, node, len + 1);
    return 0;
}

bool op_get_number(kel_platform_object *obj, const char *name, uint64_t *rvalue)
{
    struct udev_device *dev = to_udev(obj);

    if (!strcmp(name, "sessionID")) {
        uint64_t bus, devnum;
        if (!read_bus_and_device(dev, &bus, &devnum) || bus > UINT32_MAX || devnum > UINT32_MAX)
            return false;
        *rvalue = bus << 32 | devnum;
        return true;
    }
    if (!strcmp(name, "idVendor") || !strcmp(name, "idProduct")) {
        bool want_pid = !strcmp(name, "idProduct");
        return read_attribute_number(dev, name, 16, rvalue) ||
               read_product_property(dev, want_pid, rvalue);
    }
    if (!strcmp(name, "bInterfaceNumber"))
        return read_attribute_number(dev, name, 16, rvalue);
    if (!strcmp(name, "PrimaryUsagePage"))
        return read_hid_usage(dev, false, rvalue);
    if (!strcmp(name, "PrimaryUsage"))
        return read_hid_usage(dev, true, rvalue);
    // "locationID" does not exist here: get_location gives the location string instead.
    return false;
}

int op_get_text(kel_platform_object *obj, const char *name, char **rtext)
{
    struct udev_device *dev = to_udev(obj);

    if (!strcmp(name, "IOCalloutDevice"))
        return copy_text(udev_device_get_devnode(dev), rtext);
    if (!strcmp(name, "USB Vendor Name"))
        return copy_text(udev_device_get_sysattr_value(dev, "manufacturer"), rtext);
    if (!strcmp(name, "USB Product Name"))
        return copy_text(udev_device_get_sysattr_value(dev, "product"), rtext);
    if (!strcmp(name, "USB Serial Number"))
        return copy_text(udev_device_get_sysattr_value(dev, "serial"), rtext);
    return 0;
}

// The sysname of a USB device is "<bus>-<port>.<port>..." ("1-2.3"), root hubs are
// "usb<bus>"; the location is "usb-<bus>-<port>-<port>...". The port numbers are kept as
// they are, whatever their size.
int op_get_location(kel_platform_object *usb_device, char *buf, size_t size)
{
    const char *sysname = udev_device_get_sysname(to_udev(usb_device));
    if (!sysname || !size)
        return 0;

    // Written straight into @buf; a location that does not fit is no location.
    size_t len = 0;
    auto put = [&](char c) {
        if (len + 1 < size)
            buf[len] = c;
        len++;
    };
    for (const char *q = "usb-"; *q; q++)
        put(*q);
    const char *p = sysname;
    if (!strncmp(p, "usb", 3)) {
        p += 3;
        if (!*p)
            return 0;
        for (; *p; p++) {
            if (*p < '0' || *p > '9')
                return 0;
            put(*p);
        }
    } else {
        bool digit = false;
        bool ports = false;
        for (; *p; p++) {
            if (*p >= '0' && *p <= '9') {
                put(*p);
                digit = true;
            } else if ((*p == '-' && !ports) || (*p == '.' && ports)) {
                if (!digit)
                    return 0;
                put('-');
                digit = false;
                ports = true;
            } else {
                return 0;
            }
        }
        if (!digit || !ports)
            return 0;
    }
    if (len >= size)
        return 0;
    buf[len] = 0;
    return 1;
}

// ---- Notifications ----

void close_monitor(udev_notifier *n)
{
    if (!n->monitor)
        return;
    epoll_ctl(n->epoll_fd, EPOLL_CTL_DEL, udev_monitor_get_fd(n->monitor), nullptr);
    udev_monitor_unref(n->monitor);
    n->monitor = nullptr;
}

int open_monitor(udev_notifier *n)
{
    if (n->monitor)
        return 0;

    struct udev_monitor *monitor = udev_monitor_new_from_netlink(n->udev, "udev");
    if (!monitor)
        return kel_error(KEL_ERROR_SYSTEM, "udev_monitor_new_from_netlink() failed");
    if (udev_monitor_filter_add_match_subsystem_devtype(monitor, "hidraw", nullptr) < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor, "tty", nullptr) < 0 ||
        udev_monitor_filter_add_match_subsystem_devtype(monitor, "usb", "usb_device") < 0) {
        udev_monitor_unref(monitor);
        return kel_error(KEL_ERROR_SYSTEM,
                         "udev_monitor_filter_add_match_subsystem_devtype() failed");
    }
    int r = udev_monitor_enable_receiving(monitor);
    if (r < 0) {
        udev_monitor_unref(monitor);
        return kel_error(KEL_ERROR_SYSTEM, "udev_monitor_enable_receiving() failed: %s",
                         strerror(-r));
    }

    int fd = udev_monitor_get_fd(monitor);
    int flags = fcntl(fd, F_GETFL);
    int fd_flags = fcntl(fd, F_GETFD);
    if (flags < 0 || fd_flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
        fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) < 0) {
        int error = errno;
        udev_monitor_unref(monitor);
        return kel_error(KEL_ERROR_SYSTEM, "fcntl() failed: %s", strerror(error));
    }

    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    if (epoll_ctl(n->epoll_fd, EPOLL_CTL_ADD, fd, &ev) < 0) {
        int error = errno;
        udev_monitor_unref(monitor);
        return kel_error(KEL_ERROR_SYSTEM, "epoll_ctl() failed: %s", strerror(error));
    }

    n->monitor = monitor;
    return 0;
}

int op_notifier_new(kel_platform_notifier **rnotifier)
{
    udev_notifier *n = new (std::nothrow) udev_notifier;
    if (!n)
        return kel_error(KEL_ERROR_MEMORY, nullptr);

    n->udev = udev_new();
    if (!n->udev) {
        delete n;
        return kel_error(KEL_ERROR_SYSTEM, "udev_new() failed");
    }
    n->epoll_fd = epoll_create1(EPOLL_CLOEXEC);
    if (n->epoll_fd < 0) {
        int error = errno;
        udev_unref(n->udev);
        delete n;
        return kel_error(KEL_ERROR_SYSTEM, "epoll_create1() failed: %s", strerror(error));
    }

    *rnotifier = reinterpret_cast<kel_platform_notifier *>(n);
    return 0;
}

void op_notifier_free(kel_platform_notifier *notifier)
{
    udev_notifier *n = to_notifier(notifier);
    if (!n)
        return;
    close_monitor(n);
    close(n->epoll_fd);
    udev_unref(n->udev);
    delete n;
}

int op_notifier_get_descriptor(const kel_platform_notifier *notifier)
{
    return to_notifier(notifier)->epoll_fd;
}

int op_notifier_add_arrivals(kel_platform_notifier *notifier, kel_device_type type,
                             kel_platform_handler_func *handler, void *ctx,
                             kel_platform_iterator **riter)
{
    udev_notifier *n = to_notifier(notifier);
    const char *subsystem = subsystem_of_type(type);
    if (!subsystem)
        return kel_error(KEL_ERROR_SYSTEM, "Unknown device type %d", static_cast<int>(type));

    // Listening starts before the scan: a device that arrives in between is listed and then
    // notified, never missed.
    int r = open_monitor(n);
    if (r < 0)
        return r;
    udev_iterator *it;
    r = scan_subsystem(n->udev, subsystem, &it);
    if (r < 0)
        return r;

    n->arrival_handlers[type] = handler;
    n->arrival_ctx[type] = ctx;
    *riter = reinterpret_cast<kel_platform_iterator *>(it);
    return 0;
}

int op_notifier_add_removals(kel_platform_notifier *notifier, kel_platform_handler_func *handler,
                             void *ctx)
{
    udev_notifier *n = to_notifier(notifier);

    int r = open_monitor(n);
    if (r < 0)
        return r;
    n->removal_handler = handler;
    n->removal_ctx = ctx;
    return 0;
}

void op_notifier_clear(kel_platform_notifier *notifier)
{
    udev_notifier *n = to_notifier(notifier);

    close_monitor(n);
    for (auto &handler : n->arrival_handlers)
        handler = nullptr;
    n->removal_handler = nullptr;
}

int op_dispatch(kel_platform_notifier *notifier)
{
    udev_notifier *n = to_notifier(notifier);
    if (!n->monitor)
        return 0;

    struct pollfd pfd = {};
    pfd.fd = udev_monitor_get_fd(n->monitor);
    pfd.events = POLLIN;
    int r;
    do {
        r = poll(&pfd, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0)
        return kel_error(KEL_ERROR_SYSTEM, "poll() failed: %s", strerror(errno));
    if (!r)
        return 0;

    errno = 0;
    struct udev_device *dev = udev_monitor_receive_device(n->monitor);
    if (!dev) {
        // Messages that fail libudev's own checks are consumed without a device.
        if (!errno || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            return 1;
        return kel_error(KEL_ERROR_SYSTEM, "udev_monitor_receive_device() failed: %s",
                         strerror(errno));
    }

    const char *action = udev_device_get_action(dev);
    kel_platform_handler_func *handler = nullptr;
    void *ctx = nullptr;
    if (action && !strcmp(action, "add")) {
        if (is_subsystem(dev, "hidraw", nullptr)) {
            handler = n->arrival_handlers[KEL_DEVICE_HID];
            ctx = n->arrival_ctx[KEL_DEVICE_HID];
        } else if (is_subsystem(dev, "tty", nullptr)) {
            handler = n->arrival_handlers[KEL_DEVICE_SERIAL];
            ctx = n->arrival_ctx[KEL_DEVICE_SERIAL];
        }
    } else if (action && !strcmp(action, "remove")) {
        if (is_subsystem(dev, "usb", "usb_device")) {
            handler = n->removal_handler;
            ctx = n->removal_ctx;
        }
    }

    if (handler) {
        udev_iterator it;
        it.single = dev;
        handler(ctx, reinterpret_cast<kel_platform_iterator *>(&it));
        if (it.single)
            udev_device_unref(it.single);
    } else {
        udev_device_unref(dev);
    }
    return 1;
}

} // namespace

const kel_platform_ops _kel_platform_udev = {
    .name = "udev",
    .path_call = "udev_device_get_devnode",

    .list_services = op_list_services,
    .iterator_next = op_iterator_next,
    .iterator_free = op_iterator_free,
    .release = op_release,
    .get_parent = op_get_parent,
    .conforms_to = op_conforms_to,
    .get_path = op_get_path,
    .get_number = op_get_number,
    .get_text = op_get_text,
    .get_location = op_get_location,

    .notifier_new = op_notifier_new,
    .notifier_free = op_notifier_free,
    .notifier_get_descriptor = op_notifier_get_descriptor,
    .notifier_add_arrivals = op_notifier_add_arrivals,
    .notifier_add_removals = op_notifier_add_removals,
    .notifier_clear = op_notifier_clear,
    .dispatch = op_dispatch,
};
