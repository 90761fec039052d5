// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <libkel/serial.h>
#include <sys/ioctl.h>

#include "libkel_test_util.h"

// open() of the test binary: a path listed in fake_open_path fails with fake_open_errno (the
// number of attempts is counted); every other call goes to the system. This reproduces
// answers that cannot be provoked here (EBUSY, or EACCES while running as root).
namespace
{
// Null switches the fake off. The pointer is stored, not the text, so the string must stay alive
// for as long as it is set.
std::atomic<const char *> fake_open_path{nullptr};
std::atomic<int> fake_open_errno{0};
std::atomic<int> fake_open_calls{0};
} // namespace

// C linkage gives this function the plain symbol name open, so calls made by other code in the
// process can bind to it, not just those written in this test.
extern "C" int open(const char *path, int flags, ...)
{
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        // Read as int because that is the type a literal such as 0644 has when it is passed
        // through the ellipsis.
        mode = static_cast<mode_t>(va_arg(ap, int));
        va_end(ap);
    }

    const char *fake = fake_open_path.load();
    // Paths are compared as text, so another spelling of the same file is not caught and goes to
    // the system.
    if (fake && !strcmp(path, fake)) {
        fake_open_calls++;
        errno = fake_open_errno.load();
        return -1;
    }

    using open_func = int (*)(const char *, int, ...);
    // RTLD_NEXT finds the next definition of open after this one; calling open by name here would
    // recurse without end. The lookup is done once, on the first call that is not faked.
    static open_func real_open = reinterpret_cast<open_func>(dlsym(RTLD_NEXT, "open"));
    return real_open(path, flags, mode);
}

namespace
{

// Returns the number of entries in the directory, or -1 if it cannot be read. The entries "." and
// ".." and the descriptor opendir() itself uses are counted too, so the result means something
// only when compared with another call.
int count_open_fds()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    while (readdir(dir))
        count++;
    closedir(dir);
    return count;
}

// A pseudo-terminal whose master plays the device; the slave is the serial device's node.
class SerialTest : public LogCaptureTest
{
protected:
    void SetUp() override
    {
        LogCaptureTest::SetUp();
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
        // process.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0) << strerror(errno);
        // The slave cannot be opened until grantpt() and unlockpt() have both succeeded on the
        // master.
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        // ptsname() returns a static buffer that a later call may overwrite, hence the copy. As a
        // member, the string also outlives the pointer given to info.path below.
        slave_path = ptsname(master);
        // Keeps the slave side alive between opens, so that input queues up like on a line.
        keep = ::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
        ASSERT_GE(keep, 0);

        test_device_info info;
        info.path = slave_path.c_str();
        dev = make_test_device(info);
    }

    void TearDown() override
    {
        // The port goes before the test's own device reference. A test that closes the port or a
        // descriptor itself resets the member to null or -1, so nothing is closed twice here.
        kel_port_close(port);
        kel_device_unref(dev);
        if (keep >= 0)
            close(keep);
        if (master >= 0)
            close(master);
        // Disarms the fake even when a test stopped at a failed ASSERT, so that it cannot leak
        // into the next test.
        fake_open_path = nullptr;
        LogCaptureTest::TearDown();
    }

    void open_port(kel_port_mode mode = KEL_PORT_MODE_RW)
    {
        ASSERT_EQ(kel_port_open(dev, mode, &port), 0) << kel_error_last_message();
        ASSERT_NE(port, nullptr);
        // The handle belongs to the port: it is the descriptor of the open node, which the tests
        // query with tcgetattr() and fcntl(). TearDown does not close it, and it is stale once the
        // port is closed.
        fd = kel_port_get_poll_handle(port);
    }

    // Asks the kernel for the settings in force on the open port, which checks what reached the
    // line and not what the library remembers.
    termios line_settings()
    {
        termios tio = {};
        EXPECT_EQ(tcgetattr(fd, &tio), 0);
        return tio;
    }

    // Reads what the port wrote until at least @want bytes have come. On a timeout, error or end
    // of file it returns what it has, so callers compare the size or the text. The result can
    // exceed @want, since one read takes up to 4096 bytes.
    std::string drain_master(size_t want, int timeout_ms = 10000)
    {
        std::string got;
        uint64_t start = kel_millis();
        while (got.size() < want) {
            pollfd pfd = {master, POLLIN, 0};
            // Worked out again from start in each round, so that the limit covers the whole drain
            // and not each single wait.
            int left = kel_adjust_timeout(timeout_ms, start);
            if (poll(&pfd, 1, left) <= 0)
                break;
            char buf[4096];
            ssize_t r = read(master, buf, sizeof(buf));
            if (r <= 0)
                break;
            got.append(buf, static_cast<size_t>(r));
        }
        return got;
    }

