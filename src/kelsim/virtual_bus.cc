// SPDX-License-Identifier: MIT
/*
 * The virtual bus: registry objects, USB device groups, notification ports and simulated HID
 * endpoints. The pseudo-terminal serial endpoints are in virtual_serial.cc.
 *
 * Kernel interfaces and their quirks:
 * - Notification ports are eventfds (non-blocking, close-on-exec): one write of 1 when the
 *   queue goes from empty to non-empty, one read when it becomes empty again, both under
 *   the port's lock, so the descriptor is readable exactly while something is queued.
 */

#include "virtual_bus.h"
#include "backends.h"

#include <errno.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <new>

namespace kel_virtual
{

namespace
{

// Ids begin at 1 and are not reused, whichever device an object belongs to. They end the registry
// path and are the key of Bus::find_path(), so two objects must not share one.
std::atomic<uint64_t> next_object_id{1};

} // namespace

/* ---- Objects ---- */

Object::Object(std::string class_name, std::vector<std::string> conforms)
    : class_name_(std::move(class_name)), conforms_(std::move(conforms)),
      id_(next_object_id.fetch_add(1, std::memory_order_relaxed))
{
}

Object::~Object() = default;

// Reads without mutex_, which holds as long as the class names stay as the constructor set them.
bool Object::conforms_to(std::string_view cls) const
{
    if (class_name_ == cls)
        return true;
    return std::find(conforms_.begin(), conforms_.end(), cls) != conforms_.end();
}

std::shared_ptr<Object> Object::parent() const
{
    // The reference is copied under the lock, so the parent stays alive for the caller even if
    // set_parent() replaces it right after.
    std::lock_guard lock(mutex_);
    return parent_;
}

void Object::set_parent(std::shared_ptr<Object> parent)
{
    std::lock_guard lock(mutex_);
    parent_ = std::move(parent);
}

std::string Object::path() const
{
    std::vector<std::string> parts;
    parts.push_back(class_name_ + "@" + std::to_string(id_));
    // Climbs from the object to the root. Each parent() call locks one object and lets it go
    // again, so two object locks are not held at once. The chain must have no cycle, or the climb
    // would not end.
    for (auto p = parent(); p; p = p->parent())
        parts.push_back(p->class_name_ + "@" + std::to_string(p->id_));
    std::string path = REGISTRY_ROOT;
    // The parts were collected leaf first, so they are joined backwards: service 7 under device 5
    // gives the root, then "/<device class>@5/<service class>@7".
    for (auto it = parts.rbegin(); it != parts.rend(); ++it)
        path += "/" + *it;
    return path;
}

void Object::set_number(const std::string &name, uint64_t value)
{
    std::lock_guard lock(mutex_);
    // Numbers and texts share one map, so setting a name also replaces a value of the other kind.
    props_[name] = value;
}

void Object::set_text(const std::string &name, std::string value)
{
    std::lock_guard lock(mutex_);
    props_[name] = std::move(value);
}

void Object::erase(const std::string &name)
{
    std::lock_guard lock(mutex_);
    props_.erase(name);
}

std::optional<uint64_t> Object::number(std::string_view name) const
{
    std::lock_guard lock(mutex_);
    auto it = props_.find(name);
    // A property that holds text counts as absent; it is not converted.
    if (it == props_.end() || !std::holds_alternative<uint64_t>(it->second))
        return std::nullopt;
    return std::get<uint64_t>(it->second);
}

std::optional<std::string> Object::text(std::string_view name) const
{
    std::lock_guard lock(mutex_);
    auto it = props_.find(name);
    if (it == props_.end() || !std::holds_alternative<std::string>(it->second))
        return std::nullopt;
    // Returns a copy made under the lock, so a later set_text() does not change what the caller
    // holds.
    return std::get<std::string>(it->second);
}

std::shared_ptr<HidEndpoint> Object::hid() const
{
    std::lock_guard lock(mutex_);
    return hid_;
}

std::shared_ptr<SerialEndpoint> Object::serial() const
{
    std::lock_guard lock(mutex_);
    return serial_;
}

void Object::set_hid(std::shared_ptr<HidEndpoint> hid)
{
    std::lock_guard lock(mutex_);
    hid_ = std::move(hid);
}

void Object::set_serial(std::shared_ptr<SerialEndpoint> serial)
{
    std::lock_guard lock(mutex_);
    serial_ = std::move(serial);
}

bool Object::attached() const
{
    std::lock_guard lock(mutex_);
    return attached_;
}

/* ---- Locations ---- */

std::optional<uint32_t> encode_location(std::string_view location, std::string *error)
{
    // @p error may be null; the empty result is then the sole sign of failure.
    auto fail = [&](std::string why) -> std::optional<uint32_t> {
        if (error)
            *error = std::move(why);
        return std::nullopt;
    };

    if (location.substr(0, 3) != "usb")
        return fail("a location starts with 'usb'");
    std::string_view rest = location.substr(3);
    // "usb" alone is valid and encodes to 0, which differs from the empty result of a failure.
    if (rest.empty())
        return 0;

    std::vector<unsigned> numbers;
    while (!rest.empty()) {
        if (rest[0] != '-')
            return fail("numbers are separated by '-'");
        rest.remove_prefix(1);
        unsigned value = 0;
        // Parsing stops at the first character that is no digit: "1-2" gives 1 and leaves "-2" for
        // the next round, while "1x" leaves "x", which the separator check then refuses. A number
        // too large for unsigned is refused here through ec.
        auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
        if (ec != std::errc() || end == rest.data())
            return fail("'" + std::string(rest) + "' is not a number");
        rest.remove_prefix(static_cast<size_t>(end - rest.data()));
        numbers.push_back(value);
    }
    // numbers[0] exists: the text after "usb" was not empty, and a round of the loop either stores
    // a number or fails.
    if (numbers[0] < 1 || numbers[0] > 255)
        return fail("the bus number must be 1 to 255");
    if (numbers.size() > 6)
        return fail("at most 5 port numbers can follow the bus number");
    uint32_t id = numbers[0] << 24;
    for (size_t i = 1; i < numbers.size(); i++) {
        if (numbers[i] < 1 || numbers[i] > 15)
            return fail("port numbers must be 1 to 15");
        // Each port number takes four bits below the bus byte. "usb-1-2-3" gives 1 << 24 | 2 << 20
        // | 3 << 16 = 0x01230000, and a fifth port lands at bit 4. The limit of 15 keeps a number
        // inside its four bits.
        id |= numbers[i] << (24 - 4 * i);
    }
    return id;
}

/* ---- USB devices ---- */

std::shared_ptr<UsbDevice> UsbDevice::create(const UsbIdentity &identity, std::string *error)
{
    std::optional<uint32_t> location_id;
    // An empty location leaves the device without a "locationID" property, whereas "usb" stores
    // one of 0.
    if (!identity.location.empty()) {
        location_id = encode_location(identity.location, error);
        if (!location_id)
            return nullptr;
    }

    std::shared_ptr<UsbDevice> dev(new UsbDevice());
    dev->device_ = std::make_shared<Object>(CLASS_USB_DEVICE);
    auto &obj = *dev->device_;
    obj.set_number("idVendor", identity.vid);
    obj.set_number("idProduct", identity.pid);
    if (identity.manufacturer)
        obj.set_text("USB Vendor Name", *identity.manufacturer);
    if (identity.product)
        obj.set_text("USB Product Name", *identity.product);
    if (identity.serial)
        obj.set_text("USB Serial Number", *identity.serial);
    if (location_id)
        obj.set_number("locationID", *location_id);
    // The device object comes first in the list. No lock is needed yet, as nobody else has a
    // reference to the new device.
    dev->objects_.push_back(dev->device_);
    return dev;
}

// Interfaces and services must be added before Bus::attach(), which indexes and announces the
// objects it finds at that moment. One added later would be listed by Bus::services(), yet not be
// announced or found by find_path().
ObjectRef UsbDevice::add_interface(uint8_t number)
{
    auto iface = std::make_shared<Object>(CLASS_USB_INTERFACE);
    iface->set_parent(device_);
    iface->set_number("bInterfaceNumber", number);
    add_object(iface);
    return iface;
}

ObjectRef UsbDevice::add_hid(const ObjectRef &parent, std::shared_ptr<HidEndpoint> hid)
{
    auto service = std::make_shared<Object>(CLASS_HID);
    service->set_parent(parent);
    service->set_number("PrimaryUsagePage", hid->info().usage_page);
    service->set_number("PrimaryUsage", hid->info().usage);
    {
        std::lock_guard lock(hid->mutex_);
        // The back reference is weak: the device owns the service object and that owns the
        // endpoint, so a strong one would close a cycle that is never freed.
        hid->owner_ = weak_from_this();
    }
    service->set_hid(std::move(hid));
    add_object(service);
    return service;
}

ObjectRef UsbDevice::add_serial(const ObjectRef &parent, std::shared_ptr<SerialEndpoint> serial)
{
    auto service = std::make_shared<Object>(CLASS_SERIAL);
    service->set_parent(parent);
    // The path is built from the chain of parents, so set_parent() must come first. A path taken
    // earlier would lack the device part, and Bus::find_path() would not match it.
    serial->path_ = service->path();
    service->set_text("IOCalloutDevice", serial->path_);
    service->set_serial(std::move(serial));
    add_object(service);
    return service;
}

void UsbDevice::add_object(ObjectRef obj)
{
    std::lock_guard lock(mutex_);
    objects_.push_back(std::move(obj));
}

std::vector<ObjectRef> UsbDevice::objects() const
{
    // Callers get a copy of the list, so they can walk it and call into the objects without
    // holding this lock.
    std::lock_guard lock(mutex_);
    return objects_;
}

bool UsbDevice::attached() const
{
    return device_->attached();
}

uint64_t UsbDevice::session() const
{
    // Gives 0 for a device that was never attached. Bus::attach() stores a new number on each
    // successful attach, and a detach leaves the last one in place.
    return device_->number("sessionID").value_or(0);
}

/* ---- Notification ports ---- */

NotificationPort::~NotificationPort()
{
    close(fd_);
}

unsigned NotificationPort::watch_arrivals(std::string cls)
{
    std::lock_guard lock(mutex_);
    watches_.push_back({next_id_, Notification::ARRIVAL, std::move(cls)});
    // The id moves on after the watch is stored, so a failed push_back() uses none up. clear()
    // does not reset the counter, so the id of a dropped watch does not come back for a new one.
    return next_id_++;
}

unsigned NotificationPort::watch_removals(std::string cls)
{
    std::lock_guard lock(mutex_);
    watches_.push_back({next_id_, Notification::REMOVAL, std::move(cls)});
    return next_id_++;
}

void NotificationPort::clear()
{
    std::lock_guard lock(mutex_);
    watches_.clear();
    // The eventfd holds a count just while something is queued; reading it takes the descriptor
    // back to not readable, in step with the emptied queue.
    if (head_ < queue_.size()) {
        uint64_t value;
        (void)!read(fd_, &value, sizeof(value));
    }
    queue_.clear();
    head_ = 0;
}

void NotificationPort::push(Notification n)
{
    // Caller holds mutex_.
    if (head_ == queue_.size()) {
        uint64_t one = 1;
        (void)!write(fd_, &one, sizeof(one));
    }
    // Bus::notify() calls this while the queue has spare capacity, so the append does not
    // reallocate.
    queue_.push_back(std::move(n));
}

bool NotificationPort::receive(Notification *out)
{
    std::lock_guard lock(mutex_);
    if (head_ == queue_.size())
        return false;
    *out = std::move(queue_[head_++]);
    // Entries already taken stay in the vector, with head_ moving past them, until the last is
    // taken; then the storage is emptied in one go and the eventfd is reset.
    if (head_ == queue_.size()) {
        queue_.clear();
        head_ = 0;
        uint64_t value;
        (void)!read(fd_, &value, sizeof(value));
    }
    return true;
}

size_t NotificationPort::pending() const
{
    std::lock_guard lock(mutex_);
    // With three queued and one taken, the size is still 3 and head_ is 1, so 2 are pending.
    return queue_.size() - head_;
}

/* ---- The bus ---- */

Bus &Bus::get()
{
    return process_wide<Bus>();
}

void Bus::enable()
{
    // The tables are complete, so the device library takes them.
    static const kel_backend_set backends = {"virtual", &platform_ops, &hid_backend,
                                             serial_line_changed};
    kel_backend_install_serial_opener(&backends, open_serial_line);
    kel_backend_install(&backends);
    // The lock is taken after the library calls, so they do not run under it, and enabled() turns
    // true once both are done.
    std::lock_guard lock(mutex_);
    enabled_ = true;
}

bool Bus::enabled() const
{
    std::lock_guard lock(mutex_);
    return enabled_;
}

// Makes the room that notify() will use, so that all allocation is over before the bus changes.
// The caller holds mutex_ from here through the matching notify(), which keeps another attach or
// detach from using that room.
void Bus::reserve_notifications(Notification::Kind kind, const std::vector<ObjectRef> &objects)
{
    // Ports that are gone are pruned here.
    std::erase_if(ports_, [](const std::weak_ptr<NotificationPort> &w) { return w.expired(); });
    for (auto &weak : ports_) {
        auto port = weak.lock();
        if (!port)
            continue;
        std::lock_guard plock(port->mutex_);
        // Counts one entry per matching pair of object and watch: two services and two watches on
        // their class need room for 4.
        size_t count = 0;
        for (auto &obj : objects) {
            for (auto &watch : port->watches_)
                count += watch.kind == kind && obj->conforms_to(watch.cls);
        }
        port->queue_.reserve(port->queue_.size() + count);
    }
}

// The caller holds mutex_, and the lock of each port is taken inside it. Code that holds a port's
// lock must therefore not call into the bus.
void Bus::notify(Notification::Kind kind, const std::vector<ObjectRef> &objects)
{
    for (auto &weak : ports_) {
        auto port = weak.lock();
        if (!port)
            continue;
        std::lock_guard plock(port->mutex_);
        for (auto &obj : objects) {
            for (auto &watch : port->watches_) {
                // A watch added since the room was made lists the device when it starts.
                if (port->queue_.size() == port->queue_.capacity())
                    break;
                if (watch.kind == kind && obj->conforms_to(watch.cls))
                    port->push({kind, obj, watch.id});
            }
        }
    }
}

bool Bus::attach(const std::shared_ptr<UsbDevice> &dev)
{
    auto objects = dev->objects();
    std::lock_guard lock(mutex_);
    // A device can be on the bus once; a second attach changes nothing and sends no notification.
    if (dev->attached())
        return false;
    // Whatever allocates comes first: a failure leaves the bus as it was.
    dev->device_->set_number("sessionID", next_session_++);
    // Makes the later push_back() free of allocation, so it cannot fail after objects have been
    // marked attached.
    devices_.reserve(devices_.size() + 1);
    reserve_notifications(Notification::ARRIVAL, objects);
    index_objects(objects);
    for (auto &obj : objects) {
        std::lock_guard olock(obj->mutex_);
        obj->attached_ = true;
    }
    devices_.push_back(dev);
    // Flags, index and device list are complete by now, so whoever answers an arrival by asking
    // the bus finds the device.
    notify(Notification::ARRIVAL, objects);
    return true;
}

bool Bus::detach(const std::shared_ptr<UsbDevice> &dev)
{
    auto objects = dev->objects();
    // Removal notifications name the USB device objects that left.
    std::vector<ObjectRef> gone;
    for (auto &obj : objects) {
        if (obj->conforms_to(CLASS_USB_DEVICE))
            gone.push_back(obj);
    }
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(devices_.begin(), devices_.end(), dev);
        // Of two threads detaching the same device, the one that comes second ends here, so the
        // removal is announced once.
        if (it == devices_.end())
            return false;
        // This can run out of memory, so it comes before the first change: on failure the device
        // is still fully attached.
        reserve_notifications(Notification::REMOVAL, gone);
        devices_.erase(it);
        for (auto &obj : objects)
            attached_objects_.erase(obj->id());
        for (auto &obj : objects) {
            std::lock_guard olock(obj->mutex_);
            obj->attached_ = false;
        }
        notify(Notification::REMOVAL, gone);
    }
    // Outside the bus lock: sinks take the HID ports' locks.
    for (auto &obj : objects) {
        // The device is already off the bus here, so a host that reacts to the removal can no
        // longer find the endpoint by its path.
        if (auto hid = obj->hid())
            hid->mark_removed();
        if (auto serial = obj->serial())
            serial->hang_up();
    }
    return true;
}

