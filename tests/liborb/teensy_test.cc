// SPDX-License-Identifier: MIT
/*
 * The Teensy device class: interface kinds, board identity across the running and
 * bootloader shapes, the HalfKay report layouts, upload pacing and progress, the
 * experimental gate, refused reports, Seremu serial I/O and the reboot requests.
 *
 * The identity rules run on hand-made device records; everything that talks to a device
 * runs on the virtual bus through a board monitor.
 */

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <libkel/device_priv.h>
#include <kelsim/virtual_bus.h>
#include <kelsim/virtual_teensy.h>
#include <liborb/board.h>
#include <liborb/board_priv.h>
#include <liborb/monitor.h>

using namespace std::chrono_literals;
using kel_virtual::HidEndpoint;
using kel_virtual::UsbDevice;

namespace
{

// Follows the Teensy class from classification to the bytes on the wire. Identity tests call the
// class's load and update functions directly and compare the resulting model, strings and
// capabilities. Device tests plug in a virtual device, wait until the monitor lists a board with
// the needed capability, act on that board and inspect what RecordingHid or the virtual Teensy
// received. MessageLog collects library messages next to that, so a refusal is checked by its
// result, its text and the absence of reports. Capability constants are bit positions, which this
// helper turns into masks.
constexpr int CAP(int capability)
{
    return 1 << capability;
}

/* Every library message, for checks on texts and levels. */
class MessageLog
{
public:
    struct Entry {
        orb_log_level level;
        int err;
        std::string text;
    };

    // libkel messages go to orb_libkel_log_handler and liborb messages to handler(), with this
    // object as the user pointer. The object must therefore stay alive until uninstall() is
    // called.
    void install()
    {
        kel_log_set_handler(orb_libkel_log_handler, nullptr);
        orb_message_redirect(handler, this);
    }
    void uninstall() { orb_message_redirect(nullptr, nullptr); }

    // Returns a copy made under the lock, so callers can walk through it while new messages
    // arrive.
    std::vector<Entry> entries()
    {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    int count(orb_log_level level)
    {
        int n = 0;
        for (const Entry &e : entries())
            n += e.level == level;
        return n;
    }
    // Compares the whole text, so a changed word in a library message fails the test that expects
    // it.
    bool contains(orb_log_level level, const std::string &text)
    {
        for (const Entry &e : entries()) {
            if (e.level == level && e.text == text)
                return true;
        }
        return false;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        entries_.clear();
    }

private:
    // Static, to fit the C callback type; the object comes back through udata. Status and other
    // kinds of message are dropped here.
    static void handler(const orb_message_data *msg, void *udata)
    {
        if (msg->type != ORB_MESSAGE_LOG)
            return;
        auto *self = static_cast<MessageLog *>(udata);
        std::lock_guard lock(self->mutex_);
        self->entries_.push_back({msg->log.level, msg->log.err, msg->log.msg});
    }

    std::mutex mutex_;
    std::vector<Entry> entries_;
};

/* ---------------------------------------------------------------------------------------
 * Interface kinds and board identity, on hand-made device records
 * --------------------------------------------------------------------------------------- */

struct DeviceSpec {
    // For a serial device the two usage fields are set to 0. A null serial or product means that
    // the device reports no such string.
    kel_device_type type;
    uint16_t usage_page;
    uint16_t usage;
    const char *serial;
    const char *product;
};

/* A device record with the given facts (serial device when type is serial). */
kel_device *make_device(const DeviceSpec &spec)
{
    kel_device *dev;
    if (_kel_device_new(&dev) < 0)
        return nullptr;
    dev->type = spec.type;
    dev->key = strdup("1000");
    dev->location = strdup("usb-1-4");
    dev->path = strdup(spec.type == KEL_DEVICE_SERIAL ? "/dev/ttyACM0" : "/dev/hidraw0");
    dev->vid = 0x16c0;
    // The HID records share one product id, whatever their kind. The different names expected in
    // InterfaceKinds must therefore come from the usage page and usage.
    dev->pid = spec.type == KEL_DEVICE_SERIAL ? 0x0483 : 0x0478;
    dev->serial_number = spec.serial ? strdup(spec.serial) : nullptr;
    dev->product = spec.product ? strdup(spec.product) : nullptr;
    dev->hid_usage_page = spec.usage_page;
    dev->hid_usage = spec.usage;
    return dev;
}

/* An interface loaded by the Teensy class, and a board beside it. */
struct Loaded {
    // Calls load_interface directly, without a monitor. A load_result of 1 means that the class
    // claimed the interface and 0 that it did not. It is also 0 when the setup failed, so tests
    // assert on iface or load_result before going on.
    kel_device *dev = nullptr;
    orb_board_interface *iface = nullptr;
    int load_result = 0;