    int master = -1;
    int keep = -1;
    std::string slave_path;
    kel_device *dev = nullptr;
    kel_port *port = nullptr;
    int fd = -1;
};

// Prepares the line in the opposite state, with line editing and echo on and input queued, then
// checks that opening the port turns all of that around while the rate survives.
TEST_F(SerialTest, OpenSetsRawModeAndKeepsRate)
{
    termios before = {};
    ASSERT_EQ(tcgetattr(keep, &before), 0);
    cfsetispeed(&before, B9600);
    cfsetospeed(&before, B9600);
    before.c_lflag |= ICANON | ECHO;
    ASSERT_EQ(tcsetattr(keep, TCSANOW, &before), 0);
    // Bytes written to the master arrive as input on the slave. They are queued before the port
    // opens, so open has something to discard.
    ASSERT_EQ(write(master, "stale", 5), 5);
    ASSERT_EQ(tcdrain(master), 0);

    open_port();
    EXPECT_EQ(kel_port_get_device(port), dev);
    // One reference is the test's own, the other is held by the open port. Closing the port must
    // bring the count back to 1.
    EXPECT_EQ(dev->refcount.load(), 2u);

    termios tio = line_settings();
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    // CLOCAL makes the line ignore modem status, so a missing carrier does not block it; HUPCL
    // lowers the modem lines on the last close.
    EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL | HUPCL),
              static_cast<tcflag_t>(CREAD | CLOCAL | HUPCL));
    // With VMIN and VTIME both 0, read() returns at once with whatever is queued, so the waiting
    // has to be done before the read and not by the terminal driver.
    EXPECT_EQ(tio.c_cc[VMIN], 0);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
    // The 9600 set through keep before the open, which shows that opening does not impose a rate
    // of its own.
    EXPECT_EQ(cfgetospeed(&tio), static_cast<speed_t>(B9600));
    EXPECT_TRUE(fcntl(fd, F_GETFL) & O_NONBLOCK);
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

    // Stale input is gone.
    uint8_t buf[16];
    EXPECT_EQ(kel_serial_read(port, buf, sizeof(buf), 0), 0);

    // The pseudo-terminal has no modem lines: a debug line, no error.
    auto lines = taken_lines();
    bool noted = false;
    for (const auto &line : lines) {
        EXPECT_NE(line.level, KEL_LOG_ERROR) << line.msg;
        // One matching debug line is enough, while an error line anywhere in the log fails the
        // test.
        noted |= line.level == KEL_LOG_DEBUG &&
                 line.msg.find("no modem-control lines") != std::string::npos;
    }
    EXPECT_TRUE(noted);

    kel_port_close(port);
    port = nullptr;
    EXPECT_EQ(dev->refcount.load(), 1u);
}

TEST_F(SerialTest, ModesOpenTheNodeAccordingly)
{
    // The last entry shows that a mode with no bits set still opens the node, for reading only.
    const struct {
        kel_port_mode mode;
        int access;
    } cases[] = {{KEL_PORT_MODE_READ, O_RDONLY},
                 {KEL_PORT_MODE_WRITE, O_WRONLY},
                 {KEL_PORT_MODE_RW, O_RDWR},
                 {static_cast<kel_port_mode>(0), O_RDONLY}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        open_port(c.mode);
        EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, c.access);
        // open_port() overwrites the member, so the port of this round has to be closed before the
        // next one. The reset to null keeps TearDown from closing the last one again.
        kel_port_close(port);
        port = nullptr;
    }
}

