/*
 * Device sources: the operations that device enumeration and hotplug monitoring
 * (monitor.cc) need from the system, behind one constant table per backend.
 *
 * The model is a registry of objects ("services") linked to their parents:
 *
 *     USB device  <-  USB interface  <-  ... <-  service (HID or serial)
 *
 * The logic asks the backend questions in the vocabulary below (class names, property
 * names), so that one implementation of the rules (skips, warnings, key, location,
 * matching, callback order) serves every backend:
 *
 * Class names (conforms_to):
 *     "IOHIDDevice"        a HID service (udev: a hidraw device)
 *     "IOSerialBSDClient"  a serial service (udev: a tty device)
 *     "IOUSBInterface"     a USB interface (udev: usb / usb_interface)
 *     "IOUSBDevice"        a USB device (udev: usb / usb_device)
 *
 * Property names (get_number / get_text), with the object they are asked of:
 *     "IOCalloutDevice"    serial service, text: the node that serial ports open
 *     "sessionID"          USB device, number: the same for every interface of one
 *                          attachment of the device, different after a re-plug; must be
 *                          readable from the objects handed to a removal handler too
 *     "idVendor"           USB device, number (16 bits)
 *     "idProduct"          USB device, number (16 bits)
 *     "bInterfaceNumber"   USB interface, number (8 bits)
 *     "USB Vendor Name"    USB device, text, optional
 *     "USB Product Name"   USB device, text, optional
 *     "USB Serial Number"  USB device, text, optional
 *     "PrimaryUsagePage"   HID service, number (16 bits)
 *     "PrimaryUsage"       HID service, number (16 bits)
 *     "locationID"         USB device, number (32 bits), see get_location
 *
 * Threads: a monitor and its notifier are used from one thread at a time; every handler
 * runs inside dispatch(), on the caller's thread. Enumeration (list_services) may run on
 * any thread concurrently with a monitor, so a backend keeps no unlocked process-wide
 * state.
 *
 * Errors: an operation that returns a negative code has already reported it with
 * kel_error() (exactly once, with its own message naming the system call that failed); the
 * logic only passes the code on.
 */

#ifndef LIBKEL_PLATFORM_PRIV_H
#define LIBKEL_PLATFORM_PRIV_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <libkel/device.h>

/* A registry object (service, interface, USB device). Opaque to the logic: each backend
   casts its own object type to and from this incomplete type. Every object handed out by
   an operation is a new reference that the receiver gives back exactly once with
   release(). */
struct kel_platform_object;
typedef struct kel_platform_object kel_platform_object;

/* An iterator over registry objects, opaque like the objects. */
struct kel_platform_iterator;
typedef struct kel_platform_iterator kel_platform_iterator;

/* The notification state of one monitor (the backend's notification port, its pollable
   descriptor and its registrations), opaque like the objects. */
struct kel_platform_notifier;
typedef struct kel_platform_notifier kel_platform_notifier;

/* Handler of an arrival or removal notification, run by dispatch() with the context given
   at registration and an iterator of the objects concerned: services of the registered
   type for arrivals, USB devices for removals. The iterator belongs to the backend and is
   valid during the call only; the handler takes objects from it with iterator_next() and
   releases each. A handler may stop before the end (an arrival callback asked to stop the
   refresh): the objects it did not take are not lost, the backend keeps them pending (the
   descriptor stays readable) and hands them to the handler with the next dispatch(). A
   backend that queues one notification per object meets this by itself. */
typedef void kel_platform_handler_func(void *ctx, kel_platform_iterator *iter);

