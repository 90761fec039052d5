// SPDX-License-Identifier: MIT
/*
 * The hidraw backend against an emulated node: umockdev routes read(), write() and ioctl()
 * on /dev/hidraw0 to a handler in this process that plays the kernel's side.
 *
 * The emulated node is a pseudo-terminal, and poll() on it only reports what reaches the
 * terminal: the fake device writes one wake-up byte to the master side when it queues an
 * input report, and flushes the byte away when its queue runs empty. Closing the master
 * hangs the line up, which poll() reports as POLLHUP, as after an unplug.
 */

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <umockdev.h>

#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <libkel/common.h>
#include <libkel/device.h>
#include <libkel/hid.h>

#include "libkel/device_priv.h"
#include "libkel/libkel_test_util.h"

namespace
{

// Exercises the HID port functions against a fake node and checks return codes, error messages and
// the bytes that reach the node. The fixture connects three handlers to one FakeHidraw, then
// builds a device record on the node's path without opening it. A test sets fields of the fake to
// choose the data or the errno, calls the port functions, and looks at what the handlers recorded.
// Handlers and test run on different threads and meet at the fake's mutex. A descriptor setting
// has to be in place before a port is opened for reading.
constexpr const char *NODE = "/dev/hidraw0";
using Bytes = std::vector<uint8_t>;

// Turns a text file of hex words into bytes: "05 0C # note" gives {0x05, 0x0C}. A file that cannot
// be opened fails an expectation and yields an empty vector, while a word that is not hex makes
// std::stoul throw.
Bytes load_hex(const std::string &name)
{
    std::ifstream in(std::string(ORBFLASH_TEST_DATA) + "/hid/" + name);
    EXPECT_TRUE(in.good()) << name;
    Bytes bytes;
    std::string line;
    while (std::getline(in, line)) {
        // Without a '#', find() returns npos and substr() takes the whole line.
        std::istringstream words(line.substr(0, line.find('#')));
        std::string word;
        while (words >> word)
            bytes.push_back(static_cast<uint8_t>(std::stoul(word, nullptr, 16)));
    }
    return bytes;
}

/* The kernel side of one hidraw node. Handlers run on umockdev's worker thread. */
struct FakeHidraw {
    // Taken by the handlers for their whole run, so a test that holds it sees no half-made change.
    std::mutex mutex;
    Bytes descriptor;
    // One element is one report, and one read() takes one element.
    std::deque<Bytes> input;
    /* What the host sent: write() buffers and HIDIOCSFEATURE buffers, ID byte first. */
    std::vector<Bytes> writes;
    std::vector<Bytes> features_set;
    /* HIDIOCGFEATURE requests: the length encoded in the request and the ID asked for. */
    std::vector<std::pair<size_t, uint8_t>> features_get;
    /* Answer of HIDIOCGFEATURE after the ID byte. */
    Bytes feature_reply;
    // A refused request is still recorded in features_get, because the handler stores it before
    // looking here.
    int feature_errno = 0;
    /* Errors that reads and writes give (0: work). */
    int read_errno = 0;
    // Also refuses HIDIOCSFEATURE, so one setting covers both ways of sending.
    int write_errno = 0;
    // When false, the size request and the descriptor request both fail with EINVAL.
    bool descriptor_ioctls = true;

    // The end that wake-up bytes are written to; -1 once hang_up() has closed it.
    int master = -1;
    // The fake's own descriptor on the terminal side, needed to flush the wake-up bytes.
    int slave = -1;

    void push_input(const Bytes &report)
    {
        // Queueing and waking form one step under the lock. Otherwise on_read() could empty the
        // queue, this report and its byte could arrive, and the pending flush would then drop the
        // byte, leaving a queued report that poll() does not announce.
        std::lock_guard<std::mutex> lock(mutex);
        input.push_back(report);
        wake_locked();
    }

    /* Makes the node readable so that the reader calls read() (and meets read_errno). */
    void wake_locked() { ASSERT_EQ(write(master, "x", 1), 1); }

    // The errno is set before the wake-up, so the reader that this byte wakes meets the error. It
    // stays set for later reads as well.
    void fail_reads(int err)
    {
        std::lock_guard<std::mutex> lock(mutex);
        read_errno = err;
        wake_locked();
    }
};

// Answers one read(): a configured error comes first, then EAGAIN for an empty queue, then the
// oldest report. Returning TRUE tells umockdev that the call was handled here.
gboolean on_read(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer udata)
{
    FakeHidraw *fake = static_cast<FakeHidraw *>(udata);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);