TEST_F(SerialTest, ConfigRoundTrips)
{
    open_port();
    // The fields are baud rate, data bits, stop bits, parity, RTS, DTR and XON/XOFF. RTS and DTR
    // stay 0 here, because a pseudo-terminal has no such lines to read back.
    const kel_serial_config cases[] = {
        {9600, 7, 2, KEL_SERIAL_CONFIG_PARITY_ODD, 0, 0, KEL_SERIAL_CONFIG_XONXOFF_OFF},
        {115200, 8, 1, KEL_SERIAL_CONFIG_PARITY_OFF, 0, 0, KEL_SERIAL_CONFIG_XONXOFF_IN},
        {110, 5, 1, KEL_SERIAL_CONFIG_PARITY_EVEN, 0, 0, KEL_SERIAL_CONFIG_XONXOFF_OUT},
        {230400, 6, 2, KEL_SERIAL_CONFIG_PARITY_EVEN, 0, 0, KEL_SERIAL_CONFIG_XONXOFF_INOUT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.baudrate);
        ASSERT_EQ(kel_serial_set_config(port, &c), 0) << kel_error_last_message();
        kel_serial_config got;
        ASSERT_EQ(kel_serial_get_config(port, &got), 0);
        // Pseudo-terminals force 8 data bits and no parity: those two are checked on the
        // mapping alone (SerialMapping).
        EXPECT_EQ(got.baudrate, c.baudrate);
        EXPECT_EQ(got.stopbits, c.stopbits);
        EXPECT_EQ(got.xonxoff, c.xonxoff);
    }

    // Every supported rate is accepted and read back.
    for (uint32_t rate : {110u, 134u, 150u, 200u, 300u, 600u, 1200u, 1800u, 2400u, 4800u, 9600u,
                          19200u, 38400u, 57600u, 115200u, 230400u}) {
        // The other fields are 0, which means "leave as is", so the loop exercises the rate alone.
        kel_serial_config config = {};
        config.baudrate = rate;
        ASSERT_EQ(kel_serial_set_config(port, &config), 0) << rate;
        kel_serial_config got;
        ASSERT_EQ(kel_serial_get_config(port, &got), 0);
        EXPECT_EQ(got.baudrate, rate);
    }
    EXPECT_TRUE(taken_errors().empty());
}

TEST_F(SerialTest, FlowControlFlags)
{
    open_port();
    kel_serial_config config = {};
    config.rts = KEL_SERIAL_CONFIG_RTS_FLOW;
    ASSERT_EQ(kel_serial_set_config(port, &config), 0);
    // Checked on the line itself as well as through the getter below, so that two matching
    // mistakes in the setter and getter cannot hide each other.
    EXPECT_TRUE(line_settings().c_cflag & CRTSCTS);
    kel_serial_config got;
    ASSERT_EQ(kel_serial_get_config(port, &got), 0);
    EXPECT_EQ(got.rts, static_cast<uint32_t>(KEL_SERIAL_CONFIG_RTS_FLOW));

    // RTS and DTR on a line without modem lines: flow control off, no failure.
    config.rts = KEL_SERIAL_CONFIG_RTS_ON;
    config.dtr = KEL_SERIAL_CONFIG_DTR_OFF;
    ASSERT_EQ(kel_serial_set_config(port, &config), 0) << kel_error_last_message();
    EXPECT_FALSE(line_settings().c_cflag & CRTSCTS);
    ASSERT_EQ(kel_serial_get_config(port, &got), 0);
    // With no modem lines to query, both fields read as 0, the value that changes nothing when it
    // is passed to the setter again.
    EXPECT_EQ(got.rts, 0u);
    EXPECT_EQ(got.dtr, 0u);

    // IXOFF controls the input direction and IXON the output direction. IXANY goes with IXON and
    // lets any received character restart stopped output.
    const struct {
        uint32_t xonxoff;
        tcflag_t flags;
    } cases[] = {{KEL_SERIAL_CONFIG_XONXOFF_IN, IXOFF},
                 {KEL_SERIAL_CONFIG_XONXOFF_OUT, IXON | IXANY},
                 {KEL_SERIAL_CONFIG_XONXOFF_INOUT, IXON | IXOFF | IXANY},
                 {KEL_SERIAL_CONFIG_XONXOFF_OFF, 0}};
    for (const auto &c : cases) {
        kel_serial_config x = {};
        x.xonxoff = c.xonxoff;
        ASSERT_EQ(kel_serial_set_config(port, &x), 0);
        // The port is not reset between cases, so flags of the previous case must also be cleared:
        // going from IN to OUT has to drop IXOFF and set IXON and IXANY.
        EXPECT_EQ(line_settings().c_iflag & (IXON | IXOFF | IXANY), c.flags) << c.xonxoff;
    }
    EXPECT_TRUE(taken_errors().empty());
}

