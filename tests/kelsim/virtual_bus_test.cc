// SPDX-License-Identifier: MIT
// The virtual bus itself: location encoding, attach/detach notifications, HID endpoint
// faults, pseudo-terminal serial endpoints, and the bus seen through kel_monitor and
// kel_port_open.

#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libkel/common.h>
#include <libkel/device.h>
#include <libkel/hid.h>
#include <libkel/monitor.h>
#include <libkel/platform_priv.h>
#include <libkel/serial.h>
#include <kelsim/virtual_bus.h>

using namespace kel_virtual;
using namespace std::chrono_literals;

namespace
{

// Exercises the virtual USB bus from both of its ends: the test plays the board through
// HidEndpoint and SerialEndpoint, and the host through the kel_ calls or a notification port. The
// typical path is to build a UsbDevice around an endpoint, attach it to the bus, find and open it
// as a host would, pass data both ways, then detach it and check what the host sees. The tests
// reach one bus through Bus::get(), so they tell their devices apart by path or by ids. Serial
// line handlers may run on another thread than the test's, hence the mutex around the recorded
// rates.
bool readable(int fd, int timeout_ms = 0)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    // poll() also returns 1 when only POLLHUP or POLLERR is set, so POLLIN is tested too. With the
    // default timeout of 0 this samples the descriptor without waiting.
    return poll(&pfd, 1, timeout_ms) == 1 && (pfd.revents & POLLIN);
}

// Builds a device with @p ep on interface 0 but does not attach it, so that a caller can add
// interfaces or handlers before the bus announces it.
std::shared_ptr<UsbDevice> make_hid_device(std::shared_ptr<HidEndpoint> ep,
                                           const std::string &location = "usb-3-1")
{
    UsbIdentity id;
    id.vid = 0x16c0;
    id.pid = 0x0486;
    id.serial = "12340";
    id.location = location;
    auto dev = UsbDevice::create(id);
    dev->add_hid(dev->add_interface(0), std::move(ep));
    return dev;
}

/* A USB serial device (16c0:0483) at @p location whose serial service carries @p ep; the
   service through @p rservice when given. */
std::shared_ptr<UsbDevice> make_serial_device(std::shared_ptr<SerialEndpoint> ep,
                                              const std::string &location,
                                              ObjectRef *rservice = nullptr)
{
    UsbIdentity id;
    id.vid = 0x16c0;
    id.pid = 0x0483;
    id.location = location;
    auto dev = UsbDevice::create(id);
    ObjectRef service = dev->add_serial(dev->add_interface(0), std::move(ep));
    if (rservice)
        *rservice = service;
    return dev;
}

/* A new reference on the serial device of @p path among those of @p vid:@p pid, or null. */
kel_device *find_serial_device(uint16_t vid, uint16_t pid, const std::string &path)
{
    kel_match_spec spec = {KEL_DEVICE_SERIAL, vid, pid, nullptr};
    struct Ctx {
        const std::string &path;
        kel_device *found = nullptr;
    } ctx{path};
    // The enumeration goes on while the callback returns 0 and stops at the first path that
    // matches.
    kel_enumerate(
        &spec, 1,
        [](kel_device *d, void *udata) {
            auto *c = static_cast<Ctx *>(udata);
            if (c->path != kel_device_get_path(d))
                return 0;
            // The extra reference keeps the device usable after the enumeration; the caller has to
            // drop it with kel_device_unref().
            c->found = kel_device_ref(d);
            return 1;
        },
        &ctx);
    return ctx.found;
}

/* The descriptors of pseudo-terminals (masters and slaves) the process holds. */
int count_pty_fds()
{
    int count = 0;
    if (DIR *dir = opendir("/proc/self/fd")) {
        while (struct dirent *entry = readdir(dir)) {
            char target[256];
            std::string link = std::string("/proc/self/fd/") + entry->d_name;
            // readlink() adds no terminator, so one byte of the buffer is held back for the NUL
            // written below.
            ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
            // Entries that are no links, such as "." and "..", fail here and are skipped.
            if (n <= 0)
                continue;
            target[n] = 0;
            // A slave reads as "/dev/pts/N"; a master reads as "/dev/ptmx", or "/dev/pts/ptmx"
            // where the prefix matches it as well.
            if (!strncmp(target, "/dev/pts/", 9) || !strcmp(target, "/dev/ptmx"))
                count++;
        }
        closedir(dir);
    }
    return count;
}

