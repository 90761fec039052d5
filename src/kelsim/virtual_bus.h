// SPDX-License-Identifier: MIT
/*
 * The virtual bus: an in-memory USB registry with simulated HID and serial endpoints, so
 * that every layer above the device library runs without hardware (tests, demos).
 *
 * Registry. Objects carry a class name (plus the names of the classes they conform to),
 * number and text properties, a parent and a registry path ("IOService:/..."). The class
 * and property names are those the device-source logic asks for ("IOUSBDevice",
 * "IOUSBInterface", "IOHIDDevice", "IOSerialBSDClient", "sessionID", "locationID", ...).
 * A UsbDevice groups the objects of one physical device (device, interfaces, services);
 * Bus::attach() and Bus::detach() add or remove such a group atomically, from any thread,
 * and queue one notification per service arriving and one per USB device leaving on every
 * NotificationPort, whose eventfd is readable while something is pending.
 *
 * Endpoints. A HID service may carry a HidEndpoint (output, feature and input reports,
 * injected faults); a serial service carries a SerialEndpoint (a pseudo-terminal made when
 * a host opens the service's "IOCalloutDevice", its registry path, through the device
 * library; the endpoint keeps the master and follows the line settings that the host sets
 * on the slave).
 *
 * Threads: everything here may be used from any thread. Device-side handlers (HID report
 * handlers, serial line and data handlers) run on the host's calling thread or on the
 * endpoint's own thread; they must not call back into the host side of the same endpoint.
 *
 * The bus serves the device library through a backend set (libkel/backend.h) that
 * Bus::enable() installs; enable_from_environment() does so for ORBKIT_VIRTUAL_BOARDS.
 *
 * C++ only.
 */

#ifndef KELSIM_VIRTUAL_BUS_H
#define KELSIM_VIRTUAL_BUS_H

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <unordered_map>
#include <utility>
#include <vector>

/* Marks what libkelsim exports: the interface of its headers, which tests, benchmarks and
   the backend module use. Everything else of the library stays hidden. */
#define KELSIM_API __attribute__((visibility("default")))