// Runs both conversions on plain structures without a terminal, so data bits, parity and modem
// lines can be checked where a pseudo-terminal would override or lack them.
TEST(SerialMapping, FormatRoundTrips)
{
    const kel_serial_config cases[] = {
        {9600, 7, 2, KEL_SERIAL_CONFIG_PARITY_ODD, KEL_SERIAL_CONFIG_RTS_ON,
         KEL_SERIAL_CONFIG_DTR_OFF, KEL_SERIAL_CONFIG_XONXOFF_OFF},
        {115200, 8, 1, KEL_SERIAL_CONFIG_PARITY_OFF, KEL_SERIAL_CONFIG_RTS_OFF,
         KEL_SERIAL_CONFIG_DTR_ON, KEL_SERIAL_CONFIG_XONXOFF_INOUT},
        {110, 5, 1, KEL_SERIAL_CONFIG_PARITY_EVEN, KEL_SERIAL_CONFIG_RTS_FLOW,
         KEL_SERIAL_CONFIG_DTR_ON, KEL_SERIAL_CONFIG_XONXOFF_IN},
        {230400, 6, 2, KEL_SERIAL_CONFIG_PARITY_ODD, KEL_SERIAL_CONFIG_RTS_OFF,
         KEL_SERIAL_CONFIG_DTR_OFF, KEL_SERIAL_CONFIG_XONXOFF_OUT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.baudrate);
        termios tio = {};
        cfmakeraw(&tio);
        // Both lines start raised, so an OFF setting has to clear its bit. In the first case, RTS
        // on and DTR off turn RTS|DTR into RTS alone.
        int bits = TIOCM_RTS | TIOCM_DTR;
        ASSERT_EQ(_kel_serial_config_to_termios(&c, &tio, &bits), 0);
        kel_serial_config got;
        // The third argument says whether the modem bits are known. With false, RTS and DTR read
        // as 0 whatever the bits hold, as UnknownRateReadsZero checks.
        _kel_serial_config_from_termios(&tio, bits, true, &got);
        EXPECT_EQ(got.baudrate, c.baudrate);
        EXPECT_EQ(got.databits, c.databits);
        EXPECT_EQ(got.stopbits, c.stopbits);
        EXPECT_EQ(got.parity, c.parity);
        EXPECT_EQ(got.rts, c.rts);
        // Flow control leaves the RTS line to the driver.
        if (c.rts != KEL_SERIAL_CONFIG_RTS_FLOW) {
            EXPECT_EQ(!!(bits & TIOCM_RTS), c.rts == KEL_SERIAL_CONFIG_RTS_ON);
        }
        EXPECT_EQ(got.dtr, c.dtr);
        EXPECT_EQ(got.xonxoff, c.xonxoff);
    }
}

// A zeroed configuration must leave both the terminal settings and the modem bits as they were.
TEST(SerialMapping, ZeroFieldsChangeNothing)
{
    termios tio = {};
    cfmakeraw(&tio);
    cfsetispeed(&tio, B19200);
    cfsetospeed(&tio, B19200);
    // 7 data bits, even parity and 2 stop bits at 19200 differ from what cfmakeraw() sets up, so a
    // conversion that fell back to defaults would show in the comparison.
    tio.c_cflag = (tio.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS7 | PARENB | CSTOPB;
    termios before = tio;
    // DTR is raised and RTS is not, so a change of either line would be noticed.
    int bits = TIOCM_DTR;
    kel_serial_config none = {};
    ASSERT_EQ(_kel_serial_config_to_termios(&none, &tio, &bits), 0);
    EXPECT_EQ(memcmp(&tio, &before, sizeof(tio)), 0);
    EXPECT_EQ(bits, TIOCM_DTR);

    // Mark/space parity is refused after the data bits were taken: the caller's copy is what
    // gets changed, never the line.
    kel_serial_config mark = {};
    mark.databits = 8;
    mark.parity = KEL_SERIAL_CONFIG_PARITY_MARK;
    // The refusal is expected, so its error is masked around the call. The message must still be
    // available after the mask is lifted.
    kel_error_mask(KEL_ERROR_SYSTEM);
    EXPECT_EQ(_kel_serial_config_to_termios(&mark, &tio, &bits), KEL_ERROR_SYSTEM);
    kel_error_unmask();
    EXPECT_STREQ(kel_error_last_message(), "Mark/space parity is not supported");
}

// A rate outside the supported list reads as 0. Since 0 means "no change" to the setter, a
// configuration read this way and written back does not touch the rate.
TEST(SerialMapping, UnknownRateReadsZero)
{
    termios tio = {};
    cfmakeraw(&tio);
    cfsetispeed(&tio, B4000000);
    kel_serial_config got;
    _kel_serial_config_from_termios(&tio, 0, false, &got);
    EXPECT_EQ(got.baudrate, 0u);
    // cfmakeraw() selects CS8, so 8 data bits are read from the structure and are not a fallback.
    EXPECT_EQ(got.databits, 8u);
    EXPECT_EQ(got.rts, 0u);
    EXPECT_EQ(got.dtr, 0u);
}

TEST_F(SerialTest, RateAloneChangesOnlyTheRate)
{
    open_port();
    // Uses stop bits, parity and flow control other than the plain ones, so that a rate change
    // which reset them would be seen.
    kel_serial_config base = {
        115200, 7, 2, KEL_SERIAL_CONFIG_PARITY_EVEN, 0, 0, KEL_SERIAL_CONFIG_XONXOFF_IN};
    ASSERT_EQ(kel_serial_set_config(port, &base), 0);
    termios before = line_settings();

    kel_serial_config config = {};
    config.baudrate = 134;
    ASSERT_EQ(kel_serial_set_config(port, &config), 0);
    termios after = line_settings();
    EXPECT_EQ(cfgetospeed(&after), static_cast<speed_t>(B134));
    EXPECT_EQ(cfgetispeed(&after), static_cast<speed_t>(B134));
    // CBAUD covers the rate bits of c_cflag. Masking them out on both sides compares just the
    // size, parity, stop and control bits.
    EXPECT_EQ(after.c_cflag & ~static_cast<tcflag_t>(CBAUD),
              before.c_cflag & ~static_cast<tcflag_t>(CBAUD));
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_lflag, before.c_lflag);

    // The device's side sees the new rate.
    termios seen = {};
    // On Linux, tcgetattr() on the master reports the settings of the slave side.
    ASSERT_EQ(tcgetattr(master, &seen), 0);
    EXPECT_EQ(cfgetospeed(&seen), static_cast<speed_t>(B134));
}

TEST_F(SerialTest, RefusedValueLeavesPortUnchanged)
{
    open_port();
    kel_serial_config base = {
        9600, 7, 1, KEL_SERIAL_CONFIG_PARITY_OFF, 0, 0, KEL_SERIAL_CONFIG_XONXOFF_OFF};
    ASSERT_EQ(kel_serial_set_config(port, &base), 0);
    termios before = line_settings();
    // Empties the captured log, so that the loop below sees nothing but the lines of its own
    // cases.
    taken_lines();

    // Several cases put valid values ahead of the bad one. With {19200, 8, 3}, rate and data bits
    // are fine and the stop bits are refused, yet 19200 must not reach the line: a configuration
    // is applied whole or not at all.
    const struct {
        kel_serial_config config;
        const char *error;
    } cases[] = {
        {{115201, 0, 0, 0, 0, 0, 0}, "Unsupported baud rate value: 115201"},
        {{19200, 9, 0, 0, 0, 0, 0}, "Invalid data bits setting: 9"},
        {{19200, 8, 3, 0, 0, 0, 0}, "Invalid stop bits setting: 3"},
        {{0, 8, 0, KEL_SERIAL_CONFIG_PARITY_MARK, 0, 0, 0}, "Mark/space parity is not supported"},
        {{0, 8, 0, KEL_SERIAL_CONFIG_PARITY_SPACE, 0, 0, 0}, "Mark/space parity is not supported"},
        {{0, 0, 0, 6, 0, 0, 0}, "Invalid parity setting: 6"},
        {{19200, 8, 2, 2, 4, 0, 0}, "Invalid RTS setting: 4"},
        {{19200, 8, 2, 2, 1, 3, 0}, "Invalid DTR setting: 3"},
        {{19200, 8, 2, 2, 1, 1, 5}, "Invalid XON/XOFF setting: 5"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.error);
        EXPECT_EQ(kel_serial_set_config(port, &c.config), KEL_ERROR_SYSTEM);
        // Comparing the whole list checks that a refusal logs exactly one error, with the
        // offending value in its text.
        EXPECT_EQ(taken_errors(), (std::vector<std::string>{c.error}));
        termios after = line_settings();
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(cfgetispeed(&after), cfgetispeed(&before));
    }
    kel_serial_config got;
    ASSERT_EQ(kel_serial_get_config(port, &got), 0);
    EXPECT_EQ(got.baudrate, 9600u);
}

