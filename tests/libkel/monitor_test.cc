// SPDX-License-Identifier: MIT
// Device enumeration and the device monitor, on the virtual bus: how services become
// device records (every skip rule and its message), locations, matching, duplicates, stop
// and start, and kel_poll. What every backend must do (keys, the order of callbacks,
// stopping a refresh) is in the platform contract test.

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include <libkel/common.h>
#include <libkel/device.h>
#include <libkel/monitor.h>
#include <libkel/platform_priv.h>
#include <kelsim/virtual_bus.h>

#include "libkel_test_util.h"

using namespace kel_virtual;

namespace
{

// Key, location and path are copied into strings, so they can still be read after the monitor has
// dropped the device or been freed; match_udata stays the caller's own pointer.
struct Seen {
    std::string key, location, path;
    kel_device_type type;
    kel_device_status status;
    uint8_t iface;
    uint16_t vid, pid, usage_page, usage;
    void *match_udata;
    // Number of log lines written before the callback saw the device.
    size_t log_lines;
};

// Passed as udata to collect(). A collector used for several calls keeps appending, and stop_at
// counts over its whole life, not per call.
struct Collector {
    std::vector<Seen> seen;
    // Result returned for the n-th device (1-based); 0 for every other.
    size_t stop_at = 0;
    int stop_result = 0;
};

int collect(kel_device *dev, void *udata)
{
    auto *c = static_cast<Collector *>(udata);
    c->seen.push_back(
        {kel_device_get_key(dev), kel_device_get_location(dev), kel_device_get_path(dev),
         kel_device_get_type(dev), kel_device_get_status(dev), kel_device_get_iface(dev),
         kel_device_get_vid(dev), kel_device_get_pid(dev), kel_device_get_hid_usage_page(dev),
         kel_device_get_hid_usage(dev), kel_device_get_match_udata(dev), captured_log.size()});
    // The device is appended before this test, so the size is at least 1 and the default stop_at
    // of 0 never matches. Once past stop_at, later devices get 0 again.
    return c->seen.size() == c->stop_at ? c->stop_result : 0;
}

// Asks with a timeout of 0, so it tells what is pending now and never waits for a notification.
bool readable(int fd)
{
    kel_poll_source source = {fd, nullptr, 0};
    return kel_poll(&source, 1, 0) == 1;
}

class KelMonitorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Bus::get().enable();
        captured_log.clear();
        kel_log_set_handler(capture_log, nullptr);
    }

    // The monitor goes first, so that detaching the boards does not concern a live monitor. Tests
    // that only enumerate leave monitor_ null, which kel_monitor_free() has to accept.
    void TearDown() override
    {
        kel_monitor_free(monitor_);
        // The bus is shared by the whole process, so a board left on it would show up in the next
        // test. The result is ignored because a test may have detached the board already.
        for (auto &dev : attached_)
            Bus::get().detach(dev);
        kel_log_set_handler(kel_log_default_handler, nullptr);
    }

    // Builds a board without putting it on the bus; interfaces are added to it before attach().
    // Every board has the same serial number, so tests tell boards apart by location or ids.
    static std::shared_ptr<UsbDevice> make(uint16_t vid, uint16_t pid,
                                           const std::string &location = "usb-1-2")
    {
        UsbIdentity id;
        id.vid = vid;
        id.pid = pid;
        id.serial = "12345";
        id.location = location;
        std::string error;
        auto dev = UsbDevice::create(id, &error);
        EXPECT_TRUE(dev) << error;
        return dev;
    }

    // Each call creates an interface of its own, so two services on one interface cannot be made
    // with this helper. The returned service lets a test erase properties from it, or from its
    // interface through parent().
    static ObjectRef add_hid(const std::shared_ptr<UsbDevice> &dev, uint8_t iface,
                             uint16_t page = 0xFF9C, uint16_t usage = 0x24)
    {
        HidInfo info;
        info.usage_page = page;
        info.usage = usage;
        return dev->add_hid(dev->add_interface(iface), HidEndpoint::create(info));
    }

    static ObjectRef add_serial(const std::shared_ptr<UsbDevice> &dev, uint8_t iface)
    {
        std::string error;
        auto serial = SerialEndpoint::create(&error);
        EXPECT_TRUE(serial) << error;
        return dev->add_serial(dev->add_interface(iface), serial);
    }

    // A running board: a HID interface 0 and a serial interface 1.
    std::shared_ptr<UsbDevice> composite(const std::string &location = "usb-1-2")
    {
        auto dev = make(0x16c0, 0x0483, location);
        add_hid(dev, 0, 0xFFC9, 0x04);
        add_serial(dev, 1);
        return dev;
    }

    void attach(const std::shared_ptr<UsbDevice> &dev)
    {
        // A failed ASSERT leaves only this helper, not the calling test. The board is then not
        // recorded, and TearDown has nothing to detach for it.
        ASSERT_TRUE(Bus::get().attach(dev));
        attached_.push_back(dev);
    }

    // The board stays in attached_, so TearDown tries to detach it a second time.
    void detach(const std::shared_ptr<UsbDevice> &dev) { ASSERT_TRUE(Bus::get().detach(dev)); }

    // Call this at most once per test: a second call would overwrite monitor_ without freeing the
    // first monitor. Tests that restart use kel_monitor_stop() and kel_monitor_start() on the same
    // one.
    void start(const kel_match_spec *specs = nullptr, unsigned int count = 0)
    {
        ASSERT_EQ(kel_monitor_new(specs, count, &monitor_), 0);
        ASSERT_EQ(kel_monitor_start(monitor_), 0);
    }

    // Shows what the monitor has taken in at start or in a refresh. Arrivals still pending are not
    // included until kel_monitor_refresh() has run.
    std::vector<Seen> list()
    {
        Collector c;
        EXPECT_EQ(kel_monitor_list(monitor_, collect, &c), 0);
        return c.seen;
    }

    std::vector<Seen> enumerate(const kel_match_spec *specs = nullptr, unsigned int count = 0)
    {
        Collector c;
        EXPECT_EQ(kel_enumerate(specs, count, collect, &c), 0);
        return c.seen;
    }

    kel_monitor *monitor_ = nullptr;
    std::vector<std::shared_ptr<UsbDevice>> attached_;
};

