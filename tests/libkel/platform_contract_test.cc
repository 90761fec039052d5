// SPDX-License-Identifier: MIT
// The device-source contract: the same expectations of enumeration and hotplug monitoring
// against each backend, the system's udev backend on a mocked sysfs (umockdev) and the
// virtual bus. A rig plugs and unplugs the same boards on either: a running board (a HID
// interface 0 with usage page 0xFFC9 and a serial interface 1) and a bootloader (one HID
// interface, 0xFF9C:0x24). The udev cases need umockdev's preload library; CTest runs them
// under umockdev-wrapper, and they skip without it.

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#ifdef ORBFLASH_HAVE_UMOCKDEV
#include <umockdev.h>
#endif

#include <kelsim/virtual_bus.h>
#include <libkel/common.h>
#include <libkel/device.h>
#include <libkel/monitor.h>

#include "libkel_test_util.h"

namespace
{

std::string hex(uint64_t value)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(value));
    return buf;
}

// Plugs and unplugs boards on one backend. Boards are numbered from 0 in plug order.
class Rig
{
public:
    virtual ~Rig() = default;
    // A running board at @location ("usb-1-2"): vendor 0x16c0, product 0x0483, "Teensyduino",
    // "USB Serial", serial number "4242420"; its serial interface is added first.
    virtual int plug_board(const std::string &location) = 0;
    // A bootloader at @location: product 0x0478, serial number "00ABCDEF".
    virtual int plug_bootloader(const std::string &location) = 0;
    virtual void unplug(int board) = 0;
    // Plugs an unplugged board again: a new attachment.
    virtual void replug(int board) = 0;
    // The key its interfaces share in the current attachment.
    virtual std::string key(int board) = 0;
    // How long a notification may take to reach a monitor's descriptor.
    virtual int notice_ms() const = 0;
};

class VirtualRig : public Rig
{
public:
    VirtualRig() { kel_virtual::Bus::get().enable(); }
    ~VirtualRig() override
    {
        for (auto &dev : devices_)
            kel_virtual::Bus::get().detach(dev);
    }

    int plug_board(const std::string &location) override
    {
        auto dev = make(0x0483, location, "4242420");
        dev->add_serial(dev->add_interface(1), kel_virtual::SerialEndpoint::create());
        add_hid(dev, 0xFFC9, 0x04);
        return attach(dev);
    }
    int plug_bootloader(const std::string &location) override
    {
        auto dev = make(0x0478, location, "00ABCDEF");
        add_hid(dev, 0xFF9C, 0x24);
        return attach(dev);
    }
    void unplug(int board) override
    {
        EXPECT_TRUE(kel_virtual::Bus::get().detach(devices_[board]));
    }
    void replug(int board) override
    {
        EXPECT_TRUE(kel_virtual::Bus::get().attach(devices_[board]));
    }
    std::string key(int board) override { return hex(devices_[board]->session()); }
    int notice_ms() const override { return 0; }

private:
    static std::shared_ptr<kel_virtual::UsbDevice> make(uint16_t pid, const std::string &location,
                                                        const char *serial)
    {
        kel_virtual::UsbIdentity id;
        id.vid = 0x16c0;
        id.pid = pid;
        id.manufacturer = "Teensyduino";
        id.product = pid == 0x0483 ? "USB Serial" : "HalfKay";
        id.serial = serial;
        id.location = location;
        auto dev = kel_virtual::UsbDevice::create(id);
        EXPECT_TRUE(dev) << location;
        return dev;
    }
    static void add_hid(const std::shared_ptr<kel_virtual::UsbDevice> &dev, uint16_t page,
                        uint16_t usage)
    {
        kel_virtual::HidInfo info;
        info.usage_page = page;
        info.usage = usage;
        dev->add_hid(dev->add_interface(0), kel_virtual::HidEndpoint::create(info));
    }
    int attach(const std::shared_ptr<kel_virtual::UsbDevice> &dev)
    {
        EXPECT_TRUE(kel_virtual::Bus::get().attach(dev));
        devices_.push_back(dev);
        return static_cast<int>(devices_.size() - 1);
    }