    explicit Loaded(const DeviceSpec &spec)
    {
        dev = make_device(spec);
        if (dev && _orb_board_interface_new(dev, &iface) == 0)
            load_result = _orb_teensy_class_vtable.load_interface(iface);
    }
    ~Loaded()
    {
        // The interface is released before the device it was made from.
        orb_board_interface_unref(iface);
        kel_device_unref(dev);
    }
};

// Serves both as the state a board starts from and as the state expected after an update; null
// stands for a string that isn't set.
struct BoardState {
    orb_model model;
    const char *serial;
    const char *description;
    const char *id;
};

orb_board *make_board(kel_device *dev, const BoardState &state)
{
    orb_board *board;
    if (_orb_board_new(dev, &board) < 0)
        return nullptr;
    board->model = state.model;
    board->serial_number = state.serial ? strdup(state.serial) : nullptr;
    board->description = state.description ? strdup(state.description) : nullptr;
    board->id = state.id ? strdup(state.id) : nullptr;
    // The tag shares the id's memory instead of holding a copy. That is why a replaced id must
    // stay readable, as ReplacedStringsStayReadable checks.
    board->tag = board->id.load();
    return board;
}

// Gives null a printable form, so a missing string can be compared and shown like the others.
const char *str_or_null(const char *s)
{
    return s ? s : "(null)";
}

class TeensyIdentityTest : public ::testing::Test
{
protected:
    void SetUp() override { log.install(); }
    void TearDown() override { log.uninstall(); }
    MessageLog log;
};

TEST_F(TeensyIdentityTest, InterfaceKinds)
{
    const int running = CAP(ORB_BOARD_CAPABILITY_RUN) | CAP(ORB_BOARD_CAPABILITY_REBOOT) |
                        CAP(ORB_BOARD_CAPABILITY_SERIAL);
    const int halfkay = CAP(ORB_BOARD_CAPABILITY_UPLOAD) | CAP(ORB_BOARD_CAPABILITY_RESET);
    // The usages 0x19, 0x23 and 0x27 lie next to known ones. They are still claimed as HalfKay,
    // but with the plain Teensy model and no capabilities, so an unidentified chip offers no
    // upload. The last row is an unrelated HID device, which the class must decline.
    struct Case {
        DeviceSpec dev;
        int result;
        const char *name;
        int caps;
        orb_model model;
    } cases[] = {
        {{KEL_DEVICE_SERIAL, 0, 0, nullptr, nullptr}, 1, "Serial", running, ORB_MODEL_TEENSY},
        {{KEL_DEVICE_HID, 0xFFC9, 0x04, nullptr, nullptr}, 1, "Seremu", running, ORB_MODEL_TEENSY},
        {{KEL_DEVICE_HID, 0xFFAB, 0x0200, nullptr, nullptr},
         1,
         "RawHID",
         CAP(ORB_BOARD_CAPABILITY_RUN),
         ORB_MODEL_TEENSY},
        {{KEL_DEVICE_HID, 0xFF9C, 0x1A, nullptr, nullptr},
         1,
         "HalfKay",
         halfkay,
         ORB_MODEL_TEENSYPP10},
        {{KEL_DEVICE_HID, 0xFF9C, 0x20, nullptr, nullptr},
         1,
         "HalfKay",
         halfkay,
         ORB_MODEL_TEENSYLC},
        {{KEL_DEVICE_HID, 0xFF9C, 0x21, nullptr, nullptr},
         1,
         "HalfKay",
         halfkay,
         ORB_MODEL_TEENSY32},
        {{KEL_DEVICE_HID, 0xFF9C, 0x22, nullptr, nullptr},
         1,
         "HalfKay",
         halfkay,
         ORB_MODEL_TEENSY36},
        {{KEL_DEVICE_HID, 0xFF9C, 0x24, nullptr, nullptr},
         1,
         "HalfKay",
         halfkay,
         ORB_MODEL_TEENSY40},
        {{KEL_DEVICE_HID, 0xFF9C, 0x25, nullptr, nullptr},
         1,
         "HalfKay",
         halfkay,
         ORB_MODEL_TEENSY41},
        {{KEL_DEVICE_HID, 0xFF9C, 0x26, nullptr, nullptr},
         1,
         "HalfKay",
         halfkay,
         ORB_MODEL_TEENSYMM},
        {{KEL_DEVICE_HID, 0xFF9C, 0x19, nullptr, nullptr}, 1, "HalfKay", 0, ORB_MODEL_TEENSY},
        {{KEL_DEVICE_HID, 0xFF9C, 0x23, nullptr, nullptr}, 1, "HalfKay", 0, ORB_MODEL_TEENSY},
        {{KEL_DEVICE_HID, 0xFF9C, 0x27, nullptr, nullptr}, 1, "HalfKay", 0, ORB_MODEL_TEENSY},
        {{KEL_DEVICE_HID, 0x0001, 0x06, nullptr, nullptr}, 0, nullptr, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "page 0x" << std::hex << c.dev.usage_page << " usage 0x" << c.dev.usage);
        Loaded loaded(c.dev);
        ASSERT_NE(loaded.iface, nullptr);
        EXPECT_EQ(loaded.load_result, c.result);
        // For a declined interface the name, model and capabilities carry no expectations.
        if (!c.result)
            continue;
        EXPECT_EQ(loaded.iface->cls, &_orb_teensy_class_vtable);
        EXPECT_STREQ(loaded.iface->name, c.name);
        // The whole mask is compared, so a capability too many fails as well as one missing.
        EXPECT_EQ(loaded.iface->capabilities, c.caps);
        EXPECT_EQ(loaded.iface->model, c.model);
    }

    // The log is not cleared between cases, so messages from the whole loop can be checked here.
    EXPECT_TRUE(log.contains(ORB_LOG_DEBUG, "Identified 'Teensy 3.2' with usage value 0x21"));
    EXPECT_TRUE(log.contains(ORB_LOG_DEBUG, "Identified 'Teensy 4.1' with usage value 0x25"));
    EXPECT_TRUE(log.contains(ORB_LOG_DEBUG, "Unknown Teensy model with usage value 0x23"));
}

/* The serial number conventions: decimal while running; in the bootloader hexadecimal, 0x64
 * for none and a tenth of the running number below 10000000. Anything but digits of the
 * convention, and a number that does not fit, is no serial number. */
TEST(TeensySerialNumberTest, Conventions)
{
    // In the bootloader "1E240" is 123456 and becomes 1234560. "98967F" is 9999999, the last value
    // to be multiplied by ten, while "989680" is 10000000 and is taken as it stands. The largest
    // 64-bit number is accepted in both notations, and one more gives 0.
    struct Case {
        const char *text;
        bool bootloader;
        // 0 also stands for no serial number, so a rejected text and a real "0" look alike.
        unsigned long long serial;
    } cases[] = {
        {nullptr, false, 0},
        {"", false, 0},
        {"123456", false, 123456},
        {"0", false, 0},
        {"00042", false, 42},
        {"18446744073709551615", false, 18446744073709551615ull},
        {"18446744073709551616", false, 0},
        {"-1", false, 0},
        {"+5", false, 0},
        {" 12", false, 0},
        {"12abc", false, 0},
        {"12 ", false, 0},
        {"1E240", false, 0},
        {"1E240", true, 1234560},
        {"1e240", true, 1234560},
        {"64", true, 0},
        {"98967F", true, 99999990},
        {"989680", true, 10000000},
        {"0x1E240", true, 0},
        {"-1", true, 0},
        {"12g", true, 0},
        {"FFFFFFFFFFFFFFFF", true, 18446744073709551615ull},
        {"10000000000000000", true, 0},
    };
    for (const Case &c : cases) {
        // A std::string can't be built from a null pointer, so the null case gets a readable name.
        SCOPED_TRACE(std::string(c.text ? c.text : "(null)") +
                     (c.bootloader ? " (bootloader)" : ""));
        EXPECT_EQ(_orb_teensy_serial_number(c.text, c.bootloader), c.serial);
    }
}

TEST_F(TeensyIdentityTest, UpdateBoard)
{
    const int unique = CAP(ORB_BOARD_CAPABILITY_UNIQUE);
    const DeviceSpec running_123456 = {KEL_DEVICE_SERIAL, 0, 0, "123456", "Teensyduino Serial"};
    const DeviceSpec halfkay32_1E240 = {KEL_DEVICE_HID, 0xFF9C, 0x21, "1E240", nullptr};
    const BoardState fresh = {ORB_MODEL_GENERIC, nullptr, nullptr, nullptr};
    // As a recent Teensyduino reports it: the running serial already ends in the extra 0, so it
    // equals ten times the bootloader's 123456.
    const BoardState running32 = {ORB_MODEL_TEENSY, "1234560", "Teensyduino Serial",
                                  "1234560-Teensy"};

    struct Case {
        const char *what;
        DeviceSpec dev;
        BoardState before;
        // Set in exactly those cases that start from the fresh state.
        bool new_board;
        // 1 means that the interface belongs to the board. 0 means that it doesn't, and in those
        // cases the board must keep its former model, serial, description and id.
        int result;
        BoardState after;
        // The unique capability is expected where an accepted interface has a usable serial. It is
        // absent for no serial, for the shared number 12345 and for a refused match.
        int iface_caps_added;
        // Expected when the bootloader reveals an old numbering. The board ran as 123456, the
        // bootloader's 1E240 gives 1234560, and the board takes over the longer number in its
        // serial and id.
        bool upgrade_warning;
    } cases[] = {
        {"running board, first sight",
         running_123456,
         fresh,
         true,
         1,
         {ORB_MODEL_TEENSY, "123456", "Teensyduino Serial", "123456-Teensy"},
         unique,
         false},
        {"running board without product string",
         {KEL_DEVICE_HID, 0xFFC9, 0x04, "500", nullptr},
         fresh,
         true,
         1,
         {ORB_MODEL_TEENSY, "500", "Teensy", "500-Teensy"},
         unique,
         false},
        {"bootloader of a recent board: a tenth of the running number, in hexadecimal",
         halfkay32_1E240,
         running32,
         false,
         1,
         {ORB_MODEL_TEENSY32, "1234560", "Teensyduino Serial", "1234560-Teensy"},
         unique,
         false},
        {"bootloader of an old board: the running number itself, upgrade warning",
         halfkay32_1E240,
         {ORB_MODEL_TEENSY, "123456", "Teensyduino Serial", "123456-Teensy"},
         false,
         1,
         {ORB_MODEL_TEENSY32, "1234560", "Teensyduino Serial", "1234560-Teensy"},
         unique,
         true},
        {"old board back from the bootloader keeps the identity it had there",
         running_123456,
         {ORB_MODEL_TEENSY32, "1234560", "HalfKay", "1234560-Teensy"},
         false,
         1,
         {ORB_MODEL_TEENSY32, "1234560", "Teensyduino Serial", "1234560-Teensy"},
         unique,
         false},
        {"bootloader serial 0x64 means none",
         {KEL_DEVICE_HID, 0xFF9C, 0x21, "64", nullptr},
         running32,
         false,
         1,
         {ORB_MODEL_TEENSY32, "1234560", "Teensyduino Serial", "1234560-Teensy"},
         0,
         false},
        {"bootloader alone: no serial, HalfKay description",
         {KEL_DEVICE_HID, 0xFF9C, 0x20, "64", nullptr},
         fresh,
         true,
         1,
         {ORB_MODEL_TEENSYLC, nullptr, "HalfKay", "?-Teensy"},
         0,
         false},
        {"serial 12345 is not unique",
         {KEL_DEVICE_SERIAL, 0, 0, "12345", "Serial"},
         fresh,
         true,
         1,
         {ORB_MODEL_TEENSY, "12345", "Serial", "12345-Teensy"},
         0,
         false},
        {"bootloader of another model",
         {KEL_DEVICE_HID, 0xFF9C, 0x20, "1E240", nullptr},
         {ORB_MODEL_TEENSY32, "1234560", "HalfKay", "1234560-Teensy"},
         false,
         0,
         {ORB_MODEL_TEENSY32, "1234560", "HalfKay", "1234560-Teensy"},
         0,
         false},
        {"running board with another serial number",
         {KEL_DEVICE_SERIAL, 0, 0, "999", "Serial"},
         running32,
         false,
         0,
         running32,
         0,
         false},
        {"a serial string that is no decimal number is no serial number",
         {KEL_DEVICE_SERIAL, 0, 0, "12abc", "Serial"},
         fresh,
         true,
         1,
         {ORB_MODEL_TEENSY, nullptr, "Serial", "?-Teensy"},
         0,
         false},
        {"a negative serial string is no serial number",
         {KEL_DEVICE_HID, 0xFFC9, 0x04, "-1", "Serial"},
         fresh,
         true,
         1,
         {ORB_MODEL_TEENSY, nullptr, "Serial", "?-Teensy"},
         0,
         false},
        {"bootloader serial neither equal nor ten times the board's",
         {KEL_DEVICE_HID, 0xFF9C, 0x21, "1E241", nullptr},
         {ORB_MODEL_TEENSY, "123456", "Serial", "123456-Teensy"},
         false,
         0,
         {ORB_MODEL_TEENSY, "123456", "Serial", "123456-Teensy"},
         0,
         false},
    };

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        Loaded loaded(c.dev);
        ASSERT_EQ(loaded.load_result, 1);
        // Taken after loading and before the update, so that the difference shows just the bits
        // which update_board added.
        int caps_before = loaded.iface->capabilities;
        orb_board *board = make_board(loaded.dev, c.before);
        ASSERT_NE(board, nullptr);

        EXPECT_EQ(_orb_teensy_class_vtable.update_board(loaded.iface, board, c.new_board),
                  c.result);
        EXPECT_EQ(board->model, c.after.model);
        EXPECT_STREQ(str_or_null(board->serial_number.load()), str_or_null(c.after.serial));
        EXPECT_STREQ(str_or_null(board->description.load()), str_or_null(c.after.description));
        EXPECT_STREQ(str_or_null(board->id.load()), str_or_null(c.after.id));
        EXPECT_EQ(loaded.iface->capabilities & ~caps_before, c.iface_caps_added);
        // The warning names the board by the id it had before the update, not by the new one.
        EXPECT_EQ(log.contains(ORB_LOG_WARNING, "Upgrade board '" +
                                                    std::string(c.before.id ? c.before.id : "") +
                                                    "' with recent Teensyduino version"),
                  c.upgrade_warning);

        orb_board_unref(board);
    }
}

TEST_F(TeensyIdentityTest, ReplacedStringsStayReadable)
{
    /* A worker may still hold the old id (as the tag) while the bootloader renames the board. */
    Loaded loaded({KEL_DEVICE_HID, 0xFF9C, 0x21, "1E240", nullptr});
    orb_board *board = make_board(loaded.dev, {ORB_MODEL_TEENSY, "123456", "S", "123456-Teensy"});
    // A plain pointer, not a copy: reading through it after the rename is what the test is about.
    const char *old_id = board->id.load();

    // The bootloader number 123456 becomes 1234560, which forces a new serial and a new id on the
    // board.
    ASSERT_EQ(_orb_teensy_class_vtable.update_board(loaded.iface, board, false), 1);
    EXPECT_STREQ(board->id.load(), "1234560-Teensy");
    EXPECT_STREQ(old_id, "123456-Teensy"); /* still allocated: ASan would object otherwise */
    orb_board_unref(board);
}

/* ---------------------------------------------------------------------------------------
 * Devices on the virtual bus
 * --------------------------------------------------------------------------------------- */

/* A HID device of the Teensy vendor whose endpoint records what the host sends. */
struct RecordingHid {
    // The report id is kept apart from the payload, so the sizes checked in the tests don't
    // include it.
    struct Report {
        uint8_t id;
        std::vector<uint8_t> data;
    };

