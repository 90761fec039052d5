// SPDX-License-Identifier: MIT
/**
 * @file
 * Backends: the system interfaces through which the library finds devices and talks to HID
 * devices, and the one way to put others in their place. A backend set names three parts:
 * the device sources (enumeration and hotplug), the HID backend (HID ports) and, optionally,
 * a hook told of every serial line change. The library starts with its system set (udev and
 * sysfs, hidraw nodes, no hook); a program or a backend module installs another with
 * kel_backend_install(), for example an in-memory bus for tests and demonstrations. A set
 * whose serial devices are not nodes of the file system gives the library a serial opener
 * too (kel_backend_install_serial_opener()), which serial ports then open them through.
 *
 * Backend modules. The first time a process needs a backend, the library runs the entry
 * point of every backend module it knows, until one of them installs a set (or fails):
 * first the modules linked into the program (kel_backend_add_module()), then the shared
 * objects (*.so) of the module directory, in name order. The module directory is named by
 * the environment variable ORBKIT_MODULE_DIR when set (ignored by set-user-ID and
 * set-group-ID programs); otherwise it is "orbkit/modules" in
 * the folder the shared library itself was loaded from (so an installed tree and a build
 * tree both find their own modules). Modules are not loaded when a set was installed
 * before the first use. A module exports its entry point under the name
 * KEL_BACKEND_MODULE_ENTRY; the entry point decides, usually from the environment, whether
 * its set serves this process. It must not use devices before it has installed its set:
 * such a use fails with KEL_ERROR_SYSTEM. Only regular files are loaded, and neither a
 * module directory nor a module file that others than its owner may write (group or other
 * write permission): those are skipped with a warning.
 *
 * Operations, hooks and module entry points are called as C functions: one written in C++
 * must let no exception escape, and reports a failure as its contract below says instead (a
 * failed allocation as KEL_ERROR_MEMORY, "Memory error"); the exception guards at the end
 * of this header do that for C++ code.
 *
 * This header is for backend writers; applications need none of it.
 *
 * ==== Device sources ====
 *
 * Device sources (kel_platform_ops): the operations that device enumeration and hotplug
 * monitoring need from the system, behind one constant table per backend.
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

#ifndef LIBKEL_BACKEND_H
#define LIBKEL_BACKEND_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <libkel/device.h>

#ifdef __cplusplus
extern "C" {
#endif

/** A registry object (service, interface, USB device). Opaque to the logic: each backend
   casts its own object type to and from this incomplete type. Every object handed out by
   an operation is a new reference that the receiver gives back exactly once with
   release(). */
typedef struct kel_platform_object kel_platform_object;

/** An iterator over registry objects, opaque like the objects. */
typedef struct kel_platform_iterator kel_platform_iterator;

/** The notification state of one monitor (the backend's notification port, its pollable
   descriptor and its registrations), opaque like the objects. */
typedef struct kel_platform_notifier kel_platform_notifier;

/** Handler of an arrival or removal notification, run by dispatch().

   @param ctx  The context given at registration.
   @param iter The objects concerned: services of the registered type for arrivals, USB
               devices for removals. The iterator belongs to the backend and is valid during
               the call only; the handler takes objects from it with iterator_next() and
               releases each.

    A handler may stop before the end (an arrival callback asked to stop the
   refresh): the objects it did not take are not lost, the backend keeps them pending (the
   descriptor stays readable) and hands them to the handler with the next dispatch(). A
   backend that queues one notification per object meets this by itself. */
typedef void kel_platform_handler_func(void *ctx, kel_platform_iterator *iter);