std::vector<ObjectRef> Bus::services(std::string_view cls) const
{
    std::lock_guard lock(mutex_);
    std::vector<ObjectRef> result;
    // The result follows the order of attachment and, within a device, the order in which its
    // objects were added.
    for (auto &dev : devices_) {
        for (auto &obj : dev->objects()) {
            if (obj->conforms_to(cls))
                result.push_back(obj);
        }
    }
    return result;
}

ObjectRef Bus::find_path(std::string_view path) const
{
    // A path ends in "@<id>" of its object: only an object of that id can match, so the
    // whole path is built for that one alone, found by its id.
    size_t at = path.rfind('@');
    uint64_t id = 0;
    // The id must reach the end of the path: "@12" gives 12, "@12x" stops at the "x" and is
    // refused. A path that ends in a bare "@" passes with id 0, which no object has.
    if (at == std::string_view::npos ||
        std::from_chars(path.data() + at + 1, path.data() + path.size(), id).ptr !=
            path.data() + path.size())
        return nullptr;
    std::lock_guard lock(mutex_);
    auto it = attached_objects_.find(id);
    // The whole path is compared as well, so the right id below a wrong parent or class is
    // refused.
    if (it == attached_objects_.end() || it->second->path() != path)
        return nullptr;
    return it->second;
}

void Bus::index_objects(const std::vector<ObjectRef> &objects)
{
    // Counts the entries made so far, for the way back. If the third insertion throws, added is 2
    // and the handler erases entries 1 and 0, so attach() fails with the index as it was.
    size_t added = 0;
    try {
        for (; added < objects.size(); added++)
            attached_objects_.emplace(objects[added]->id(), objects[added]);
    } catch (...) {
        while (added--)
            attached_objects_.erase(objects[added]->id());
        throw;
    }
}

size_t Bus::device_count() const
{
    std::lock_guard lock(mutex_);
    return devices_.size();
}

std::shared_ptr<NotificationPort> Bus::new_port()
{
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    // The port owns the descriptor from here, also when what follows cannot allocate.
    std::unique_ptr<NotificationPort> owner(new (std::nothrow) NotificationPort(fd));
    // A throwing new would leave here before anything owned the descriptor, so failure is tested
    // by hand and the descriptor closed first.
    if (!owner) {
        close(fd);
        throw std::bad_alloc();
    }
    std::shared_ptr<NotificationPort> port(std::move(owner));
    std::lock_guard lock(mutex_);
    // The bus keeps a weak reference: the port dies with its notifier, and reserve_notifications()
    // drops the expired entry later.
    ports_.push_back(port);
    return port;
}

/* ---- HID endpoints ---- */

std::shared_ptr<HidEndpoint> HidEndpoint::create(const HidInfo &info)
{
    return std::shared_ptr<HidEndpoint>(new HidEndpoint(info));
}

HidEndpoint::~HidEndpoint() = default;

void HidEndpoint::set_output_handler(OutputHandler handler)
{
    // Held by shared pointer so that deliver() can copy it under the lock and call it outside: a
    // handler replaced during a call stays alive until that call ends. An empty function is stored
    // as null, which makes deliver() answer with an I/O error.
    auto shared = handler ? std::make_shared<const OutputHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(mutex_);
    output_handler_ = std::move(shared);
}

void HidEndpoint::set_feature_handler(OutputHandler handler)
{
    auto shared = handler ? std::make_shared<const OutputHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(mutex_);
    feature_handler_ = std::move(shared);
}

void HidEndpoint::set_get_feature_handler(GetFeatureHandler handler)
{
    std::lock_guard lock(mutex_);
    get_feature_handler_ = std::move(handler);
}

bool HidEndpoint::send_input(uint8_t id, const uint8_t *data, size_t size)
{
    if (removed())
        return false;
    // Surplus bytes are cut off silently: with a maximum of 64, a report of 70 bytes goes out with
    // its first 64 and the result is still true.
    size = std::min(size, info_.max_input_size);
    // One byte more than the data, as the id always leads the report, even when it is 0; sinks
    // read it from the first byte.
    std::vector<uint8_t> report(size + 1);
    report[0] = id;
    if (size)
        memcpy(report.data() + 1, data, size);
    // Sinks run under sink_mutex_ but not mutex_, so they may ask removed(). A sink must not call
    // send_input(), connect() or disconnect() on its own endpoint, since these would wait for the
    // lock its caller holds.
    std::lock_guard lock(sink_mutex_);
    for (auto &[conn, sink] : sinks_) {
        if (sink.input)
            sink.input(report.data(), report.size());
    }
    // True also when no sink is connected; the report is then lost.
    return true;
}

void HidEndpoint::refuse_writes(unsigned count)
{
    std::lock_guard lock(mutex_);
    // Replaces what was left of an earlier count. Output and feature writes use up the same count.
    refuse_count_ = count;
}

void HidEndpoint::refuse_writes_for(std::chrono::milliseconds duration)
{
    std::lock_guard lock(mutex_);
    refuse_until_ = std::chrono::steady_clock::now() + duration;
}

void HidEndpoint::vanish_after(unsigned count)
{
    bool now;
    {
        std::lock_guard lock(mutex_);
        vanish_countdown_ = count;
        // A count of 0 means at once. The decision is carried out of the block because vanish()
        // takes mutex_ itself.
        now = !count;
    }
    if (now)
        vanish();
}

void HidEndpoint::set_vanish_handler(std::function<void()> handler)
{
    std::lock_guard lock(mutex_);
    vanish_handler_ = std::move(handler);
}

void HidEndpoint::vanish()
{
    std::function<void()> handler;
    std::shared_ptr<UsbDevice> owner;
    {
        std::lock_guard lock(mutex_);
        // Handler and owner are copied out and used without the lock: detaching comes back to this
        // endpoint through mark_removed(), which needs mutex_.
        handler = vanish_handler_;
        owner = owner_.lock();
        // Disarms the countdown, so that a further write cannot take it below 0.
        vanish_countdown_.reset();
    }
    // A vanish handler takes the place of the detach: taking the device off the bus is then up to
    // it.
    if (handler)
        handler();
    else if (owner)
        Bus::get().detach(owner);
    // Covers a handler that does not detach and an endpoint without a device. After a detach,
    // removed_ is already set and this does nothing.
    mark_removed();
}