    std::vector<std::shared_ptr<kel_virtual::UsbDevice>> devices_;
};

#ifdef ORBFLASH_HAVE_UMOCKDEV

// Boards in umockdev's sysfs, announced with the events the kernel sends: on plug the USB
// device, its interfaces, their binding and the nodes (only the nodes are services); on
// unplug the nodes, the interfaces and the device, whose sysfs entries are gone before a
// monitor looks, so that the key must come from the remove event itself.
class UdevRig : public Rig
{
public:
    UdevRig() : tb_(umockdev_testbed_new()) {}
    ~UdevRig() override { g_object_unref(tb_); }

    int plug_board(const std::string &location) override
    {
        boards_.push_back({location, false, 0, 0});
        plug(static_cast<int>(boards_.size() - 1));
        return static_cast<int>(boards_.size() - 1);
    }
    int plug_bootloader(const std::string &location) override
    {
        boards_.push_back({location, true, 0, 0});
        plug(static_cast<int>(boards_.size() - 1));
        return static_cast<int>(boards_.size() - 1);
    }
    void unplug(int board) override
    {
        const Board &b = boards_[board];
        std::string usb = "/sys" + usb_path(b);
        if (!b.bootloader)
            uevent(usb + "/" + sysname(b) + ":1.1/tty/" + tty(b), "remove");
        uevent(usb + "/" + sysname(b) + ":1.0/" + hid_dir(b) + "/hidraw/" + hidraw(b), "remove");
        uevent(usb + "/" + sysname(b) + ":1.0", "remove");
        if (!b.bootloader)
            uevent(usb + "/" + sysname(b) + ":1.1", "remove");
        uevent(usb, "remove");
        umockdev_testbed_remove_device(tb_, usb.c_str());
        // The testbed keeps the bus and class links of what it removed; a re-plug adds them
        // again (with new nodes, which the testbed cannot make twice).
        gchar *root_dir = umockdev_testbed_get_root_dir(tb_);
        std::string root = root_dir;
        g_free(root_dir);
        for (const std::string &link :
             {"/sys/bus/usb/devices/" + sysname(b), "/sys/bus/usb/devices/" + sysname(b) + ":1.0",
              "/sys/bus/usb/devices/" + sysname(b) + ":1.1", "/sys/bus/hid/devices/" + hid_dir(b),
              "/sys/class/hidraw/" + hidraw(b), "/sys/class/tty/" + tty(b)})
            unlink((root + link).c_str());
    }
    void replug(int board) override { plug(board); }
    std::string key(int board) override
    {
        return hex(uint64_t(bus(boards_[board])) << 32 | boards_[board].devnum);
    }
    int notice_ms() const override { return 10000; }

private:
    struct Board {
        std::string location;
        bool bootloader;
        unsigned devnum;
        unsigned node;
    };

    // "usb-1-14-3" is port 3 of the hub on port 14 of bus 1: sysfs name "1-14.3".
    static unsigned bus(const Board &b) { return unsigned(std::stoul(b.location.substr(4))); }
    static std::string sysname(const Board &b)
    {
        std::string rest = b.location.substr(4);
        size_t dash = rest.find('-');
        std::string name = rest.substr(0, dash) + "-" + rest.substr(dash + 1);
        for (size_t i = name.find('-') + 1; i < name.size(); i++) {
            if (name[i] == '-')
                name[i] = '.';
        }
        return name;
    }
    static std::string usb_path(const Board &b)
    {
        return "/devices/pci0000:00/0000:00:14.0/usb" + std::to_string(bus(b)) + "/" + sysname(b);
    }
    static std::string hidraw(const Board &b) { return "hidraw" + std::to_string(b.node); }
    static std::string tty(const Board &b) { return "ttyACM" + std::to_string(b.node); }
    static std::string hid_dir(const Board &b)
    {
        return std::string(b.bootloader ? "0003:16C0:0478." : "0003:16C0:0483.") +
               std::to_string(1000 + b.node);
    }

