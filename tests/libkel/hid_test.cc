// SPDX-License-Identifier: MIT
/*
 * HID ports on virtual HID devices: the report ID convention, the queue of input reports
 * and its poll handle, removal, write-only ports and feature reports.
 */

#include <gtest/gtest.h>

#include <poll.h>
#include <string.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libkel/common.h>
#include <libkel/device.h>
#include <libkel/hid.h>
#include <kelsim/virtual_bus.h>

#include "libkel/device_priv.h"
#include "libkel/hid_priv.h"
#include "libkel/libkel_test_util.h"

namespace
{

using Bytes = std::vector<uint8_t>;
using namespace kel_virtual;

/* One report as the device side saw it: ID beside the data. */
struct Received {
    uint8_t id;
    Bytes data;
    // Lets whole vectors of reports be compared with the expected ones.
    bool operator==(const Received &o) const { return id == o.id && data == o.data; }
};

// Holds one virtual USB device, its record and a port on it. plug_and_open builds the chain from
// the endpoint up to the port, and TearDown takes it down starting from the port. The handlers set
// on the endpoint store what arrives at the device side, so a test can compare both ends.
class HidPortTest : public ::testing::Test
{
protected:
    void SetUp() override { Bus::get().enable(); }

    void TearDown() override
    {
        // The port goes first, while the device record it was opened on is still held. It is null
        // when the open failed or a test has closed it.
        kel_port_close(port_);
        // Some tests detach the device themselves, so only one that is still attached is detached
        // here.
        if (usb_ && usb_->attached())
            Bus::get().detach(usb_);
        kel_device_unref(dev_);
    }

    /* Plugs a virtual HID interface and opens a port on it. */
    void plug_and_open(HidInfo info, kel_port_mode mode)
    {
        endpoint_ = HidEndpoint::create(info);
        // The handler keeps a pointer to the fixture, so the fixture must outlive the writes. It
        // takes mutex_ because the test reads the same vector.
        endpoint_->set_output_handler([this](uint8_t id, const uint8_t *data, size_t size) {
            std::lock_guard<std::mutex> lock(mutex_);
            outputs_.push_back({id, Bytes(data, data + size)});
            return true;
        });
        endpoint_->set_feature_handler([this](uint8_t id, const uint8_t *data, size_t size) {
            std::lock_guard<std::mutex> lock(mutex_);
            features_.push_back({id, Bytes(data, data + size)});
            return true;
        });

        UsbIdentity identity;
        identity.vid = 0x16c0;
        identity.pid = 0x0486;
        identity.location = "usb-1-1";
        usb_ = UsbDevice::create(identity);
        ASSERT_TRUE(usb_);
        ObjectRef service = usb_->add_hid(usb_->add_interface(0), endpoint_);
        ASSERT_TRUE(Bus::get().attach(usb_));

        // Kept in a member because the expected error messages are built from it, and so that the
        // pointer given to make_test_device stays valid as long as the record is in use.
        path_ = service->path();
        dev_ = make_test_device({.type = KEL_DEVICE_HID, .path = path_.c_str()});
        ASSERT_TRUE(dev_);

        ASSERT_EQ(kel_port_open(dev_, mode, &port_), 0) << kel_error_last_message();
    }

    void send(uint8_t id, const Bytes &data)
    {
        ASSERT_TRUE(endpoint_->send_input(id, data.data(), data.size()));
    }

    // Returns one report cut to its real length, ID byte included. An empty result means that no
    // report came in time, or that the read failed, which is also recorded as a test failure.
    Bytes read_report(size_t size = 256, int timeout = 10000)
    {
        Bytes buf(size);
        ssize_t r = kel_hid_read(port_, buf.data(), buf.size(), timeout);
        EXPECT_GE(r, 0) << kel_error_last_message();
        // A negative result must not reach the cast, where it would turn into a huge size.
        buf.resize(r > 0 ? static_cast<size_t>(r) : 0);
        return buf;
    }