/* Whether @p done becomes true within a generous time (the serial thread acts on its own). */
template <typename F> bool eventually(F done)
{
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // The condition is tested before the clock, so it is evaluated at least once and a condition
    // that already holds costs no sleep.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Enables the bus before each test. There is no matching teardown, so a test has to detach its own
// devices or they stay visible to the tests after it.
class VirtualBusTest : public ::testing::Test
{
protected:
    void SetUp() override { Bus::get().enable(); }
};

} // namespace

// Encodes each text to a location id and decodes it again; the two must agree exactly. The list
// takes in the ends of the range: no bus at all, bus 255, ports of 15 and a chain of five ports.
TEST(VirtualLocation, EncodesWhatTheDecoderGivesBack)
{
    for (const char *loc :
         {"usb", "usb-1", "usb-1-2", "usb-250-1-3", "usb-20-1-2-3-4-5", "usb-255-15-15"}) {
        std::string why;
        auto id = encode_location(loc, &why);
        ASSERT_TRUE(id) << loc << ": " << why;
        char buf[64];
        _kel_location_from_id(*id, buf, sizeof(buf));
        EXPECT_STREQ(buf, loc);
    }
}

// Covers the values just outside the range, namely bus 0 and 256, port 0 and 16 and a sixth port,
// together with malformed texts such as a trailing or doubled dash. Each refusal must also give a
// reason, which callers can show.
TEST(VirtualLocation, RefusesWhatCannotBeEncoded)
{
    for (const char *loc : {"", "usb-0-1", "usb-256", "usb-1-16", "usb-1-0", "usb-1-1-2-3-4-5-6",
                            "usb-1-x", "usb1", "pci-1-2", "usb-1-", "usb--1"}) {
        std::string why;
        EXPECT_FALSE(encode_location(loc, &why)) << loc;
        EXPECT_FALSE(why.empty()) << loc;
    }
}

TEST_F(VirtualBusTest, AttachAndDetachQueueNotificationsAndToggleTheDescriptor)
{
    auto port = Bus::get().new_port();
    ASSERT_TRUE(port);
    // The two watches differ in class on purpose: arrivals are counted per HID service, removals
    // per USB device. One device with two HID services therefore gives two arrivals but a single
    // removal.
    unsigned arrivals = port->watch_arrivals(CLASS_HID);
    unsigned removals = port->watch_removals(CLASS_USB_DEVICE);
    EXPECT_FALSE(readable(port->fd()));

    auto ep = HidEndpoint::create({0xFFAB, 0x200, 64, false});
    auto dev = make_hid_device(ep);
    // A second HID service on another interface: one arrival each.
    dev->add_hid(dev->add_interface(1), HidEndpoint::create({0xFFC9, 4, 64, false}));
    ASSERT_TRUE(Bus::get().attach(dev));
    // Attaching a device twice is refused and must queue nothing: the count below is still 2, one
    // for each HID service.
    EXPECT_FALSE(Bus::get().attach(dev));
    uint64_t first_session = dev->session();
    EXPECT_NE(first_session, 0u);

    EXPECT_TRUE(readable(port->fd()));
    EXPECT_EQ(port->pending(), 2u);
    Notification n;
    ASSERT_TRUE(port->receive(&n));
    EXPECT_EQ(n.kind, Notification::ARRIVAL);
    EXPECT_EQ(n.registration, arrivals);
    EXPECT_TRUE(n.object->conforms_to(CLASS_HID));
    EXPECT_EQ(Bus::get().find_path(n.object->path()), n.object);
    // One of the two notifications is still queued, so the descriptor has to stay readable; it
    // goes quiet only once the second is received.
    EXPECT_TRUE(readable(port->fd()));
    ASSERT_TRUE(port->receive(&n));
    EXPECT_FALSE(readable(port->fd()));
    EXPECT_FALSE(port->receive(&n));

    // Taken before the detach, as the path is needed afterwards to show that the bus no longer
    // finds the object.
    std::string path = dev->objects()[2]->path();
    ASSERT_TRUE(Bus::get().detach(dev));
    EXPECT_FALSE(Bus::get().detach(dev));
    EXPECT_TRUE(ep->removed());
    EXPECT_EQ(Bus::get().find_path(path), nullptr);
    ASSERT_TRUE(port->receive(&n));
    EXPECT_EQ(n.kind, Notification::REMOVAL);
    EXPECT_EQ(n.registration, removals);
    // The removed object can still be read: the notification carries the device itself, with the
    // session number it had while attached, so a listener can tell which plug ended.
    EXPECT_EQ(n.object, dev->device());
    EXPECT_EQ(n.object->number("sessionID"), first_session);
    EXPECT_FALSE(readable(port->fd()));

    // A re-plug is a new session.
    ASSERT_TRUE(Bus::get().attach(dev));
    EXPECT_NE(dev->session(), first_session);
    // clear() has to end the watches as well as empty the queue. Otherwise the detach below would
    // queue a removal and the last count would be 1 instead of 0.
    port->clear();
    EXPECT_FALSE(readable(port->fd()));
    Bus::get().detach(dev);
    EXPECT_EQ(port->pending(), 0u);
}

