// SPDX-License-Identifier: MIT
/*
 * Virtual Teensy boards: the running shapes, the HalfKay bootloader, and the moves
 * between them.
 *
 * Every change of shape goes through one scheduler thread shared by all boards: the
 * request (134 baud, the Seremu feature report, the reset command, the button) only posts
 * the change, because it arrives on the host's thread inside an endpoint call, where
 * unplugging the endpoint would wait for that very call. The scheduler unplugs the board,
 * then plugs the next shape after the re-enumeration delay. A generation number cancels
 * a pending plug when the board is unplugged or moved again meanwhile.
 *
 * The running program runs on the same thread (the lines of HELLO, each posted for its
 * time and dropped once the board has moved on) and in the endpoints' handlers (ECHO
 * answers on the thread that brought the host's text). Nothing waits but the scheduler,
 * and only for its next deadline.
 *
 * Lock order: a board's mutex may be held while calling endpoint methods and while
 * attaching; it is never held while detaching (a detach joins the serial endpoint's
 * thread, which may be waiting for that mutex in a handler).
 */

#include "virtual_teensy.h"

#include "scheduler.h"

#include <libkel/common.h>
#include <libkel/backend.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <queue>
#include <set>
#include <thread>
#include <utility>

namespace kel_virtual
{

namespace
{

constexpr uint16_t TEENSY_VID = 0x16C0;
constexpr uint16_t PID_SEREMU = 0x0482;
constexpr uint16_t PID_SERIAL = 0x0483;
constexpr uint16_t PID_RAWHID = 0x0486;
constexpr uint16_t PID_HALFKAY = 0x0478;

constexpr uint16_t USAGE_PAGE_HALFKAY = 0xFF9C;
constexpr uint16_t USAGE_PAGE_SEREMU = 0xFFC9;
constexpr uint16_t USAGE_SEREMU = 0x0004;
constexpr uint16_t USAGE_PAGE_RAWHID = 0xFFAB;
constexpr uint16_t USAGE_RAWHID = 0x0200;

constexpr uint8_t SEREMU_REBOOT[] = {0xA9, 0x45, 0xC2, 0x6B};
constexpr size_t SEREMU_INPUT_SIZE = 64;
constexpr size_t SEREMU_OUTPUT_SIZE = 32;
constexpr size_t RAWHID_SIZE = 64;

/* Default serial numbers and locations handed to boards created without them. */
struct Defaults {
    std::mutex mutex;
    uint32_t next_serial = 4200000;
    std::set<std::string> locations;

    static Defaults &get() { return process_wide<Defaults>(); }
};

/* Taken around the creation and the renaming of flash files. A rack of boards reset at
   once would otherwise contend for the folder's lock inside the kernel, which spins for
   it: one waiting thread asleep here costs far less than a dozen spinning there. */
struct FlashFolderLock {
    std::mutex mutex;

    static FlashFolderLock &get() { return process_wide<FlashFolderLock>(); }
};

std::string default_location(unsigned index)
{
    // usb-1-1 .. usb-1-15, then further buses: a port number is one nibble.
    unsigned bus = 1 + (index - 1) / 15;
    unsigned port = (index - 1) % 15 + 1;
    return "usb-" + std::to_string(bus) + "-" + std::to_string(port);
}

} // namespace

struct VirtualTeensy::Impl : std::enable_shared_from_this<Impl> {
    const TeensyModel *model = nullptr;
    uint32_t serial = 0;
    bool legacy_serial = false;
    std::string location;
    bool rawhid_with_seremu = true;
    bool owns_default_location = false;
    TeensyShape first_shape = TeensyShape::SERIAL;
    TeensyProgram program = TeensyProgram::SILENT;
    std::chrono::milliseconds hello_interval{1000};

    mutable std::mutex mutex;
    mutable std::condition_variable cond;
    TeensyShape shape = TeensyShape::UNPLUGGED;
    TeensyShape running_shape = TeensyShape::SERIAL;
    uint64_t generation = 0;
    unsigned plugs = 0;
    std::chrono::milliseconds delay{20};
    std::chrono::milliseconds erase_time{0};
    std::chrono::milliseconds first_block_erase{0};
    bool ignore_reboot = false;