    std::lock_guard<std::mutex> lock(fake->mutex);
    // This path neither pops a report nor flushes, so the node stays readable while the error
    // lasts.
    if (fake->read_errno) {
        umockdev_ioctl_client_complete(client, -1, fake->read_errno);
        return TRUE;
    }
    if (fake->input.empty()) {
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return TRUE;
    }
    Bytes report = fake->input.front();
    fake->input.pop_front();
    // Diverted reads take nothing from the terminal, so the bytes pile up. With two reports
    // queued, the first read leaves both bytes and the second clears both.
    if (fake->input.empty())
        tcflush(fake->slave, TCIFLUSH);

    // One read gives at most one report. A 5-byte report read into 3 bytes returns 3, and the
    // other 2 are lost because the report has already left the queue.
    size_t n = std::min(report.size(), static_cast<size_t>(arg->data_len));
    memcpy(arg->data, report.data(), n);
    umockdev_ioctl_client_complete(client, static_cast<glong>(n), 0);
    return TRUE;
}

// Accepts a write in full and keeps a copy. A refused write is not recorded, so the writes vector
// shows just what the node accepted.
gboolean on_write(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer udata)
{
    FakeHidraw *fake = static_cast<FakeHidraw *>(udata);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);

    std::lock_guard<std::mutex> lock(fake->mutex);
    if (fake->write_errno) {
        umockdev_ioctl_client_complete(client, -1, fake->write_errno);
        return TRUE;
    }
    fake->writes.emplace_back(arg->data, arg->data + arg->data_len);
    umockdev_ioctl_client_complete(client, arg->data_len, 0);
    return TRUE;
}

// Plays the hidraw ioctls. Type, number and buffer length are all decoded from the request code,
// as the kernel's _IOC macros lay them out.
gboolean on_ioctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer udata)
{
    FakeHidraw *fake = static_cast<FakeHidraw *>(udata);
    unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    // For the feature requests this is the caller's buffer size: HIDIOCGFEATURE(10) gives 10.
    size_t len = _IOC_SIZE(request);

    std::lock_guard<std::mutex> lock(fake->mutex);
    // Checked before the argument is resolved, since a foreign request need not carry a pointer to
    // len bytes.
    if (_IOC_TYPE(request) != 'H') {
        umockdev_ioctl_client_complete(client, -1, ENOTTY);
        return TRUE;
    }

    // The argument is a pointer in the caller's memory. Resolving it gives a buffer of len bytes
    // that the cases below read from and write their answers to.
    UMockdevIoctlData *data = umockdev_ioctl_data_resolve(arg, 0, len, nullptr);
    if (!data) {
        umockdev_ioctl_client_complete(client, -1, EFAULT);
        return TRUE;
    }

    // The switch uses the number alone because a feature request's full code changes with its
    // length. HIDIOCSFEATURE(3) and HIDIOCSFEATURE(64) share the number that HIDIOCSFEATURE(0)
    // yields.
    switch (_IOC_NR(request)) {
    case _IOC_NR(HIDIOCGRDESCSIZE):
    case _IOC_NR(HIDIOCGRDESC):
        if (!fake->descriptor_ioctls) {
            umockdev_ioctl_client_complete(client, -1, EINVAL);
        } else if (request == HIDIOCGRDESCSIZE) {
            int size = static_cast<int>(fake->descriptor.size());
            memcpy(data->data, &size, sizeof(size));
            umockdev_ioctl_client_complete(client, 0, 0);
        } else {
            auto *desc = reinterpret_cast<hidraw_report_descriptor *>(data->data);
            // The caller fills in size before the call, so the copy is bounded by both what was
            // asked for and what exists.
            size_t n = std::min<size_t>(desc->size, fake->descriptor.size());
            memcpy(desc->value, fake->descriptor.data(), n);
            umockdev_ioctl_client_complete(client, 0, 0);
        }
        break;

    case _IOC_NR(HIDIOCSFEATURE(0)):
        if (fake->write_errno) {
            umockdev_ioctl_client_complete(client, -1, fake->write_errno);
            break;
        }
        fake->features_set.emplace_back(data->data, data->data + len);
        umockdev_ioctl_client_complete(client, static_cast<glong>(len), 0);
        break;

    case _IOC_NR(HIDIOCGFEATURE(0)): {
        // Byte 0 carries the requested ID on the way in. Recording comes before the error check,
        // so refused requests are listed too.
        fake->features_get.emplace_back(len, data->data[0]);
        if (fake->feature_errno) {
            umockdev_ioctl_client_complete(client, -1, fake->feature_errno);
            break;
        }
        /* Like the kernel: the ID stays in byte 0 and the length counts it. */
        size_t n = std::min(fake->feature_reply.size(), len - 1);
        // One byte of the buffer is kept for the ID. With len 10 a nine-byte reply fits whole and
        // the call returns 10; a one-byte reply returns 2.
        memcpy(data->data + 1, fake->feature_reply.data(), n);
        umockdev_ioctl_client_complete(client, static_cast<glong>(n + 1), 0);
        break;
    }

    default:
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        break;
    }
    return TRUE;
}