    // With the default timeout of 0 this only looks at the state of the handle and does not wait.
    static bool readable(int fd, int timeout = 0)
    {
        struct pollfd pfd = {fd, POLLIN, 0};
        return poll(&pfd, 1, timeout) == 1;
    }

    std::string removed_message() const { return "Device '" + path_ + "' was removed"; }

public:
    /* Reports the device side received, guarded by mutex_. */
    std::vector<Received> outputs_;
    // Public, like outputs_, because the table of write kinds outside the class takes the address
    // of both members.
    std::vector<Received> features_;

protected:
    std::shared_ptr<HidEndpoint> endpoint_;
    std::shared_ptr<UsbDevice> usb_;
    std::string path_;
    kel_device *dev_ = nullptr;
    kel_port *port_ = nullptr;

    std::mutex mutex_;
};

// The last value says whether reports are numbered. Reads from RAWHID start with a 0 byte, reads
// from NUMBERED with the ID of the report.
const HidInfo RAWHID = {0xFFAB, 0x0200, 64, false};
const HidInfo NUMBERED = {0xFF00, 0x0001, 16, true};

/* Output and feature reports obey one convention: byte 0 is the ID, never sent as data
   for ID 0, and the result counts it. */
struct WriteCase {
    const char *name;
    // The call under test. Both kinds have the same signature, so one test body serves for both.
    ssize_t (*send)(kel_port *, const uint8_t *, size_t);
    // Selects the vector in which the fixture's handler for this kind stores its reports.
    std::vector<Received> HidPortTest::*received;
};

void PrintTo(const WriteCase &c, std::ostream *os)
{
    *os << c.name;
}

class HidWriteTest : public HidPortTest, public ::testing::WithParamInterface<WriteCase>
{
};

TEST_P(HidWriteTest, ReportIdConvention)
{
    plug_and_open(RAWHID, KEL_PORT_MODE_WRITE);
    auto send = GetParam().send;

    const uint8_t unnumbered[] = {0x00, 0xAB};
    const uint8_t numbered[] = {0x02, 0xAB};
    // An ID of 0 with nothing after it leaves no data to send: the result is 0 and the device sees
    // no third report.
    const uint8_t single[] = {0x00};
    EXPECT_EQ(send(port_, unnumbered, sizeof(unnumbered)), 2);
    EXPECT_EQ(send(port_, numbered, sizeof(numbered)), 2);
    EXPECT_EQ(send(port_, single, sizeof(single)), 0);

    std::lock_guard<std::mutex> lock(mutex_);
    const std::vector<Received> expected = {{0x00, {0xAB}}, {0x02, {0xAB}}};
    // The member access binds tighter than ->*, so this picks the vector named by the parameter
    // out of the fixture.
    EXPECT_EQ(this->*GetParam().received, expected);
}

TEST_P(HidWriteTest, RefusedWriteIsIoErrorAndPortStaysUsable)
{
    plug_and_open(RAWHID, KEL_PORT_MODE_RW);
    // Only the next write is refused, so the second one below can show that the port still works.
    endpoint_->refuse_writes(1);

    const uint8_t report[] = {0x00, 0x01, 0x02};
    EXPECT_EQ(GetParam().send(port_, report, sizeof(report)), KEL_ERROR_IO);
    EXPECT_EQ(kel_error_last_message(), "I/O error while writing to '" + path_ + "'");
    // The ID byte counts: one byte of ID and two of data give 3.
    EXPECT_EQ(GetParam().send(port_, report, sizeof(report)), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, HidWriteTest,
    ::testing::Values(WriteCase{"Output", kel_hid_write, &HidPortTest::outputs_},
                      WriteCase{"Feature", kel_hid_send_feature_report, &HidPortTest::features_}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HidPortTest, InputReportsCarryTheirIdFirst)
{
    plug_and_open(NUMBERED, KEL_PORT_MODE_RW);
    send(0x05, {0x10, 0x20});
    EXPECT_EQ(read_report(), (Bytes{0x05, 0x10, 0x20}));

    // The second half plugs a new device, so the first is taken down by hand in the order of
    // TearDown. The pointers are set to null so that TearDown does not release them again if the
    // new plug fails halfway.
    kel_port_close(port_);
    port_ = nullptr;
    Bus::get().detach(usb_);
    kel_device_unref(dev_);
    dev_ = nullptr;

    plug_and_open(RAWHID, KEL_PORT_MODE_RW);
    send(0, {0x10, 0x20});
    EXPECT_EQ(read_report(), (Bytes{0x00, 0x10, 0x20}));
}

TEST_F(HidPortTest, EmptyQueueReturnsAtOnceAndHandleIsQuiet)
{
    plug_and_open(RAWHID, KEL_PORT_MODE_RW);
    int handle = kel_port_get_poll_handle(port_);
    ASSERT_GE(handle, 0);

    uint8_t buf[64];
    // With a timeout of 0 an empty queue gives 0, which is not an error.
    EXPECT_EQ(kel_hid_read(port_, buf, sizeof(buf), 0), 0);
    EXPECT_FALSE(readable(handle));

    send(0, {1});
    // The check does not wait, so the report has to be queued by the time send_input returns.
    EXPECT_TRUE(readable(handle));
    EXPECT_EQ(read_report().size(), 2u);
    EXPECT_FALSE(readable(handle));
}

TEST_F(HidPortTest, SmallBufferCutsOneReportOnly)
{
    plug_and_open(RAWHID, KEL_PORT_MODE_RW);
    send(0, {1, 2, 3, 4, 5, 6, 7});
    send(0, {8, 9, 10, 11, 12, 13, 14});

    // Four bytes hold the ID and the first 3 of 7 data bytes. The other 4 are lost: the next read
    // starts with the second report, not with the rest of this one.
    EXPECT_EQ(read_report(4), (Bytes{0, 1, 2, 3}));
    EXPECT_EQ(read_report(), (Bytes{0, 8, 9, 10, 11, 12, 13, 14}));
}

TEST_F(HidPortTest, QueueKeeps128ReportsInOrderAndDropsTheRest)
{
    plug_and_open(RAWHID, KEL_PORT_MODE_RW);
    int handle = kel_port_get_poll_handle(port_);

    // One report more than the queue holds. Each carries its number, low byte first, so the loop
    // below can check the order; number 128 is the one dropped.
    for (unsigned i = 0; i < 129; i++)
        send(0, {static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8)});

    for (unsigned i = 0; i < 128; i++) {
        // The handle must stay readable until the last queued report is taken, and not only for
        // the first.
        ASSERT_TRUE(readable(handle)) << i;
        ASSERT_EQ(read_report(256, 0), (Bytes{0, static_cast<uint8_t>(i), 0})) << i;
    }
    EXPECT_FALSE(readable(handle));
    EXPECT_EQ(read_report(256, 0), Bytes{});

    /* Room again after the reads: new reports are queued. */
    send(0, {0xAA});
    EXPECT_EQ(read_report(), (Bytes{0, 0xAA}));
}

TEST_F(HidPortTest, PendingErrorIsReturnedOnceBeforeReports)
{
    plug_and_open(RAWHID, KEL_PORT_MODE_RW);
    int handle = kel_port_get_poll_handle(port_);
    send(0, {0x42});

    /* The test plays a backend whose reader met a failure. */
    kel_hid_port_error(port_->u.hid, KEL_ERROR_MEMORY);
    uint8_t buf[64];
    // The error overtakes the report that was queued before it. Returning it clears it, so the
    // next read gets the report.
    EXPECT_EQ(kel_hid_read(port_, buf, sizeof(buf), 0), KEL_ERROR_MEMORY);
    EXPECT_EQ(read_report(), (Bytes{0, 0x42}));
    EXPECT_FALSE(readable(handle));

    kel_hid_port_error(port_->u.hid, KEL_ERROR_IO);
    // The queue is empty now, so the error alone has to make the handle readable; otherwise a
    // caller that polls would not learn of it.
    EXPECT_TRUE(readable(handle));
    // The unlimited wait would hang here if the pending error were not looked at before waiting.
    EXPECT_EQ(kel_hid_read(port_, buf, sizeof(buf), -1), KEL_ERROR_IO);
    EXPECT_FALSE(readable(handle));
    EXPECT_EQ(kel_hid_read(port_, buf, sizeof(buf), 0), 0);
}

TEST_F(HidPortTest, RemovalFailsEverythingAndKeepsHandleReadable)
{
    plug_and_open(RAWHID, KEL_PORT_MODE_RW);
    int handle = kel_port_get_poll_handle(port_);
    send(0, {1, 2});

    /* A reader waiting without limit is woken by the unplug. */
    std::atomic<ssize_t> blocked_result{1};
    // The test does not wait until the reader blocks. Whether the unplug comes before or during
    // the unlimited read, that read must end with KEL_ERROR_IO. The start value 1 is neither this
    // error nor an empty read.
    std::thread reader([&] {
        uint8_t buf[64];
        kel_hid_read(port_, buf, sizeof(buf), 0); /* drains the queued report */
        blocked_result = kel_hid_read(port_, buf, sizeof(buf), -1);
    });
    ASSERT_TRUE(Bus::get().detach(usb_));
    reader.join();
    EXPECT_EQ(blocked_result.load(), KEL_ERROR_IO);

    ASSERT_TRUE(readable(handle, 10000));
    uint8_t buf[64] = {0x00, 0x01};
    // Two rounds, because a removal is lasting: unlike a pending error, it is not used up by the
    // read that returns it, and the handle stays readable.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(kel_hid_read(port_, buf, sizeof(buf), 0), KEL_ERROR_IO);
        EXPECT_EQ(kel_error_last_message(), removed_message());
        EXPECT_TRUE(readable(handle));
    }
    EXPECT_EQ(kel_hid_write(port_, buf, 2), KEL_ERROR_IO);
    EXPECT_EQ(kel_hid_send_feature_report(port_, buf, 2), KEL_ERROR_IO);
    EXPECT_EQ(kel_hid_get_feature_report(port_, 0, buf, sizeof(buf)), KEL_ERROR_IO);
    EXPECT_EQ(kel_error_last_message(), removed_message());

    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_TRUE(outputs_.empty());
    /* Closing a removed port is the fixture's TearDown. */
}

TEST_F(HidPortTest, WriteOnlyPortHasNoQueue)
{
    plug_and_open(RAWHID, KEL_PORT_MODE_WRITE);
    // Without an input queue there is nothing to poll, so there is no handle.
    EXPECT_EQ(kel_port_get_poll_handle(port_), -1);

    uint8_t buf[64];
    // Even with an unlimited wait the read must fail at once, as no report could ever end the
    // wait.
    EXPECT_EQ(kel_hid_read(port_, buf, sizeof(buf), -1), KEL_ERROR_IO);
    const uint8_t report[] = {0x00, 0x55};
    EXPECT_EQ(kel_hid_write(port_, report, sizeof(report)), 2);

    /* A device that vanishes under a write-only port is noticed by the next write. */
    endpoint_->vanish();
    EXPECT_EQ(kel_hid_write(port_, report, sizeof(report)), KEL_ERROR_IO);
    EXPECT_EQ(kel_error_last_message(), removed_message());
}

TEST_F(HidPortTest, FeatureReportReadCountsReportBytesOnly)
{
    plug_and_open(RAWHID, KEL_PORT_MODE_RW);
    // Starts with a value other than the requested ID, so a handler that is not called is noticed.
    uint8_t asked = 0xFF;
    endpoint_->set_get_feature_handler([&](uint8_t id, uint8_t *buf, size_t size) -> ssize_t {
        asked = id;
        // Gives at most 9 bytes and respects a smaller buffer.
        size_t n = size < 9 ? size : 9;
        for (size_t i = 0; i < n; i++)
            buf[i] = static_cast<uint8_t>(0xA0 + i);
        return static_cast<ssize_t>(n);
    });

    uint8_t buf[10] = {};
    // Byte 0 of the buffer takes the ID 3 and the handler fills the 9 bytes after it. The result
    // is 9 and not 10, so the ID is not counted here, whereas the write calls do count it.
    EXPECT_EQ(kel_hid_get_feature_report(port_, 3, buf, sizeof(buf)), 9);
    EXPECT_EQ(asked, 3);
    EXPECT_EQ(Bytes(buf, buf + 10),
              (Bytes{3, 0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8}));

    endpoint_->set_get_feature_handler([](uint8_t, uint8_t *, size_t) -> ssize_t { return -1; });
    EXPECT_EQ(kel_hid_get_feature_report(port_, 3, buf, sizeof(buf)), KEL_ERROR_IO);
    // Only the end of the message is compared, since its beginning is not fixed by this test.
    EXPECT_NE(std::string(kel_error_last_message()).find("failed on '" + path_ + "'"),
              std::string::npos)
        << kel_error_last_message();
}

TEST_F(HidPortTest, ConcurrentReadsNeverMixReports)
{
    plug_and_open(RAWHID, KEL_PORT_MODE_RW);
    // Far more than the 128 reports the queue holds, so some may be dropped when the reader falls
    // behind. The checks therefore look at each report on its own and do not expect a complete
    // sequence.
    constexpr unsigned COUNT = 5000;
    std::atomic<bool> done{false};

    /* Report i has 1 + i % 64 bytes, all equal to i % 256: a buffer shared by two entries,
       or a copy from the wrong entry, shows up as a mixed or mis-sized report. */
    std::thread producer([&] {
        for (unsigned i = 0; i < COUNT; i++) {
            // The length can be worked out from the content because 64 divides 256. Report 300 is
            // filled with 300 % 256 = 44 and has 1 + 300 % 64 = 45 bytes, which agrees with 1 + 44
            // % 64.
            Bytes report(1 + i % 64, static_cast<uint8_t>(i));
            endpoint_->send_input(0, report.data(), report.size());
            if (i % 16 == 0)
                std::this_thread::yield();
        }
        done = true;
    });

    unsigned seen = 0;
    for (;;) {
        // The flag is read before the queue. If it was already set, an empty read means that
        // nothing more can come; checked afterwards, a report could slip in between the empty read
        // and the flag.
        bool finished = done.load();
        uint8_t buf[256];
        ssize_t r = kel_hid_read(port_, buf, sizeof(buf), finished ? 0 : 100);
        ASSERT_GE(r, 0) << kel_error_last_message();
        if (r == 0) {
            if (finished)
                break;
            continue;
        }
        // The shortest report is the ID and one data byte.
        ASSERT_GE(r, 2);
        ASSERT_EQ(buf[0], 0);
        // The number of data bytes, without the ID in buf[0].
        size_t len = static_cast<size_t>(r) - 1;
        for (size_t k = 1; k < len; k++)
            ASSERT_EQ(buf[1 + k], buf[1]) << "report " << seen << " mixes bytes";
        ASSERT_EQ(buf[1] % 64u, len - 1) << "report " << seen << " has a foreign length";
        seen++;
    }
    producer.join();
    // Nothing is dropped until 128 reports are waiting, so at least the first 128 must arrive.
    EXPECT_GE(seen, 128u);
    // More than COUNT would mean that a report was delivered twice.
    EXPECT_LE(seen, COUNT);
}

} // namespace