    void plug(int board)
    {
        Board &b = boards_[board];
        b.devnum = next_devnum_++;
        b.node = next_node_++;
        std::string usb = usb_path(b), n = std::to_string(b.devnum);
        std::string pid = b.bootloader ? "0478" : "0483";
        std::string iface0 = usb + "/" + sysname(b) + ":1.0",
                    iface1 = usb + "/" + sysname(b) + ":1.1";
        std::string hid = iface0 + "/" + hid_dir(b);
        // Report descriptors: serial emulation (0xFFC9:0x04) and the bootloader's (0xFF9C:0x24).
        std::string descriptor = b.bootloader
                                     ? "069CFF0924A1017508150026FF0096400409019102C0"
                                     : "06C9FF0904A15C7508150026FF0095400975810295200976910295"
                                       "040976B102C0";
        std::string text = "P: " + usb + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=" +
                           std::to_string(bus(b)) + "\nE: DEVNUM=" + n +
                           "\nA: busnum=" + std::to_string(bus(b)) + "\\n\nA: devnum=" + n +
                           "\\n\nA: idVendor=16c0\\n\nA: idProduct=" + pid + "\\n\n" +
                           "A: manufacturer=Teensyduino\\n\nA: product=" +
                           (b.bootloader ? "HalfKay" : "USB Serial") +
                           "\\n\nA: serial=" + (b.bootloader ? "00ABCDEF" : "4242420") + "\\n\n\n";
        if (!b.bootloader)
            text += "P: " + iface1 + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n" +
                    "A: bInterfaceNumber=01\\n\n\nP: " + iface1 + "/tty/" + tty(b) +
                    "\nN: " + tty(b) + "\nE: DEVNAME=/dev/" + tty(b) + "\nE: SUBSYSTEM=tty\n\n";
        text += "P: " + iface0 + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\n" +
                "A: bInterfaceNumber=00\\n\n\nP: " + hid +
                "\nE: SUBSYSTEM=hid\nH: report_descriptor=" + descriptor + "\n\nP: " + hid +
                "/hidraw/" + hidraw(b) + "\nN: " + hidraw(b) + "\nE: DEVNAME=/dev/" + hidraw(b) +
                "\nE: SUBSYSTEM=hidraw\n";
        GError *error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_string(tb_, text.c_str(), &error))
            << (error ? error->message : "");

        uevent("/sys" + usb, "add");
        for (const std::string &iface :
             b.bootloader ? std::vector{iface0} : std::vector{iface1, iface0}) {
            uevent("/sys" + iface, "add");
            uevent("/sys" + iface, "bind");
        }
        if (!b.bootloader)
            uevent("/sys" + iface1 + "/tty/" + tty(b), "add");
        uevent("/sys" + hid + "/hidraw/" + hidraw(b), "add");
    }

    void uevent(const std::string &syspath, const char *action)
    {
        umockdev_testbed_uevent(tb_, syspath.c_str(), action);
    }

    UMockdevTestbed *tb_;
    std::vector<Board> boards_;
    unsigned next_devnum_ = 5;
    unsigned next_node_ = 0;
};

#endif

enum class Backend { UDEV, VIRTUAL };

// What a callback saw of a device, copied while the device is valid.
struct Seen {
    std::string key, location, path;
    kel_device_type type;
    kel_device_status status;
    uint8_t iface;
    uint16_t vid, pid, usage_page, usage;
    std::string manufacturer, product, serial;
    void *match_udata;
    // Number of log lines written before the callback saw the device.
    size_t log_lines;
};

struct Collector {
    std::vector<Seen> seen;
    // Result returned for the n-th device (1-based); 0 for every other.
    size_t stop_at = 0;
    int stop_result = 0;
};

