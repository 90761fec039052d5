// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include <libkel/device.h>
#include <libkel/htable.h>

#include "libkel_test_util.h"

namespace
{

// Tests device records, the hash table that lists them and the text they log, all on made-up
// records. make_test_device hands the test one reference; adding the record to the table takes
// another, which removal or a clear gives back. In the list tests a recording callback stores what
// it sees in calls and returns callback_result, so a test sets that value before the call it
// checks and puts it back to 0 before listed(), which expects a listing that succeeds. The last
// tests compare the full log text and check that a port does not open on a disconnected device.
TEST(DeviceRecord, AccessorsReadTheRecord)
{
    int udata;
    test_device_info info;
    info.type = KEL_DEVICE_HID;
    info.key = "2f";
    info.iface = 3;
    info.path = "/dev/hidraw4";
    info.location = "usb-1-4-2";
    info.vid = 0x16c0;
    info.pid = 0x0478;
    info.manufacturer = "Maker";
    info.product = "Board";
    info.serial_number = "1234";
    info.hid_usage_page = 0xff9c;
    info.hid_usage = 0x24;
    kel_device *dev = make_test_device(info);
    // Only the address of udata is compared below and its value is not read, so it can stay
    // uninitialised.
    dev->match_udata = &udata;

    EXPECT_STREQ(kel_device_get_key(dev), "2f");
    EXPECT_EQ(kel_device_get_type(dev), KEL_DEVICE_HID);
    EXPECT_EQ(kel_device_get_status(dev), KEL_DEVICE_STATUS_ONLINE);
    EXPECT_STREQ(kel_device_get_location(dev), "usb-1-4-2");
    EXPECT_STREQ(kel_device_get_path(dev), "/dev/hidraw4");
    EXPECT_EQ(kel_device_get_vid(dev), 0x16c0);
    EXPECT_EQ(kel_device_get_pid(dev), 0x0478);
    EXPECT_EQ(kel_device_get_iface(dev), 3);
    EXPECT_STREQ(kel_device_get_manufacturer(dev), "Maker");
    EXPECT_STREQ(kel_device_get_product(dev), "Board");
    EXPECT_STREQ(kel_device_get_serial_number(dev), "1234");
    EXPECT_EQ(kel_device_get_match_udata(dev), &udata);
    EXPECT_EQ(kel_device_get_hid_usage_page(dev), 0xff9c);
    EXPECT_EQ(kel_device_get_hid_usage(dev), 0x24);
    kel_device_unref(dev);
}

TEST(DeviceRecord, ReferencesFromManyThreads)
{
    kel_device *dev = make_test_device({});
    // The call returns its argument, which is what lets the threads below nest it inside
    // kel_device_unref. It also leaves two references: one for the extra thread to drop and one
    // for the test.
    EXPECT_EQ(kel_device_ref(dev), dev);

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([dev] {
            // Each pass takes a reference and drops it again, so 4 threads with 10000 passes each
            // add up to no change. An update lost between threads would show in the final count.
            for (int i = 0; i < 10000; i++)
                kel_device_unref(kel_device_ref(dev));
        });
    }
    // The last reference may be dropped by whichever thread ends last.
    threads.emplace_back([dev] { kel_device_unref(dev); });
    // The count is settled only after the joins; before that a thread may still hold a reference
    // in the middle of a pass.
    for (auto &t : threads)
        t.join();
    // Creation gives 1, the explicit ref makes it 2, the loops cancel out and the extra thread
    // drops one. The remaining reference belongs to the test, so the record can still be read
    // here.
    EXPECT_EQ(dev->refcount.load(), 1u);
    kel_device_unref(dev);
    // Dropping a null device has to be harmless.
    kel_device_unref(nullptr);
}

// A monitor-style device list with a recording callback.
class DeviceListTest : public LogCaptureTest
{
protected:
    // The base class is set up first here and torn down last below, so log capture spans the whole
    // life of the table.
    void SetUp() override
    {
        LogCaptureTest::SetUp();
        // With 64 buckets a hash of 97 lands in bucket 97 - 64 = 33. ListOrderAndEarlyStop relies
        // on this size for its expected order.
        ASSERT_EQ(_kel_htable_init(&devices, 64), 0);
    }
    void TearDown() override
    {
        // The clear drops the references held by the table and has to come before the release,
        // which takes away the table through which the devices are found.
        _kel_monitor_clear_devices(&devices);
        _kel_htable_release(&devices);
        // The fixture's own references go last, so a test can look at the status and count of a
        // device after it has left the table.
        for (kel_device *dev : created)
            kel_device_unref(dev);
        LogCaptureTest::TearDown();
    }