void HidEndpoint::mark_removed()
{
    {
        std::lock_guard lock(mutex_);
        // The flag changes once, so sinks are told of the removal once, however many callers
        // arrive.
        if (removed_)
            return;
        removed_ = true;
    }
    // mutex_ has been let go before this lock is taken. connect() holds sink_mutex_ while it takes
    // mutex_, so nesting them the other way round here could deadlock.
    std::lock_guard lock(sink_mutex_);
    for (auto &[conn, sink] : sinks_) {
        if (sink.removed)
            sink.removed();
    }
}

bool HidEndpoint::removed() const
{
    std::lock_guard lock(mutex_);
    return removed_;
}

unsigned HidEndpoint::connect(Sink sink)
{
    std::lock_guard slock(sink_mutex_);
    // With both locks held, removed_ cannot change between the test and the insertion: a sink is
    // either in the map before the removal and hears of it, or its caller gets 0.
    std::lock_guard lock(mutex_);
    if (removed_)
        return 0;
    unsigned id = next_connection_++;
    sinks_.emplace(id, std::move(sink));
    return id;
}

void HidEndpoint::disconnect(unsigned connection)
{
    // Taking sink_mutex_ waits for a delivery in progress.
    std::lock_guard slock(sink_mutex_);
    sinks_.erase(connection);
}