int collect(kel_device *dev, void *udata)
{
    auto *c = static_cast<Collector *>(udata);
    auto text = [](const char *s) { return s ? std::string(s) : std::string("(null)"); };
    c->seen.push_back(
        {kel_device_get_key(dev), kel_device_get_location(dev), kel_device_get_path(dev),
         kel_device_get_type(dev), kel_device_get_status(dev), kel_device_get_iface(dev),
         kel_device_get_vid(dev), kel_device_get_pid(dev), kel_device_get_hid_usage_page(dev),
         kel_device_get_hid_usage(dev), text(kel_device_get_manufacturer(dev)),
         text(kel_device_get_product(dev)), text(kel_device_get_serial_number(dev)),
         kel_device_get_match_udata(dev), captured_log.size()});
    return c->seen.size() == c->stop_at ? c->stop_result : 0;
}

bool readable(int fd, int timeout)
{
    kel_poll_source source = {fd, nullptr, 0};
    return kel_poll(&source, 1, timeout) == 1 && source.ready;
}

class PlatformContract : public ::testing::TestWithParam<Backend>
{
protected:
    void SetUp() override
    {
        if (GetParam() == Backend::UDEV) {
#ifdef ORBFLASH_HAVE_UMOCKDEV
            const char *preload = getenv("LD_PRELOAD");
            if (!preload || !strstr(preload, "umockdev"))
                GTEST_SKIP() << "the udev backend runs under umockdev-wrapper";
            rig_ = std::make_unique<UdevRig>();
#else
            GTEST_SKIP() << "built without umockdev";
#endif
        } else {
            rig_ = std::make_unique<VirtualRig>();
        }
        captured_log.clear();
        kel_log_set_handler(capture_log, nullptr);
    }

    void TearDown() override
    {
        kel_monitor_free(monitor_);
        rig_.reset();
        kel_log_set_handler(kel_log_default_handler, nullptr);
    }

    void start(const kel_match_spec *specs = nullptr, unsigned int count = 0)
    {
        ASSERT_EQ(kel_monitor_new(specs, count, &monitor_), 0);
        ASSERT_EQ(kel_monitor_start(monitor_), 0);
    }

    std::vector<Seen> list()
    {
        Collector c;
        EXPECT_EQ(kel_monitor_list(monitor_, collect, &c), 0);
        return c.seen;
    }

    std::vector<Seen> enumerate()
    {
        Collector c;
        EXPECT_EQ(kel_enumerate(nullptr, 0, collect, &c), 0);
        return c.seen;
    }

    // Waits for the monitor's descriptor as long as a notification may take.
    bool notified()
    {
        return readable(kel_monitor_get_poll_handle(monitor_), rig_->notice_ms());
    }

    std::unique_ptr<Rig> rig_;
    kel_monitor *monitor_ = nullptr;
};

TEST_P(PlatformContract, InterfacesOfOneDeviceShareItsIdentityHidFirst)
{
    int board = rig_->plug_board("usb-1-14-3");

    std::vector<Seen> seen = enumerate();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].type, KEL_DEVICE_HID);
    EXPECT_EQ(seen[0].iface, 0);
    EXPECT_EQ(seen[0].usage_page, 0xFFC9);
    EXPECT_EQ(seen[0].usage, 0x04);
    EXPECT_EQ(seen[1].type, KEL_DEVICE_SERIAL);
    EXPECT_EQ(seen[1].iface, 1);
    for (const Seen &s : seen) {
        EXPECT_EQ(s.key, rig_->key(board));
        EXPECT_EQ(s.location, "usb-1-14-3");
        EXPECT_EQ(s.vid, 0x16c0);
        EXPECT_EQ(s.pid, 0x0483);
        EXPECT_EQ(s.manufacturer, "Teensyduino");
        EXPECT_EQ(s.product, "USB Serial");
        EXPECT_EQ(s.serial, "4242420");
        EXPECT_EQ(s.status, KEL_DEVICE_STATUS_ONLINE);
        EXPECT_EQ(s.match_udata, nullptr);
    }
    // Each description is written before the callback sees the device.
    EXPECT_EQ(
        count_log(KEL_LOG_DEBUG, "Enumerate HID device '" + rig_->key(board) + "' on iface 0"), 1u);
    EXPECT_EQ(
        count_log(KEL_LOG_DEBUG, "Enumerate serial device '" + rig_->key(board) + "' on iface 1"),
        1u);
    EXPECT_EQ(seen[0].log_lines, 1u);
    EXPECT_EQ(count_log(KEL_LOG_WARNING, ""), 0u);

    // Only the serial interface passes a serial specification; kel_find takes the first.
    kel_match_spec serial_only = {KEL_DEVICE_SERIAL, 0x16c0, 0, nullptr};
    kel_device *found = nullptr;
    ASSERT_EQ(kel_find(&serial_only, 1, &found), 1);
    EXPECT_EQ(kel_device_get_path(found), seen[1].path);
    kel_device_unref(found);

    // A re-plug is a new attachment with a new key.
    std::string first_key = seen[0].key;
    rig_->unplug(board);
    rig_->replug(board);
    seen = enumerate();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].key, first_key);
    EXPECT_EQ(seen[0].key, rig_->key(board));
    EXPECT_EQ(seen[1].key, seen[0].key);
}