// A property read as another type than it was stored with counts as absent, not as converted: the
// text "16c0" gives no number, and the number 42 gives no text. Setting a key again replaces both
// its value and its type.
TEST_F(VirtualBusTest, PropertiesOfTheWrongTypeAreAbsent)
{
    Object obj("IOUSBDevice");
    obj.set_text("idVendor", "16c0");
    obj.set_number("USB Serial Number", 42);
    EXPECT_FALSE(obj.number("idVendor"));
    EXPECT_FALSE(obj.text("USB Serial Number"));
    obj.set_number("idVendor", 0x16c0);
    EXPECT_EQ(obj.number("idVendor"), 0x16c0u);
    obj.erase("idVendor");
    EXPECT_FALSE(obj.number("idVendor"));
}

TEST_F(VirtualBusTest, HidEndpointRefusesForACountAndADurationThenVanishes)
{
    auto ep = HidEndpoint::create({0xFFAB, 0x200, 64, false});
    // Counts the reports that reach the board's handler, so a refused write can be told from one
    // that was delivered but reported as failed.
    std::atomic<unsigned> received{0};
    ep->set_output_handler([&](uint8_t, const uint8_t *, size_t) {
        received++;
        return true;
    });
    auto dev = make_hid_device(ep);
    ASSERT_TRUE(Bus::get().attach(dev));
    bool removed_seen = false;
    unsigned conn = ep->connect({nullptr, [&] { removed_seen = true; }});
    ASSERT_NE(conn, 0u);

    const uint8_t data[4] = {1, 2, 3, 4};
    // The count is used up by failing writes: two are refused and the third goes through, which
    // makes received 1.
    ep->refuse_writes(2);
    EXPECT_EQ(ep->write_output(0, data, 4), HidStatus::IO_ERROR);
    EXPECT_EQ(ep->write_output(0, data, 4), HidStatus::IO_ERROR);
    EXPECT_EQ(ep->write_output(0, data, 4), HidStatus::OK);
    // Ten minutes is far longer than the test runs, so the refusal cannot lapse by itself; a
    // duration of 0 ends it at once.
    ep->refuse_writes_for(10min);
    EXPECT_EQ(ep->write_output(0, data, 4), HidStatus::IO_ERROR);
    ep->refuse_writes_for(0ms);
    EXPECT_EQ(received, 1u);

    // The second write from here still succeeds and is delivered, and the device is gone when it
    // returns. Together with the one accepted earlier that makes 3 reports; the write after it
    // finds the endpoint removed.
    ep->vanish_after(2);
    EXPECT_EQ(ep->write_output(0, data, 4), HidStatus::OK);
    EXPECT_TRUE(dev->attached());
    EXPECT_EQ(ep->write_output(0, data, 4), HidStatus::OK);
    EXPECT_FALSE(dev->attached());
    EXPECT_TRUE(removed_seen);
    EXPECT_EQ(ep->write_output(0, data, 4), HidStatus::REMOVED);
    EXPECT_EQ(received, 3u);
    ep->disconnect(conn);
    // A removed endpoint takes no new connection; 0 is the number that stands for none, as the
    // check on the first connect relies on.
    EXPECT_EQ(ep->connect({}), 0u);
}