    // The returned device stays owned by the fixture through created, so a test must not unref it.
    // With nothing else done its count is 1.
    kel_device *make(const char *key, uint8_t iface, kel_device_type type = KEL_DEVICE_SERIAL)
    {
        test_device_info info;
        info.key = key;
        info.iface = iface;
        info.type = type;
        kel_device *dev = make_test_device(info);
        created.push_back(dev);
        return dev;
    }

    // Holds copies of what the callback saw. The key is a std::string because a removed device may
    // be freed soon after its callback, when the table held the last reference.
    struct seen {
        std::string key;
        unsigned iface;
        kel_device_status status;
    };
    // Static so that it fits the plain function pointer of the monitor calls; the fixture travels
    // in udata.
    static int record(kel_device *dev, void *udata)
    {
        auto self = static_cast<DeviceListTest *>(udata);
        self->calls.push_back({dev->key, dev->iface, kel_device_get_status(dev)});
        return self->callback_result;
    }

    // Gives the listed devices as "key/iface" in listing order. calls is cleared before and after,
    // so the result has no older entries and the listing leaves none behind for a later check.
    // callback_result must be 0 here, as another value ends the listing early.
    std::vector<std::string> listed()
    {
        calls.clear();
        EXPECT_EQ(_kel_monitor_list(&devices, record, this), 0);
        std::vector<std::string> ids;
        for (const auto &c : calls)
            ids.push_back(c.key + "/" + std::to_string(c.iface));
        calls.clear();
        return ids;
    }

    kel_htable devices = {};
    std::vector<kel_device *> created;
    std::vector<seen> calls;
    // What record returns: an add passes it on, a removal ignores it and a listing stops when it
    // is not 0.
    int callback_result = 0;
};

TEST_F(DeviceListTest, AddTakesReferenceAndReturnsCallbackResult)
{
    kel_device *a = make("1a", 0);
    callback_result = 5;
    // The 5 comes back unchanged, yet the device is stored: a callback result other than 0 does
    // not undo the add.
    EXPECT_EQ(_kel_monitor_add(&devices, a, record, this), 5);
    // One reference is in created and one in the table.
    EXPECT_EQ(a->refcount.load(), 2u);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].key, "1a");
    EXPECT_TRUE(_kel_monitor_has_device(&devices, "1a", 0));
    EXPECT_FALSE(_kel_monitor_has_device(&devices, "1a", 1));
    EXPECT_FALSE(_kel_monitor_has_device(&devices, "1b", 0));

    // Without a callback the result is 0.
    EXPECT_EQ(_kel_monitor_add(&devices, make("1a", 1), nullptr, nullptr), 0);
    EXPECT_TRUE(_kel_monitor_has_device(&devices, "1a", 1));
}

TEST_F(DeviceListTest, DuplicateKeyAndIfaceIsIgnored)
{
    // Two separate records with equal key and iface, so the duplicate has to be found by these
    // values and not by address.
    kel_device *first = make("1a", 0);
    kel_device *again = make("1a", 0);
    ASSERT_EQ(_kel_monitor_add(&devices, first, nullptr, nullptr), 0);
    // Throws away the log line of the first add, so that the check further down sees only what the
    // second add logs.
    taken_lines();

    callback_result = 9;
    // A result of 0 instead of 9 shows that the callback did not run for the duplicate.
    EXPECT_EQ(_kel_monitor_add(&devices, again, record, this), 0);
    EXPECT_TRUE(calls.empty());
    // The table took no reference to the ignored device, which leaves its creator as the only
    // owner.
    EXPECT_EQ(again->refcount.load(), 1u);
    EXPECT_TRUE(taken_lines().empty()); // no second "Add"
    callback_result = 0;
    EXPECT_EQ(listed(), (std::vector<std::string>{"1a/0"}));
}