    std::shared_ptr<UsbDevice> usb;
    std::shared_ptr<HidEndpoint> ep;
    std::string location;

    RecordingHid(uint16_t pid, uint16_t page, uint16_t usage, const char *serial, std::string loc)
        : location(std::move(loc))
    {
        kel_virtual::UsbIdentity identity;
        identity.vid = 0x16c0;
        identity.pid = pid;
        identity.serial = serial;
        identity.location = location;
        usb = UsbDevice::create(identity);
        kel_virtual::HidInfo info;
        info.usage_page = page;
        info.usage = usage;
        info.max_input_size = 64;
        ep = HidEndpoint::create(info);
        // The handlers capture this, so the object must not move or die while its device is
        // attached. The fixture keeps it behind a unique_ptr for that reason.
        ep->set_output_handler([this](uint8_t id, const uint8_t *data, size_t size) {
            std::lock_guard lock(mutex);
            outputs.push_back({id, std::vector<uint8_t>(data, data + size)});
            // Accepts whatever arrives. Tests that need a busy device ask the endpoint to refuse
            // writes instead.
            return true;
        });
        // Feature reports are stored apart from output reports, so a reboot request can't be
        // mistaken for serial data.
        ep->set_feature_handler([this](uint8_t id, const uint8_t *data, size_t size) {
            std::lock_guard lock(mutex);
            features.push_back({id, std::vector<uint8_t>(data, data + size)});
            return true;
        });
        usb->add_hid(usb->add_interface(0), ep);
    }