typedef struct kel_platform_ops {
    /* Backend name for debug lines ("udev", "virtual"). */
    const char *name;

    /* Name of the call that get_path() uses, for the debug line written when it fails:
       "%s() failed with code %d". */
    const char *path_call;

    /* ---- Registry ---- */

    /* Creates an iterator over every service of @type (KEL_DEVICE_HID or
       KEL_DEVICE_SERIAL) present now. Called by kel_enumerate(); does not block on
       devices. Returns 0 with the iterator (owned by the caller, given back with
       iterator_free()) stored through @riter, or a negative code already reported
       (KEL_ERROR_SYSTEM with "<call>('<class>') failed" when the system cannot list them,
       KEL_ERROR_MEMORY). */
    int (*list_services)(kel_device_type type, kel_platform_iterator **riter);

    /* Returns the next object of @iter as a new reference, or null at the end (and on every
       later call). Never blocks, never fails otherwise: an object that vanished meanwhile is
       skipped by the backend or handed out with absent properties. */
    kel_platform_object *(*iterator_next)(kel_platform_iterator *iter);

    /* Releases an iterator obtained from list_services(), with the objects not taken yet.
       Null is accepted. Never used on the iterators that handlers receive. */
    void (*iterator_free)(kel_platform_iterator *iter);

    /* Gives back one reference on @obj. Null is accepted. */
    void (*release)(kel_platform_object *obj);

    /* Returns the parent of @obj in the service tree as a new reference, or null at the
       root (or when the parent cannot be had). @obj is not consumed. */
    kel_platform_object *(*get_parent)(kel_platform_object *obj);

    /* True when @obj is of the class @class_name (one of the class names above) or of a
       subclass of it; false for any other name. */
    bool (*conforms_to)(kel_platform_object *obj, const char *class_name);

    /* Writes the path that HID ports open (udev: the device node; a registry: the path of
       the service) as a NUL-terminated text into @buf of @size bytes (the logic passes 512).
       Returns 0 on success, or a positive status of the system call named by path_call
       (also when the path does not fit); reports nothing. */
    int (*get_path)(kel_platform_object *obj, char *buf, size_t size);

    /* Reads the number property @name of @obj into @rvalue. Returns true when present and
       a number, false when absent (nothing stored); reports nothing. */
    bool (*get_number)(kel_platform_object *obj, const char *name, uint64_t *rvalue);

    /* Reads the text property @name of @obj as UTF-8. Returns 1 with a copy stored through
       @rtext (allocated with malloc(), owned by the caller, released with free()), 0 when
       absent, not a text or not convertible (nothing stored), or KEL_ERROR_MEMORY (already
       reported). */
    int (*get_text)(kel_platform_object *obj, const char *name, char **rtext);

    /* Optional (null when the backend has no ready location): writes the location string of
       the USB device @usb_device ("usb-<bus>-<port>-<port>...", for example "usb-1-2-3";
       port numbers of any size) into @buf of @size bytes. Returns 1 when written, 0 when the
       device has no location (the device is then skipped like one without "locationID"),
       reports nothing. When null, the logic builds the location from the "locationID"
       number instead. */
    int (*get_location)(kel_platform_object *usb_device, char *buf, size_t size);

    /* ---- Notifications ---- */

    /* Creates the notification state of a new monitor, with its pollable descriptor (valid
       until notifier_free(); readable while at least one notification is pending and only
       then; close-on-exec). No notification is registered yet. Returns 0 with the state
       stored through @rnotifier, or a negative code already reported. */
    int (*notifier_new)(kel_platform_notifier **rnotifier);

    /* Releases the notification state, its registrations and its descriptor. Null is
       accepted. */
    void (*notifier_free)(kel_platform_notifier *notifier);

    /* Returns the pollable descriptor of @notifier. */
    int (*notifier_get_descriptor)(const kel_platform_notifier *notifier);

    /* Registers an arrival notification for the services of @type: from now on each arrival
       of such a service queues a notification whose dispatch runs @handler(@ctx, iterator
       of the new services). Then returns, through @riter, an iterator over the services of
       @type present now (owned by the caller, given back with iterator_free()), which the
       logic drains to list them. Registering before listing means that a service arriving
       in between is seen twice (listed and notified), never missed; the logic drops the
       duplicate. Returns 0, or a negative code already reported (KEL_ERROR_SYSTEM with
       "<call>('<class>') failed"). */
    int (*notifier_add_arrivals)(kel_platform_notifier *notifier, kel_device_type type,
                                 kel_platform_handler_func *handler, void *ctx,
                                 kel_platform_iterator **riter);

    /* Registers a removal notification for USB devices: from now on each USB device that
       leaves queues a notification whose dispatch runs @handler(@ctx, iterator of the USB
       devices gone). The objects of a removal still answer "sessionID". Returns 0 or a
       negative code already reported. */
    int (*notifier_add_removals)(kel_platform_notifier *notifier,
                                 kel_platform_handler_func *handler, void *ctx);

    /* Unregisters every notification of @notifier and discards the notifications already
       queued for them (so that the descriptor is no longer readable because of them). The
       state and its descriptor stay, and registrations may be made again. */
    void (*notifier_clear)(kel_platform_notifier *notifier);

    /* Receives one pending notification without waiting and runs its handler, if a
       registered one applies (notifications of other kinds are consumed and ignored).
       Returns 1 when a notification was received (handled or not), 0 when none was pending,
       or a negative code already reported. Never blocks. */
    int (*dispatch)(kel_platform_notifier *notifier);
} kel_platform_ops;

/* Device sources over udev and sysfs (platform_udev.cc). */
extern const kel_platform_ops _kel_platform_udev;
/* Device sources over the in-memory virtual bus (platform_virtual.cc). */
extern const kel_platform_ops _kel_platform_virtual;

/* Picks the backend for this process: the virtual bus when it is active
   (_kel_virtual_bus_active() says 1), udev otherwise. Returns 0 with the table stored
   through @rops, or the negative code already reported when the virtual bus description
   is malformed. */
int _kel_platform_select(const kel_platform_ops **rops);

/* Builds the location string from a 32-bit location identifier into @buf of @size bytes
   (at least 32): "usb", then "-<bus>" (bits 24-31) unless the bus is 0, then "-<port>" for
   each of the nibbles at bits 20-23 down to 4-7 until the first zero nibble. */
void _kel_location_from_id(uint32_t location_id, char *buf, size_t size);

#endif