/** The device sources of a backend (see "Device sources" above): one constant table. */
typedef struct kel_platform_ops {
    /** Backend name for debug lines ("udev"). */
    const char *name;

    /** Name of the call that get_path() uses, for the debug line written when it fails:
       "%s() failed with code %d". */
    const char *path_call;

    /* ---- Registry ---- */

    /** Creates an iterator over every service of @p type (KEL_DEVICE_HID or
       KEL_DEVICE_SERIAL) present now. Called by kel_enumerate(); does not block on
       devices. Returns 0 with the iterator (owned by the caller, given back with
       iterator_free()) stored through @p riter, or a negative code already reported
       (KEL_ERROR_SYSTEM with "<call>('<class>') failed" when the system cannot list them,
       KEL_ERROR_MEMORY). */
    int (*list_services)(kel_device_type type, kel_platform_iterator **riter);

    /** Returns the next object of @p iter as a new reference, or null at the end (and on every
       later call). Never blocks, never fails otherwise: an object that vanished meanwhile is
       skipped by the backend or handed out with absent properties. */
    kel_platform_object *(*iterator_next)(kel_platform_iterator *iter);

    /** Releases an iterator obtained from list_services(), with the objects not taken yet.
       Null is accepted. Never used on the iterators that handlers receive. */
    void (*iterator_free)(kel_platform_iterator *iter);

    /** Gives back one reference on @p obj. Null is accepted. */
    void (*release)(kel_platform_object *obj);

    /** Returns the parent of @p obj in the service tree as a new reference, or null at the
       root (or when the parent cannot be had). @p obj is not consumed. */
    kel_platform_object *(*get_parent)(kel_platform_object *obj);

    /** True when @p obj is of the class @p class_name (one of the class names above) or of a
       subclass of it; false for any other name. */
    bool (*conforms_to)(kel_platform_object *obj, const char *class_name);

    /** Writes the path that HID ports open (udev: the device node; a registry: the path of
       the service) as a NUL-terminated text into @p buf of @p size bytes (the logic passes 512).
       Returns 0 on success, or a positive status of the system call named by path_call
       (also when the path does not fit); reports nothing. */
    int (*get_path)(kel_platform_object *obj, char *buf, size_t size);

    /** Reads the number property @p name of @p obj into @p rvalue. Returns true when present and
       a number, false when absent (nothing stored); reports nothing. */
    bool (*get_number)(kel_platform_object *obj, const char *name, uint64_t *rvalue);

    /** Reads the text property @p name of @p obj as UTF-8. Returns 1 with a copy stored through
       @p rtext (allocated with malloc(), owned by the caller, released with free()), 0 when
       absent, not a text or not convertible (nothing stored), or KEL_ERROR_MEMORY (already
       reported). */
    int (*get_text)(kel_platform_object *obj, const char *name, char **rtext);

    /** Optional (null when the backend has no ready location): writes the location string of
       the USB device @p usb_device ("usb-<bus>-<port>-<port>...", for example "usb-1-2-3";
       port numbers of any size) into @p buf of @p size bytes. Returns 1 when written, 0 when the
       device has no location (the device is then skipped like one without "locationID"),
       reports nothing. When null, the logic builds the location from the "locationID"
       number instead. */
    int (*get_location)(kel_platform_object *usb_device, char *buf, size_t size);

    /* ---- Notifications ---- */

    /** Creates the notification state of a new monitor, with its pollable descriptor (valid
       until notifier_free(); readable while at least one notification is pending and only
       then; close-on-exec). No notification is registered yet. Returns 0 with the state
       stored through @p rnotifier, or a negative code already reported. */
    int (*notifier_new)(kel_platform_notifier **rnotifier);

    /** Releases the notification state, its registrations and its descriptor. Null is
       accepted. */
    void (*notifier_free)(kel_platform_notifier *notifier);

    /** Returns the pollable descriptor of @p notifier. */
    int (*notifier_get_descriptor)(const kel_platform_notifier *notifier);

    /** Registers an arrival notification for the services of @p type: from now on each arrival
       of such a service queues a notification whose dispatch runs @p handler(@p ctx, iterator
       of the new services). Then returns, through @p riter, an iterator over the services of
       @p type present now (owned by the caller, given back with iterator_free()), which the
       logic drains to list them. Registering before listing means that a service arriving
       in between is seen twice (listed and notified), never missed; the logic drops the
       duplicate. Returns 0, or a negative code already reported (KEL_ERROR_SYSTEM with
       "<call>('<class>') failed"). */
    int (*notifier_add_arrivals)(kel_platform_notifier *notifier, kel_device_type type,
                                 kel_platform_handler_func *handler, void *ctx,
                                 kel_platform_iterator **riter);

    /** Registers a removal notification for USB devices: from now on each USB device that
       leaves queues a notification whose dispatch runs @p handler(@p ctx, iterator of the USB
       devices gone). The objects of a removal still answer "sessionID". Returns 0 or a
       negative code already reported. */
    int (*notifier_add_removals)(kel_platform_notifier *notifier,
                                 kel_platform_handler_func *handler, void *ctx);

    /** Unregisters every notification of @p notifier and discards the notifications already
       queued for them (so that the descriptor is no longer readable because of them). The
       state and its descriptor stay, and registrations may be made again. */
    void (*notifier_clear)(kel_platform_notifier *notifier);

    /** Receives one pending notification without waiting and runs its handler, if a
       registered one applies (notifications of other kinds are consumed and ignored).
       Returns 1 when a notification was received (handled or not), 0 when none was pending,
       or a negative code already reported. Never blocks. */
    int (*dispatch)(kel_platform_notifier *notifier);
} kel_platform_ops;