TEST_F(KelMonitorTest, ServicesThatLackSomethingAreSkippedWithTheirMessage)
{
    // One way to spoil a board before it is attached. With a null message the level is not used:
    // the test then only checks that nothing was logged as a warning.
    struct Case {
        const char *name;
        std::function<void(const std::shared_ptr<UsbDevice> &)> damage;
        kel_log_level level;
        const char *message; // null: skipped silently
        bool kept;
    };
    // Only the HID service without usage is kept: its usage reads 0 while its usage page stays
    // 0xFF9C. In every other case the one service of the board is dropped, so the enumeration is
    // empty.
    const Case cases[] = {
        {"serial without node", [](auto &dev) { add_serial(dev, 0)->erase("IOCalloutDevice"); },
         KEL_LOG_WARNING, "Serial device does not have property 'IOCalloutDevice'", false},
        {"no idVendor",
         [](auto &dev) {
             add_hid(dev, 0);
             dev->device()->erase("idVendor");
         },
         KEL_LOG_WARNING, "Missing property 'idVendor', ignoring device", false},
        {"no idProduct",
         [](auto &dev) {
             add_serial(dev, 0);
             dev->device()->erase("idProduct");
         },
         KEL_LOG_WARNING, "Missing property 'idProduct', ignoring device", false},
        {"no interface number",
         [](auto &dev) { add_hid(dev, 0)->parent()->erase("bInterfaceNumber"); }, KEL_LOG_WARNING,
         "Missing property 'bInterfaceNumber', ignoring device", false},
        {"HID without usage", [](auto &dev) { add_hid(dev, 0)->erase("PrimaryUsage"); },
         KEL_LOG_WARNING, "Invalid HID values for 'IOService:", true},
        {"HID without interface",
         [](auto &dev) {
             // Built by hand because add_hid() always puts an interface in between; here the
             // parent is the USB device itself.
             auto hid = std::make_shared<Object>(CLASS_HID);
             hid->set_parent(dev->device());
             hid->set_number("PrimaryUsagePage", 1);
             hid->set_number("PrimaryUsage", 6);
             dev->add_object(hid);
         },
         KEL_LOG_DEBUG, nullptr, false},
        {"interface without device", [](auto &) {}, KEL_LOG_DEBUG, nullptr, false},
    };

    for (const Case &test : cases) {
        SCOPED_TRACE(test.name);
        captured_log.clear();
        std::shared_ptr<UsbDevice> dev;
        // This case is chosen by its name, so renaming the table entry means changing this string
        // too. Its damage function is empty because the objects are built here.
        if (!strcmp(test.name, "interface without device")) {
            // A service whose interface hangs off no USB device.
            dev = make(0x16c0, 0x0478);
            auto iface = std::make_shared<Object>(CLASS_USB_INTERFACE);
            iface->set_number("bInterfaceNumber", 0);
            auto hid = std::make_shared<Object>(CLASS_HID);
            hid->set_parent(iface);
            // Both objects belong to the board, so attaching it brings them onto the bus. No
            // set_parent() links the interface to dev->device(), so the walk up from the HID
            // service ends at the interface.
            dev->add_object(iface);
            dev->add_object(hid);
        } else {
            dev = make(0x16c0, 0x0478);
            test.damage(dev);
        }
        attach(dev);

        std::vector<Seen> seen = enumerate();
        EXPECT_EQ(seen.size(), test.kept ? 1u : 0u);
        if (test.message) {
            EXPECT_EQ(count_log(test.level, test.message), 1u);
        } else {
            EXPECT_EQ(count_log(KEL_LOG_WARNING, ""), 0u);
        }
        if (test.kept) {
            // The EXPECT above records a wrong count but goes on; this one returns before seen[0]
            // is read from an empty vector.
            ASSERT_EQ(seen.size(), 1u);
            EXPECT_EQ(seen[0].usage_page, 0xFF9C);
            EXPECT_EQ(seen[0].usage, 0);
            // The warning quotes the path without a closing quote.
            EXPECT_EQ(count_log(KEL_LOG_WARNING, "Invalid HID values for '" + seen[0].path), 1u);
        }
        // Taken off before the next round, so that each enumeration finds only the board of its
        // own case.
        detach(dev);
    }
}