// Sets rates and sends text through a real host port, and checks that the board's line handler has
// seen each change by the time the call that made it returns.
TEST_F(VirtualBusTest, SerialEndpointSeesAQuickRateChangeAndCarriesText)
{
    auto ep = SerialEndpoint::create();
    ASSERT_TRUE(ep);
    std::mutex mutex;
    std::vector<unsigned> rates;
    const std::thread::id host_thread = std::this_thread::get_id();
    ep->set_line_handler([&](unsigned baud) {
        // A handler that is slow on the serial thread holds a change notice there while
        // the host goes on: it must still see every rate in order before the change returns.
        if (std::this_thread::get_id() != host_thread)
            std::this_thread::sleep_for(2ms);
        // The handler can run on the test's thread or on the serial thread, so the list is guarded
        // on both sides.
        std::lock_guard lock(mutex);
        rates.push_back(baud);
    });
    ObjectRef service;
    auto dev = make_serial_device(ep, "usb-3-2", &service);
    EXPECT_EQ(service->text("IOCalloutDevice"), ep->path());
    ASSERT_TRUE(Bus::get().attach(dev));

    kel_device *kdev = nullptr;
    kel_match_spec spec = {KEL_DEVICE_SERIAL, 0x16c0, 0x0483, nullptr};
    // Several virtual devices may exist in this process; find ours by path.
    struct Ctx {
        std::string path;
        kel_device *found = nullptr;
    } ctx{ep->path()};
    // The callback's nonzero result becomes the result of the enumeration, so 1 means that the
    // device was found and that the pointer taken from ctx below is not null.
    ASSERT_EQ(kel_enumerate(
                  &spec, 1,
                  [](kel_device *d, void *udata) {
                      auto *c = static_cast<Ctx *>(udata);
                      if (c->path == kel_device_get_path(d)) {
                          c->found = kel_device_ref(d);
                          return 1;
                      }
                      return 0;
                  },
                  &ctx),
              1);
    kdev = ctx.found;
    EXPECT_STREQ(kel_device_get_location(kdev), "usb-3-2");

    kel_port *port = nullptr;
    ASSERT_EQ(kel_port_open(kdev, KEL_PORT_MODE_RW, &port), 0);
    kel_serial_config config = {};
    // Reboot requests, one after the other: each time the board has seen 134 and then
    // 115200, exactly once each, when the second change returns.
    for (int round = 0; round < 40; round++) {
        {
            std::lock_guard lock(mutex);
            rates.clear();
        }
        config.baudrate = 134;
        ASSERT_EQ(kel_serial_set_config(port, &config), 0);
        config.baudrate = 115200;
        ASSERT_EQ(kel_serial_set_config(port, &config), 0);
        std::lock_guard lock(mutex);
        ASSERT_EQ(rates, (std::vector<unsigned>{134, 115200})) << "round " << round;
    }
    EXPECT_EQ(ep->baudrate(), 115200u);

    const uint8_t hello[] = "hello";
    EXPECT_EQ(kel_serial_write(port, hello, 5, 1000), 5);
    EXPECT_TRUE(ep->wait_host_output(5, 5s));
    EXPECT_EQ(ep->host_output(), "hello");

    EXPECT_EQ(ep->print("from board"), 10);
    std::string got;
    uint8_t buf[64];
    // A read may return only part of the text, so the pieces are joined until all 10 bytes have
    // come.
    while (got.size() < 10) {
        ssize_t n = kel_serial_read(port, buf, sizeof(buf), 5000);
        ASSERT_GT(n, 0);
        got.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "from board");

    // Unplugged: the line is hung up under the host.
    ASSERT_TRUE(Bus::get().detach(dev));
    EXPECT_TRUE(ep->hung_up());
    kel_error_mask(KEL_ERROR_IO);
    EXPECT_LT(kel_serial_write(port, hello, 5, 1000), 0);
    // After the hang-up a read may report either an end of data (0) or an error, while the write
    // above must fail outright.
    EXPECT_LE(kel_serial_read(port, buf, sizeof(buf), 5000), 0);
    kel_error_unmask();
    kel_port_close(port);
    kel_device_unref(kdev);
}