TEST_F(DeviceListTest, RemoveTakesEveryInterfaceOfTheKey)
{
    // Two devices of different type and iface share the key "1a", since removal goes by the key
    // alone.
    kel_device *hid = make("1a", 0, KEL_DEVICE_HID);
    kel_device *serial = make("1a", 1);
    kel_device *other = make("2b", 0);
    for (kel_device *dev : {hid, serial, other})
        ASSERT_EQ(_kel_monitor_add(&devices, dev, nullptr, nullptr), 0);
    taken_lines();

    callback_result = 3; // ignored by removals
    _kel_monitor_remove(&devices, "1a", record, this);
    ASSERT_EQ(calls.size(), 2u);
    for (const auto &c : calls) {
        EXPECT_EQ(c.key, "1a");
        // The status has already changed when the callback runs, so a callback can tell a removal
        // from an add.
        EXPECT_EQ(c.status, KEL_DEVICE_STATUS_DISCONNECTED);
    }
    // Bucket order: newest first.
    EXPECT_EQ(calls[0].iface, 1u);
    EXPECT_EQ(calls[1].iface, 0u);

    // One line for each removed device and none for "2b", which stays listed.
    auto lines = taken_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, KEL_LOG_DEBUG);
    EXPECT_EQ(lines[0].msg, "Remove device '1a'");

    // The holders of other references keep valid, disconnected records.
    EXPECT_EQ(kel_device_get_status(hid), KEL_DEVICE_STATUS_DISCONNECTED);
    // The table's reference is gone and the one in created is left.
    EXPECT_EQ(hid->refcount.load(), 1u);
    EXPECT_EQ(kel_device_get_status(other), KEL_DEVICE_STATUS_ONLINE);
    callback_result = 0;
    EXPECT_EQ(listed(), (std::vector<std::string>{"2b/0"}));

    // A key that is not listed changes nothing.
    _kel_monitor_remove(&devices, "ffff", nullptr, nullptr);
    EXPECT_EQ(listed(), (std::vector<std::string>{"2b/0"}));
}

TEST_F(DeviceListTest, RemoveWithTheKeyOfAListedDevice)
{
    // The only references are the table's, so the key text dies with the first device.
    for (uint8_t iface : {0, 1, 2}) {
        kel_device *dev = nullptr;
        test_device_info info;
        info.key = "abc";
        info.iface = iface;
        dev = make_test_device(info);
        ASSERT_EQ(_kel_monitor_add(&devices, dev, nullptr, nullptr), 0);
        kel_device_unref(dev);
    }
    // The newest entry heads the bucket, so this is the device with iface 2, the first one to be
    // removed. Its own key is passed as the argument, and that text may be freed while the devices
    // with iface 1 and 0 still have to be matched.
    kel_device *first = _kel_container_of(
        _kel_htable_get_head(&devices, _kel_htable_hash_str("abc"))->next, kel_device, hnode);
    _kel_monitor_remove(&devices, first->key, record, this);
    EXPECT_EQ(calls.size(), 3u);
    EXPECT_TRUE(listed().empty());
}

TEST_F(DeviceListTest, ListOrderAndEarlyStop)
{
    // Keys "a", "b", "c" hash to 97, 98, 99 (buckets 33, 34, 35); "a" twice.
    ASSERT_EQ(_kel_monitor_add(&devices, make("c", 0), nullptr, nullptr), 0);
    ASSERT_EQ(_kel_monitor_add(&devices, make("a", 0), nullptr, nullptr), 0);
    ASSERT_EQ(_kel_monitor_add(&devices, make("b", 0), nullptr, nullptr), 0);
    ASSERT_EQ(_kel_monitor_add(&devices, make("a", 1), nullptr, nullptr), 0);
    // Buckets are walked in ascending order and each from its newest entry, so "a/1" precedes
    // "a/0", and "c" comes last although it was added first.
    EXPECT_EQ(listed(), (std::vector<std::string>{"a/1", "a/0", "b/0", "c/0"}));

    struct counter {
        int n = 0;
    } count;
    // Without captures the lambda converts to the callback's function pointer type, so the count
    // has to travel through udata.
    auto stop_second = [](kel_device *, void *udata) -> int {
        return ++static_cast<counter *>(udata)->n == 2 ? 7 : 0;
    };
    // Four devices are listed. The callback returns 0, then 7; the walk ends there with 7 as its
    // result, and n stays at 2.
    EXPECT_EQ(_kel_monitor_list(&devices, stop_second, &count), 7);
    EXPECT_EQ(count.n, 2);
}