    std::shared_ptr<UsbDevice> usb;
    std::shared_ptr<SerialEndpoint> serial_ep;
    std::shared_ptr<HidEndpoint> seremu_ep, rawhid_ep, halfkay_ep;

    /* The flash up to the end of the last block written since it was erased; every byte
       beyond is erased (0xFF). A rack of boards costs what their programs take, not their
       whole flash, and erasing frees rather than fills. */
    std::vector<uint8_t> flash;
    bool erased = false;
    // When the first block of this appearance was first offered.
    std::optional<Clock::time_point> erase_started;
    unsigned accepted = 0, refused = 0, resets = 0, reboots = 0;
    HostRecord host_output;
    std::vector<std::vector<uint8_t>> rawhid_reports;

    // Faults waiting for the next bootloader appearance.
    unsigned refuse_count = 0;
    std::optional<Clock::time_point> refuse_until;
    std::optional<unsigned> vanish_count;

    std::string serial_text(TeensyShape s) const
    {
        char buf[32];
        // A chip number below 10000000 runs as ten times itself; a larger one runs as it
        // is, so a running number of 100000000 or more is the chip number.
        bool tenfold = !legacy_serial && serial < 100000000;
        if (s == TeensyShape::BOOTLOADER)
            snprintf(buf, sizeof(buf), "%X", tenfold ? serial / 10 : serial);
        else
            snprintf(buf, sizeof(buf), "%u", serial);
        return buf;
    }

    /* Starts taking the board off the bus: it shows as unplugged at once, so that no other
       move starts from its old shape, and leave_bus() takes the device away. Called with
       the lock held; returns the device, and the shape it had through @was. */
    std::shared_ptr<UsbDevice> start_leaving_locked(TeensyShape *was)
    {
        *was = shape;
        shape = TeensyShape::UNPLUGGED;
        cond.notify_all();
        return usb;
    }

    /* Takes @dev (from start_leaving_locked()) off the bus and forgets it, unless a plug came
       meanwhile. Called without the lock: a detach joins the serial endpoint's thread, which
       may be waiting for it. When the detach cannot allocate, the board stays on the bus in
       shape @was, and the result is false. */
    bool leave_bus(const std::shared_ptr<UsbDevice> &dev, TeensyShape was)
    {
        bool detached = !dev || kel_backend_guard_or(false, [&] {
            Bus::get().detach(dev);
            return true;
        });
        std::lock_guard lock(mutex);
        if (usb != dev)
            return detached;
        if (detached) {
            take_usb_locked();
        } else {
            shape = was;
            cond.notify_all();
        }
        return detached;
    }

    std::shared_ptr<UsbDevice> take_usb_locked()
    {
        auto dev = std::move(usb);
        usb = nullptr;
        serial_ep = nullptr;
        seremu_ep = rawhid_ep = halfkay_ep = nullptr;
        shape = TeensyShape::UNPLUGGED;
        cond.notify_all();
        return dev;
    }

    /* Plugs the board in @next at once; false, with the board off the bus, when it cannot.
       Called with the lock held. */
    bool plug_locked(TeensyShape next);
    bool plug_shape_locked(TeensyShape next);
    /* The USB device of one shape, with its endpoints stored in the board and their
       handlers bound to it; null when the device or an endpoint cannot be had. @id comes
       with the vendor, location and serial number, and gets the product. Called with the
       lock held. */
    std::shared_ptr<UsbDevice> build_serial_locked(UsbIdentity &id);
    std::shared_ptr<UsbDevice> build_seremu_locked(UsbIdentity &id);
    std::shared_ptr<UsbDevice> build_rawhid_locked(UsbIdentity &id);
    std::shared_ptr<UsbDevice> build_bootloader_locked(UsbIdentity &id);
    /* The Seremu interface: text to the host, and the reboot feature report. */
    std::shared_ptr<HidEndpoint> make_seremu_endpoint();
    bool plug_now(TeensyShape next);
    void unplug_now();
    void move_to(TeensyShape next);
    void post_hello(uint64_t gen, unsigned number, Clock::time_point when);
    bool print_locked(std::string_view text);
    void echo(const uint8_t *data, size_t size)
    {
        std::lock_guard lock(mutex);
        if (program == TeensyProgram::ECHO)
            print_locked(std::string_view(reinterpret_cast<const char *>(data), size));
    }
    void reboot_request(bool button);
    static void press_button_from(std::weak_ptr<Impl> weak, Clock::time_point at,
                                  std::chrono::milliseconds period);
    std::optional<std::string> product;
    bool halfkay_write(uint8_t id, const uint8_t *data, size_t size);
    void save_flash_file();
    bool write_flash_file(int fd) const;

