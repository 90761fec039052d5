// SPDX-License-Identifier: MIT
/*
 * Device sources over the virtual bus (virtual_bus.h).
 *
 * Registry objects are handed out as heap-held shared references; every notification
 * carries one object (one arriving service or one leaving USB device), so a handler that
 * stops early never strands objects: what it did not receive is still queued, and the
 * port's eventfd stays readable.
 */

#include "backends.h"
#include "virtual_bus.h"

#include <libkel/common.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <new>

using kel_virtual::ObjectRef;

// Holds one shared reference behind an opaque handle. The registry object lives at least until
// release() deletes the handle, even when its device has left the bus in the meantime.
struct kel_platform_object {
    ObjectRef ref;
};

// A list of references fixed when the iterator is made; pos is the next one to hand out. Devices
// that come or go later do not change it, and since references are moved out as they are handed
// on, the walk runs once.
struct kel_platform_iterator {
    std::vector<ObjectRef> objects;
    size_t pos = 0;
};

// Ties the bus's port to the library's handlers. The port knows watches by id alone; dispatch()
// finds the handler by comparing a notification's id with the registrations here.
struct kel_platform_notifier {
    struct Registration {
        unsigned id;
        kel_platform_handler_func *handler;
        void *ctx;
    };

    std::shared_ptr<kel_virtual::NotificationPort> port;
    std::vector<Registration> registrations;
};