TEST_P(PlatformContract, MonitorListsPresentDevicesAndFollowsArrivalsAndRemovals)
{
    int board = rig_->plug_board("usb-1-2");
    start();
    int fd = kel_monitor_get_poll_handle(monitor_);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

    EXPECT_EQ(list().size(), 2u);
    EXPECT_EQ(count_log(KEL_LOG_DEBUG, "Add HID device '" + rig_->key(board) + "'"), 1u);
    EXPECT_EQ(count_log(KEL_LOG_DEBUG, "Add serial device '" + rig_->key(board) + "'"), 1u);
    // Nothing pending: the descriptor is not readable and a refresh does nothing.
    EXPECT_FALSE(readable(fd, 0));
    Collector none;
    EXPECT_EQ(kel_monitor_refresh(monitor_, collect, &none), 0);
    EXPECT_TRUE(none.seen.empty());

    int bootloader = rig_->plug_bootloader("usb-1-3");
    int other = rig_->plug_board("usb-1-4");
    size_t before = captured_log.size();
    Collector arrivals;
    while (arrivals.seen.size() < 3u && notified())
        EXPECT_EQ(kel_monitor_refresh(monitor_, collect, &arrivals), 0);
    ASSERT_EQ(arrivals.seen.size(), 3u);
    EXPECT_EQ(arrivals.seen[0].key, rig_->key(bootloader));
    EXPECT_EQ(arrivals.seen[0].location, "usb-1-3");
    EXPECT_EQ(arrivals.seen[0].usage_page, 0xFF9C);
    EXPECT_EQ(arrivals.seen[0].usage, 0x24);
    EXPECT_EQ(arrivals.seen[0].serial, "00ABCDEF");
    for (size_t i = 0; i < 3; i++) {
        if (i) {
            EXPECT_EQ(arrivals.seen[i].key, rig_->key(other));
        }
        // Each arrival is reported after its own "Add" line.
        EXPECT_EQ(arrivals.seen[i].log_lines, before + i + 1);
        EXPECT_EQ(captured_log[before + i].msg.rfind("Add ", 0), 0u);
    }
    EXPECT_EQ(list().size(), 5u);
    EXPECT_FALSE(readable(fd, 0));

    rig_->unplug(board);
    ASSERT_TRUE(notified());
    before = captured_log.size();
    Collector removals;
    EXPECT_EQ(kel_monitor_refresh(monitor_, collect, &removals), 0);
    ASSERT_EQ(removals.seen.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_EQ(removals.seen[i].key, rig_->key(board));
        EXPECT_EQ(removals.seen[i].status, KEL_DEVICE_STATUS_DISCONNECTED);
        EXPECT_EQ(removals.seen[i].log_lines, before + i + 1);
        EXPECT_EQ(captured_log[before + i].msg, "Remove device '" + rig_->key(board) + "'");
    }
    std::vector<Seen> left = list();
    ASSERT_EQ(left.size(), 3u);
    for (const Seen &s : left)
        EXPECT_NE(s.key, rig_->key(board));
    EXPECT_FALSE(readable(fd, 0));
}

TEST_P(PlatformContract, ArrivalCallbackResultStopsTheRefreshAndLeavesTheRestPending)
{
    start();
    int fd = kel_monitor_get_poll_handle(monitor_);
    int first = rig_->plug_bootloader("usb-1-4");
    int second = rig_->plug_bootloader("usb-1-5");
    ASSERT_TRUE(notified());

    Collector stop;
    stop.stop_at = 1;
    stop.stop_result = 1;
    EXPECT_EQ(kel_monitor_refresh(monitor_, collect, &stop), 1);
    ASSERT_EQ(stop.seen.size(), 1u);
    EXPECT_EQ(stop.seen[0].key, rig_->key(first));
    EXPECT_EQ(list().size(), 1u);
    // The rest is still pending, and a negative result is passed on the same way.
    ASSERT_TRUE(readable(fd, 0));
    Collector negative;
    negative.stop_at = 1;
    negative.stop_result = -42;
    EXPECT_EQ(kel_monitor_refresh(monitor_, collect, &negative), -42);
    ASSERT_EQ(negative.seen.size(), 1u);
    EXPECT_EQ(negative.seen[0].key, rig_->key(second));
    EXPECT_EQ(list().size(), 2u);
    // Nothing is left (a backend may wake once more after a stopped refresh).
    Collector none;
    EXPECT_EQ(kel_monitor_refresh(monitor_, collect, &none), 0);
    EXPECT_TRUE(none.seen.empty());
    EXPECT_FALSE(readable(fd, 0));

    // A removal callback's result is ignored: both interfaces of a board go.
    int board = rig_->plug_board("usb-1-6");
    Collector arrivals;
    while (arrivals.seen.size() < 2u && notified())
        EXPECT_EQ(kel_monitor_refresh(monitor_, collect, &arrivals), 0);
    EXPECT_EQ(list().size(), 4u);
    rig_->unplug(board);
    ASSERT_TRUE(notified());
    Collector removals;
    removals.stop_at = 1;
    removals.stop_result = 5;
    EXPECT_EQ(kel_monitor_refresh(monitor_, collect, &removals), 0);
    EXPECT_EQ(removals.seen.size(), 2u);
    EXPECT_EQ(list().size(), 2u);
}

TEST_P(PlatformContract, StoppedMonitorDropsItsNotificationsAndStartListsAgain)
{
    kel_match_spec serial_only = {KEL_DEVICE_SERIAL, 0, 0, nullptr};
    start(&serial_only, 1);
    int fd = kel_monitor_get_poll_handle(monitor_);

    // A bootloader is no serial device: whatever its arrival wakes (udev notices every node),
    // nothing is reported and nothing stays pending.
    rig_->plug_bootloader("usb-1-5");
    readable(fd, rig_->notice_ms());
    Collector c;
    EXPECT_EQ(kel_monitor_refresh(monitor_, collect, &c), 0);
    EXPECT_TRUE(c.seen.empty());
    EXPECT_FALSE(readable(fd, 0));

    // Once stopped, arrivals neither queue nor wake the caller; the descriptor number stays.
    kel_monitor_stop(monitor_);
    rig_->plug_board("usb-1-2");
    EXPECT_FALSE(readable(fd, rig_->notice_ms() ? 200 : 0));
    EXPECT_EQ(kel_monitor_refresh(monitor_, collect, &c), 0);
    EXPECT_TRUE(c.seen.empty());
    EXPECT_EQ(kel_monitor_get_poll_handle(monitor_), fd);

    // Started again, the serial interface present now is listed.
    ASSERT_EQ(kel_monitor_start(monitor_), 0);
    std::vector<Seen> listed = list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].type, KEL_DEVICE_SERIAL);
    EXPECT_EQ(listed[0].location, "usb-1-2");
}

INSTANTIATE_TEST_SUITE_P(Backends, PlatformContract,
                         ::testing::Values(Backend::UDEV, Backend::VIRTUAL),
                         [](const ::testing::TestParamInfo<Backend> &info) {
                             return info.param == Backend::UDEV ? "Udev" : "Virtual";
                         });

} // namespace