    /* Erases the whole flash (mutex held). */
    void erase_flash() { flash.clear(); }
    /* Writes @p size bytes at @p address, which lie inside the flash (mutex held). */
    void write_flash(size_t address, const uint8_t *data, size_t size)
    {
        size_t end = address + size;
        if (flash.capacity() < end) {
            // At least 64 KiB at a time: growing from one block doubles a dozen times, and
            // each time copies what was written and touches fresh pages.
            size_t step = 64 * 1024;
            size_t room = std::max(2 * flash.capacity(), (end + step - 1) / step * step);
            flash.reserve(std::min(room, model->code_size));
        }
        if (flash.size() < end)
            flash.resize(end, 0xFF);
        memcpy(flash.data() + address, data, size);
    }
    /* What the flash holds, all code_size bytes (mutex held). */
    std::vector<uint8_t> flash_contents() const
    {
        std::vector<uint8_t> data(flash);
        data.resize(model->code_size, 0xFF);
        return data;
    }
    void add_host_text(const uint8_t *data, size_t size)
    {
        {
            std::lock_guard lock(mutex);
            host_output.append(reinterpret_cast<const char *>(data), size);
        }
        cond.notify_all();
    }
};

bool VirtualTeensy::Impl::plug_locked(TeensyShape next)
{
    // A shape that cannot be built for want of memory is not plugged: the board stays off
    // the bus, as a board that vanished.
    if (kel_backend_guard_or(false, [&] { return plug_shape_locked(next); }))
        return true;
    take_usb_locked();
    return false;
}

bool VirtualTeensy::Impl::plug_shape_locked(TeensyShape next)
{
    UsbIdentity id;
    id.vid = TEENSY_VID;
    id.location = location;
    id.serial = serial_text(next);
    if (next != TeensyShape::BOOTLOADER)
        id.manufacturer = "Teensyduino";

    std::shared_ptr<UsbDevice> dev;
    switch (next) {
    case TeensyShape::SERIAL:
        dev = build_serial_locked(id);
        break;
    case TeensyShape::SEREMU:
        dev = build_seremu_locked(id);
        break;
    case TeensyShape::RAWHID:
        dev = build_rawhid_locked(id);
        break;
    case TeensyShape::BOOTLOADER:
        dev = build_bootloader_locked(id);
        break;
    case TeensyShape::UNPLUGGED:
        break;
    }
    if (!dev)
        return false;

    // What can fail comes before the attach, which changes nothing when it fails; the
    // first line of HELLO checks the shape when it runs.
    if (next != TeensyShape::BOOTLOADER && program == TeensyProgram::HELLO)
        post_hello(generation, 1, Clock::now() + hello_interval);
    Bus::get().attach(dev);
    usb = dev;
    shape = next;
    if (next != TeensyShape::BOOTLOADER)
        running_shape = next;
    plugs++;
    // A pending vanish count applies from this appearance on (0 is refused by
    // VirtualTeensy::vanish_after() while running: it would unplug at once).
    if (next == TeensyShape::BOOTLOADER && vanish_count)
        halfkay_ep->vanish_after(std::max(1u, *std::exchange(vanish_count, std::nullopt)));
    cond.notify_all();
    return true;
}

std::shared_ptr<HidEndpoint> VirtualTeensy::Impl::make_seremu_endpoint()
{
    std::weak_ptr<Impl> weak = weak_from_this();
    auto ep = HidEndpoint::create({USAGE_PAGE_SEREMU, USAGE_SEREMU, SEREMU_INPUT_SIZE, false});
    ep->set_output_handler([weak](uint8_t rid, const uint8_t *data, size_t size) {
        auto self = weak.lock();
        if (!self || rid != 0 || size > SEREMU_OUTPUT_SIZE)
            return false;
        size_t len = strnlen(reinterpret_cast<const char *>(data), size);
        self->add_host_text(data, len);
        self->echo(data, len);
        return true;
    });
    ep->set_feature_handler([weak](uint8_t rid, const uint8_t *data, size_t size) {
        auto self = weak.lock();
        if (!self || rid != 0 || size != sizeof(SEREMU_REBOOT) ||
            memcmp(data, SEREMU_REBOOT, size) != 0)
            return false;
        self->reboot_request(false);
        return true;
    });
    return ep;
}

std::shared_ptr<UsbDevice> VirtualTeensy::Impl::build_serial_locked(UsbIdentity &id)
{
    id.pid = PID_SERIAL;
    id.product = product.value_or("USB Serial");
    auto dev = UsbDevice::create(id);
    auto ep = SerialEndpoint::create();
    if (!dev || !ep)
        return nullptr;
    std::weak_ptr<Impl> weak = weak_from_this();
    ep->set_line_handler([weak](unsigned baud) {
        if (auto self = weak.lock(); self && baud == 134)
            self->reboot_request(false);
    });
    ep->set_data_handler([weak](const uint8_t *data, size_t size) {
        if (auto self = weak.lock()) {
            self->add_host_text(data, size);
            self->echo(data, size);
        }
    });
    dev->add_serial(dev->add_interface(0), ep);
    serial_ep = ep;
    return dev;
}

std::shared_ptr<UsbDevice> VirtualTeensy::Impl::build_seremu_locked(UsbIdentity &id)
{
    id.pid = PID_SEREMU;
    id.product = product.value_or("Keyboard/Mouse/Joystick");
    auto dev = UsbDevice::create(id);
    if (!dev)
        return nullptr;
    seremu_ep = make_seremu_endpoint();
    dev->add_hid(dev->add_interface(0), seremu_ep);
    return dev;
}

std::shared_ptr<UsbDevice> VirtualTeensy::Impl::build_rawhid_locked(UsbIdentity &id)
{
    id.pid = PID_RAWHID;
    id.product = product.value_or("Teensyduino RawHID");
    auto dev = UsbDevice::create(id);
    if (!dev)
        return nullptr;
    std::weak_ptr<Impl> weak = weak_from_this();
    rawhid_ep = HidEndpoint::create({USAGE_PAGE_RAWHID, USAGE_RAWHID, RAWHID_SIZE, false});
    rawhid_ep->set_output_handler([weak](uint8_t rid, const uint8_t *data, size_t size) {
        auto self = weak.lock();
        if (!self || rid != 0 || size > RAWHID_SIZE)
            return false;
        std::lock_guard lock(self->mutex);
        self->rawhid_reports.emplace_back(data, data + size);
        return true;
    });
    dev->add_hid(dev->add_interface(0), rawhid_ep);
    if (rawhid_with_seremu) {
        seremu_ep = make_seremu_endpoint();
        dev->add_hid(dev->add_interface(1), seremu_ep);
    }
    return dev;
}

std::shared_ptr<UsbDevice> VirtualTeensy::Impl::build_bootloader_locked(UsbIdentity &id)
{
    id.pid = PID_HALFKAY;
    auto dev = UsbDevice::create(id);
    if (!dev)
        return nullptr;
    std::weak_ptr<Impl> weak = weak_from_this();
    halfkay_ep = HidEndpoint::create({USAGE_PAGE_HALFKAY, model->usage, 64, false});
    halfkay_ep->set_output_handler([weak](uint8_t rid, const uint8_t *data, size_t size) {
        auto self = weak.lock();
        return self && self->halfkay_write(rid, data, size);
    });
    halfkay_ep->set_vanish_handler([weak]() {
        auto self = weak.lock();
        if (!self)
            return;
        std::shared_ptr<UsbDevice> gone;
        TeensyShape was;
        {
            std::lock_guard lock(self->mutex);
            self->generation++;
            gone = self->start_leaving_locked(&was);
        }
        self->leave_bus(gone, was);
    });
    // The faults set while the board was running apply to this appearance.
    if (refuse_count)
        halfkay_ep->refuse_writes(std::exchange(refuse_count, 0));
    if (refuse_until) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*refuse_until - Clock::now());
        if (left.count() > 0)
            halfkay_ep->refuse_writes_for(left);
        refuse_until.reset();
    }
    erased = false;
    erase_started.reset();
    dev->add_hid(dev->add_interface(0), halfkay_ep);
    return dev;
}