    // Copies under the lock, because the handlers may be adding reports from another thread.
    std::vector<Report> output_reports()
    {
        std::lock_guard lock(mutex);
        return outputs;
    }
    std::vector<Report> feature_reports()
    {
        std::lock_guard lock(mutex);
        return features;
    }

    std::mutex mutex;
    std::vector<Report> outputs;
    std::vector<Report> features;
};

class TeensyDeviceTest : public ::testing::Test
{
protected:
    // Runs once, before the first monitor of this suite is created.
    static void SetUpTestSuite() { kel_virtual::Bus::get().enable(); }

    void SetUp() override
    {
        // The experimental gate looks at the variable's presence, even when it is empty, so a
        // value inherited from the shell has to go.
        unsetenv("ORBKIT_EXPERIMENTAL_BOARDS");
        // Installed before the monitor exists, so messages from its creation and start are caught
        // too.
        log.install();
        ASSERT_EQ(orb_monitor_new(&monitor), 0);
        ASSERT_EQ(orb_monitor_start(monitor), 0);
    }
    void TearDown() override
    {
        // Devices leave the bus while the monitor and the recorders still exist, as their
        // callbacks point into the recorders.
        for (auto &dev : attached)
            kel_virtual::Bus::get().detach(dev);
        orb_monitor_free(monitor);
        log.uninstall();
        unsetenv("ORBKIT_EXPERIMENTAL_BOARDS");
    }