namespace
{

// A value outside the enum gives null, which the callers turn into an empty list rather than an
// error.
const char *class_of_type(kel_device_type type)
{
    switch (type) {
    case KEL_DEVICE_HID:
        return kel_virtual::CLASS_HID;
    case KEL_DEVICE_SERIAL:
        return kel_virtual::CLASS_SERIAL;
    }
    return nullptr;
}

/* A new reference on @ref's object, or null (reported) when memory runs out: the object is
   then skipped as one that vanished. */
kel_platform_object *wrap(ObjectRef ref)
{
    if (!ref)
        return nullptr;
    // iterator_next() and get_parent() call this without a guard, so the allocation must report
    // failure by null and not by an exception.
    auto *obj = new (std::nothrow) kel_platform_object{std::move(ref)};
    if (!obj)
        kel_error(KEL_ERROR_MEMORY, nullptr);
    return obj;
}

int new_iterator(std::vector<ObjectRef> objects, kel_platform_iterator **riter)
{
    auto *iter = new (std::nothrow) kel_platform_iterator;
    if (!iter)
        return kel_error(KEL_ERROR_MEMORY, nullptr);
    iter->objects = std::move(objects);
    *riter = iter;
    return 0;
}

int list_services(kel_device_type type, kel_platform_iterator **riter)
{
    return kel_backend_guard([&] {
        const char *cls = class_of_type(type);
        return new_iterator(cls ? kel_virtual::Bus::get().services(cls) : std::vector<ObjectRef>(),
                            riter);
    });
}

kel_platform_object *iterator_next(kel_platform_iterator *iter)
{
    // The position moves on before wrap() runs, so an object that could not be wrapped is passed
    // over and null means the end of the list.
    while (iter->pos < iter->objects.size()) {
        if (auto *obj = wrap(std::move(iter->objects[iter->pos++])))
            return obj;
    }
    return nullptr;
}

void iterator_free(kel_platform_iterator *iter)
{
    delete iter;
}

void release(kel_platform_object *obj)
{
    delete obj;
}

kel_platform_object *get_parent(kel_platform_object *obj)
{
    // The parent comes in a handle of its own, to be released separately from @p obj; an object
    // without a parent gives null.
    return wrap(obj->ref->parent());
}

bool conforms_to(kel_platform_object *obj, const char *class_name)
{
    return obj->ref->conforms_to(class_name);
}

int get_path(kel_platform_object *obj, char *buf, size_t size)
{
    // Failures here are positive errno values, unlike the negative library codes of the
    // neighbouring functions.
    return kel_backend_guard_or(ENOMEM, [&] {
        std::string path = obj->ref->path();
        // The terminator needs a byte too: a path of 16 characters does not fit a buffer of 16,
        // but fits one of 17.
        if (path.size() >= size)
            return ENAMETOOLONG;
        memcpy(buf, path.c_str(), path.size() + 1);
        return 0;
    });
}

bool get_number(kel_platform_object *obj, const char *name, uint64_t *rvalue)
{
    // A missing property and one that holds text both give false, with *rvalue left untouched.
    auto value = obj->ref->number(name);
    if (!value)
        return false;
    *rvalue = *value;
    return true;
}

int get_text(kel_platform_object *obj, const char *name, char **rtext)
{
    // Gives 1 with a strdup() copy that the caller then owns, 0 with *rtext untouched when there
    // is no such text, or a negative code.
    return kel_backend_guard([&] {
        auto value = obj->ref->text(name);
        if (!value)
            return 0;
        char *copy = strdup(value->c_str());
        if (!copy)
            return kel_error(KEL_ERROR_MEMORY, nullptr);
        *rtext = copy;
        return 1;
    });
}

int notifier_new(kel_platform_notifier **rnotifier)
{
    // The unique_ptr frees the half-built notifier when the port cannot be made; release() passes
    // it to the caller at the very end.
    std::unique_ptr<kel_platform_notifier> notifier(new (std::nothrow) kel_platform_notifier);
    if (!notifier)
        return kel_error(KEL_ERROR_MEMORY, nullptr);
    return kel_backend_guard([&] {
        notifier->port = kel_virtual::Bus::get().new_port();
        // new_port() returns null when eventfd() fails but throws when memory runs out, so errno
        // here belongs to eventfd().
        if (!notifier->port)
            return kel_error(KEL_ERROR_SYSTEM, "eventfd() failed: %s", strerror(errno));
        *rnotifier = notifier.release();
        return 0;
    });
}

void notifier_free(kel_platform_notifier *notifier)
{
    delete notifier;
}

int notifier_get_descriptor(const kel_platform_notifier *notifier)
{
    // The port keeps ownership of the descriptor and closes it when it is destroyed, so the caller
    // must not close it.
    return notifier->port->fd();
}

int notifier_add_arrivals(kel_platform_notifier *notifier, kel_device_type type,
                          kel_platform_handler_func *handler, void *ctx,
                          kel_platform_iterator **riter)
{
    return kel_backend_guard([&] {
        const char *cls = class_of_type(type);
        if (!cls)
            return new_iterator({}, riter);
        // Room first: a registration that the port has is always known here.
        notifier->registrations.reserve(notifier->registrations.size() + 1);
        // The watch starts before the list is taken. A device attached between the two may then
        // show up in both, whereas the opposite order could miss it.
        unsigned id = notifier->port->watch_arrivals(cls);
        notifier->registrations.push_back({id, handler, ctx});
        return new_iterator(kel_virtual::Bus::get().services(cls), riter);
    });
}

int notifier_add_removals(kel_platform_notifier *notifier, kel_platform_handler_func *handler,
                          void *ctx)
{
    return kel_backend_guard([&] {
        notifier->registrations.reserve(notifier->registrations.size() + 1);
        // Bus::detach() announces the USB device object alone, so a watch on an interface or
        // service class would stay silent.
        unsigned id = notifier->port->watch_removals(kel_virtual::CLASS_USB_DEVICE);
        notifier->registrations.push_back({id, handler, ctx});
        return 0;
    });
}

void notifier_clear(kel_platform_notifier *notifier)
{
    // The port goes first: once its watches and queue are empty, it holds no notification that
    // names a dropped registration.
    notifier->port->clear();
    notifier->registrations.clear();
}

// Takes at most one notification: 1 when one was taken, 0 when none was queued, negative when no
// room could be made. Repeating the call until it gives 0 drains the port.
int dispatch(kel_platform_notifier *notifier)
{
    // The handler's iterator gets its room before the notification is taken, so that a
    // failure leaves the notification queued for the next dispatch.
    kel_platform_iterator iter;
    int r = kel_backend_guard([&] {
        iter.objects.reserve(1);
        return 0;
    });
    if (r < 0)
        return r;

    kel_virtual::Notification n;
    if (!notifier->port->receive(&n))
        return 0;
    // A notification whose id matches no registration is dropped, but still counts as taken.
    for (auto &reg : notifier->registrations) {
        if (reg.id != n.registration)
            continue;
        // This fits the room reserved above, so it does not allocate. The iterator lives in this
        // stack frame: a handler must neither free it nor keep it after returning.
        iter.objects.push_back(std::move(n.object));
        reg.handler(reg.ctx, &iter);
        break;
    }
    return 1;
}

} // namespace

// get_location is null; a device's location is kept as the "locationID" number that
// UsbDevice::create() stores.
const kel_platform_ops kel_virtual::platform_ops = {
    .name = "virtual",
    .path_call = "udev_device_get_devnode",
    .list_services = list_services,
    .iterator_next = iterator_next,
    .iterator_free = iterator_free,
    .release = release,
    .get_parent = get_parent,
    .conforms_to = conforms_to,
    .get_path = get_path,
    .get_number = get_number,
    .get_text = get_text,
    .get_location = nullptr,
    .notifier_new = notifier_new,
    .notifier_free = notifier_free,
    .notifier_get_descriptor = notifier_get_descriptor,
    .notifier_add_arrivals = notifier_add_arrivals,
    .notifier_add_removals = notifier_add_removals,
    .notifier_clear = notifier_clear,
    .dispatch = dispatch,
};