bool VirtualTeensy::Impl::plug_now(TeensyShape next)
{
    std::lock_guard lock(mutex);
    if (usb)
        return false;
    generation++;
    return plug_locked(next);
}

void VirtualTeensy::Impl::unplug_now()
{
    std::shared_ptr<UsbDevice> gone;
    TeensyShape was;
    {
        std::lock_guard lock(mutex);
        generation++;
        gone = start_leaving_locked(&was);
    }
    leave_bus(gone, was);
}

/* One line of HELLO, for the appearance @gen; the next one follows while the board stays
   in that appearance. */
void VirtualTeensy::Impl::post_hello(uint64_t gen, unsigned number, Clock::time_point when)
{
    std::weak_ptr<Impl> weak = weak_from_this();
    Scheduler::get().post(when, [weak, gen, number, when]() {
        auto self = weak.lock();
        if (!self)
            return;
        std::lock_guard lock(self->mutex);
        if (self->generation != gen || self->shape == TeensyShape::UNPLUGGED)
            return;
        // A line that does not fit (nobody reads) is lost, as on a board whose host
        // does not listen; the count goes on.
        self->print_locked("hello " + std::to_string(number) + "\r\n");
        // Lines keep their rhythm; a scheduler held up for longer skips the missed ones.
        auto next = std::max(when + self->hello_interval, Clock::now());
        self->post_hello(gen, number + 1, next);
    });
}

/* Sends text on the running shape's text channel, as far as it takes it without waiting.
   Endpoint calls are allowed under the board's lock (see the lock order above). */
bool VirtualTeensy::Impl::print_locked(std::string_view text)
{
    if (serial_ep) {
        while (!text.empty()) {
            ssize_t n = serial_ep->print(text);
            if (n <= 0)
                return false;
            text.remove_prefix(static_cast<size_t>(n));
        }
        return true;
    }
    if (!seremu_ep)
        return false;
    while (!text.empty()) {
        uint8_t report[SEREMU_INPUT_SIZE] = {};
        size_t n = std::min(text.size(), sizeof(report));
        memcpy(report, text.data(), n);
        if (!seremu_ep->send_input(0, report, sizeof(report)))
            return false;
        text.remove_prefix(n);
    }
    return true;
}

void VirtualTeensy::Impl::move_to(TeensyShape next)
{
    // Leave now (on the scheduler), appear after the delay.
    std::weak_ptr<Impl> weak = weak_from_this();
    Scheduler::get().post(Clock::now(), [weak, next]() {
        auto self = weak.lock();
        if (!self)
            return;
        std::shared_ptr<UsbDevice> gone;
        TeensyShape was;
        uint64_t gen;
        std::chrono::milliseconds delay;
        {
            std::lock_guard lock(self->mutex);
            if (self->shape == TeensyShape::UNPLUGGED || self->shape == next)
                return;
            gen = ++self->generation;
            delay = self->delay;
            gone = self->start_leaving_locked(&was);
        }
        if (!self->leave_bus(gone, was))
            return;
        Scheduler::get().post(Clock::now() + delay, [weak, next, gen]() {
            auto self = weak.lock();
            if (!self)
                return;
            std::lock_guard lock(self->mutex);
            if (self->generation == gen && self->shape == TeensyShape::UNPLUGGED)
                self->plug_locked(next);
        });
    });
}

void VirtualTeensy::Impl::reboot_request(bool button)
{
    {
        std::lock_guard lock(mutex);
        if (!button)
            reboots++;
        if (shape == TeensyShape::UNPLUGGED || shape == TeensyShape::BOOTLOADER)
            return;
        if (!button && ignore_reboot)
            return;
    }
    move_to(TeensyShape::BOOTLOADER);
}