/* The host closes the line and opens it again, as a tool that looks at a board now and
   then does: the board still hears the host and sees each rate it sets, and the host
   still reads the board. */
TEST_F(VirtualBusTest, SerialLineOutlivesTheHostClosingIt)
{
    auto ep = SerialEndpoint::create();
    ASSERT_TRUE(ep);
    std::mutex mutex;
    std::vector<unsigned> rates;
    ep->set_line_handler([&](unsigned baud) {
        std::lock_guard lock(mutex);
        rates.push_back(baud);
    });
    auto dev = make_serial_device(ep, "usb-3-5");
    ASSERT_TRUE(Bus::get().attach(dev));
    kel_device *kdev = find_serial_device(0x16c0, 0x0483, ep->path());
    ASSERT_TRUE(kdev);

    uint8_t buf[64];
    const uint8_t ping[] = "ping";
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        kel_port *port = nullptr;
        ASSERT_EQ(kel_port_open(kdev, KEL_PORT_MODE_RW, &port), 0);
        std::string text = "round " + std::to_string(round);
        EXPECT_EQ(ep->print(text), (ssize_t)text.size());
        std::string got;
        // The text may arrive in several reads; the loop ends when its full length is there, and a
        // timeout or error fails the test instead of looping on.
        while (got.size() < text.size()) {
            ssize_t n = kel_serial_read(port, buf, sizeof(buf), 5000);
            ASSERT_GT(n, 0);
            got.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
        }
        EXPECT_EQ(got, text);

        // The endpoint's record of host output grows over the rounds, so the wait is for 4 bytes
        // more than before: 4, then 8, then 12.
        size_t before = ep->host_output().size();
        EXPECT_EQ(kel_serial_write(port, ping, 4, 1000), 4);
        EXPECT_TRUE(ep->wait_host_output(before + 4, 5s));
        kel_serial_config config = {};
        // The rates run 134, 57600, 134. As each differs from the one before, a change that the
        // board missed would leave the older rate at the end of the list and fail the check.
        config.baudrate = round % 2 ? 57600 : 134;
        ASSERT_EQ(kel_serial_set_config(port, &config), 0);
        {
            std::lock_guard lock(mutex);
            ASSERT_FALSE(rates.empty());
            EXPECT_EQ(rates.back(), config.baudrate);
        }
        kel_port_close(port);
        // Closing the port is not an unplug: the endpoint must not count as hung up, or the next
        // round could not use it.
        EXPECT_FALSE(ep->hung_up());
    }
    EXPECT_EQ(ep->host_output(), "pingpingping");
    ASSERT_TRUE(Bus::get().detach(dev));
    kel_device_unref(kdev);
}

/* A line costs no descriptor until a host opens it: the pseudo-terminal is made by the open
   and closed once the last host descriptor is, and the line keeps its rate in between (so a
   134 set on a new pseudo-terminal still reaches the board). What the board prints while no
   host has the line open is dropped. */