    // Gives every device its own location, usb-2-1, usb-2-2 and so on, which is how wait_board
    // tells apart several boards of one test. The default serial "64" is the bootloader's way of
    // saying none. The returned pointer belongs to hids and stays valid when that vector grows.
    RecordingHid *plug_hid(uint16_t pid, uint16_t page, uint16_t usage, const char *serial = "64")
    {
        hids.push_back(std::make_unique<RecordingHid>(pid, page, usage, serial,
                                                      "usb-2-" + std::to_string(++next_port)));
        RecordingHid *hid = hids.back().get();
        EXPECT_TRUE(kel_virtual::Bus::get().attach(hid->usb));
        attached.push_back(hid->usb);
        return hid;
    }

    /* Refreshes until an online board sits at @location with @caps; null after 5 s. */
    orb_board *wait_board(const std::string &location, int caps)
    {
        // The callbacks are plain C functions and can't capture anything, so the search terms and
        // the result travel through udata.
        struct Ctx {
            std::string location;
            int caps;
            orb_board *found;
        } ctx = {location, caps, nullptr};
        auto pred = [](orb_monitor *m, void *udata) {
            auto *ctx = static_cast<Ctx *>(udata);
            return orb_monitor_list(
                m,
                [](orb_board *board, orb_monitor_event, void *udata) {
                    auto *ctx = static_cast<Ctx *>(udata);
                    // All requested bits must be present; further capabilities don't matter.
                    if (ctx->location != orb_board_get_location(board) ||
                        (orb_board_get_capabilities(board) & ctx->caps) != ctx->caps)
                        return 0;
                    ctx->found = board;
                    // A nonzero value ends the listing and, passed on by the predicate, the wait
                    // as well.
                    return 1;
                },
                ctx);
        };
        orb_monitor_wait(monitor, pred, &ctx, 5000);
        // Null if the wait timed out, as the callback never stored a board. No reference is taken,
        // so the caller must not release the result.
        return ctx.found;
    }

    // Returns an image of the given size that the caller must unref, or null on failure. A size of
    // 0 leaves the image unexpanded.
    orb_firmware *make_firmware(size_t size)
    {
        orb_firmware *fw;
        if (orb_firmware_new("test.hex", &fw) < 0)
            return nullptr;
        if (size && orb_firmware_expand_image(fw, size) < 0) {
            orb_firmware_unref(fw);
            return nullptr;
        }
        // The bytes run 1, 8, 15 and so on, and pass through all 256 values before repeating, so
        // data shifted by a few bytes is noticed.
        for (size_t i = 0; i < size; i++)
            fw->image[i] = (uint8_t)(i * 7 + 1);
        return fw;
    }