bool VirtualTeensy::Impl::halfkay_write(uint8_t rid, const uint8_t *data, size_t size)
{
    std::unique_lock lock(mutex);
    const size_t block = model->block_size;
    const size_t header = model->halfkay_version == 3 ? 64 : 2;
    auto refuse = [&]() {
        refused++;
        return false;
    };
    if (shape != TeensyShape::BOOTLOADER || rid != 0 || size != block + header)
        return refuse();

    uint32_t address;
    bool all_ones;
    switch (model->halfkay_version) {
    case 1:
        address = data[0] | (data[1] << 8);
        all_ones = data[0] == 0xFF && data[1] == 0xFF;
        break;
    case 2:
        address = (data[0] << 8) | (data[1] << 16);
        all_ones = data[0] == 0xFF && data[1] == 0xFF;
        break;
    default:
        address = data[0] | (data[1] << 8) | (data[2] << 16);
        all_ones = data[0] == 0xFF && data[1] == 0xFF && data[2] == 0xFF;
        if (std::any_of(data + 3, data + header, [](uint8_t b) { return b != 0; }))
            return refuse();
        break;
    }
    const uint8_t *payload = data + header;

    if (all_ones) {
        if (std::any_of(payload, payload + block, [](uint8_t b) { return b != 0; }))
            return refuse();
        accepted++;
        resets++;
        TeensyShape next = running_shape;
        lock.unlock();
        save_flash_file();
        move_to(next);
        return true;
    }
    if (address % block != 0 || address + block > model->code_size)
        return refuse();

    if (!erased && first_block_erase.count() > 0) {
        // Erasing before the first block is written: the block is refused until it is done.
        Clock::time_point now = Clock::now();
        if (!erase_started)
            erase_started = now;
        if (now - *erase_started < first_block_erase)
            return refuse();
    }
    if (!erased) {
        // The first block erases the whole flash, which keeps the bootloader busy.
        erase_flash();
        erased = true;
        if (erase_time.count() > 0 && halfkay_ep)
            halfkay_ep->refuse_writes_for(erase_time);
    }
    write_flash(address, payload, block);
    accepted++;
    return true;
}

/* Writes the whole of @p size bytes at @p data to @p fd; false on failure (errno set). */
static bool write_all(int fd, const uint8_t *data, size_t size)
{
    while (size) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

/* Writes the written part of the flash, then erased bytes up to code_size (mutex held). */
bool VirtualTeensy::Impl::write_flash_file(int fd) const
{
    static const std::vector<uint8_t> erased_chunk(65536, 0xFF);
    if (!write_all(fd, flash.data(), flash.size()))
        return false;
    for (size_t done = flash.size(); done < model->code_size;) {
        size_t piece = std::min(erased_chunk.size(), model->code_size - done);
        if (!write_all(fd, erased_chunk.data(), piece))
            return false;
        done += piece;
    }
    return true;
}

void VirtualTeensy::Impl::save_flash_file()
{
    const char *dir = simulator_variable("ORBKIT_VIRTUAL_FLASH_DIR");
    if (!dir || !*dir)
        return;
    std::string path = std::string(dir) + "/" + std::to_string(serial) + ".bin";
    std::string tmp = path + ".tmp";
    // Written aside and renamed, so that a reader never sees half a file.
    int fd;
    {
        std::lock_guard folder(FlashFolderLock::get().mutex);
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    bool ok = fd >= 0;
    if (ok) {
        std::lock_guard lock(mutex);
        ok = write_flash_file(fd);
    }
    if (fd >= 0 && close(fd) != 0)
        ok = false;
    if (ok) {
        std::lock_guard folder(FlashFolderLock::get().mutex);
        if (rename(tmp.c_str(), path.c_str()) == 0)
            return;
    }
    int err = errno;
    kel_log(KEL_LOG_WARNING, "Cannot write virtual flash file '%s': %s", path.c_str(),
            strerror(err));
    unlink(tmp.c_str());
}

/* ---- VirtualTeensy ---- */

std::shared_ptr<VirtualTeensy> VirtualTeensy::create(const TeensyOptions &options,
                                                     std::string *error)
{
    auto fail = [&](std::string why) -> std::shared_ptr<VirtualTeensy> {
        if (error)
            *error = std::move(why);
        return nullptr;
    };
    if (!options.model)
        return fail("no model given");
    if (options.shape == TeensyShape::UNPLUGGED)
        return fail("a board cannot start unplugged");

    auto impl = std::make_shared<Impl>();
    impl->model = options.model;
    impl->delay = options.reenumerate_delay;
    impl->erase_time = options.erase_time;
    impl->first_block_erase = options.first_block_erase;
    impl->rawhid_with_seremu = options.rawhid_with_seremu;
    impl->first_shape = options.shape;
    impl->program = options.program;
    impl->hello_interval = std::max(options.hello_interval, std::chrono::milliseconds(1));
    impl->ignore_reboot = options.ignore_reboot;
    impl->product = options.product;
    impl->running_shape =
        options.shape == TeensyShape::BOOTLOADER ? TeensyShape::SERIAL : options.shape;

    auto &defaults = Defaults::get();
    {
        std::lock_guard lock(defaults.mutex);
        impl->serial = options.serial;
        if (!impl->serial) {
            impl->serial = defaults.next_serial;
            defaults.next_serial += 10;
        }
        impl->location = options.location;
        if (impl->location.empty()) {
            for (unsigned i = 1; i < 15 * 255; i++) {
                std::string loc = default_location(i);
                if (!defaults.locations.count(loc)) {
                    impl->location = loc;
                    break;
                }
            }
            impl->owns_default_location = true;
            defaults.locations.insert(impl->location);
        }
    }
    impl->legacy_serial = options.legacy_serial.value_or(impl->serial % 10 != 0);

    std::string why;
    if (!encode_location(impl->location, &why)) {
        if (impl->owns_default_location) {
            std::lock_guard lock(defaults.mutex);
            defaults.locations.erase(impl->location);
        }
        return fail("cannot use location '" + impl->location + "': " + why);
    }

    std::shared_ptr<VirtualTeensy> board(new VirtualTeensy());
    board->model_ = impl->model;
    board->serial_ = impl->serial;
    board->location_ = impl->location;
    board->impl_ = impl;
    return board;
}

VirtualTeensy::~VirtualTeensy()
{
    // Null when create() ran out of memory before the board was complete.
    if (!impl_)
        return;
    unplug();
    if (impl_->owns_default_location) {
        auto &defaults = Defaults::get();
        std::lock_guard lock(defaults.mutex);
        defaults.locations.erase(impl_->location);
    }
}

std::string VirtualTeensy::serial_text(TeensyShape shape) const
{
    return impl_->serial_text(shape);
}

bool VirtualTeensy::plug()
{
    return plug(impl_->first_shape);
}

bool VirtualTeensy::plug(TeensyShape shape)
{
    return impl_->plug_now(shape);
}

void VirtualTeensy::unplug()
{
    impl_->unplug_now();
}

void VirtualTeensy::plug_later(std::chrono::milliseconds delay)
{
    std::weak_ptr<Impl> weak = impl_;
    Scheduler::get().post(Clock::now() + delay, [weak]() {
        if (auto self = weak.lock())
            self->plug_now(self->first_shape);
    });
}

void VirtualTeensy::unplug_later(std::chrono::milliseconds delay)
{
    std::weak_ptr<Impl> weak = impl_;
    Scheduler::get().post(Clock::now() + delay, [weak]() {
        if (auto self = weak.lock())
            self->unplug_now();
    });
}

void VirtualTeensy::replug_later(std::chrono::milliseconds delay)
{
    std::weak_ptr<Impl> weak = impl_;
    Scheduler::get().post(Clock::now() + delay, [weak]() {
        auto self = weak.lock();
        if (!self)
            return;
        self->unplug_now();
        uint64_t gen;
        std::chrono::milliseconds reenumerate;
        {
            std::lock_guard lock(self->mutex);
            gen = self->generation;
            reenumerate = self->delay;
        }
        // A plug or move made meanwhile (a new generation) wins over this one.
        Scheduler::get().post(Clock::now() + reenumerate, [weak, gen]() {
            auto self = weak.lock();
            if (!self)
                return;
            std::lock_guard lock(self->mutex);
            if (self->generation == gen && !self->usb)
                self->plug_locked(self->first_shape);
        });
    });
}

void VirtualTeensy::press_button_later(std::chrono::milliseconds delay)
{
    std::weak_ptr<Impl> weak = impl_;
    Scheduler::get().post(Clock::now() + delay, [weak]() {
        if (auto self = weak.lock())
            self->reboot_request(true);
    });
}

void VirtualTeensy::reset_later(std::chrono::milliseconds delay)
{
    std::weak_ptr<Impl> weak = impl_;
    Scheduler::get().post(Clock::now() + delay, [weak]() {
        auto self = weak.lock();
        if (!self)
            return;
        TeensyShape next;
        {
            std::lock_guard lock(self->mutex);
            if (self->shape != TeensyShape::BOOTLOADER)
                return;
            self->resets++;
            next = self->running_shape;
        }
        self->save_flash_file();
        self->move_to(next);
    });
}

void VirtualTeensy::Impl::press_button_from(std::weak_ptr<Impl> weak, Clock::time_point at,
                                            std::chrono::milliseconds period)
{
    Scheduler::get().post(at, [weak, at, period]() {
        auto self = weak.lock();
        if (!self)
            return;
        self->reboot_request(true);
        press_button_from(weak, at + period, period);
    });
}

void VirtualTeensy::press_button_every(std::chrono::milliseconds period)
{
    Impl::press_button_from(impl_, Clock::now() + period, period);
}

TeensyShape VirtualTeensy::shape() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->shape;
}

bool VirtualTeensy::wait_for_shape(TeensyShape shape, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(impl_->mutex);
    return impl_->cond.wait_for(lock, timeout, [&] { return impl_->shape == shape; });
}

unsigned VirtualTeensy::plug_count() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->plugs;
}