TEST_F(VirtualBusTest, SerialLineHasAPseudoTerminalOnlyWhileAHostHasItOpen)
{
    // Later counts are compared with this one rather than with 0, since the process may hold other
    // pseudo-terminals.
    const int fds_before = count_pty_fds();
    auto ep = SerialEndpoint::create();
    std::mutex mutex;
    std::vector<unsigned> rates;
    ep->set_line_handler([&](unsigned baud) {
        std::lock_guard lock(mutex);
        rates.push_back(baud);
    });
    ObjectRef service;
    auto dev = make_serial_device(ep, "usb-3-6", &service);
    ASSERT_TRUE(Bus::get().attach(dev));
    EXPECT_EQ(ep->path(), service->path());
    struct stat st;
    EXPECT_NE(stat(ep->path().c_str(), &st), 0) << "a line's name is no file";
    EXPECT_FALSE(ep->line_open());
    EXPECT_EQ(count_pty_fds(), fds_before);
    // Printing to a closed line reports its full length of 17 although the text is dropped. The
    // first round then reads exactly "board", which shows that nothing was kept for the next host.
    EXPECT_EQ(ep->print("nobody hears this"), 17);

    kel_device *kdev = find_serial_device(0x16c0, 0x0483, ep->path());
    ASSERT_TRUE(kdev);
    uint8_t buf[64];
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        kel_port *port = nullptr;
        ASSERT_EQ(kel_port_open(kdev, KEL_PORT_MODE_RW, &port), 0) << kel_error_last_message();
        EXPECT_TRUE(ep->line_open());
        kel_serial_config config = {};
        ASSERT_EQ(kel_serial_get_config(port, &config), 0);
        // The first open finds the initial 9600; the later ones find the 57600 that the previous
        // round set last, although its pseudo-terminal has been closed since.
        EXPECT_EQ(config.baudrate, round == 0 ? 9600u : 57600u) << "the rate carries over";
        {
            std::lock_guard lock(mutex);
            rates.clear();
        }
        config = {};
        config.baudrate = 134;
        ASSERT_EQ(kel_serial_set_config(port, &config), 0);
        config.baudrate = 57600;
        ASSERT_EQ(kel_serial_set_config(port, &config), 0);
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(rates, (std::vector<unsigned>{134, 57600}));
        }
        EXPECT_EQ(ep->print("board"), 5);
        std::string got;
        while (got.size() < 5) {
            ssize_t n = kel_serial_read(port, buf, sizeof(buf), 5000);
            ASSERT_GT(n, 0);
            got.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
        }
        EXPECT_EQ(got, "board");
        const uint8_t host[] = "host";
        size_t before = ep->host_output().size();
        EXPECT_EQ(kel_serial_write(port, host, 4, 1000), 4);
        kel_port_close(port);
        // Written just before the close, still delivered.
        EXPECT_TRUE(ep->wait_host_output(before + 4, 10s));
        // The serial thread retires the pseudo-terminal some time after the close, so this has to
        // wait. Once the line counts as closed its descriptors must be gone too, which is why the
        // count below is taken without waiting.
        EXPECT_TRUE(eventually([&] { return !ep->line_open(); }));
        EXPECT_EQ(count_pty_fds(), fds_before);
        EXPECT_EQ(ep->baudrate(), 57600u);
    }
    EXPECT_EQ(ep->host_output(), "hosthosthost");

    // Two host descriptors: the line stays until both are closed.
    kel_port *first = nullptr, *second = nullptr;
    ASSERT_EQ(kel_port_open(kdev, KEL_PORT_MODE_RW, &first), 0);
    ASSERT_EQ(kel_port_open(kdev, KEL_PORT_MODE_WRITE, &second), 0);
    kel_port_close(first);
    const uint8_t more[] = "more";
    size_t before = ep->host_output().size();
    // Shows that the line still carries data through the remaining descriptor, not merely that it
    // is marked as open.
    EXPECT_EQ(kel_serial_write(second, more, 4, 1000), 4);
    EXPECT_TRUE(ep->wait_host_output(before + 4, 10s));
    EXPECT_TRUE(ep->line_open());
    kel_port_close(second);
    EXPECT_TRUE(eventually([&] { return !ep->line_open(); }));

    // Unplugged: the line cannot be opened any more, and nothing is left open.
    ASSERT_TRUE(Bus::get().detach(dev));
    kel_port *gone = nullptr;
    kel_error_mask(KEL_ERROR_NOT_FOUND);
    EXPECT_EQ(kel_port_open(kdev, KEL_PORT_MODE_RW, &gone), KEL_ERROR_NOT_FOUND);
    kel_error_unmask();
    EXPECT_EQ(kel_error_last_message(), "Device '" + ep->path() + "' not found");
    // The same refusal one level lower: open_host() behaves like open(), returning -1 with the
    // cause in errno, while kel_port_open() above turns it into the library's own error and
    // message.
    EXPECT_EQ(ep->open_host(O_RDWR | O_NONBLOCK), -1);
    EXPECT_EQ(errno, ENOENT);
    kel_device_unref(kdev);
    EXPECT_EQ(count_pty_fds(), fds_before);
}