// Owns the testbed, the handlers, the fake and one device with at most one port. A fatal failure
// in SetUp() still leads to TearDown(), which is why the pointers start as null and the
// descriptors as -1.
class HidrawTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Without the preloaded library, calls on the node's path would go to the real system
        // instead of the testbed.
        const char *preload = getenv("LD_PRELOAD");
        ASSERT_TRUE(preload && strstr(preload, "umockdev")) << "run under umockdev-wrapper";

        testbed_ = umockdev_testbed_new();
        GError *error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_,
                                                     "P: /devices/virtual/hidraw/hidraw0\n"
                                                     "N: hidraw0\n"
                                                     "E: SUBSYSTEM=hidraw\n"
                                                     "E: DEVNAME=/dev/hidraw0\n"
                                                     "E: MAJOR=240\n"
                                                     "E: MINOR=0\n",
                                                     &error))
            << error->message;

        handler_ = umockdev_ioctl_base_new();
        // The handlers receive the address of fake_, so it has to stay in place for as long as
        // they can be called.
        g_signal_connect(handler_, "handle-read", G_CALLBACK(on_read), &fake_);
        g_signal_connect(handler_, "handle-write", G_CALLBACK(on_write), &fake_);
        g_signal_connect(handler_, "handle-ioctl", G_CALLBACK(on_ioctl), &fake_);
        // Attached before a port exists, so that even the ioctls made while opening reach
        // on_ioctl().
        ASSERT_TRUE(umockdev_testbed_attach_ioctl(testbed_, NODE, handler_, &error))
            << error->message;

        fake_.master = umockdev_testbed_get_dev_fd(testbed_, NODE);
        ASSERT_GE(fake_.master, 0);
        // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal.
        fake_.slave = open(ptsname(fake_.master), O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(fake_.slave, 0);
        // A default that a test may replace until it opens the port.
        fake_.descriptor = load_hex("rawhid.hex");

        dev_ = make_test_device({.type = KEL_DEVICE_HID, .path = NODE});
        ASSERT_TRUE(dev_);
    }

    // Releases in reverse order of use: the port first, while the node and its handlers still
    // exist, and the testbed last. port_ is null here after a test whose open failed.
    void TearDown() override
    {
        kel_port_close(port_);
        kel_device_unref(dev_);
        if (fake_.slave >= 0)
            close(fake_.slave);
        if (handler_)
            g_object_unref(handler_);
        if (testbed_)
            g_object_unref(testbed_);
    }

    // Opening is left to the test, because the fake's settings and the mode differ from one test
    // to the next.
    void open_port(kel_port_mode mode)
    {
        ASSERT_EQ(kel_port_open(dev_, mode, &port_), 0) << kel_error_last_message();
    }

    /* The line hangs up, as the kernel's node does when the device goes away. */
    void hang_up()
    {
        close(fake_.master);
        fake_.master = -1;
    }

    // A snapshot with no waiting. poll() also counts a descriptor that reports just POLLHUP or
    // POLLERR, so a hung-up line is readable by this measure.
    static bool readable(int fd)
    {
        struct pollfd pfd = {fd, POLLIN, 0};
        return poll(&pfd, 1, 0) == 1;
    }

    UMockdevTestbed *testbed_ = nullptr;
    UMockdevIoctlBase *handler_ = nullptr;
    FakeHidraw fake_;
    kel_device *dev_ = nullptr;
    kel_port *port_ = nullptr;
};