/* ==== HID ports ==== */

/** The HID state of an open port (kel_port.u.hid). Owned by the library; a
   backend sees it as the opaque context of the kel_hid_port_* calls below. */
typedef struct kel_hid_port kel_hid_port;

/** A device opened by a backend. Opaque to the library: each backend casts its own type to and
   from this incomplete type. */
typedef struct kel_hid_handle kel_hid_handle;

/**
 * HID ports (kel_hid_backend): the operations that HID ports need from the system.
 *
 * The library keeps everything that is the same on every system (the queue of reports, the
 * notification pipe that is the poll handle, the reader thread and its start handshake,
 * the pending error handed once to the next read, the removed state, the report ID
 * convention, every message of the public functions). A backend only reaches the device:
 * open and close it by its path, tell the largest input report, run the body of the reader
 * thread, send output and feature reports and read feature reports.
 *
 * Errors: unlike the device sources, the I/O operations of a backend return a negative
 * kel error code WITHOUT reporting it; the library reports it with the message of the
 * situation ("Device '%s' not found", "I/O error while writing to '%s'", ...), so that the
 * messages are the same on every backend. A backend may add a debug line (kel_log) with
 * the system's error text before returning. Two exceptions: the reader body (run_reader),
 * whose failures are platform failures that only the backend can describe, reports them
 * itself with kel_error() and hands the code over; and KEL_ERROR_MEMORY, from any
 * operation, is reported by the backend where memory ran out (kel_error() with the default
 * text) and only passed on by the library.
 */
