// SPDX-License-Identifier: MIT
/*
 * Device records (reference counting, accessors) and the port entry points, which dispatch to
 * the file (serial) or HID implementation by device type.
 */

#include <cstdlib>
#include <new>

#include "device_priv.h"

// Creates and reference-counts device records, reads their fields, and sends port calls to the
// serial or HID code according to the device type. Opening checks the device's status first, then
// hands over to the opener for the type; closing and the poll handle switch on the type copied
// into the port. A port made here holds a counted reference on its device, so the record outlives
// it even if everyone else lets go.
int _kel_device_new(kel_device **rdev)
{
    kel_device *dev = new (std::nothrow) kel_device;
    if (!dev)
        return kel_error(KEL_ERROR_MEMORY, nullptr);
    *rdev = dev;
    return 0;
}

kel_device *kel_device_ref(kel_device *dev)
{
    // Relaxed order is enough because the caller already holds a reference, so the count cannot
    // reach zero meanwhile and no other data is published by the increment.
    dev->refcount.fetch_add(1, std::memory_order_relaxed);
    return dev;
}

void kel_device_unref(kel_device *dev)
{
    if (!dev)
        return;
    // Release on every drop and acquire before freeing, so that the thread that frees sees
    // every write made through the other references.
    if (dev->refcount.fetch_sub(1, std::memory_order_acq_rel) != 1)
        return;

    // The texts are released with free(), so whoever fills them must allocate with the malloc
    // family; absent ones may stay null. The record itself came from new and needs delete.
    free(dev->key);
    free(dev->location);
    free(dev->path);
    free(dev->manufacturer);
    free(dev->product);
    free(dev->serial_number);
    delete dev;
}

void _kel_device_set_status(kel_device *dev, kel_device_status status)
{
    // Pairs with the acquire load in kel_device_get_status(): a thread that sees the new status
    // also sees the writes made before it.
    dev->status.store(status, std::memory_order_release);
}

const char *kel_device_get_key(const kel_device *dev)
{
    return dev->key;
}

kel_device_type kel_device_get_type(const kel_device *dev)
{
    return dev->type;
}

kel_device_status kel_device_get_status(const kel_device *dev)
{
    return dev->status.load(std::memory_order_acquire);
}

const char *kel_device_get_location(const kel_device *dev)
{
    return dev->location;
}

const char *kel_device_get_path(const kel_device *dev)
{
    return dev->path;
}

uint16_t kel_device_get_vid(const kel_device *dev)
{
    return dev->vid;
}

uint16_t kel_device_get_pid(const kel_device *dev)
{
    return dev->pid;
}

uint8_t kel_device_get_iface(const kel_device *dev)
{
    return dev->iface;
}

const char *kel_device_get_manufacturer(const kel_device *dev)
{
    return dev->manufacturer;
}

const char *kel_device_get_product(const kel_device *dev)
{
    return dev->product;
}

const char *kel_device_get_serial_number(const kel_device *dev)
{
    return dev->serial_number;
}

void *kel_device_get_match_udata(const kel_device *dev)
{
    return dev->match_udata;
}

uint16_t kel_device_get_hid_usage_page(const kel_device *dev)
{
    return dev->hid_usage_page;
}

uint16_t kel_device_get_hid_usage(const kel_device *dev)
{
    return dev->hid_usage;
}

int _kel_port_new(kel_device *dev, kel_port_mode mode, kel_port **rport)
{
    kel_port *port = static_cast<kel_port *>(calloc(1, sizeof(*port)));
    if (!port)
        return kel_error(KEL_ERROR_MEMORY, nullptr);

    port->type = dev->type;
    // Borrowed, not copied: the text belongs to the record and stays valid through the reference
    // taken below.
    port->path = dev->path;
    port->mode = mode;
    port->dev = kel_device_ref(dev);
    // calloc() left 0 here, which is a valid descriptor; -1 marks the port as not opened yet.
    if (dev->type == KEL_DEVICE_SERIAL)
        port->u.file.fd = -1;

    *rport = port;
    return 0;
}

void _kel_port_free(kel_port *port)
{
    if (!port)
        return;
    kel_device_unref(port->dev);
    free(port);
}

int kel_port_open(kel_device *dev, kel_port_mode mode, kel_port **rport)
{
    // Only an early check, since the device can leave right after it; the opener must still handle
    // a vanished device.
    if (kel_device_get_status(dev) != KEL_DEVICE_STATUS_ONLINE)
        return kel_error(KEL_ERROR_NOT_FOUND, "Device '%s' is not connected", dev->path);

    switch (dev->type) {
    case KEL_DEVICE_SERIAL:
        return _kel_open_file_port(dev, mode, rport);
    case KEL_DEVICE_HID:
        return _kel_hid_open_port(dev, mode, rport);
    }
    return kel_error(KEL_ERROR_SYSTEM, "Cannot open device '%s' of unknown type %d", dev->path,
                     static_cast<int>(dev->type));
}

void kel_port_close(kel_port *port)
{
    if (!port)
        return;

    switch (port->type) {
    case KEL_DEVICE_SERIAL:
        _kel_close_file_port(port);
        return;
    case KEL_DEVICE_HID:
        _kel_hid_close_port(port);
        return;
    }
    // Reached only for a type outside the enum, where just the port and its device reference are
    // released.
    _kel_port_free(port);
}

kel_device *kel_port_get_device(const kel_port *port)
{
    return port->dev;
}

int kel_port_get_poll_handle(const kel_port *port)
{
    switch (port->type) {
    case KEL_DEVICE_SERIAL:
        return _kel_get_file_port_poll_handle(port);
    case KEL_DEVICE_HID:
        return _kel_hid_get_port_poll_handle(port);
    }
    return -1;
}