    MessageLog log;
    orb_monitor *monitor = nullptr;
    std::vector<std::shared_ptr<UsbDevice>> attached;
    /* Kept until the devices are detached: their endpoints call back into them. */
    std::vector<std::unique_ptr<RecordingHid>> hids;
    int next_port = 0;
};

struct Progress {
    std::vector<std::pair<size_t, size_t>> calls;
    // The count is at least 1 when it is compared, so -1 means that the upload is not stopped.
    int stop_at_call = -1;
    static int record(const orb_board *, const orb_firmware *, size_t uploaded, size_t flash_size,
                      void *udata)
    {
        auto *self = static_cast<Progress *>(udata);
        // Recorded before the stop check, so the call that ends the upload is in the list too.
        self->calls.push_back({uploaded, flash_size});
        if ((int)self->calls.size() == self->stop_at_call)
            return 42;
        return 0;
    }
};

TEST_F(TeensyDeviceTest, UploadTeensyLcBlocksPaddingAndProgress)
{
    auto hid = plug_hid(0x0478, 0xFF9C, 0x20);
    orb_board *board = wait_board(hid->location, CAP(ORB_BOARD_CAPABILITY_UPLOAD));
    ASSERT_NE(board, nullptr);
    // 2500 is 4 * 512 + 452, which makes five blocks, the last with 60 bytes of padding.
    orb_firmware *fw = make_firmware(2500);
    ASSERT_NE(fw, nullptr);

    Progress progress;
    ASSERT_EQ(orb_board_upload(board, fw, Progress::record, &progress), 0);

    auto reports = hid->output_reports();
    ASSERT_EQ(reports.size(), 5u);
    for (size_t i = 0; i < reports.size(); i++) {
        SCOPED_TRACE(i);
        const auto &r = reports[i];
        // For example, block 4 starts at 2048, or 0x800, so its first three header bytes are 00 08
        // 00.
        uint32_t address = (uint32_t)(i * 512);
        EXPECT_EQ(r.id, 0);
        // 64 header bytes and a full block of 512, also for the last, partly filled one.
        ASSERT_EQ(r.data.size(), 512u + 64u);
        EXPECT_EQ(r.data[0], address & 0xFF);
        EXPECT_EQ(r.data[1], (address >> 8) & 0xFF);
        EXPECT_EQ(r.data[2], (address >> 16) & 0xFF);
        for (size_t j = 3; j < 64; j++)
            ASSERT_EQ(r.data[j], 0) << "header byte " << j;
        size_t len = std::min<size_t>(512, 2500 - address);
        EXPECT_EQ(0, memcmp(r.data.data() + 64, fw->image + address, len));
        for (size_t j = 64 + len; j < r.data.size(); j++)
            ASSERT_EQ(r.data[j], 0) << "padding byte " << j;
    }
    // One call before the first block and one after each block, six in all. The last reports the
    // real 2500 bytes and not the padded 2560.
    const std::vector<std::pair<size_t, size_t>> expected = {
        {0, 63488}, {512, 63488}, {1024, 63488}, {1536, 63488}, {2048, 63488}, {2500, 63488}};
    EXPECT_EQ(progress.calls, expected);

    /* A progress callback that says stop ends the upload with its value. */
    Progress stopping;
    // The first call comes before any data and the second after one block. Stopping there adds a
    // single report to the five already recorded.
    stopping.stop_at_call = 2;
    EXPECT_EQ(orb_board_upload(board, fw, Progress::record, &stopping), 42);
    EXPECT_EQ(hid->output_reports().size(), 6u);

    orb_firmware_unref(fw);
}

TEST_F(TeensyDeviceTest, ReportLayoutsAndResetCommand)
{
    // The table includes the Teensy 2.0, which refuses uploads without this variable.
    setenv("ORBKIT_EXPERIMENTAL_BOARDS", "1", 1);
    // The second block tells the layouts apart. At address 128 a Teensy 2.0 sends 80 00. At 256
    // the Teensy++ 1.0 sends 00 01, low byte first, while the Teensy++ 2.0 leaves out the low byte
    // and sends 01 00. At 1024 the 64-byte headers start with 00 04 00.
    struct Case {
        uint16_t usage;
        size_t block;
        size_t header;
        /* Header bytes of the block at address 1 * block. */
        std::vector<uint8_t> second_header;
    } cases[] = {
        {0x1B, 128, 2, {0x80, 0x00}},         /* Teensy 2.0: address bits 0-7, 8-15 */
        {0x1A, 256, 2, {0x00, 0x01}},         /* Teensy++ 1.0 */
        {0x1C, 256, 2, {0x01, 0x00}},         /* Teensy++ 2.0: address bits 8-15, 16-23 */
        {0x1E, 1024, 64, {0x00, 0x04, 0x00}}, /* Teensy 3.1 */
        {0x25, 1024, 64, {0x00, 0x04, 0x00}}, /* Teensy 4.1: the flash offset */
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "usage 0x" << std::hex << c.usage);
        auto hid = plug_hid(0x0478, 0xFF9C, c.usage);
        orb_board *board = wait_board(hid->location, CAP(ORB_BOARD_CAPABILITY_UPLOAD));
        ASSERT_NE(board, nullptr);
        // One byte more than a block gives two upload reports, the second with a single image
        // byte. The reset adds the third report.
        orb_firmware *fw = make_firmware(c.block + 1);
        ASSERT_EQ(orb_board_upload(board, fw, nullptr, nullptr), 0);
        ASSERT_EQ(orb_board_reset(board), 0);
        orb_firmware_unref(fw);

        auto reports = hid->output_reports();
        ASSERT_EQ(reports.size(), 3u);
        for (const auto &r : reports)
            EXPECT_EQ(r.data.size(), c.block + c.header);
        EXPECT_EQ(std::vector<uint8_t>(reports[1].data.begin(),
                                       reports[1].data.begin() + c.second_header.size()),
                  c.second_header);
        // Follows the pattern of make_firmware at index block: 128 * 7 + 1 is 897, which is 129 as
        // a byte, and the larger blocks give 1. The byte after it must already be padding.
        EXPECT_EQ(reports[1].data[c.header], (uint8_t)(c.block * 7 + 1));
        EXPECT_EQ(reports[1].data[c.header + 1], 0);

        const auto &reset = reports[2].data;
        // Reset is a report of the usual block size whose address bytes are all 0xFF: three of
        // them with a 64-byte header, two with the short one. The rest is zero.
        size_t address_bytes = c.header == 64 ? 3 : 2;
        for (size_t i = 0; i < reset.size(); i++)
            ASSERT_EQ(reset[i], i < address_bytes ? 0xFF : 0) << "reset byte " << i;
    }
}

TEST_F(TeensyDeviceTest, RefusalsBeforeAnyReport)
{
    struct Case {
        const char *what;
        uint16_t usage;
        size_t size;
        // Null removes the variable, while "" sets it to an empty value, which still opens the
        // gate.
        const char *env;
        int result;
        // Null marks the cases in which the upload succeeds.
        const char *message;
    } cases[] = {
        {"image too big for a Teensy 3.2", 0x21, 262145, nullptr, ORB_ERROR_RANGE,
         "Firmware is too big for Teensy 3.2"},
        {"3 MiB image too big for a Teensy 4.0", 0x24, 3 << 20, nullptr, ORB_ERROR_RANGE,
         "Firmware is too big for Teensy 4.0"},
        {"16128 KiB and one byte too big for a Teensy MicroMod", 0x26, 16515073, nullptr,
         ORB_ERROR_RANGE, "Firmware is too big for Teensy MicroMod"},
        {"experimental Teensy 2.0", 0x1B, 100, nullptr, ORB_ERROR_UNSUPPORTED,
         "Support for Teensy 2.0 boards is experimental, set environment "
         "variableORBKIT_EXPERIMENTAL_BOARDS to any value to enable support for them"},
        {"experimental Teensy 2.0 allowed by an empty variable", 0x1B, 100, "", 0, nullptr},
        {"image that fills a Teensy 2.0 exactly", 0x1B, 32256, "", 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.env)
            setenv("ORBKIT_EXPERIMENTAL_BOARDS", c.env, 1);
        else
            unsetenv("ORBKIT_EXPERIMENTAL_BOARDS");
        // Without this, a message from an earlier case could satisfy the check of a later one.
        log.clear();
        auto hid = plug_hid(0x0478, 0xFF9C, c.usage);
        orb_board *board = wait_board(hid->location, CAP(ORB_BOARD_CAPABILITY_UPLOAD));
        ASSERT_NE(board, nullptr);
        orb_firmware *fw = make_firmware(c.size);

        EXPECT_EQ(orb_board_upload(board, fw, nullptr, nullptr), c.result);
        if (c.message) {
            EXPECT_TRUE(log.contains(ORB_LOG_ERROR, c.message));
            // The refusal must come before the first block is sent, so the device is left
            // untouched.
            EXPECT_TRUE(hid->output_reports().empty());
            if (c.result == ORB_ERROR_UNSUPPORTED) {
                // The gate covers the reset command as well as the upload.
                EXPECT_EQ(orb_board_reset(board), ORB_ERROR_UNSUPPORTED);
                EXPECT_TRUE(hid->output_reports().empty());
            }
        } else {
            // Both successful cases use the 128-byte blocks of the Teensy 2.0, rounded up: 100
            // bytes make 1 report and 32256 bytes make 252.
            EXPECT_EQ(hid->output_reports().size(), (c.size + 127) / 128);
        }
        orb_firmware_unref(fw);
    }
}

/* Images linked at the flash window hold flash offsets from index 0: they go to the i.MX RT
   models at those offsets, and never to a model whose flash starts at 0. */