typedef struct kel_hid_backend {
    /** Backend name for debug lines ("hidraw"). */
    const char *name;

    /** Name of the platform call that read_feature() uses, for the message
       "%s failed on '%s'" (hidraw: "ioctl(HIDIOCGFEATURE)"). */
    const char *get_feature_call;

    /** Opens the HID device whose kel_device path is @p path for reading and writing. Called
       by kel_port_open() on the opening thread; may block briefly (opening a node).
       Returns 0 with the handle stored through @p rhandle, or one of these codes, NOT
       reported (the library writes the message):
         KEL_ERROR_NOT_FOUND  the device is gone or the path names nothing
         KEL_ERROR_ACCESS     the process may not open the device
         KEL_ERROR_MEMORY     out of memory (reported, see above)
         KEL_ERROR_SYSTEM     any other failure to open it */
    int (*open)(const char *path, kel_hid_handle **rhandle);

    /** Closes a handle obtained from open(). Called once, after the reader body (if any)
       has returned; never concurrently with another operation on @p handle. */
    void (*close)(kel_hid_handle *handle);

    /** Tells the size in bytes of the largest input report of the device, NOT counting the
       report ID byte, through @p rsize, and through @p rnumbered whether the device numbers its
       reports (has report IDs). Called once per open in read mode, before the reader
       starts. Returns 0, or a negative code NOT reported (the library reports "HID device '%s'
       has no valid report size key"). A size of 0 is valid (a device without input
       reports). */
    int (*get_input_info)(kel_hid_handle *handle, size_t *rsize, bool *rnumbered);

    /** The body of the port's reader thread, run on that thread (created by the library) for
       ports opened in read mode. It must:
         1. prepare what it needs to wait and to deliver, then call
            kel_hid_port_reader_started(port, 0) exactly once; if the preparation fails,
            report the failure with kel_error() and call
            kel_hid_port_reader_started(port, code) instead, then return at once.
            kel_port_open() returns as soon as the reader said it started, so from that
            call on every report the device produces must reach the port: a backend whose
            device side delivers through a registered sink or callback registers it
            BEFORE calling kel_hid_port_reader_started(), or reports sent right after
            kel_port_open() are lost;
         2. deliver each input report with kel_hid_port_report() as it arrives (the
            backend may also call it from another thread of its own, under the same rule
            as below), hand runtime failures (already reported with kel_error()) with
            kel_hid_port_error(), and the disappearance of the device with
            kel_hid_port_removed(), after which it returns;
         3. return as soon as stop_reader() has been called, even when stop_reader() ran
            before run_reader() reached its wait (the stop request is sticky).
       No kel_hid_port_* call for @p port may happen after run_reader() has returned. */
    void (*run_reader)(kel_hid_handle *handle, kel_hid_port *port);

    /** Asks the reader body of @p handle to return soon. Called by the closing thread, at
       most once, and only after the start handshake ended (run_reader() has called
       kel_hid_port_reader_started()), possibly after run_reader() returned by itself;
       must not block on the reader and must not fail. The library joins the thread
       afterwards. */
    void (*stop_reader)(kel_hid_handle *handle);

    /** Sends an output report synchronously on the calling thread. @p buf[0] is the report
       ID; @p size is at least 2. What goes to the device follows the report ID convention of
       hid.h: for ID 0 the report is @p buf + 1 (@p size - 1 bytes); for any other ID it is the
       whole buffer, ID byte first. May run concurrently with the reader body and with
       read_feature() / write_feature() of another thread. Returns 0, or one of these codes,
       NOT reported:
         KEL_ERROR_NOT_FOUND  the device is gone (the library marks the port removed)
         KEL_ERROR_IO         the transfer failed (device refused, timed out, ...)
       or KEL_ERROR_MEMORY (reported). */
    int (*write_output)(kel_hid_handle *handle, const uint8_t *buf, size_t size);

    /** Sends a feature report; same buffer convention, threads and results as
       write_output(). */
    int (*write_feature)(kel_hid_handle *handle, const uint8_t *buf, size_t size);

    /** Reads feature report @p buf[0] (the report ID, set by the library) into @p buf + 1, which
       has room for @p size - 1 bytes (@p size is at least 1). Leaves @p buf[0] as it was. Returns
       the number of report bytes stored after the ID byte, or KEL_ERROR_NOT_FOUND (device
       gone) / KEL_ERROR_IO (request failed), NOT reported, or KEL_ERROR_MEMORY (reported). */
    ssize_t (*read_feature)(kel_hid_handle *handle, uint8_t *buf, size_t size);
} kel_hid_backend;

/* ---- Calls from a backend into the shared port logic ----
   All of them are thread-safe with respect to the port's readers and writers, and are
   only valid between the start of run_reader() and its return (see run_reader above). */

/**
 * Ends the start handshake of the reader. Called exactly once.
 *
 * @param port   The port whose reader runs.
 * @param result 0 once the reader is ready to deliver, or the negative code (already
 *               reported) of a failed preparation.
 */
