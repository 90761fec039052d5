// SPDX-License-Identifier: MIT
/*
 * The platform-independent half of device monitoring: the list of present devices (a hash
 * table keyed by device key, one reference per device) and the debug description of a
 * device.
 */

#include <cstdlib>
#include <cstring>

#include "device_priv.h"

namespace
{

// Valid only for a node embedded in a device as hnode. A bucket's sentinel is not one, so the
// walks below compare against it before converting.
kel_device *device_of(kel_htable_head *head)
{
    return _kel_container_of(head, kel_device, hnode);
}

// Keeps a null string away from the "%s" conversions, where it would be undefined behaviour.
const char *or_none(const char *str)
{
    return str ? str : "(none)";
}

} // namespace

void _kel_device_log(const kel_device *dev, const char *verb)
{
    if (dev->type == KEL_DEVICE_HID) {
        kel_log(KEL_LOG_DEBUG,
                "%s HID device '%s' on iface %u\n"
                "  - USB VID/PID = %04x:%04x, USB location = %s\n"
                "  - USB manufacturer = %s, product = %s, S/N = %s\n"
                "  - HID usage page = 0x%x, HID usage = 0x%x",
                verb, dev->key, dev->iface, dev->vid, dev->pid, dev->location,
                or_none(dev->manufacturer), or_none(dev->product), or_none(dev->serial_number),
                dev->hid_usage_page, dev->hid_usage);
    } else {
        kel_log(KEL_LOG_DEBUG,
                "%s serial device '%s' on iface %u\n"
                "  - USB VID/PID = %04x:%04x, USB location = %s\n"
                "  - USB manufacturer = %s, product = %s, S/N = %s",
                verb, dev->key, dev->iface, dev->vid, dev->pid, dev->location,
                or_none(dev->manufacturer), or_none(dev->product), or_none(dev->serial_number));
    }
}

// Identity is the key plus the interface number: with one key shared by interfaces 0 and 1, both
// can be listed, while a second entry for interface 0 counts as a duplicate.
bool _kel_monitor_has_device(kel_htable *devices, const char *key, uint8_t iface)
{
    uint32_t hash = _kel_htable_hash_str(key);
    kel_htable_head *sentinel = _kel_htable_get_head(devices, hash);
    for (kel_htable_head *cur = sentinel->next; cur != sentinel; cur = cur->next) {
        kel_device *dev = device_of(cur);
        // Different keys can share a bucket or even a hash, so the cheap hash test only spares
        // most string comparisons and strcmp() decides.
        if (cur->key == hash && !strcmp(dev->key, key) && dev->iface == iface)
            return true;
    }
    return false;
}

// A duplicate returns 0 with no log line or callback. A non-zero callback result is passed on, but
// the device stays listed.
int _kel_monitor_add(kel_htable *devices, kel_device *dev, kel_enumerate_func callback, void *udata)
{
    if (_kel_monitor_has_device(devices, dev->key, dev->iface))
        return 0;

    // This reference belongs to the table; the caller still has to release its own.
    kel_device_ref(dev);
    _kel_htable_add(devices, _kel_htable_hash_str(dev->key), &dev->hnode);
    _kel_device_log(dev, "Add");

    return callback ? callback(dev, udata) : 0;
}

// Matches on the key alone, so one call drops every listed interface of the device, with one
// callback for each.
void _kel_monitor_remove(kel_htable *devices, const char *key_arg, kel_enumerate_func callback,
                         void *udata)
{
    // key_arg may be the key of a listed device (a caller passing kel_device_get_key()), which
    // is freed with the device: work on a copy.
    char key_buf[64];
    char *key_heap = nullptr;
    const char *key = key_arg;
    // A key of 63 characters still fits with its terminator; one of 64 goes to the heap.
    if (strlen(key_arg) < sizeof(key_buf)) {
        key = strcpy(key_buf, key_arg);
    } else if ((key_heap = strdup(key_arg))) {
        key = key_heap;
    }

    uint32_t hash = _kel_htable_hash_str(key);
    kel_htable_head *sentinel = _kel_htable_get_head(devices, hash);

    // The next link is read before the device is unlinked and released.
    for (kel_htable_head *cur = sentinel->next, *next = cur->next; cur != sentinel;
         cur = next, next = cur->next) {
        kel_device *dev = device_of(cur);
        if (cur->key != hash || strcmp(dev->key, key))
            continue;

        _kel_device_set_status(dev, KEL_DEVICE_STATUS_DISCONNECTED);
        kel_log(KEL_LOG_DEBUG, "Remove device '%s'", key);
        if (callback)
            callback(dev, udata);

        // The node lives inside the device, so it must be unlinked before the release that may
        // free both.
        _kel_htable_remove(&dev->hnode);
        kel_device_unref(dev);
    }

    free(key_heap);
}

// Unlike in the add and remove functions, the callback must not be null here.
int _kel_monitor_list(kel_htable *devices, kel_enumerate_func callback, void *udata)
{
    _kel_htable_foreach(cur, devices)
    {
        int r = callback(device_of(cur), udata);
        if (r)
            return r;
    }
    return 0;
}

// Drops the table's references without marking devices disconnected or reporting them.
void _kel_monitor_clear_devices(kel_htable *devices)
{
    _kel_htable_foreach(cur, devices)
    {
        kel_device *dev = device_of(cur);
        // A device kept alive by another holder must not retain a link into this table.
        cur->next = nullptr;
        kel_device_unref(dev);
    }
    // The buckets may still point at nodes released above, so they are reset before any further
    // lookup.
    _kel_htable_clear(devices);
}