TEST_F(TeensyDeviceTest, WindowLinkedImagesGoOnlyToTheWindowModels)
{
    orb_firmware *fw = make_firmware(1500);
    // Set by hand on an ordinary image, so the base address alone decides between the two boards.
    fw->base = ORB_FIRMWARE_FLASH_WINDOW;

    auto t41 = plug_hid(0x0478, 0xFF9C, 0x25);
    orb_board *board = wait_board(t41->location, CAP(ORB_BOARD_CAPABILITY_UPLOAD));
    ASSERT_NE(board, nullptr);
    ASSERT_EQ(orb_board_upload(board, fw, nullptr, nullptr), 0);
    auto reports = t41->output_reports();
    ASSERT_EQ(reports.size(), 2u);
    // The headers carry offsets from the start of the flash, 0 and 0x400, and not addresses
    // beginning with 0x60000000.
    EXPECT_EQ(std::vector<uint8_t>(reports[0].data.begin(), reports[0].data.begin() + 3),
              (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(reports[1].data.begin(), reports[1].data.begin() + 3),
              (std::vector<uint8_t>{0x00, 0x04, 0x00}));
    // The second block holds the remaining 476 bytes, taken from image index 1024.
    EXPECT_EQ(0, memcmp(reports[1].data.data() + 64, fw->image + 1024, 1500 - 1024));

    auto t32 = plug_hid(0x0478, 0xFF9C, 0x21);
    board = wait_board(t32->location, CAP(ORB_BOARD_CAPABILITY_UPLOAD));
    ASSERT_NE(board, nullptr);
    // 1500 bytes would fit a Teensy 3.2 easily, so the range error is due to the base address.
    EXPECT_EQ(orb_board_upload(board, fw, nullptr, nullptr), ORB_ERROR_RANGE);
    EXPECT_TRUE(log.contains(ORB_LOG_ERROR,
                             "Firmware 'test.hex' is linked at 0x60000000, outside the flash of "
                             "Teensy 3.2"));
    EXPECT_TRUE(t32->output_reports().empty());
    orb_firmware_unref(fw);
}

/* The i.MX RT bootloader erases its flash when the first block arrives and refuses it for
   longer than the usual block timeout; later blocks keep the usual one. */
TEST_F(TeensyDeviceTest, FirstBlockOfTheWindowModelsWaitsOutTheErase)
{
    auto hid = plug_hid(0x0478, 0xFF9C, 0x24);
    orb_board *board = wait_board(hid->location, CAP(ORB_BOARD_CAPABILITY_UPLOAD));
    ASSERT_NE(board, nullptr);
    orb_firmware *fw = make_firmware(2048);

    // Starts before the upload, so it is the first block that meets the refusal. Both blocks must
    // still arrive, without an error in the log.
    hid->ep->refuse_writes_for(3500ms);
    EXPECT_EQ(orb_board_upload(board, fw, nullptr, nullptr), 0);
    EXPECT_EQ(hid->output_reports().size(), 2u);
    EXPECT_EQ(log.count(ORB_LOG_ERROR), 0);
    orb_firmware_unref(fw);
}

TEST_F(TeensyDeviceTest, RefusedReportsAreRetriedQuietly)
{
    auto hid = plug_hid(0x0478, 0xFF9C, 0x21);
    orb_board *board = wait_board(hid->location, CAP(ORB_BOARD_CAPABILITY_UPLOAD));
    ASSERT_NE(board, nullptr);
    orb_firmware *fw = make_firmware(3000);

    /* Busy for a while, as after the erase: the upload waits it out without a word. */
    hid->ep->refuse_writes_for(300ms);
    EXPECT_EQ(orb_board_upload(board, fw, nullptr, nullptr), 0);
    // 3000 bytes make three blocks of 1024. Refused attempts don't reach the recorder, so retries
    // don't raise the count.
    EXPECT_EQ(hid->output_reports().size(), 3u);
    EXPECT_EQ(log.count(ORB_LOG_ERROR), 0);

    /* Busy for longer than the reset command may take: one error with the device's text. */
    hid->ep->refuse_writes_for(10s);
    EXPECT_EQ(orb_board_reset(board), ORB_ERROR_IO);
    auto entries = log.entries();
    // The retries stay silent and just the final failure is logged, once.
    ASSERT_EQ(log.count(ORB_LOG_ERROR), 1);
    for (const auto &e : entries) {
        if (e.level == ORB_LOG_ERROR) {
            EXPECT_EQ(e.err, ORB_ERROR_IO);
            EXPECT_FALSE(e.text.empty());
            // The text must come from the failed write, not from a general message about the
            // reset.
            EXPECT_NE(e.text.find("writing"), std::string::npos) << e.text;
        }
    }
    // Still the three upload blocks: the reset command did not get through.
    EXPECT_EQ(hid->output_reports().size(), 3u);
    orb_firmware_unref(fw);
}

TEST_F(TeensyDeviceTest, SeremuReadKeepsWhatDoesNotFit)
{
    auto hid = plug_hid(0x0482, 0xFFC9, 0x04, "1230");
    orb_board *board = wait_board(hid->location, CAP(ORB_BOARD_CAPABILITY_SERIAL));
    ASSERT_NE(board, nullptr);

    orb_board_interface *iface;
    ASSERT_EQ(orb_board_open_interface(board, ORB_BOARD_CAPABILITY_SERIAL, &iface), 1);

    std::string first(40, 'a');
    for (size_t i = 0; i < first.size(); i++)
        first[i] = (char)('A' + i % 26);
    // 40 characters of text followed by 24 zeros. The zeros end the text and must not appear in
    // what is read.
    uint8_t report[64] = {0};
    memcpy(report, first.data(), first.size());
    ASSERT_TRUE(hid->ep->send_input(0, report, sizeof(report)));
    /* A full report of text: no terminating zero. */
    std::string second(64, 'z');
    ASSERT_TRUE(hid->ep->send_input(0, (const uint8_t *)second.data(), second.size()));

    std::string got;
    // Smaller than either text, so the first 40 characters take at least three reads and the class
    // has to keep the rest of a report between calls.
    char buf[16];
    while (got.size() < first.size() + second.size()) {
        ssize_t r = orb_board_serial_read(board, buf, sizeof(buf), 5000);
        // A read that times out gives 0 and fails here, which also ends the loop.
        ASSERT_GT(r, 0);
        ASSERT_LE((size_t)r, sizeof(buf));
        got.append(buf, (size_t)r);
    }
    EXPECT_EQ(got, first + second);
    // Nothing may remain, neither text nor the zeros that filled up the first report.
    EXPECT_EQ(orb_board_serial_read(board, buf, sizeof(buf), 0), 0);

    orb_board_interface_close(iface);
}

TEST_F(TeensyDeviceTest, SeremuWriteAndReboot)
{
    auto hid = plug_hid(0x0482, 0xFFC9, 0x04, "1230");
    orb_board *board = wait_board(hid->location, CAP(ORB_BOARD_CAPABILITY_SERIAL));
    ASSERT_NE(board, nullptr);

    std::string text(70, 'x');
    for (size_t i = 0; i < text.size(); i++)
        text[i] = (char)('0' + i % 10);
    // Returns the 70 characters accepted, not the 96 bytes sent with padding.
    EXPECT_EQ(orb_board_serial_write(board, text.data(), text.size()), 70);

    auto reports = hid->output_reports();
    // 70 characters split into 32, 32 and 6, so the last report is filled with 26 zeros.
    ASSERT_EQ(reports.size(), 3u);
    std::string sent;
    for (const auto &r : reports) {
        EXPECT_EQ(r.id, 0);
        ASSERT_EQ(r.data.size(), 32u);
        sent.append((const char *)r.data.data(), 32);
    }
    EXPECT_EQ(sent, text + std::string(26, '\0'));

    ASSERT_EQ(orb_board_reboot(board), 0);
    // The reboot request travels as a single feature report, apart from the serial text.
    auto features = hid->feature_reports();
    ASSERT_EQ(features.size(), 1u);
    EXPECT_EQ(features[0].id, 0);
    EXPECT_EQ(features[0].data, (std::vector<uint8_t>{0xA9, 0x45, 0xC2, 0x6B}));
}

TEST_F(TeensyDeviceTest, SerialBoardRebootsAt134Baud)
{
    kel_virtual::TeensyOptions options;
    options.model = kel_virtual::find_teensy_model("Teensy 3.2");
    options.shape = kel_virtual::TeensyShape::SERIAL;
    options.serial = 4440;
    options.location = "usb-2-14";
    auto vt = kel_virtual::VirtualTeensy::create(options);
    ASSERT_NE(vt, nullptr);
    ASSERT_TRUE(vt->plug());

    orb_board *board = wait_board(vt->location(), CAP(ORB_BOARD_CAPABILITY_SERIAL));
    ASSERT_NE(board, nullptr);

    /* Text both ways over the serial line. */
    EXPECT_EQ(orb_board_serial_write(board, "hello", 5), 5);
    // The text may reach the virtual board a little later, so the test waits for all five bytes
    // before comparing.
    EXPECT_TRUE(vt->wait_host_output(5, 5s));
    EXPECT_EQ(vt->host_output(), "hello");

    ASSERT_EQ(orb_board_reboot(board), 0);
    EXPECT_EQ(vt->reboot_requests(), 1u);
    // The device changes its shape after the request has returned, hence the wait.
    EXPECT_TRUE(vt->wait_for_shape(kel_virtual::TeensyShape::BOOTLOADER, 5s));
    // The board must be found again at the same location, now offering upload, which shows that
    // the monitor followed it into the bootloader.
    EXPECT_NE(wait_board(vt->location(), CAP(ORB_BOARD_CAPABILITY_UPLOAD)), nullptr);
}

} // namespace