// The returned count includes the ID byte, whether that ID is 0 or not.
TEST_F(HidrawTest, OutputReportsFollowTheIdConvention)
{
    open_port(KEL_PORT_MODE_WRITE);
    // A write-only port has nothing to wait for, which shows as -1.
    EXPECT_EQ(kel_port_get_poll_handle(port_), -1);

    const uint8_t unnumbered[] = {0x00, 0xAB};
    const uint8_t numbered[] = {0x02, 0xAB};
    EXPECT_EQ(kel_hid_write(port_, unnumbered, sizeof(unnumbered)), 2);
    EXPECT_EQ(kel_hid_write(port_, numbered, sizeof(numbered)), 2);
    // An ID without data returns 0 and does not reach the node, hence two recorded writes below
    // and not three.
    EXPECT_EQ(kel_hid_write(port_, numbered, 1), 0);

    std::lock_guard<std::mutex> lock(fake_.mutex);
    /* hidraw takes the ID byte first in both cases (the kernel strips an ID of 0). */
    ASSERT_EQ(fake_.writes.size(), 2u);
    EXPECT_EQ(fake_.writes[0], (Bytes{0x00, 0xAB}));
    EXPECT_EQ(fake_.writes[1], (Bytes{0x02, 0xAB}));
}

// The two directions count differently: sending returns the length with the ID byte, getting
// returns the data bytes after it.
TEST_F(HidrawTest, FeatureReportsBothWays)
{
    open_port(KEL_PORT_MODE_RW);

    const uint8_t report[] = {0x03, 0x01, 0x02};
    EXPECT_EQ(kel_hid_send_feature_report(port_, report, sizeof(report)), 3);

    fake_.feature_reply = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    uint8_t buf[10] = {};
    // The 10-byte buffer holds the ID and nine data bytes. The node answers 10 and the port
    // returns 9.
    EXPECT_EQ(kel_hid_get_feature_report(port_, 0x05, buf, sizeof(buf)), 9);
    EXPECT_EQ(buf[0], 0x05);
    EXPECT_EQ(Bytes(buf + 1, buf + 10), fake_.feature_reply);

    /* A shorter answer: the count still excludes the ID byte. */
    fake_.feature_reply = {0xEE};
    EXPECT_EQ(kel_hid_get_feature_report(port_, 0x00, buf, sizeof(buf)), 1);
    EXPECT_EQ(buf[0], 0x00);
    EXPECT_EQ(buf[1], 0xEE);

    std::lock_guard<std::mutex> lock(fake_.mutex);
    ASSERT_EQ(fake_.features_set.size(), 1u);
    EXPECT_EQ(fake_.features_set[0], (Bytes{0x03, 0x01, 0x02}));
    ASSERT_EQ(fake_.features_get.size(), 2u);
    // The length encoded in the request is the full buffer size, with the ID byte counted.
    EXPECT_EQ(fake_.features_get[0], std::make_pair(size_t(10), uint8_t(0x05)));
}

// An errno such as EPIPE, which Linux USB uses for a stalled endpoint, fails the one call with
// KEL_ERROR_IO. The messages name the failed operation and do not speak of a removal, unlike with
// ENODEV.
TEST_F(HidrawTest, RefusedTransfersAreIoErrors)
{
    open_port(KEL_PORT_MODE_RW);
    fake_.feature_errno = EPIPE;
    fake_.write_errno = EPIPE;

    uint8_t buf[8] = {};
    EXPECT_EQ(kel_hid_get_feature_report(port_, 1, buf, sizeof(buf)), KEL_ERROR_IO);
    EXPECT_STREQ(kel_error_last_message(), "ioctl(HIDIOCGFEATURE) failed on '/dev/hidraw0'");

    const uint8_t report[] = {0x00, 0x01};
    EXPECT_EQ(kel_hid_write(port_, report, sizeof(report)), KEL_ERROR_IO);
    EXPECT_STREQ(kel_error_last_message(), "I/O error while writing to '/dev/hidraw0'");
    // Refused through write_errno, which the fake applies to feature reports as well.
    EXPECT_EQ(kel_hid_send_feature_report(port_, report, sizeof(report)), KEL_ERROR_IO);

    /* A refusal is not a removal: the port works again afterwards. */
    fake_.write_errno = 0;
    EXPECT_EQ(kel_hid_write(port_, report, sizeof(report)), 2);
}