TEST_F(SerialTest, ReadsWithTimeouts)
{
    open_port();
    uint8_t buf[64];

    EXPECT_EQ(kel_serial_read(port, buf, sizeof(buf), 0), 0);

    uint64_t start = kel_millis();
    EXPECT_EQ(kel_serial_read(port, buf, sizeof(buf), 100), 0);
    // One millisecond of slack, since both ends of the interval are rounded to whole milliseconds.
    EXPECT_GE(kel_millis() - start, 99u);

    ASSERT_EQ(write(master, "hello", 5), 5);
    ssize_t r = kel_serial_read(port, buf, sizeof(buf), 10000);
    ASSERT_EQ(r, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 5), "hello");

    // A blocking read wakes when input arrives later.
    std::thread device([this] {
        // The 30 ms delay gives the main thread time to enter its read before the input is
        // written.
        struct timespec ts = {0, 30 * 1000000L};
        nanosleep(&ts, nullptr);
        EXPECT_EQ(write(master, "late", 4), 4);
    });
    r = kel_serial_read(port, buf, sizeof(buf), -1);
    // Joined before the ASSERT, because an early return from the test with a joinable std::thread
    // would terminate the process.
    device.join();
    ASSERT_EQ(r, 4);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf), 4), "late");

    // Reads never return more than asked for.
    ASSERT_EQ(write(master, "abcdef", 6), 6);
    // Six bytes are queued: the first read takes 2 and the second, with room for 64, gets the
    // remaining 4. What does not fit the buffer stays queued.
    EXPECT_EQ(kel_serial_read(port, buf, 2, 10000), 2);
    EXPECT_EQ(kel_serial_read(port, buf, sizeof(buf), 10000), 4);
    EXPECT_TRUE(taken_errors().empty());
}

TEST_F(SerialTest, WritesWithTimeouts)
{
    open_port();
    const std::string hello = "hello device";
    EXPECT_EQ(
        kel_serial_write(port, reinterpret_cast<const uint8_t *>(hello.data()), hello.size(), 1000),
        static_cast<ssize_t>(hello.size()));
    EXPECT_EQ(drain_master(hello.size()), hello);
    // A null buffer is accepted when the size is 0.
    EXPECT_EQ(kel_serial_write(port, nullptr, 0, 0), 0);

    // Fill the line until it accepts nothing more. The kernel moves queued output on in the
    // background for a while, so a full line is one that takes nothing, even after a wait.
    std::vector<uint8_t> chunk(4096, 'x');
    size_t queued = 0;
    // Writes chunks until one is not accepted at all and then returns true; an error, or 10000
    // writes without reaching that point, gives false. Partial writes count with their real size,
    // so queued is the exact number of bytes still to be read from the master.
    auto fill = [&](int timeout) {
        for (int i = 0; i < 10000; i++) {
            ssize_t w = kel_serial_write(port, chunk.data(), chunk.size(), timeout);
            EXPECT_GE(w, 0) << kel_error_last_message();
            if (w <= 0)
                return w == 0;
            queued += static_cast<size_t>(w);
        }
        return false;
    };
    // The first pass never waits. The second allows 50 ms per write, to use up the space that
    // opens while the kernel moves data on.
    EXPECT_TRUE(fill(0));
    EXPECT_TRUE(fill(50));

    // Without a limit the write returns once everything went through.
    std::vector<uint8_t> big(256 * 1024, 'y');
    // The queued 'x' bytes have not been read yet and come out ahead of the 'y' bytes, so the
    // master has to deliver both: queued + 262144.
    size_t expected = queued + big.size();
    std::string received;
    // The line is full, so the unlimited write below can finish only while another thread empties
    // it.
    std::thread device([&] { received = drain_master(expected); });
    EXPECT_EQ(kel_serial_write(port, big.data(), big.size(), -1), static_cast<ssize_t>(big.size()));
    // received is written by the thread and may be read only after the join.
    device.join();
    EXPECT_EQ(received.size(), expected);
    EXPECT_TRUE(taken_errors().empty());
}