namespace kel_virtual
{

/* The one T of the process, built in static storage on first use and never destroyed
   (boards, threads and ports may outlive the order of static destruction). Getting it never
   allocates and never throws, provided T's default constructor does not. */
template <typename T> T &process_wide()
{
    alignas(T) static unsigned char storage[sizeof(T)];
    static T *instance = new (storage) T();
    return *instance;
}

/* Starts a thread of the simulator with every signal blocked: the signals of the process
   (Ctrl-C, a terminal's hang-up) go to the program's own threads, never to a simulator
   thread that waits for its devices and would leave them pending. */
template <typename F> std::thread start_signal_free_thread(F &&fn)
{
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    try {
        std::thread thread(std::forward<F>(fn));
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return thread;
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
}

/* The root of every registry path; HID ports and serial lines are opened by such paths. */
inline constexpr const char *REGISTRY_ROOT = "IOService:/VirtualBus";

inline constexpr const char *CLASS_USB_DEVICE = "IOUSBDevice";
inline constexpr const char *CLASS_USB_INTERFACE = "IOUSBInterface";
inline constexpr const char *CLASS_HID = "IOHIDDevice";
inline constexpr const char *CLASS_SERIAL = "IOSerialBSDClient";

class HidEndpoint;
class SerialEndpoint;
class UsbDevice;

/* One registry object. Properties and the parent may be changed at any time (the
   object's own lock guards them), but a test that builds odd objects normally does so
   before attaching them. */
/* What a virtual board keeps of the bytes a host wrote to it: the count of every byte and
   the most recent ones, at most LIMIT, so that a host that streams to an echo board for
   hours costs bounded memory. Not thread-safe: its owner's lock guards it. */
class HostRecord
{
public:
    static constexpr size_t LIMIT = 64 * 1024;

    void append(const char *data, size_t size)
    {
        total_ += size;
        if (size >= LIMIT) {
            kept_.assign(data + size - LIMIT, LIMIT);
            return;
        }
        // Trimmed once it holds twice the limit, so that each byte is moved once at most.
        if (kept_.size() + size > 2 * LIMIT)
            kept_.erase(0, kept_.size() - (LIMIT - size));
        kept_.append(data, size);
    }
    /* The last LIMIT bytes at most. */
    std::string text() const
    {
        return kept_.size() > LIMIT ? kept_.substr(kept_.size() - LIMIT) : kept_;
    }
    /* Every byte written, also those no longer kept. */
    uint64_t total() const { return total_; }

private:
    std::string kept_;
    uint64_t total_ = 0;
};

class KELSIM_API Object
{
public:
    /* @class_name is the object's own class; @conforms lists further classes it conforms
       to (its "superclasses"). */
    explicit Object(std::string class_name, std::vector<std::string> conforms = {});
    ~Object();
    Object(const Object &) = delete;
    Object &operator=(const Object &) = delete;

    const std::string &class_name() const { return class_name_; }
    /* True when the object's class or one of its conforming classes is @cls. */
    bool conforms_to(std::string_view cls) const;

    std::shared_ptr<Object> parent() const;
    void set_parent(std::shared_ptr<Object> parent);

    /* Unique id in the process, never reused. */
    uint64_t id() const { return id_; }
    /* Registry path: "IOService:/VirtualBus/<ancestors>/<class>@<id>", unique and stable.
       Bus::find_path() turns it back into the object while it is attached. */
    std::string path() const;

    /* Number properties; a text stored under the same name makes number() absent. */
    void set_number(const std::string &name, uint64_t value);
    /* Text properties; a number stored under the same name makes text() absent. */
    void set_text(const std::string &name, std::string value);
    void erase(const std::string &name);
    std::optional<uint64_t> number(std::string_view name) const;
    std::optional<std::string> text(std::string_view name) const;

    /* Endpoint of a HID service / serial service (null for other objects). */
    std::shared_ptr<HidEndpoint> hid() const;
    std::shared_ptr<SerialEndpoint> serial() const;
    void set_hid(std::shared_ptr<HidEndpoint> hid);
    void set_serial(std::shared_ptr<SerialEndpoint> serial);

    /* True while the object is part of an attached UsbDevice. */
    bool attached() const;

private:
    friend class Bus;

    const std::string class_name_;
    const std::vector<std::string> conforms_;
    const uint64_t id_;
    mutable std::mutex mutex_;
    std::shared_ptr<Object> parent_;
    std::map<std::string, std::variant<uint64_t, std::string>, std::less<>> props_;
    std::shared_ptr<HidEndpoint> hid_;
    std::shared_ptr<SerialEndpoint> serial_;
    bool attached_ = false;
};
using ObjectRef = std::shared_ptr<Object>;

/* Turns a location string into the "locationID" number whose decoding gives that string
   back: "usb-B-P1-...-Pn" with bus B in 1..255, at most five ports, each 1..15 ("usb"
   alone is bus 0). Returns nullopt and a reason in @error when it cannot be encoded. */
KELSIM_API std::optional<uint32_t> encode_location(std::string_view location, std::string *error);

/* Identity of a USB device: the properties of its "IOUSBDevice" object. */
struct UsbIdentity {
    uint16_t vid = 0;
    uint16_t pid = 0;
    std::optional<std::string> manufacturer; /* "USB Vendor Name" */
    std::optional<std::string> product;      /* "USB Product Name" */
    std::optional<std::string> serial;       /* "USB Serial Number" */
    /* "usb-1-2" etc., encoded as "locationID"; empty: no "locationID" property. */
    std::string location;
};

/* The objects of one physical USB device. The "sessionID" is assigned anew at each
   attach (a re-plug is a new session). Build it, add interfaces and services, then
   Bus::attach() it. */
class KELSIM_API UsbDevice : public std::enable_shared_from_this<UsbDevice>
{
public:
    /* Creates the "IOUSBDevice" object from @identity. Fails (null, reason in @error) when
       the location cannot be encoded. */
    static std::shared_ptr<UsbDevice> create(const UsbIdentity &identity,
                                             std::string *error = nullptr);

    const ObjectRef &device() const { return device_; }
    /* Adds an "IOUSBInterface" child of the device with "bInterfaceNumber" @number. */
    ObjectRef add_interface(uint8_t number);
    /* Adds an "IOHIDDevice" service under @parent with "PrimaryUsagePage" and
       "PrimaryUsage" taken from the endpoint. */
    ObjectRef add_hid(const ObjectRef &parent, std::shared_ptr<HidEndpoint> hid);
    /* Adds an "IOSerialBSDClient" service under @parent whose "IOCalloutDevice" is its own
       registry path, which the endpoint takes as its path(). An endpoint serves one
       service. */
    ObjectRef add_serial(const ObjectRef &parent, std::shared_ptr<SerialEndpoint> serial);
    /* Adds any object (odd shapes for tests); its parent is left as set by the caller. */
    void add_object(ObjectRef obj);

    /* Every object of the device, the device first, in the order added. */
    std::vector<ObjectRef> objects() const;
    bool attached() const;
    /* Session of the current (or last) attachment, 0 before the first. */
    uint64_t session() const;

private:
    friend class Bus;
    UsbDevice() = default;

    mutable std::mutex mutex_;
    ObjectRef device_;
    std::vector<ObjectRef> objects_;
};

/* One queued notification. */
struct Notification {
    enum Kind { ARRIVAL, REMOVAL } kind;
    /* Arrival: the new service; removal: the USB device object that left. */
    ObjectRef object;
    /* Registration it belongs to (as returned by watch_*()). */
    unsigned registration;
};

/* A queue of notifications with an eventfd (non-blocking, close-on-exec) that is readable
   while the queue is not empty, and only then. Created with Bus::new_port(). */
class KELSIM_API NotificationPort
{
public:
    ~NotificationPort();
    NotificationPort(const NotificationPort &) = delete;
    NotificationPort &operator=(const NotificationPort &) = delete;

    int fd() const { return fd_; }
    /* Registers interest in arriving services conforming to @cls; returns the
       registration number (> 0). */
    unsigned watch_arrivals(std::string cls);
    /* Registers interest in leaving objects conforming to @cls (normally "IOUSBDevice"). */
    unsigned watch_removals(std::string cls);
    /* Drops every registration and every queued notification. */
    void clear();
    /* Takes the oldest notification without waiting; false when none is queued. */
    bool receive(Notification *out);
    size_t pending() const;

private:
    friend class Bus;
    explicit NotificationPort(int fd) : fd_(fd) {}
    void push(Notification n);

    const int fd_;
    mutable std::mutex mutex_;
    struct Watch {
        unsigned id;
        Notification::Kind kind;
        std::string cls;
    };
    std::vector<Watch> watches_;
    std::vector<Notification> queue_;
    size_t head_ = 0;
    unsigned next_id_ = 1;
};

/* The process-wide registry. */
class KELSIM_API Bus
{
public:
    /* The bus of this process (created on first use, never destroyed). */
    static Bus &get();

    /* Installs the bus's backend set into the device library, so that enumeration,
       monitors and ports of this process use the bus (tests); ORBKIT_VIRTUAL_BOARDS is then
       not read. */
    void enable();
    bool enabled() const;

    /* Attaches every object of @dev with a new "sessionID" and queues arrivals. Returns
       false when it is already attached. */
    bool attach(const std::shared_ptr<UsbDevice> &dev);
    /* Detaches @dev, queues removals, marks its HID endpoints removed and hangs up its
       serial endpoints. Returns false when it was not attached. */
    bool detach(const std::shared_ptr<UsbDevice> &dev);

    /* Snapshot of the attached objects conforming to @cls, in attach order. */
    std::vector<ObjectRef> services(std::string_view cls) const;
    /* The attached object whose path() is @path, or null. */
    ObjectRef find_path(std::string_view path) const;
    /* Number of attached USB devices. */
    size_t device_count() const;

    /* A new notification port, or null with errno set when no eventfd can be had. */
    std::shared_ptr<NotificationPort> new_port();

private:
    Bus() = default;
    friend Bus &process_wide<Bus>();
    /* Makes room in every port for the notifications of @objects (may throw), so that
       notify() then cannot fail. Caller holds mutex_. */
    void reserve_notifications(Notification::Kind kind, const std::vector<ObjectRef> &objects);
    /* Queues the notifications of @objects, within the room reserved. Caller holds mutex_. */
    void notify(Notification::Kind kind, const std::vector<ObjectRef> &objects);
    /* Adds @objects to attached_objects_ (may throw, adding none then). Caller holds
       mutex_. */
    void index_objects(const std::vector<ObjectRef> &objects);

    mutable std::mutex mutex_;
    bool enabled_ = false;
    uint64_t next_session_ = 0x1000;
    std::vector<std::shared_ptr<UsbDevice>> devices_;
    /* Every attached object by its id, so that opening one by its path looks at one. */
    std::unordered_map<uint64_t, ObjectRef> attached_objects_;
    std::vector<std::weak_ptr<NotificationPort>> ports_;
};

/* Outcome of a host-side HID operation. */
enum class HidStatus { OK, IO_ERROR, REMOVED };

/* Static facts of a HID endpoint. */
struct HidInfo {
    uint16_t usage_page = 0;
    uint16_t usage = 0;
    /* Largest input report, without the report ID byte. */
    size_t max_input_size = 64;
    /* Whether reports carry a report ID byte. */
    bool numbered = false;
};

/* A simulated HID interface. The device side installs handlers and produces input
   reports; the host side (the HID backend) connects a sink and sends reports. Report data
   is always passed without the report ID byte, with the ID beside it. */
class KELSIM_API HidEndpoint : public std::enable_shared_from_this<HidEndpoint>
{
public:
    /* Return false to refuse (the host sees an I/O error). */
    using OutputHandler = std::function<bool(uint8_t id, const uint8_t *data, size_t size)>;
    /* Returns the number of bytes stored in @buf, or -1 to refuse. */
    using GetFeatureHandler = std::function<ssize_t(uint8_t id, uint8_t *buf, size_t size)>;

    /* Host side: where input reports and the removal go. report[0] is the report ID (0
       when unnumbered), followed by the report bytes. */
    struct Sink {
        std::function<void(const uint8_t *report, size_t size)> input;
        std::function<void()> removed;
    };

    static std::shared_ptr<HidEndpoint> create(const HidInfo &info);
    ~HidEndpoint();
    const HidInfo &info() const { return info_; }

    /* ---- Device side ---- */
    void set_output_handler(OutputHandler handler);
    void set_feature_handler(OutputHandler handler);
    void set_get_feature_handler(GetFeatureHandler handler);
    /* Delivers an input report to every connected sink (cut to max_input_size). Returns
       false when the endpoint is removed. */
    bool send_input(uint8_t id, const uint8_t *data, size_t size);
    /* Refuses the next @count output/feature writes with an I/O error (not counted as
       received by the handler). */
    void refuse_writes(unsigned count);
    /* Refuses every output/feature write for @duration from now. */
    void refuse_writes_for(std::chrono::milliseconds duration);
    /* After @count more accepted output reports, the endpoint vanishes (see vanish()). */
    void vanish_after(unsigned count);
    /* Called (without endpoint locks held, possibly on the host's thread) when the
       endpoint vanishes by itself; the owner detaches its device there. When unset, the
       UsbDevice holding the endpoint is detached from the bus. */
    void set_vanish_handler(std::function<void()> handler);
    /* Makes the endpoint vanish now, as an unplug would. */
    void vanish();
    /* Marks the endpoint removed and tells every sink (done by Bus::detach()). */
    void mark_removed();
    bool removed() const;

    /* ---- Host side ---- */
    /* Connects @sink; returns a connection id (> 0), or 0 when the endpoint is removed.
       The sink may be called from any thread until disconnect() returns. */
    unsigned connect(Sink sink);
    /* Disconnects; waits until no call to that sink is in progress. */
    void disconnect(unsigned connection);
    HidStatus write_output(uint8_t id, const uint8_t *data, size_t size);
    HidStatus send_feature(uint8_t id, const uint8_t *data, size_t size);
    /* Stores the number of bytes read through @rsize. */
    HidStatus get_feature(uint8_t id, uint8_t *buf, size_t size, size_t *rsize);

private:
    explicit HidEndpoint(const HidInfo &info) : info_(info) {}
    HidStatus deliver(bool feature, uint8_t id, const uint8_t *data, size_t size);
    bool refusing_locked();

    friend class UsbDevice;
    const HidInfo info_;
    mutable std::mutex mutex_;
    /* Serialises sink calls against disconnect(). */
    std::mutex sink_mutex_;
    /* Shared, so that a report takes a reference to its handler rather than a copy of it
       (which allocates): a rack's uploads send thousands of reports a second. */
    std::shared_ptr<const OutputHandler> output_handler_, feature_handler_;
    GetFeatureHandler get_feature_handler_;
    std::function<void()> vanish_handler_;
    std::weak_ptr<UsbDevice> owner_;
    std::map<unsigned, Sink> sinks_;
    unsigned next_connection_ = 1;
    bool removed_ = false;
    unsigned refuse_count_ = 0;
    std::chrono::steady_clock::time_point refuse_until_{};
    std::optional<unsigned> vanish_countdown_;
};

/* A simulated serial interface. Its "IOCalloutDevice" is the registry path of its service
   (given by UsbDevice::add_serial()), which names no file: a host opens it through the
   device library, whose serial opener is the bus's, and gets the slave of a
   pseudo-terminal that the endpoint makes then and keeps the master of (in packet mode, so
   line changes wake it). Once no host has the line open, the master is closed again, so an
   endpoint costs no descriptor while nobody uses its line; its settings (the rate above
   all) carry over to the next open. One thread of the process waits on the masters of
   every endpoint for data written by the host, line changes and the host's last close. */
class KELSIM_API SerialEndpoint : public std::enable_shared_from_this<SerialEndpoint>
{
public:
    /* Called with the new rate each time the host changes the line's rate (134 is a
       reboot request for the boards). */
    using LineHandler = std::function<void(unsigned baudrate)>;
    using DataHandler = std::function<void(const uint8_t *data, size_t size)>;

    /* A new endpoint, at 9600 baud, with no pseudo-terminal yet. @error is not used any
       more (nothing can fail before a host opens the line); kept for callers. */
    static std::shared_ptr<SerialEndpoint> create(std::string *error = nullptr);
    ~SerialEndpoint();

    /* The line's "IOCalloutDevice": its service's registry path, empty until the endpoint
       is added to a USB device. */
    const std::string &path() const { return path_; }
    /* Rate currently set on the line (the last one the host set, 9600 before any). */
    unsigned baudrate() const;

    void set_line_handler(LineHandler handler);
    void set_data_handler(DataHandler handler);
    /* Sends @text to the host, as far as the line's buffer takes it without waiting;
       returns the number of bytes accepted, or -1 once hung up. While no host has the
       line open the text is dropped, as a USB device's output is then, and counts as
       accepted. */
    ssize_t print(std::string_view text);
    /* What the host wrote (also given to the data handler): the last HostRecord::LIMIT
       bytes. */
    std::string host_output() const;
    /* Waits until the host wrote at least @size bytes in all, or @timeout passed. */
    bool wait_host_output(size_t size, std::chrono::milliseconds timeout) const;
    /* Host side: opens the line with the flags of open() (O_NOCTTY is added), making its
       pseudo-terminal if it has none. The descriptor of the slave, owned by the caller, or
       -1 with errno set (ENOENT once hung up, EMFILE, ...). The bus's serial opener runs
       this for the device library. */
    int open_host(int flags);
    /* Whether the line has its pseudo-terminal now: from a host's open until the serial
       thread saw the last host descriptor closed. */
    bool line_open() const;
    /* Closes the master: the host's reads and writes fail as after an unplug, and the line
       cannot be opened again. Done by Bus::detach(); the endpoint cannot be used again. */
    void hang_up();
    bool hung_up() const;

    /* Looks at the line settings now and calls the line handler if the rate changed. Run
       by the serial thread on each change notice, and synchronously after every
       tcsetattr() on a virtual slave, so that a quick 134-then-115200 sequence is not
       missed. */
    void check_line();

    /* Internal to virtual_serial.cc: the state shared with the serial thread, which may
       hold it a moment after the endpoint went. One thread serves every endpoint of the
       process (SerialHub). */
    struct State;

private:
    friend class UsbDevice;
    SerialEndpoint() = default;

    std::string path_;
    std::shared_ptr<State> state_;
};

/* Puts the virtual bus in place of the system's devices when a test enabled it (1) or when
   ORBKIT_VIRTUAL_BOARDS is set and well formed (1; the boards it describes are then
   created and plugged, once); 0 when the variable is not set. A malformed
   ORBKIT_VIRTUAL_BOARDS gives KEL_ERROR_PARSE, reported with a message naming the entry
   (logged on the first call; later calls return the same code and leave the same text as
   the caller's last error without logging it again). Throws std::bad_alloc when memory runs
   out, without remembering it: the next call reads the variable again. Thread-safe. The
   simulator's backend module runs it as its entry point. */
KELSIM_API int enable_from_environment();

/* Whether the process runs with other rights than its user's (set-user-ID or set-group-ID).
   The simulator then never starts and ignores its variables, so that nobody can make such
   a program show fake devices or write flash files where the caller says; the system's
   devices are used as if ORBKIT_VIRTUAL_BOARDS were not set. */
KELSIM_API bool process_is_privileged();
/* Replaces the check of process_is_privileged() (tests); null restores the system's. */
KELSIM_API void set_privilege_check(bool (*check)());
/* The value of the simulator's variable @name, or null when it is not set or the process is
   privileged. */
KELSIM_API const char *simulator_variable(const char *name);

} // namespace kel_virtual

#endif