// One input scenario: the descriptor file that the node serves, the bytes its read() returns, and
// the bytes kel_hid_read() must return for them.
struct InputCase {
    const char *name;
    const char *descriptor;
    Bytes node_report;
    Bytes expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to sit in InputCase's namespace.
// Failures then print the case's name in place of raw bytes.
void PrintTo(const InputCase &c, std::ostream *os)
{
    *os << c.name;
}

// Adds the parameter to the ordinary fixture, whose SetUp() has already loaded the default
// descriptor when the test body starts.
class HidrawInputTest : public HidrawTest, public ::testing::WithParamInterface<InputCase>
{
};

// Whichever way the node presents a report, the caller finds the ID in byte 0. For an unnumbered
// device 11 22 33 becomes 00 11 22 33; for a numbered one the bytes pass unchanged.
TEST_P(HidrawInputTest, ReadGivesTheIdByteFirst)
{
    // Replaced before opening, since a port opened for reading asks for the descriptor at that
    // point.
    fake_.descriptor = load_hex(GetParam().descriptor);
    open_port(KEL_PORT_MODE_RW);
    int handle = kel_port_get_poll_handle(port_);
    ASSERT_GE(handle, 0);
    EXPECT_FALSE(readable(handle));

    fake_.push_input(GetParam().node_report);
    // A second report behind the first shows that one read does not merge the two: the comparison
    // below would see the extra bytes.
    fake_.push_input({0x01, 0x7F, 0x7F, 0x7F, 0x7F});

    uint8_t buf[128];
    ssize_t r = kel_hid_read(port_, buf, sizeof(buf), 10000);
    ASSERT_GT(r, 0) << kel_error_last_message();
    EXPECT_EQ(Bytes(buf, buf + r), GetParam().expected);

    /* The second report follows, then nothing is left. */
    r = kel_hid_read(port_, buf, sizeof(buf), 10000);
    EXPECT_GT(r, 0);
    // With a timeout of 0 and nothing queued the result is 0, which is no error.
    EXPECT_EQ(kel_hid_read(port_, buf, sizeof(buf), 0), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, HidrawInputTest,
    ::testing::Values(
        /* Unnumbered: hidraw gives no ID byte, the port adds 0. */
        InputCase{"Unnumbered", "rawhid.hex", {0x11, 0x22, 0x33}, {0x00, 0x11, 0x22, 0x33}},
        /* Numbered: the node's first byte is the ID already. */
        InputCase{
            "Numbered", "report_ids.hex", {0x02, 0xAA, 0xBB, 0xCC}, {0x02, 0xAA, 0xBB, 0xCC}}),
    [](const auto &info) { return std::string(info.param.name); });

// The two ways a reader can learn of a removal: poll() reports the hang-up, or the node looks
// readable and read() fails with EIO.
enum class Unplug { HANG_UP, READ_EIO };

class HidrawRemovalTest : public HidrawTest, public ::testing::WithParamInterface<Unplug>
{
};

// Once the device is gone, reads, writes and both feature calls fail, and the poll handle stays
// readable so that a program waiting on it keeps being told.
TEST_P(HidrawRemovalTest, EveryOperationFailsAndTheHandleStaysReadable)
{
    open_port(KEL_PORT_MODE_RW);
    int handle = kel_port_get_poll_handle(port_);

    // Set before the removal is triggered, so a write or feature request that still reaches the
    // node is refused too.
    fake_.write_errno = ENODEV;
    fake_.feature_errno = ENODEV;
    if (GetParam() == Unplug::HANG_UP) {
        hang_up();
    } else {
        fake_.fail_reads(EIO);
    }

    struct pollfd pfd = {handle, POLLIN, 0};
    // The test has not called read yet, so the port has to notice the removal without help from
    // the caller.
    ASSERT_EQ(poll(&pfd, 1, 10000), 1) << "the removal must wake pollers";

    uint8_t buf[64] = {0x00, 0x01};
    // No report is queued and the timeout is -1, so the removal itself has to end the call.
    EXPECT_EQ(kel_hid_read(port_, buf, sizeof(buf), -1), KEL_ERROR_IO);
    EXPECT_STREQ(kel_error_last_message(), "Device '/dev/hidraw0' was removed");
    EXPECT_EQ(kel_hid_write(port_, buf, 2), KEL_ERROR_IO);
    EXPECT_EQ(kel_hid_send_feature_report(port_, buf, 2), KEL_ERROR_IO);
    EXPECT_EQ(kel_hid_get_feature_report(port_, 0, buf, sizeof(buf)), KEL_ERROR_IO);
    EXPECT_STREQ(kel_error_last_message(), "Device '/dev/hidraw0' was removed");
    // Asked twice, because neither the failed calls nor an earlier poll may use up the signal.
    EXPECT_TRUE(readable(handle));
    EXPECT_TRUE(readable(handle));
}

INSTANTIATE_TEST_SUITE_P(Unplugs, HidrawRemovalTest,
                         ::testing::Values(Unplug::HANG_UP, Unplug::READ_EIO),
                         [](const auto &info) {
                             return std::string(info.param == Unplug::HANG_UP ? "HangUp"
                                                                              : "ReadEio");
                         });

// This port has no poll handle and does no reading, so ENODEV from a write is how it learns of the
// removal.
TEST_F(HidrawTest, WriteOnlyPortNoticesRemovalFromWrites)
{
    open_port(KEL_PORT_MODE_WRITE);
    fake_.write_errno = ENODEV;

    const uint8_t report[] = {0x00, 0x01};
    EXPECT_EQ(kel_hid_write(port_, report, sizeof(report)), KEL_ERROR_IO);
    EXPECT_STREQ(kel_error_last_message(), "Device '/dev/hidraw0' was removed");

    /* Removed for good, even if the node answered again. */
    fake_.write_errno = 0;
    // The node would accept this write now. The port refuses because it remembers the removal, and
    // the empty writes vector confirms that nothing got through.
    EXPECT_EQ(kel_hid_write(port_, report, sizeof(report)), KEL_ERROR_IO);
    std::lock_guard<std::mutex> lock(fake_.mutex);
    EXPECT_TRUE(fake_.writes.empty());
}

// Reading needs the report size from the descriptor, writing does not. The same node therefore
// refuses RW mode and then opens write-only.
TEST_F(HidrawTest, DescriptorUnavailableFailsReadModeOnly)
{
    fake_.descriptor_ioctls = false;

    EXPECT_EQ(kel_port_open(dev_, KEL_PORT_MODE_RW, &port_), KEL_ERROR_SYSTEM);
    // A failed open leaves port_ null, so the second open below starts from a clean pointer.
    EXPECT_EQ(port_, nullptr);
    EXPECT_STREQ(kel_error_last_message(),
                 "HID device '/dev/hidraw0' has no valid report size key");

    open_port(KEL_PORT_MODE_WRITE);
}

TEST_F(HidrawTest, MissingNodeIsNotFound)
{
    // make_test_device() allocated the path with strdup(), so it is replaced using the same
    // allocator.
    free(dev_->path);
    dev_->path = strdup("/dev/hidraw9");

    EXPECT_EQ(kel_port_open(dev_, KEL_PORT_MODE_RW, &port_), KEL_ERROR_NOT_FOUND);
    EXPECT_STREQ(kel_error_last_message(), "Device '/dev/hidraw9' not found");
    EXPECT_EQ(port_, nullptr);
}

TEST_F(HidrawTest, NodeWithoutPermissionIsAccessError)
{
    /* The node is root's only; a process of another user may not open it. */
    std::string node = std::string(getenv("UMOCKDEV_DIR")) + NODE;
    ASSERT_EQ(chmod(node.c_str(), 0600), 0);

    // The user switch cannot be undone once all three IDs are changed, so it happens in a child
    // and the test process keeps its own rights.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Root passes the mode bits, so a root child gives up its real, effective and saved IDs
        // before trying to open.
        if (geteuid() == 0 && setresuid(65534, 65534, 65534) < 0)
            _exit(10);
        kel_port *port = nullptr;
        int r = kel_port_open(dev_, KEL_PORT_MODE_RW, &port);
        if (r != KEL_ERROR_ACCESS)
            _exit(11);
        if (strcmp(kel_error_last_message(), "Permission denied for device '/dev/hidraw0'"))
            _exit(12);
        // _exit() leaves without running the parent's exit handlers or test teardown a second
        // time. The status tells which step failed: 10 the user switch, 11 the return code, 12 the
        // message, 13 a port that is not null.
        _exit(port == nullptr ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Rules out death by a signal, for which WEXITSTATUS would mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace
