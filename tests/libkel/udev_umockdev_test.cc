// SPDX-License-Identifier: MIT
// The udev device source against a mocked sysfs and udev (umockdev), beyond the platform
// contract test: a recorded board, HID usages from report descriptors, locations from port
// paths, and a device seen by the scan and an event. Runs under umockdev-wrapper.

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libudev.h>
#include <umockdev.h>

#include <libkel/common.h>
#include <libkel/device.h>
#include <libkel/monitor.h>
#include <libkel/platform_priv.h>

#include "libkel_test_util.h"

namespace
{

// The recorded board hangs on bus 1 at port 16.3. COMPOSITE is its syspath, from which the tests
// build the paths of its interfaces for events.
const char *const USB1 = "/sys/devices/pci0000:00/0000:00:14.0/usb1";
const std::string COMPOSITE = std::string(USB1) + "/1-16/1-16.3";

// Returns the text of a data file without its comment lines. Blank lines are kept, since they
// separate the device blocks of a description. A file that cannot be opened gives an empty string.
std::string read_file(const std::string &name)
{
    std::ifstream in(std::string(ORBFLASH_TEST_DATA) + "/udev/" + name);
    std::string text, line;
    // '#' lines are comments of the data files; umockdev does not take them.
    while (std::getline(in, line)) {
        if (line.empty() || line[0] != '#')
            text += line + "\n";
    }
    return text;
}

// Parses hex bytes separated by white space and stops at the first token that is not hex. A
// missing file gives an empty vector, which callers have to check for.
std::vector<uint8_t> read_hex(const std::string &name)
{
    std::ifstream file(std::string(ORBFLASH_TEST_DATA) + "/udev/" + name);
    std::stringstream in;
    in << file.rdbuf();
    std::vector<uint8_t> bytes;
    // An unsigned int, because extraction into a uint8_t would read a single character and not a
    // number.
    unsigned int byte;
    while (in >> std::hex >> byte)
        bytes.push_back(static_cast<uint8_t>(byte));
    return bytes;
}

// What a callback saw of a device, copied while the device is valid.
struct Seen {
    std::string key, location, path;
    kel_device_type type;
    kel_device_status status;
    uint16_t vid, pid, usage_page, usage;
    uint8_t iface;
    std::string manufacturer, product, serial;
};

// Passed to collect() as its user data. stop_result is what the callback returns; 0 lets the
// iteration go on.
struct Collector {
    std::vector<Seen> seen;
    int stop_result = 0;
};

int collect(kel_device *dev, void *udata)
{
    auto *c = static_cast<Collector *>(udata);
    // A std::string cannot be built from a null pointer, so a text the device lacks is stored as
    // "(null)".
    auto text = [](const char *s) { return s ? std::string(s) : std::string("(null)"); };
    // The values are matched to Seen by position, so this list and the member order of that struct
    // must change together.
    c->seen.push_back({kel_device_get_key(dev), kel_device_get_location(dev),
                       kel_device_get_path(dev), kel_device_get_type(dev),
                       kel_device_get_status(dev), kel_device_get_vid(dev), kel_device_get_pid(dev),
                       kel_device_get_hid_usage_page(dev), kel_device_get_hid_usage(dev),
                       kel_device_get_iface(dev), text(kel_device_get_manufacturer(dev)),
                       text(kel_device_get_product(dev)), text(kel_device_get_serial_number(dev))});
    return c->stop_result;
}

// True if the handle becomes ready within the timeout; a timeout of 0 just tests its present
// state.
bool readable(int fd, int timeout)
{
    kel_poll_source source = {fd, nullptr, 0};
    return kel_poll(&source, 1, timeout) == 1 && source.ready;
}

class UdevTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without the wrapper's preloaded library, lookups would reach the devices of the real
        // system, so the test stops before it creates anything.
        const char *preload = getenv("LD_PRELOAD");
        ASSERT_TRUE(preload && strstr(preload, "umockdev"))
            << "run this test under umockdev-wrapper";
        tb_ = umockdev_testbed_new();
        ASSERT_NE(tb_, nullptr);
        // The log buffer is shared between tests, and the tests count lines in it, so each must
        // start from an empty one.
        captured_log.clear();
        kel_log_set_handler(capture_log, nullptr);
    }

    void TearDown() override
    {
        kel_log_set_handler(kel_log_default_handler, nullptr);
        // The monitor is freed while the testbed it watches still exists. This also runs after a
        // SetUp that failed early, when tb_ is still null.
        kel_monitor_free(monitor_);
        if (tb_)
            g_object_unref(tb_);
    }

    // Adds the devices of a umockdev description, in which P: gives the device path, N: the node,
    // E: a udev property and A: a sysfs attribute.
    void add(const std::string &description)
    {
        GError *error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_string(tb_, description.c_str(), &error))
            << (error ? error->message : "");
    }

    // A USB device at @sysname (under usb1) with one HID interface, whose report descriptor
    // is @descriptor (none when empty).
    std::string add_hid_device(const std::string &sysname, int devnum, int hidraw,
                               std::vector<uint8_t> descriptor)
    {
        std::string usb = "/devices/pci0000:00/0000:00:14.0/usb1/" + sysname;
        std::string iface = usb + "/" + sysname + ":1.0";
        // Adding 10 keeps the suffix at two digits, so hidraw 0 gives 0478.0010 and hidraw 9 gives
        // 0478.0019.
        std::string hid = iface + "/0003:16C0:0478.00" + std::to_string(10 + hidraw);
        std::string node = "hidraw" + std::to_string(hidraw);
        std::string n = std::to_string(devnum);
        // Four nested devices: the USB device, its interface, the HID device and the hidraw node.
        // The parents carry the IDs, serial number and interface number, the last one the device
        // node.
        add("P: " + usb + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=001\nE: DEVNUM=" +
            n + "\nA: busnum=1\nA: devnum=" + n +
            "\nA: idVendor=16c0\nA: idProduct=0478\nA: serial=00ABCDEF\n\n" + "P: " + iface +
            "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\n\n" +
            "P: " + hid + "\nE: SUBSYSTEM=hid\n\n" + "P: " + hid + "/hidraw/" + node +
            "\nN: " + node + "\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/" + node + "\n");
        // The descriptor is set as a binary attribute because it may contain zero bytes, which a
        // text value could not hold. The device must already exist, and this call takes the path
        // with /sys, unlike the P: lines.
        if (!descriptor.empty())
            umockdev_testbed_set_attribute_binary(tb_, ("/sys" + hid).c_str(), "report_descriptor",
                                                  descriptor.data(),
                                                  static_cast<gssize>(descriptor.size()));
        return "/sys" + usb;
    }

    // Sends the event alone; the devices in the testbed stay as they are.
    void uevent(const std::string &syspath, const char *action)
    {
        umockdev_testbed_uevent(tb_, syspath.c_str(), action);
    }

    // Without arguments the monitor has no match specs and takes in every supported device.
    void start_monitor(const kel_match_spec *specs = nullptr, unsigned int count = 0)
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

    UMockdevTestbed *tb_ = nullptr;
    kel_monitor *monitor_ = nullptr;
};

TEST_F(UdevTest, RecordedBoardGivesItsNodesAndASerialLineOffUsbIsNoCandidate)
{
    // What every backend must do is in the platform contract test; here the nodes and the
    // key (bus 1, device 5) of a board recorded from a real system.
    add(read_file("composite.umockdev"));
    add("P: /devices/platform/serial8250/tty/ttyS0\nN: ttyS0\nE: SUBSYSTEM=tty\n"
        "E: DEVNAME=/dev/ttyS0\n");

    Collector c;
    ASSERT_EQ(kel_enumerate(nullptr, 0, collect, &c), 0);
    // The serial line ttyS0 has no USB parent and would be a third entry if it were taken.
    ASSERT_EQ(c.seen.size(), 2u);
    EXPECT_EQ(c.seen[0].path, "/dev/hidraw0");
    EXPECT_EQ(c.seen[1].path, "/dev/ttyACM0");
    for (const Seen &s : c.seen) {
        // The bus number followed by the device number in eight digits: 1 and 00000005.
        EXPECT_EQ(s.key, "100000005");
        EXPECT_EQ(s.location, "usb-1-16-3");
    }
    EXPECT_EQ(count_log(KEL_LOG_WARNING, ""), 0u);
}

TEST_F(UdevTest, HidUsageComesFromTheReportDescriptor)
{
    struct Case {
        const char *file;
        uint16_t page, usage;
    };
    const Case cases[] = {
        {"keyboard.hex", 0x0001, 0x0006},
        {"bootloader.hex", 0xFF9C, 0x0024},
        {"rawhid.hex", 0xFFAB, 0x0200},
        {"consumer_extended.hex", 0x000C, 0x0001},
    };
    int n = 0;
    for (const Case &test : cases) {
        std::vector<uint8_t> desc = read_hex(test.file);
        ASSERT_FALSE(desc.empty()) << test.file;
        // The hidraw number equals the index of the case, which the check below relies on. The
        // first case becomes port 1-1, device number 10 and hidraw0.
        add_hid_device("1-" + std::to_string(n + 1), 10 + n, n, desc);
        n++;
    }
    // Without a report descriptor the device still comes, with a warning and no usage.
    add_hid_device("1-9", 30, 9, {});

    Collector c;
    ASSERT_EQ(kel_enumerate(nullptr, 0, collect, &c), 0);
    ASSERT_EQ(c.seen.size(), std::size(cases) + 1);
    for (const Seen &s : c.seen) {
        if (s.path == "/dev/hidraw9") {
            EXPECT_EQ(s.usage_page, 0);
            EXPECT_EQ(s.usage, 0);
            continue;
        }
        // The last digit of the node path leads back to the case, so the order of enumeration does
        // not matter: /dev/hidraw2 belongs to cases[2]. This works for single-digit nodes.
        int index = s.path.back() - '0';
        ASSERT_GE(index, 0);
        ASSERT_LT(index, static_cast<int>(std::size(cases)));
        EXPECT_EQ(s.usage_page, cases[index].page) << cases[index].file;
        EXPECT_EQ(s.usage, cases[index].usage) << cases[index].file;
        EXPECT_EQ(s.serial, "00ABCDEF");
    }
    EXPECT_EQ(count_log(KEL_LOG_WARNING, "Invalid HID values for '/dev/hidraw9"), 1u);
    // The total is also 1, so none of the devices with a descriptor caused the warning.
    EXPECT_EQ(count_log(KEL_LOG_WARNING, "Invalid HID values"), 1u);
}