TEST_F(SerialTest, HungUpLine)
{
    open_port();
    // Closing the master hangs up the slave side, as unplugging a device would.
    close(master);
    master = -1;
    close(keep);
    keep = -1;

    // A read reports the end of the line (0) at once instead of waiting; a write fails.
    uint8_t buf[8] = {};
    uint64_t start = kel_millis();
    // The timeout is unlimited, so a read that missed the hang-up would block for good.
    EXPECT_EQ(kel_serial_read(port, buf, sizeof(buf), -1), 0);
    EXPECT_LT(kel_millis() - start, 5000u);
    EXPECT_EQ(kel_serial_write(port, buf, sizeof(buf), 1000), KEL_ERROR_IO);
    EXPECT_EQ(taken_errors(), (std::vector<std::string>{"I/O error while writing to '" +
                                                        slave_path + "': " + strerror(EIO)}));
}

TEST_F(SerialTest, OpenFailuresLeaveNothingBehind)
{
    // "/dev/null/tty" fails because a path component is no directory and is reported as not found.
    // "/dev/null" does open but is no terminal, so the failure comes after a descriptor exists and
    // must be closed. The faked codes cover the mapping of errno to library errors.
    const struct {
        const char *path;
        int fake_errno; // 0: a real failure
        int code;
        std::string error;
    } cases[] = {
        {"/nonexistent/ttyACM9", 0, KEL_ERROR_NOT_FOUND, "Device '/nonexistent/ttyACM9' not found"},
        {"/dev/null/tty", 0, KEL_ERROR_NOT_FOUND, "Device '/dev/null/tty' not found"},
        {"/dev/null", 0, KEL_ERROR_SYSTEM,
         std::string("tcgetattr() failed on '/dev/null': ") + strerror(ENOTTY)},
        {"/dev/fake-eacces", EACCES, KEL_ERROR_ACCESS,
         "Permission denied for device '/dev/fake-eacces'"},
        {"/dev/fake-eio", EIO, KEL_ERROR_IO, "I/O error while opening device '/dev/fake-eio'"},
        {"/dev/fake-enxio", ENXIO, KEL_ERROR_IO,
         "I/O error while opening device '/dev/fake-enxio'"},
        {"/dev/fake-enodev", ENODEV, KEL_ERROR_IO,
         "I/O error while opening device '/dev/fake-enodev'"},
        {"/dev/fake-emfile", EMFILE, KEL_ERROR_SYSTEM,
         std::string("open('/dev/fake-emfile') failed: ") + strerror(EMFILE)},
    };
    int fds_before = count_open_fds();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        test_device_info info;
        info.path = c.path;
        kel_device *other = make_test_device(info);
        fake_open_errno = c.fake_errno;
        // The path is set last because it arms the fake; the errno must be in place by then.
        fake_open_path = c.fake_errno ? c.path : nullptr;

        kel_port *p = nullptr;
        EXPECT_EQ(kel_port_open(other, KEL_PORT_MODE_RW, &p), c.code);
        EXPECT_EQ(p, nullptr);
        // A failed open must give back any reference it took on the device, leaving the test's
        // own.
        EXPECT_EQ(other->refcount.load(), 1u);
        EXPECT_EQ(taken_errors(), (std::vector<std::string>{c.error}));
        fake_open_path = nullptr;
        kel_device_unref(other);
    }
    // Equal counts show that no descriptor stayed open in any of the cases, whether the failure
    // came from open() or from a later step.
    EXPECT_EQ(count_open_fds(), fds_before);
}

TEST_F(SerialTest, BusyNodeIsRetriedFourTimes)
{
    test_device_info info;
    info.path = "/dev/fake-busy";
    kel_device *busy = make_test_device(info);
    fake_open_calls = 0;
    fake_open_errno = EBUSY;
    fake_open_path = info.path;

    kel_port *p = nullptr;
    uint64_t start = kel_millis();
    EXPECT_EQ(kel_port_open(busy, KEL_PORT_MODE_RW, &p), KEL_ERROR_SYSTEM);
    uint64_t elapsed = kel_millis() - start;
    fake_open_path = nullptr;

    // One first attempt plus four retries. The pauses add up to 4 * 20 = 80 ms, and the bound
    // below allows 1 ms for rounding.
    EXPECT_EQ(fake_open_calls.load(), 5);
    EXPECT_GE(elapsed, 79u); // four pauses of 20 ms
    // The retries are not logged as errors; there is a single one, after the last attempt.
    EXPECT_EQ(taken_errors(),
              (std::vector<std::string>{std::string("open('/dev/fake-busy') failed: ") +
                                        strerror(EBUSY)}));
    kel_device_unref(busy);
}

} // namespace