TEST_F(DeviceListTest, ClearDropsReferencesWithoutCallbacks)
{
    kel_device *a = make("a", 0);
    kel_device *b = make("b", 0);
    ASSERT_EQ(_kel_monitor_add(&devices, a, nullptr, nullptr), 0);
    ASSERT_EQ(_kel_monitor_add(&devices, b, nullptr, nullptr), 0);
    _kel_monitor_clear_devices(&devices);
    EXPECT_EQ(a->refcount.load(), 1u);
    EXPECT_EQ(b->refcount.load(), 1u);
    // A clear is not a removal: the device is still online and only the table has let go of it.
    EXPECT_EQ(kel_device_get_status(a), KEL_DEVICE_STATUS_ONLINE);
    EXPECT_TRUE(listed().empty());
    EXPECT_FALSE(_kel_monitor_has_device(&devices, "a", 0));
    // Devices can be added again after a clear.
    ASSERT_EQ(_kel_monitor_add(&devices, a, nullptr, nullptr), 0);
    EXPECT_EQ(listed(), (std::vector<std::string>{"a/0"}));
}

using DeviceLogTest = LogCaptureTest;

// Compares the whole text for one device of each type. IDs are padded to four digits, so 0x483
// prints as 0483, unset strings print as (none), and the usage line appears for HID only.
TEST_F(DeviceLogTest, DescriptionText)
{
    // No type is set, and the expected text shows that the default is serial.
    test_device_info serial;
    serial.key = "1f0";
    serial.iface = 0;
    serial.vid = 0x16c0;
    serial.pid = 0x483;
    serial.location = "usb-3-1";
    serial.manufacturer = "Maker";
    serial.serial_number = "4242";
    kel_device *dev = make_test_device(serial);
    _kel_device_log(dev, "Add");
    kel_device_unref(dev);

    test_device_info hid;
    hid.type = KEL_DEVICE_HID;
    hid.key = "20";
    hid.iface = 2;
    hid.vid = 0x16c0;
    hid.pid = 0x478;
    hid.location = "usb";
    hid.hid_usage_page = 0xff9c;
    hid.hid_usage = 0x1e;
    dev = make_test_device(hid);
    _kel_device_log(dev, "Enumerate");
    kel_device_unref(dev);

    auto lines = taken_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, KEL_LOG_DEBUG);
    EXPECT_EQ(lines[0].err, 0);
    EXPECT_EQ(lines[0].msg, "Add serial device '1f0' on iface 0\n"
                            "  - USB VID/PID = 16c0:0483, USB location = usb-3-1\n"
                            "  - USB manufacturer = Maker, product = (none), S/N = 4242");
    EXPECT_EQ(lines[1].msg, "Enumerate HID device '20' on iface 2\n"
                            "  - USB VID/PID = 16c0:0478, USB location = usb\n"
                            "  - USB manufacturer = (none), product = (none), S/N = (none)\n"
                            "  - HID usage page = 0xff9c, HID usage = 0x1e");
}

using PortTest = LogCaptureTest;

TEST_F(PortTest, OpenOnDisconnectedDeviceFails)
{
    for (kel_device_type type : {KEL_DEVICE_SERIAL, KEL_DEVICE_HID}) {
        test_device_info info;
        info.type = type;
        // A path that exists: the open must not even be tried.
        info.path = "/dev/null";
        kel_device *dev = make_test_device(info);
        // Plays the unplug by setting the status directly, with no monitor involved.
        _kel_device_set_status(dev, KEL_DEVICE_STATUS_DISCONNECTED);

        // A marker that is compared but not dereferenced: a failed open must leave the caller's
        // pointer as it was.
        kel_port *port = reinterpret_cast<kel_port *>(0x1);
        EXPECT_EQ(kel_port_open(dev, KEL_PORT_MODE_RW, &port), KEL_ERROR_NOT_FOUND);
        EXPECT_EQ(port, reinterpret_cast<kel_port *>(0x1));
        // The failed open has not kept a reference to the device.
        EXPECT_EQ(dev->refcount.load(), 1u);
        EXPECT_EQ(taken_errors(),
                  (std::vector<std::string>{"Device '/dev/null' is not connected"}));
        kel_device_unref(dev);
    }
    kel_port_close(nullptr);
}

} // namespace