/* Opens and closes that follow each other closely meet the serial thread retiring the
   pseudo-terminal of the last close: each open gets a working line, and an unplug while a
   host has it open hangs it up. */
TEST_F(VirtualBusTest, SerialLineSurvivesQuickReopensAndHangsUpOnUnplug)
{
    auto ep = SerialEndpoint::create();
    auto dev = make_serial_device(ep, "usb-3-7");
    ASSERT_TRUE(Bus::get().attach(dev));
    kel_device *kdev = find_serial_device(0x16c0, 0x0483, ep->path());
    ASSERT_TRUE(kdev);
    const uint8_t byte[] = "x";
    // Counted from 1 so that i is also the total number of bytes the board must have received
    // after this round, one per open.
    for (size_t i = 1; i <= 200; i++) {
        kel_port *port = nullptr;
        ASSERT_EQ(kel_port_open(kdev, KEL_PORT_MODE_RW, &port), 0) << i;
        ASSERT_EQ(kel_serial_write(port, byte, 1, 1000), 1) << i;
        kel_port_close(port);
        // Waiting after the close means that the byte has to survive it. The wait ends on the data
        // and not on the line being closed, so the next open can come while the old
        // pseudo-terminal is still being retired.
        ASSERT_TRUE(ep->wait_host_output(i, 10s)) << i;
    }

    kel_port *port = nullptr;
    ASSERT_EQ(kel_port_open(kdev, KEL_PORT_MODE_RW, &port), 0);
    ASSERT_TRUE(Bus::get().detach(dev));
    // Checked without waiting, unlike after a close: the line must already be down when detach()
    // returns, even though the host still holds its port.
    EXPECT_FALSE(ep->line_open());
    uint8_t buf[8];
    kel_error_mask(KEL_ERROR_IO);
    EXPECT_LT(kel_serial_write(port, byte, 1, 1000), 0);
    EXPECT_LE(kel_serial_read(port, buf, sizeof(buf), 5000), 0);
    kel_error_unmask();
    kel_port_close(port);
    kel_device_unref(kdev);
}

// Follows one HID device from plug to unplug as a host program does: the monitor reports it, a
// port opened on it exchanges reports with the endpoint, and the removal reaches both.
TEST_F(VirtualBusTest, MonitorFollowsPlugsAndHidPortsTalkToTheEndpoint)
{
    // These ids differ from the 16c0 ones of the other tests, so the monitor is expected to report
    // exactly one device.
    kel_match_spec spec = {KEL_DEVICE_HID, 0x1209, 0x0001, nullptr};
    kel_monitor *monitor = nullptr;
    ASSERT_EQ(kel_monitor_new(&spec, 1, &monitor), 0);
    // Started before the device is attached, so the device has to come in as an event that wakes
    // the poll handle.
    ASSERT_EQ(kel_monitor_start(monitor), 0);

    auto ep = HidEndpoint::create({0xFF00, 0x01, 8, false});
    std::vector<std::vector<uint8_t>> outputs;
    ep->set_output_handler([&](uint8_t id, const uint8_t *data, size_t size) {
        EXPECT_EQ(id, 0);
        outputs.emplace_back(data, data + size);
        return true;
    });
    UsbIdentity id;
    id.vid = 0x1209;
    id.pid = 0x0001;
    id.serial = "S1";
    id.location = "usb-4-1-2";
    auto dev = UsbDevice::create(id);
    dev->add_hid(dev->add_interface(0), ep);
    ASSERT_TRUE(Bus::get().attach(dev));

    ASSERT_TRUE(readable(kel_monitor_get_poll_handle(monitor), 5000));
    std::vector<kel_device *> seen;
    // Keeps a reference on each reported device, which the loops at the end release. Returning 0
    // lets the refresh go on to further devices and makes its own result 0.
    auto collect = [](kel_device *d, void *udata) {
        static_cast<std::vector<kel_device *> *>(udata)->push_back(kel_device_ref(d));
        return 0;
    };
    ASSERT_EQ(kel_monitor_refresh(monitor, collect, &seen), 0);
    ASSERT_EQ(seen.size(), 1u);
    kel_device *kdev = seen[0];
    EXPECT_STREQ(kel_device_get_location(kdev), "usb-4-1-2");
    EXPECT_STREQ(kel_device_get_serial_number(kdev), "S1");
    EXPECT_EQ(kel_device_get_hid_usage_page(kdev), 0xFF00);

    kel_port *port = nullptr;
    ASSERT_EQ(kel_port_open(kdev, KEL_PORT_MODE_RW, &port), 0);
    // The first byte is the report id and the rest is the payload. The write counts all 3 bytes,
    // while the endpoint's handler gets id 0 apart from the data AB CD.
    const uint8_t report[] = {0, 0xAB, 0xCD};
    EXPECT_EQ(kel_hid_write(port, report, sizeof(report)), 3);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(outputs[0], (std::vector<uint8_t>{0xAB, 0xCD}));

    const uint8_t input[] = {9, 8, 7};
    EXPECT_TRUE(ep->send_input(0, input, sizeof(input)));
    uint8_t buf[16];
    // The other direction puts the id in front as well: 3 bytes sent with id 0 are read as 4, so
    // the first data byte, 9, is at index 1.
    ASSERT_EQ(kel_hid_read(port, buf, sizeof(buf), 5000), 4);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 9);

    // A refused write fails with an I/O error while the device stays attached; the unplug below
    // gives the same error code for a different cause.
    ep->refuse_writes(1);
    kel_error_mask(KEL_ERROR_IO);
    EXPECT_EQ(kel_hid_write(port, report, sizeof(report)), KEL_ERROR_IO);
    kel_error_unmask();

    // Unplug: the removal reaches both the monitor and the open port.
    ASSERT_TRUE(Bus::get().detach(dev));
    kel_error_mask(KEL_ERROR_IO);
    EXPECT_EQ(kel_hid_read(port, buf, sizeof(buf), 5000), KEL_ERROR_IO);
    EXPECT_EQ(kel_hid_write(port, report, sizeof(report)), KEL_ERROR_IO);
    kel_error_unmask();
    kel_port_close(port);
    // The earlier refresh consumed the arrival, so the handle becomes readable again for the
    // removal.
    ASSERT_TRUE(readable(kel_monitor_get_poll_handle(monitor), 5000));
    std::vector<kel_device *> removed;
    ASSERT_EQ(kel_monitor_refresh(monitor, collect, &removed), 0);
    ASSERT_EQ(removed.size(), 1u);
    EXPECT_EQ(kel_device_get_status(removed[0]), KEL_DEVICE_STATUS_DISCONNECTED);

    // Both lists are released, even if they hold the same device, because the collector took a
    // reference for each entry.
    for (auto *d : seen)
        kel_device_unref(d);
    for (auto *d : removed)
        kel_device_unref(d);
    kel_monitor_free(monitor);
}