TEST_F(KelMonitorTest, DeviceWithoutLocationIsIgnored)
{
    auto dev = make(0x16c0, 0x0483, "");
    add_serial(dev, 0);
    attach(dev);
    start();

    EXPECT_TRUE(enumerate().empty());
    EXPECT_TRUE(list().empty());
    // One warning comes from the scan in start() and one from enumerate(); list() adds none
    // because it does not scan again. The log is not cleared, so the arrival below brings the
    // count to 3.
    EXPECT_EQ(count_log(KEL_LOG_WARNING, "Ignoring device without 'locationID' property"), 2u);

    // Also on arrival: no callback sees it.
    auto other = make(0x16c0, 0x0483, "");
    add_serial(other, 0);
    attach(other);
    Collector c;
    EXPECT_EQ(kel_monitor_refresh(monitor_, collect, &c), 0);
    EXPECT_TRUE(c.seen.empty());
    EXPECT_EQ(count_log(KEL_LOG_WARNING, "Ignoring device without 'locationID' property"), 3u);
}

TEST(KelLocationTest, FromLocationId)
{
    struct Case {
        uint32_t id;
        const char *location;
    };
    // The top byte is the bus in decimal, and the hex digits after it are ports, read until a zero
    // digit and at most five. 0xFA130000 gives bus 250, ports 1 and 3. 0x01F0F000 stops after port
    // 15, so its second F is not used. In 0x1412345F the last digit is a sixth port and is
    // dropped. Bus 0 gives plain "usb", whatever follows.
    const Case cases[] = {
        {0x14200000, "usb-20-2"},
        {0xFA130000, "usb-250-1-3"},
        {0x1412345F, "usb-20-1-2-3-4-5"},
        {0x14123450, "usb-20-1-2-3-4-5"},
        {0x00123456, "usb"},
        {0x14000000, "usb-20"},
        {0x01F0F000, "usb-1-15"},
        {0xFFFFFFFF, "usb-255-15-15-15-15-15"},
    };
    for (const Case &test : cases) {
        char buf[64];
        _kel_location_from_id(test.id, buf, sizeof(buf));
        EXPECT_STREQ(buf, test.location) << std::hex << test.id;
    }

    // A small buffer is cut, never overrun.
    char small[8];
    memset(small, 'x', sizeof(small));
    // The size passed is 6 although the array has 8 bytes: five characters and the terminator fit,
    // and the last byte must keep its 'x'.
    _kel_location_from_id(0xFFFFFFFF, small, 6);
    EXPECT_STREQ(small, "usb-2");
    EXPECT_EQ(small[7], 'x');
}

TEST_F(KelMonitorTest, SpecificationsDecideWhatIsSeenAndItsUdata)
{
    auto bootloader = make(0x16c0, 0x0478, "usb-1-1");
    add_hid(bootloader, 0);
    attach(bootloader);
    auto other = make(0x1234, 0x5678, "usb-1-3");
    add_hid(other, 0, 1, 6);
    add_serial(other, 1);
    attach(other);

    // Only the addresses matter, as two distinct tags; the values are never read.
    int a, b;
    // A zero field matches anything. The bootloader's HID interface passes both entries and gets
    // &a, because the first match wins. The other board's HID interface passes only the second and
    // gets &b, and its serial interface passes neither, which leaves 2 of the 3 interfaces.
    const kel_match_spec specs[] = {
        {0, 0x16c0, 0x0478, &a},
        {KEL_DEVICE_HID, 0, 0, &b},
    };
    std::vector<Seen> seen = enumerate(specs, 2);
    ASSERT_EQ(seen.size(), 2u);
    for (const Seen &s : seen) {
        EXPECT_EQ(s.type, KEL_DEVICE_HID);
        EXPECT_EQ(s.match_udata, s.vid == 0x16c0 ? static_cast<void *>(&a) : &b);
    }

    EXPECT_EQ(enumerate(nullptr, 0).size(), 3u);
    // A non-null list with a count of 0 admits nothing.
    EXPECT_TRUE(enumerate(specs, 0).empty());
    kel_device *found = nullptr;
    EXPECT_EQ(kel_find(specs, 0, &found), 0);
    EXPECT_EQ(found, nullptr);

    kel_match_spec serial = {KEL_DEVICE_SERIAL, 0, 0, &a};
    // A hit returns 1 and hands the caller a reference, which has to be given back with
    // kel_device_unref().
    ASSERT_EQ(kel_find(&serial, 1, &found), 1);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(kel_device_get_type(found), KEL_DEVICE_SERIAL);
    EXPECT_EQ(kel_device_get_vid(found), 0x1234);
    EXPECT_EQ(kel_device_get_match_udata(found), &a);
    kel_device_unref(found);

    // The enumeration's callback result stops it and is returned.
    Collector c;
    c.stop_at = 1;
    c.stop_result = 7;
    EXPECT_EQ(kel_enumerate(nullptr, 0, collect, &c), 7);
    EXPECT_EQ(c.seen.size(), 1u);
}

TEST_F(KelMonitorTest, RemovedDeviceKeptByAHolderReadsDisconnected)
{
    auto dev = composite();
    attach(dev);
    start();

    kel_device *held = nullptr;
    ASSERT_EQ(kel_monitor_list(
                  monitor_,
                  [](kel_device *d, void *udata) {
                      *static_cast<kel_device **>(udata) = kel_device_ref(d);
                      // Stops at the first of the board's two interfaces. Going on would overwrite
                      // the held pointer and lose the first reference. The 1 also comes back from
                      // kel_monitor_list(), which proves that the callback ran.
                      return 1;
                  },
                  &held),
              1);
    detach(dev);
    // Without a callback the refresh still processes the removal: the list is emptied and the held
    // record changes its status.
    EXPECT_EQ(kel_monitor_refresh(monitor_, nullptr, nullptr), 0);
    EXPECT_TRUE(list().empty());
    EXPECT_EQ(kel_device_get_status(held), KEL_DEVICE_STATUS_DISCONNECTED);
    kel_port *port = nullptr;
    EXPECT_EQ(kel_port_open(held, KEL_PORT_MODE_RW, &port), KEL_ERROR_NOT_FOUND);
    kel_device_unref(held);
}

TEST_F(KelMonitorTest, DuplicateInterfaceIsNotAddedTwice)
{
    // Two services on one interface: same key and interface number.
    auto dev = make(0x16c0, 0x0478);
    // The interface is made once and used for both services, which the add_hid() helper of the
    // fixture cannot do.
    auto iface = dev->add_interface(0);
    HidInfo info;
    info.usage_page = 0xFF9C;
    info.usage = 0x24;
    dev->add_hid(iface, HidEndpoint::create(info));
    dev->add_hid(iface, HidEndpoint::create(info));

    // Started before the board is attached, so the duplicate comes in as an arrival; the restart
    // below covers the scan at start.
    start();
    attach(dev);
    Collector c;
    EXPECT_EQ(kel_monitor_refresh(monitor_, collect, &c), 0);
    EXPECT_EQ(c.seen.size(), 1u);
    EXPECT_EQ(list().size(), 1u);
    EXPECT_EQ(count_log(KEL_LOG_DEBUG, "Add HID device"), 1u);

    // Same at start-up.
    kel_monitor_stop(monitor_);
    // Without this the "Add" line of the arrival would still be counted, giving 2 instead of 1.
    captured_log.clear();
    ASSERT_EQ(kel_monitor_start(monitor_), 0);
    EXPECT_EQ(list().size(), 1u);
    EXPECT_EQ(count_log(KEL_LOG_DEBUG, "Add HID device"), 1u);
}

TEST_F(KelMonitorTest, StopEmptiesAndStartListsAgain)
{
    auto dev = composite();
    attach(dev);
    // Created without the start() helper, since the first checks need a monitor that has never
    // been started. Its descriptor exists already and has to keep its number through every stop
    // and start.
    ASSERT_EQ(kel_monitor_new(nullptr, 0, &monitor_), 0);
    int fd = kel_monitor_get_poll_handle(monitor_);

    // A stopped monitor has nothing and reports nothing.
    EXPECT_TRUE(list().empty());
    auto early = composite("usb-1-6");
    attach(early);
    EXPECT_FALSE(readable(fd));
    Collector c;
    EXPECT_EQ(kel_monitor_refresh(monitor_, collect, &c), 0);
    EXPECT_TRUE(c.seen.empty());
    kel_monitor_stop(monitor_);

    ASSERT_EQ(kel_monitor_start(monitor_), 0);
    // Starting a running monitor succeeds and does nothing. Two boards with two interfaces each
    // make 4 devices, and the same 4 "Add" lines show that no second scan added any.
    EXPECT_EQ(kel_monitor_start(monitor_), 0);
    EXPECT_EQ(list().size(), 4u);
    EXPECT_EQ(count_log(KEL_LOG_DEBUG, "Add "), 4u);

    kel_monitor_stop(monitor_);
    EXPECT_TRUE(list().empty());
    // Changes while stopped are not queued.
    detach(early);
    EXPECT_FALSE(readable(fd));
    EXPECT_EQ(kel_monitor_refresh(monitor_, collect, &c), 0);
    EXPECT_TRUE(c.seen.empty());

    captured_log.clear();
    ASSERT_EQ(kel_monitor_start(monitor_), 0);
    // Only the first board is left, with its two interfaces; the one detached while the monitor
    // was stopped must not come back.
    EXPECT_EQ(list().size(), 2u);
    EXPECT_EQ(count_log(KEL_LOG_DEBUG, "Add "), 2u);
    EXPECT_EQ(kel_monitor_get_poll_handle(monitor_), fd);
}

TEST_F(KelMonitorTest, MonitorWatchesOnlyEligibleTypes)
{
    kel_match_spec serial = {KEL_DEVICE_SERIAL, 0, 0, nullptr};
    start(&serial, 1);
    int fd = kel_monitor_get_poll_handle(monitor_);

    // No HID notification is registered: a HID-only device wakes nobody.
    auto hid_only = make(0x16c0, 0x0478);
    add_hid(hid_only, 0);
    attach(hid_only);
    EXPECT_FALSE(readable(fd));

    auto dev = composite();
    attach(dev);
    Collector c;
    // The board has a HID interface too, but only the serial one passes the specification, hence a
    // single arrival.
    EXPECT_EQ(kel_monitor_refresh(monitor_, collect, &c), 0);
    ASSERT_EQ(c.seen.size(), 1u);
    EXPECT_EQ(c.seen[0].type, KEL_DEVICE_SERIAL);

    // An empty (non-null) list admits nothing and watches nothing but removals.
    kel_monitor *empty = nullptr;
    // The zeroed entry would match every device if it were read; the count of 0 is what keeps
    // everything out. It is there because the pointer must not be null, which would admit all
    // devices.
    kel_match_spec none[1] = {};
    ASSERT_EQ(kel_monitor_new(none, 0, &empty), 0);
    ASSERT_EQ(kel_monitor_start(empty), 0);
    Collector listed;
    EXPECT_EQ(kel_monitor_list(empty, collect, &listed), 0);
    EXPECT_TRUE(listed.seen.empty());
    auto more = composite("usb-1-7");
    attach(more);
    EXPECT_FALSE(readable(kel_monitor_get_poll_handle(empty)));
    // This monitor is not the one in monitor_, so TearDown would not free it.
    kel_monitor_free(empty);
}

TEST(KelPlatformSelectTest, MalformedVirtualBoardsFailEnumerationAndMonitor)
{
    // In a fresh process (the bus of this one may be enabled already): a malformed board
    // description is an error of its own, not a silent fall-back to the system's devices.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            kel_log_set_handler([](kel_log_level, int, const char *, void *) {}, nullptr);
            setenv("ORBKIT_VIRTUAL_BOARDS", "no-such-model,shape=nonsense", 1);
            int enumerated = kel_enumerate(nullptr, 0, collect, nullptr);
            kel_monitor *monitor = nullptr;
            int created = kel_monitor_new(nullptr, 0, &monitor);
            exit(enumerated == KEL_ERROR_PARSE && created == KEL_ERROR_PARSE && !monitor ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(KelPollTest, ReadinessTimeoutAndRefusal)
{
    int a[2], b[2];
    ASSERT_EQ(pipe(a), 0);
    ASSERT_EQ(pipe(b), 0);

    // The ready flags start at 1, so that the zeros below prove that kel_poll() clears them even
    // when nothing is ready.
    kel_poll_source sources[2] = {{a[0], &a, 1}, {b[0], &b, 1}};
    // Nothing to read: a timeout of 0 returns at once, flags cleared.
    EXPECT_EQ(kel_poll(sources, 2, 0), 0);
    EXPECT_EQ(sources[0].ready, 0);
    EXPECT_EQ(sources[1].ready, 0);

    ASSERT_EQ(write(b[1], "x", 1), 1);
    // The 10000 is only an upper limit: the byte is already in the pipe, so the call returns
    // without waiting it out.
    EXPECT_EQ(kel_poll(sources, 2, 10000), 1);
    EXPECT_EQ(sources[0].ready, 0);
    EXPECT_EQ(sources[1].ready, 1);
    EXPECT_EQ(sources[1].udata, &b);

    // A closed write end reads as readable (end of file), as select() says.
    close(a[1]);
    // Both count: the first pipe is at end of file, and the byte in the second was never read.
    // With both ready, the negative timeout does not block.
    EXPECT_EQ(kel_poll(sources, 2, -1), 2);

    // No sources: just a wait.
    EXPECT_EQ(kel_poll(nullptr, 0, 20), 0);

    captured_log.clear();
    kel_log_set_handler(capture_log, nullptr);
    // A descriptor of 1024 does not fit the usual fd_set of select(). The whole call is refused,
    // so even b[0], which still has its byte to read, must come back with ready at 0.
    kel_poll_source big[2] = {{b[0], nullptr, 1}, {1024, nullptr, 1}};
    EXPECT_EQ(kel_poll(big, 2, 0), KEL_ERROR_SYSTEM);
    EXPECT_EQ(big[0].ready, 0);
    EXPECT_EQ(big[1].ready, 0);
    EXPECT_STREQ(kel_error_last_message(), "Cannot select() on descriptor 1024 (too big)");
    EXPECT_EQ(count_log(KEL_LOG_ERROR, "too big"), 1u);
    // This test has no fixture, so it puts the default handler back itself; otherwise later tests
    // would go on logging into captured_log.
    kel_log_set_handler(kel_log_default_handler, nullptr);

    close(a[0]);
    close(b[0]);
    close(b[1]);
}

} // namespace