bool HidEndpoint::refusing_locked()
{
    // The count goes first, and is used up even while the time window is open. After
    // refuse_writes(2) two writes fail, and the third passes unless the window still refuses it.
    if (refuse_count_) {
        refuse_count_--;
        return true;
    }
    return std::chrono::steady_clock::now() < refuse_until_;
}

HidStatus HidEndpoint::deliver(bool feature, uint8_t id, const uint8_t *data, size_t size)
{
    std::shared_ptr<const OutputHandler> handler;
    {
        std::lock_guard lock(mutex_);
        if (removed_)
            return HidStatus::REMOVED;
        // Tested before the handler is picked, so the device does not see a refused report, and
        // the report does not count towards vanish_after().
        if (refusing_locked())
            return HidStatus::IO_ERROR;
        handler = feature ? feature_handler_ : output_handler_;
    }
    // A device without a handler for this kind of report stalls the request.
    if (!handler || !(*handler)(id, data, size))
        return removed() ? HidStatus::REMOVED : HidStatus::IO_ERROR;

    // Output reports that the handler accepted run the countdown down; feature reports do not.
    // After vanish_after(3) the third such report still gets OK, but the device is gone by the
    // time the call returns.
    if (!feature) {
        bool vanish_now = false;
        {
            std::lock_guard lock(mutex_);
            if (vanish_countdown_ && !--*vanish_countdown_)
                vanish_now = true;
        }
        if (vanish_now)
            vanish();
    }
    return HidStatus::OK;
}

HidStatus HidEndpoint::write_output(uint8_t id, const uint8_t *data, size_t size)
{
    return deliver(false, id, data, size);
}

HidStatus HidEndpoint::send_feature(uint8_t id, const uint8_t *data, size_t size)
{
    return deliver(true, id, data, size);
}

HidStatus HidEndpoint::get_feature(uint8_t id, uint8_t *buf, size_t size, size_t *rsize)
{
    GetFeatureHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (removed_)
            return HidStatus::REMOVED;
        // Copied under the lock and called outside it, so the handler may use this endpoint and
        // may be replaced meanwhile.
        handler = get_feature_handler_;
    }
    // A missing handler counts as one that failed.
    ssize_t r = handler ? handler(id, buf, size) : -1;
    // removed() is asked again after the call, so a failure caused by the device leaving meanwhile
    // is reported as a removal and not as an I/O error.
    if (r < 0)
        return removed() ? HidStatus::REMOVED : HidStatus::IO_ERROR;
    *rsize = std::min(static_cast<size_t>(r), size);
    return HidStatus::OK;
}

} // namespace kel_virtual
