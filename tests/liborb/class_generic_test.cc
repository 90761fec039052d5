// SPDX-License-Identifier: MIT
// Generic device class: which devices it takes, its identity rules and its serial port
// operations over a pseudo-terminal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <libkel/device_priv.h>
#include <liborb/board_priv.h>
#include <liborb/class_priv.h>

#include "firmware_test_support.h"

using namespace orbfw_test;

namespace
{

// Drives the generic class directly through its function table, on device records built by hand. A
// Fixture makes a device, then an interface and a board from it; a test first calls
// load_interface, which claims serial devices, and then update_board, which fills in a new board
// or decides whether the interface belongs to an existing one. The port tests give the device the
// path of a pseudo-terminal's slave end, so opening, reading and writing can be checked from the
// master end without hardware. A null text stands for a string the device does not report.
struct DeviceText {
    const char *serial;
    const char *manufacturer;
    const char *product;
};

// Key, location, vid and pid are the same for each device made here, so the identity tests differ
// only in the texts. Strings are heap copies, so the caller's text and path need not outlive the
// call; null texts stay null.
kel_device *make_device(kel_device_type type, DeviceText text, const char *path = "/dev/null")
{
    kel_device *dev = nullptr;
    if (_kel_device_new(&dev) < 0)
        return nullptr;
    dev->type = type;
    dev->key = strdup("1a");
    dev->location = strdup("usb-1-2");
    dev->path = strdup(path);
    dev->vid = 0x0403;
    dev->pid = 0x6001;
    dev->serial_number = text.serial ? strdup(text.serial) : nullptr;
    dev->manufacturer = text.manufacturer ? strdup(text.manufacturer) : nullptr;
    dev->product = text.product ? strdup(text.product) : nullptr;
    return dev;
}

// A loaded interface on a device, with the board created for it.
struct Fixture {
    kel_device *dev = nullptr;
    orb_board_interface *iface = nullptr;
    orb_board *board = nullptr;

    Fixture(kel_device_type type, DeviceText text, const char *path = "/dev/null")
    {
        dev = make_device(type, text, path);
        // Each step needs the result of the one before. A failure leaves the later pointers null
        // for ok() to report, because ASSERT macros cannot be used in a constructor.
        if (dev && _orb_board_interface_new(dev, &iface) == 0)
            _orb_board_new(dev, &board);
    }
    ~Fixture()
    {
        orb_board_interface_unref(iface);
        orb_board_unref(board);
        kel_device_unref(dev);
    }
    bool ok() const { return dev && iface && board; }
};

const orb_class &generic = _orb_generic_class_vtable;

TEST(ClassGenericTest, TakesSerialDevicesOnly)
{
    Fixture hid(KEL_DEVICE_HID, {"1", "M", "P"});
    ASSERT_TRUE(hid.ok());
    // Declining a device is a plain 0 and not an error code, and the interface is left without a
    // class.
    EXPECT_EQ(generic.load_interface(hid.iface), 0);
    EXPECT_EQ(hid.iface->cls, nullptr);

    Fixture serial(KEL_DEVICE_SERIAL, {"1", "M", "P"});
    ASSERT_TRUE(serial.ok());
    // These values are set beforehand to show how loading treats each field: the serial bit is
    // added to the capabilities already there, while the model 7 is overwritten.
    serial.iface->capabilities = 1 << ORB_BOARD_CAPABILITY_RUN;
    serial.iface->model = 7;
    EXPECT_EQ(generic.load_interface(serial.iface), 1);
    EXPECT_EQ(serial.iface->cls, &generic);
    EXPECT_STREQ(serial.iface->name, "Serial");
    EXPECT_EQ(serial.iface->capabilities,
              1 << ORB_BOARD_CAPABILITY_RUN | 1 << ORB_BOARD_CAPABILITY_SERIAL);
    EXPECT_EQ(serial.iface->model, ORB_MODEL_GENERIC);
}

TEST(ClassGenericTest, IdentityOfANewBoard)
{
    struct Case {
        DeviceText text;
        const char *id;
        const char *serial_number;
        const char *description;
        bool unique;
    };
    // Each part of an id is cut at 63 characters.
    const std::string long_serial(300, 's'), long_maker(300, 'm');
    // The cut applies to each part and not to the whole id, giving 63 + 1 + 63 = 127 characters.
    // The board's serial number still keeps all 300.
    const std::string long_id = std::string(63, 's') + "-" + std::string(63, 'm');
    // Spaces, brackets and non-ASCII bytes each become one underscore in the id, so the two-byte é
    // gives two. A missing serial number is "_" in the id but "?" on the board, while an empty one
    // stays empty. Missing, empty or zero-like serial numbers such as "00_ 0" do not make the
    // board unique.
    const std::vector<Case> cases = {
        {{"A1B2", "FTDI", "FT232R USB UART"}, "A1B2-FTDI", "A1B2", "FT232R USB UART", true},
        {{"12 34", "Acme (Europe) Ltd.", "Widget"},
         "12_34-Acme__Europe__Ltd.",
         "12 34",
         "Widget",
         true},
        {{"x:y_z", "a-b.c", "p"}, "x:y_z-a-b.c", "x:y_z", "p", true},
        {{nullptr, "Acme", "Widget"}, "_-Acme", "?", "Widget", false},
        {{"00_ 0", "Acme", nullptr}, "00__0-Acme", "00_ 0", "Unknown", false},
        {{"", nullptr, nullptr}, "-Unknown", "", "Unknown", false},
        {{"\xC3\xA9t\xC3\xA9", "M\xC3\xBCller", "P"},
         "__t__-M__ller",
         "\xC3\xA9t\xC3\xA9",
         "P",
         true},
        {{long_serial.c_str(), long_maker.c_str(), "P"},
         long_id.c_str(),
         long_serial.c_str(),
         "P",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        Fixture f(KEL_DEVICE_SERIAL, c.text);
        ASSERT_TRUE(f.ok());
        ASSERT_EQ(generic.load_interface(f.iface), 1);
        ASSERT_EQ(generic.update_board(f.iface, f.board, true), 1);
        EXPECT_STREQ(f.board->id.load(), c.id);
        EXPECT_STREQ(f.board->serial_number.load(), c.serial_number);
        EXPECT_STREQ(f.board->description.load(), c.description);
        EXPECT_EQ(f.board->model, ORB_MODEL_GENERIC);
        EXPECT_EQ((f.iface->capabilities >> ORB_BOARD_CAPABILITY_UNIQUE) & 1, c.unique);
    }
}

TEST(ClassGenericTest, JoinsOnlyAMatchingBoard)
{
    Fixture first(KEL_DEVICE_SERIAL, {"S1", "M", "P"});
    ASSERT_TRUE(first.ok());
    ASSERT_EQ(generic.load_interface(first.iface), 1);
    ASSERT_EQ(generic.update_board(first.iface, first.board, true), 1);
    // The address is kept, not a copy of the text, so the comparison in the loop shows that the id
    // string itself was not replaced, even when the interface matches.
    char *id = first.board->id.load();

    struct Case {
        const char *what;
        DeviceText text;
        int result;
    };
    const std::vector<Case> cases = {
        {"same device", {"S1", "M", "P"}, 1},
        {"other serial number", {"S2", "M", "P"}, 0},
        {"other product", {"S1", "M", "Q"}, 0},
        {"other manufacturer, so another id", {"S1", "N", "P"}, 0},
    };
    // The cases share one board, so a case that changed it would spoil those after it; hence the
    // checks on its id and texts each time.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture other(KEL_DEVICE_SERIAL, c.text);
        ASSERT_TRUE(other.ok());
        ASSERT_EQ(generic.load_interface(other.iface), 1);
        EXPECT_EQ(generic.update_board(other.iface, first.board, false), c.result);
        EXPECT_EQ(first.board->id.load(), id);
        EXPECT_STREQ(first.board->serial_number.load(), "S1");
        EXPECT_STREQ(first.board->description.load(), "P");
    }

    // A Teensy board never takes a Generic interface, whatever its identity.
    first.board->model = ORB_MODEL_TEENSY31;
    Fixture same(KEL_DEVICE_SERIAL, {"S1", "M", "P"});
    ASSERT_TRUE(same.ok());
    ASSERT_EQ(generic.load_interface(same.iface), 1);
    EXPECT_EQ(generic.update_board(same.iface, first.board, false), 0);
    EXPECT_EQ(first.board->model, ORB_MODEL_TEENSY31);
}

class ClassGenericPortTest : public ::testing::Test
{
protected:
    int master = -1;
    std::string slave;

    void SetUp() override
    {
        // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
        // process. The slave can be opened only after grantpt and unlockpt.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slave = ptsname(master);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed SetUp, when master may still be -1.
        if (master >= 0)
            close(master);
    }
};

TEST_F(ClassGenericPortTest, ReadAndWrite)
{
    Fixture f(KEL_DEVICE_SERIAL, {"S1", "M", "P"}, slave.c_str());
    ASSERT_TRUE(f.ok());
    ASSERT_EQ(generic.load_interface(f.iface), 1);
    ASSERT_EQ(generic.open_interface(f.iface), 0);
    ASSERT_NE(f.iface->port, nullptr);

    char buf[64];
    // With nothing to read and a timeout of 0, the call returns 0 at once instead of an error.
    EXPECT_EQ(generic.serial_read(f.iface, buf, sizeof(buf), 0), 0);

    // The text has no line end on purpose: a terminal in its default line mode would hold it back,
    // so receiving it shows that opening the port turned that mode off.
    ASSERT_EQ(write(master, "hello", 5), 5);
    ssize_t r = generic.serial_read(f.iface, buf, sizeof(buf), 10000);
    ASSERT_EQ(r, 5);
    EXPECT_EQ(std::string(buf, 5), "hello");

    EXPECT_EQ(generic.serial_write(f.iface, "world", 5), 5);
    struct pollfd pfd = {.fd = master, .events = POLLIN, .revents = 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    ASSERT_EQ(read(master, buf, sizeof(buf)), 5);
    EXPECT_EQ(std::string(buf, 5), "world");

    generic.close_interface(f.iface);
    EXPECT_EQ(f.iface->port, nullptr);
}

TEST_F(ClassGenericPortTest, WriteTimesOutWhenNothingIsTaken)
{
    Fixture f(KEL_DEVICE_SERIAL, {"S1", "M", "P"}, slave.c_str());
    ASSERT_TRUE(f.ok());
    ASSERT_EQ(generic.load_interface(f.iface), 1);
    ASSERT_EQ(generic.open_interface(f.iface), 0);

    // Fill the line's output buffer while nobody reads the other end.
    int fill = open(slave.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    // This is a second, non-blocking descriptor on the same slave, so the writes below fail when
    // the line is full instead of hanging the test.
    ASSERT_GE(fill, 0);
    // The kernel moves data between the two ends of a pseudo-terminal in the background,
    // so keep writing until the line has stayed full for a while.
    char block[4096] = {};
    struct pollfd pfd = {.fd = fill, .events = POLLOUT, .revents = 0};
    // Large blocks fill the buffer quickly and single bytes use up what is left. The loop ends
    // once poll has seen no room for 500 ms.
    do {
        while (write(fill, block, sizeof(block)) > 0) {
        }
        while (write(fill, block, 1) > 0) {
        }
    } while (poll(&pfd, 1, 500) > 0);
    // The interface still holds the slave open, so closing this descriptor leaves the line full
    // for the write under test.
    close(fill);

    MessageCapture capture;
    EXPECT_EQ(generic.serial_write(f.iface, "x", 1), ORB_ERROR_IO);
    EXPECT_EQ(capture.errors(),
              std::vector<std::string>{"Timed out while writing to '" + slave + "'"});
    generic.close_interface(f.iface);
}

TEST(ClassGenericTest, OpenFailureIsTranslated)
{
    TempDir dir;
    // Nothing creates this file, so opening it fails because the path does not exist, and the port
    // must stay null.
    std::string missing = dir.file("ttyNONE");
    Fixture f(KEL_DEVICE_SERIAL, {"S1", "M", "P"}, missing.c_str());
    ASSERT_TRUE(f.ok());
    ASSERT_EQ(generic.load_interface(f.iface), 1);
    EXPECT_EQ(generic.open_interface(f.iface), ORB_ERROR_NOT_FOUND);
    EXPECT_EQ(f.iface->port, nullptr);
}

} // namespace
