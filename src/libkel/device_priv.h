// SPDX-License-Identifier: MIT
/*
 * Internals shared by the files of the device access library (C++ only): the device record,
 * the port record, matching state, the device list of a monitor, and the port entry points of
 * the file (serial) and HID implementations.
 */

#ifndef LIBKEL_DEVICE_PRIV_H
#define LIBKEL_DEVICE_PRIV_H

#include <atomic>
#include <stdint.h>

#include <libkel/common.h>
#include <libkel/device.h>
#include <libkel/htable.h>

/*
 * The device record. Texts are owned by the record, allocated with malloc() (strdup() and the
 * like), and freed with free() when the last reference goes. Everything but refcount, hnode,
 * status and match_udata is fixed before the record is handed to any callback.
 */
struct kel_device {
    std::atomic<uint32_t> refcount{1};
    /* Link in a monitor's device table (keyed by _kel_htable_hash_str(key)). */
    kel_htable_head hnode{};

    char *key = nullptr;
    kel_device_type type{};
    /* Written by the monitor's thread while other threads may read it: use
     * _kel_device_set_status() and kel_device_get_status(). */
    std::atomic<kel_device_status> status{KEL_DEVICE_STATUS_ONLINE};

    char *location = nullptr;
    char *path = nullptr;

    uint16_t vid = 0;
    uint16_t pid = 0;
    char *manufacturer = nullptr;
    char *product = nullptr;
    char *serial_number = nullptr;
    uint8_t iface = 0;

    void *match_udata = nullptr;

    uint16_t hid_usage_page = 0;
    uint16_t hid_usage = 0;
};

/* Allocates a zero-filled device record with refcount 1 and status online.
 * Returns 0, or KEL_ERROR_MEMORY (reported). */
int _kel_device_new(kel_device **rdev);
/* Sets the status (an atomic store). */
void _kel_device_set_status(kel_device *dev, kel_device_status status);

struct kel_hid_port;

/* An open port: the common fields, then the state of its kind. */
struct kel_port {
    /* Copied from the device; selects the implementation. */
    kel_device_type type;
    /* The device's path, borrowed (valid as long as the device reference). */
    const char *path;
    kel_port_mode mode;
    /* One reference, dropped when the port is closed. */
    kel_device *dev;

    union {
        /* Serial (file) ports. */
        struct {
            /* The open descriptor, -1 before opening. */
            int fd;
            /* False when the line refused modem-control requests (a pseudo-terminal): DTR and
             * RTS settings are then skipped. */
            bool modem_lines;
        } file;
        /* HID ports: state defined by the HID implementation (hid_priv.h). */
        struct kel_hid_port *hid;
    } u;
};

/*
 * Allocates a zero-filled port for dev: type copied, path borrowed, mode stored, a reference
 * taken on dev (u.file.fd is set to -1). Every port implementation starts here.
 * Returns 0, or KEL_ERROR_MEMORY (reported; nothing left behind).
 */
int _kel_port_new(kel_device *dev, kel_port_mode mode, kel_port **rport);
/* Drops the port's device reference and frees the record (not what u points to). Null is
 * accepted. */
void _kel_port_free(kel_port *port);

/* Serial (file) ports, implemented in device_posix.cc: open (with the terminal set-up of a
 * serial line), close, poll handle (the descriptor). */
int _kel_open_file_port(kel_device *dev, kel_port_mode mode, kel_port **rport);
void _kel_close_file_port(kel_port *port);
int _kel_get_file_port_poll_handle(const kel_port *port);

/* True for the answers with which a line without modem-control signals (a pseudo-terminal)
 * refuses modem-control requests (ENOTTY, EINVAL). */
bool _kel_serial_is_modem_refusal(int err);

struct termios;
struct kel_serial_config;

/*
 * The mapping between line settings and terminal settings, without any I/O. to_termios applies
 * the non-zero fields of config to tio and the modem-control bits (TIOCM_RTS, TIOCM_DTR) and
 * returns 0, or reports a refused value (KEL_ERROR_SYSTEM) and returns it, possibly after
 * changing tio and bits: callers work on copies. from_termios fills every field of config;
 * without modem lines (modem false) RTS outside flow control and DTR are left 0.
 */
int _kel_serial_config_to_termios(const kel_serial_config *config, struct termios *tio, int *bits);
void _kel_serial_config_from_termios(const struct termios *tio, int bits, bool modem,
                                     kel_serial_config *config);

/* HID ports, implemented by the HID layer (hid.cc). kel_port_open(), kel_port_close() and
 * kel_port_get_poll_handle() dispatch to them for HID devices (open only for online
 * devices). */
int _kel_hid_open_port(kel_device *dev, kel_port_mode mode, kel_port **rport);
void _kel_hid_close_port(kel_port *port);
int _kel_hid_get_port_poll_handle(const kel_port *port);

/*
 * Matching state, built from a borrowed specification list. types has bit t set when devices
 * of type t are eligible: all bits for a null list or a list with a type-0 specification.
 */
struct _kel_match_helper {
    const kel_match_spec *specs;
    unsigned int count;
    uint32_t types;
};

void _kel_match_helper_init(_kel_match_helper *matcher, const kel_match_spec *specs,
                            unsigned int count);
/* Nothing to free; provided for symmetry. */
void _kel_match_helper_release(_kel_match_helper *matcher);
/* True when dev is admitted; the admitting specification's udata (null without a list) is then
 * stored through rudata when it is not null. */
bool _kel_match_helper_match(const _kel_match_helper *matcher, const kel_device *dev,
                             void **rudata);
/* True when devices of type are eligible at all. */
bool _kel_match_helper_has_type(const _kel_match_helper *matcher, kel_device_type type);

/*
 * Device list of a monitor: a kel_htable of devices (linked through hnode, bucket chosen by
 * _kel_htable_hash_str(key)) holding one reference on each. Used from the monitor's thread
 * only.
 *
 * _kel_monitor_add: when a device with the same key and iface is present, does nothing and
 * returns 0 (dev is not taken). Otherwise takes a reference on dev, links it, writes its "Add"
 * description and returns callback(dev, udata) (0 without a callback).
 */
int _kel_monitor_add(kel_htable *devices, kel_device *dev, kel_enumerate_func callback,
                     void *udata);
/* Removes every device with key (every interface of that USB device), in bucket order: status
 * set to disconnected, "Remove device '%s'" logged, callback called (result ignored), unlinked
 * and the table's reference dropped. */
void _kel_monitor_remove(kel_htable *devices, const char *key, kel_enumerate_func callback,
                         void *udata);
bool _kel_monitor_has_device(kel_htable *devices, const char *key, uint8_t iface);
/* Calls callback for every device, bucket by bucket, newest first within a bucket; the first
 * non-zero result stops the walk and is returned. */
int _kel_monitor_list(kel_htable *devices, kel_enumerate_func callback, void *udata);
/* Drops the table's reference on every device and empties the buckets; no callback. */
void _kel_monitor_clear_devices(kel_htable *devices);

/* Writes the multi-line debug description of dev with verb ("Add", "Enumerate"). */
void _kel_device_log(const kel_device *dev, const char *verb);

#endif