bool VirtualTeensy::wait_for_plug_count(unsigned count, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(impl_->mutex);
    return impl_->cond.wait_for(lock, timeout, [&] { return impl_->plugs >= count; });
}

void VirtualTeensy::press_button()
{
    impl_->reboot_request(true);
}

void VirtualTeensy::set_ignore_reboot(bool ignore)
{
    std::lock_guard lock(impl_->mutex);
    impl_->ignore_reboot = ignore;
}

void VirtualTeensy::set_reenumerate_delay(std::chrono::milliseconds delay)
{
    std::lock_guard lock(impl_->mutex);
    impl_->delay = delay;
}

void VirtualTeensy::set_erase_time(std::chrono::milliseconds time)
{
    std::lock_guard lock(impl_->mutex);
    impl_->erase_time = time;
}

void VirtualTeensy::refuse_writes(unsigned count)
{
    std::lock_guard lock(impl_->mutex);
    if (impl_->halfkay_ep)
        impl_->halfkay_ep->refuse_writes(count);
    else
        impl_->refuse_count = count;
}

void VirtualTeensy::refuse_writes_for(std::chrono::milliseconds duration)
{
    std::lock_guard lock(impl_->mutex);
    if (impl_->halfkay_ep)
        impl_->halfkay_ep->refuse_writes_for(duration);
    else
        impl_->refuse_until = Clock::now() + duration;
}

void VirtualTeensy::vanish_after(unsigned count)
{
    std::shared_ptr<HidEndpoint> ep;
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->halfkay_ep) {
            impl_->vanish_count = count;
            return;
        }
        ep = impl_->halfkay_ep;
    }
    // Outside the lock: a count of 0 unplugs at once.
    ep->vanish_after(count);
}

std::vector<uint8_t> VirtualTeensy::flash() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->flash_contents();
}

void VirtualTeensy::set_flash(const std::vector<uint8_t> &data)
{
    std::lock_guard lock(impl_->mutex);
    impl_->erase_flash();
    impl_->write_flash(0, data.data(), std::min(data.size(), impl_->model->code_size));
}

unsigned VirtualTeensy::accepted_reports() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

unsigned VirtualTeensy::refused_reports() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->refused;
}

unsigned VirtualTeensy::reset_count() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->resets;
}

unsigned VirtualTeensy::reboot_requests() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->reboots;
}

bool VirtualTeensy::print(std::string_view text)
{
    std::lock_guard lock(impl_->mutex);
    return impl_->print_locked(text);
}

std::string VirtualTeensy::host_output() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->host_output.text();
}

bool VirtualTeensy::wait_host_output(size_t size, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(impl_->mutex);
    return impl_->cond.wait_for(lock, timeout, [&] { return impl_->host_output.total() >= size; });
}

std::vector<std::vector<uint8_t>> VirtualTeensy::rawhid_reports() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->rawhid_reports;
}

bool VirtualTeensy::send_rawhid(const std::vector<uint8_t> &report)
{
    std::shared_ptr<HidEndpoint> ep;
    {
        std::lock_guard lock(impl_->mutex);
        ep = impl_->rawhid_ep;
    }
    return ep && ep->send_input(0, report.data(), report.size());
}

std::shared_ptr<UsbDevice> VirtualTeensy::usb_device() const
{
    std::lock_guard lock(impl_->mutex);
    return impl_->usb;
}

} // namespace kel_virtual