KEL_API void kel_hid_port_reader_started(kel_hid_port *port, int result);

/**
 * Hands over one input report. The bytes are copied; a report longer than the device's
 * largest input report is cut. Dropped without notice when 128 reports are queued.
 *
 * @param port      The port whose reader runs.
 * @param report_id The report ID, 0 for devices without numbered reports.
 * @param data      The report bytes that follow the ID (the ID byte NOT included).
 * @param size      The number of bytes at @p data.
 */
KEL_API void kel_hid_port_report(kel_hid_port *port, uint8_t report_id, const uint8_t *data,
                                 size_t size);

/**
 * Hands over a failure of the reader, returned once by the next kel_hid_read(). A later
 * failure replaces one not yet returned.
 *
 * @param port The port whose reader runs.
 * @param code The negative code, already reported with kel_error().
 */
KEL_API void kel_hid_port_error(kel_hid_port *port, int code);

/**
 * Tells that the device is gone: every later operation on the port fails with "Device '%s'
 * was removed" and its poll handle stays readable for good. Idempotent.
 *
 * @param port The port whose reader runs.
 */
KEL_API void kel_hid_port_removed(kel_hid_port *port);

/* ==== Backend sets ==== */

/** A backend set. The tables must stay valid (normally constant data) for as long as the
   process may use them: ports and monitors keep using the tables they were opened with. */
typedef struct kel_backend_set {
    /** Name for debug lines ("udev"). */
    const char *name;
    /** Device sources; required, with every operation except get_location. */
    const kel_platform_ops *platform;
    /** HID ports; required, with every operation. */
    const kel_hid_backend *hid;
    /** Optional (null: none). Called on the calling thread right after every successful
       change of the settings of a serial line, with the descriptor of the open line, so that
       a backend whose serial devices are pseudo-terminals sees every rate a host sets,
       however briefly (a real device receives each change as a USB control transfer). Must
       be cheap for descriptors that are not its own, and must not fail. */
    void (*serial_line_changed)(int fd);
} kel_backend_set;

/**
 * Makes @p set the backend set of the process, in place of the system set or of the set
 * installed before; monitors and ports opened from then on use it. Thread-safe.
 *
 * @param set The set; not copied, it must stay valid for the rest of the process.
 * @return 0, or KEL_ERROR_SYSTEM (reported, nothing changed) when @p set, its device
 *         sources or its HID backend is null or one of their required operations is
 *         missing.
 */
KEL_API int kel_backend_install(const kel_backend_set *set);

/* ==== Serial lines ==== */

/**
 * Opens a serial line of a backend in place of open(): the serial opener of a backend set
 * whose serial devices are not nodes of the file system, for example lines that a simulator
 * makes only when a host opens them. kel_port_open() asks it first for every serial device
 * while its set is installed, on the opening thread, and goes on with what it answers as it
 * would with open()'s answer: the line is set up as a node's is, and each failure gets the
 * message and code that the same error of open() gets ("Device '%s' not found" for ENOENT,
 * "Permission denied for device '%s'" for EACCES, EBUSY retried, ...).
 *
 * @param path  The serial device's path (its "IOCalloutDevice").
 * @param flags The flags for open(): O_RDONLY, O_WRONLY or O_RDWR, with O_CLOEXEC, O_NOCTTY
 *              and O_NONBLOCK.
 * @param rfd   Where the descriptor goes: a terminal open with @p flags, owned by the caller,
 *              which closes it with close(). Written only when the result is 1.
 * @return 1 when the line was opened; 0 when @p path is none of the backend's lines (the
 *         library then opens it with open()); -1 with errno set as open() would set it for
 *         the same situation (ENOENT when the line is gone, EMFILE when the process has no
 *         descriptor left, ...). Reports nothing, must not block for long and must let no
 *         exception escape.
 */
typedef int kel_serial_open_func(const char *path, int flags, int *rfd);