TEST_F(UdevTest, LocationFromPortPath)
{
    struct Case {
        const char *sysname;
        const char *location; // null: no location
    };
    // A dash or dot in the port path becomes a dash, and a root hub such as usb2 gives its bus
    // number alone. A name without a bus number, without a port, or with an interface suffix has
    // no location.
    const Case cases[] = {
        {"1-2.3", "usb-1-2-3"}, {"3-16.20.1", "usb-3-16-20-1"},
        {"2-1", "usb-2-1"},     {"12-1.2.3.4.5.6.7", "usb-12-1-2-3-4-5-6-7"},
        {"usb2", "usb-2"},      {"usb", nullptr},
        {"1-", nullptr},        {"1-2:1.0", nullptr},
    };

    struct udev *udev = udev_new();
    ASSERT_NE(udev, nullptr);
    for (const Case &test : cases) {
        std::string path = "/devices/platform/loc/" + std::string(test.sysname);
        add("P: " + path + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n");
        struct udev_device *dev = udev_device_new_from_syspath(udev, ("/sys" + path).c_str());
        ASSERT_NE(dev, nullptr) << test.sysname;

        char buf[64];
        // Calls the backend's function directly, with the udev device standing as the platform
        // object. It returns 1 when buf was filled and 0 when there is no location.
        int r = _kel_platform_udev.get_location(reinterpret_cast<kel_platform_object *>(dev), buf,
                                                sizeof(buf));
        if (test.location) {
            EXPECT_EQ(r, 1) << test.sysname;
            EXPECT_STREQ(buf, test.location) << test.sysname;
        } else {
            EXPECT_EQ(r, 0) << test.sysname;
        }
        udev_device_unref(dev);
    }
    udev_unref(udev);
}

TEST_F(UdevTest, DeviceSeenByTheScanAndAnEventIsListedOnce)
{
    // The add event of a device that the start-up scan already listed: what happens when it
    // arrives between the monitor's start of listening and the scan.
    add(read_file("composite.umockdev"));
    // The start-up scan lists both interfaces of the board, so the two events below concern
    // devices the monitor already knows.
    start_monitor();
    int fd = kel_monitor_get_poll_handle(monitor_);
    uevent(COMPOSITE + "/1-16.3:1.0/0003:16C0:0483.0007/hidraw/hidraw0", "add");
    uevent(COMPOSITE + "/1-16.3:1.1/tty/ttyACM0", "add");
    // Waits for the events to arrive; refreshing earlier could pass without having handled
    // anything.
    ASSERT_TRUE(readable(fd, 10000));

    Collector c;
    EXPECT_EQ(kel_monitor_refresh(monitor_, collect, &c), 0);
    // Refresh reports changes, and a repeated add of a known device is none.
    EXPECT_TRUE(c.seen.empty());
    EXPECT_EQ(list().size(), 2u);
    // The log reaches back to SetUp, so the count covers scan and event together: the scan adds
    // the device and the event must not add it again.
    EXPECT_EQ(count_log(KEL_LOG_DEBUG, "Add HID device"), 1u);
    EXPECT_EQ(count_log(KEL_LOG_DEBUG, "Add serial device"), 1u);
    // The refresh must also have consumed the events, or a caller polling this handle would keep
    // waking up for nothing.
    EXPECT_FALSE(readable(fd, 0));
}

} // namespace