/**
 * Gives the backend set @p set a serial opener, used for every serial port opened while
 * @p set is the installed set (kel_backend_install()). The system set has none. Call it
 * before installing @p set, so that no port of the set is opened without it. Thread-safe.
 *
 * @param set  The set; it must stay valid for the rest of the process, like an installed
 *             one.
 * @param open The opener, or null to take the set's opener away again.
 * @return 0, or KEL_ERROR_SYSTEM (reported, nothing changed) when @p set is null, or
 *         KEL_ERROR_MEMORY (reported).
 */
KEL_API int kel_backend_install_serial_opener(const kel_backend_set *set,
                                              kel_serial_open_func *open);

/**
 * Entry point of a backend module: decides whether the module's set serves this process
 * and, if so, installs it with kel_backend_install(). Runs once per process, on the first
 * thread that needs a backend, with no device open yet; it must not use devices itself.
 *
 * @return 1 when it installed its set, 0 when it leaves the choice to the next module, or a
 *         negative code already reported (kel_error()); a failure ends the search, and every
 *         later use of a device fails with the same code and message (logged once).
 */
typedef int kel_backend_module_func(void);

/** Name under which a backend module exports its kel_backend_module_func. */
#define KEL_BACKEND_MODULE_ENTRY "kel_backend_module_init"

/**
 * Adds a module linked into the program (for programs built with static libraries, where
 * no module can be loaded at run time). Call it before the first use of a device, for
 * example from a static initialiser. Thread-safe.
 *
 * @param init The module's entry point; null is ignored.
 */
KEL_API void kel_backend_add_module(kel_backend_module_func *init);

#ifdef __cplusplus
}

#include <exception>
#include <new>
#include <type_traits>

/**
 * @name Exception guards for backends written in C++
 * No exception may leave an operation, a hook or a module entry point. A C++ backend runs
 * every such function body whose code can throw (an allocation, a container, a
 * std::function, a thread) through kel_backend_guard() or kel_backend_guard_or(); an
 * exception that escapes the body is reported there, once, with kel_error():
 * std::bad_alloc as KEL_ERROR_MEMORY ("Memory error"), any other exception as
 * KEL_ERROR_SYSTEM with its text. Reporting allocates nothing, so it works when memory has
 * run out. The guards are inline: they need nothing but the public kel_error(), and the
 * device library guards its own entry points with them too.
 * @{
 */

/**
 * Reports the exception being handled, as described above. Call only inside a catch block.
 *
 * @return The code of the report (KEL_ERROR_MEMORY or KEL_ERROR_SYSTEM).
 */
inline int kel_backend_error_from_exception() noexcept
{
    // Rethrowing the exception being handled copies nothing and allocates nothing.
    try {
        throw;
    } catch (const std::bad_alloc &) {
        return kel_error(KEL_ERROR_MEMORY, nullptr);
    } catch (const std::exception &e) {
        return kel_error(KEL_ERROR_SYSTEM, "%s", e.what());
    } catch (...) {
        return kel_error(KEL_ERROR_SYSTEM, "Unknown exception");
    }
}

/**
 * Runs @p body and returns its result.
 *
 * @param body A callable whose result is an int-like count or negative code, or nothing.
 * @return The result of @p body; when an exception escapes it, the code of its report.
 */
template <typename F> auto kel_backend_guard(F &&body) noexcept -> decltype(body())
{
    using Result = decltype(body());
    try {
        return body();
    } catch (...) {
        int code = kel_backend_error_from_exception();
        if constexpr (!std::is_void_v<Result>)
            return static_cast<Result>(code);
    }
}

/**
 * Runs @p body, whose result cannot carry an error code (a pointer, a flag).
 *
 * @param failure What to return when an exception escapes @p body (after reporting it).
 * @param body    The callable.
 * @return The result of @p body, or @p failure.
 */
template <typename T, typename F> T kel_backend_guard_or(T failure, F &&body) noexcept
{
    try {
        return body();
    } catch (...) {
        kel_backend_error_from_exception();
        return failure;
    }
}

/** @} */
#endif

#endif
