// SPDX-License-Identifier: MIT
// Virtual Teensy boards driven through the device library, as the board library drives
// real ones: reboot requests, the bootloader's checks of write reports, upload and reset,
// faults, the serial text channels and the programs that talk on them.

#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <libkel/common.h>
#include <libkel/device.h>
#include <libkel/hid.h>
#include <libkel/monitor.h>
#include <libkel/serial.h>
#include <kelsim/virtual_bus.h>
#include <kelsim/virtual_teensy.h>

using namespace kel_virtual;
using namespace std::chrono_literals;

namespace
{

// Plugs simulated boards into a virtual bus and works on them through the ordinary enumeration,
// port, HID and serial calls, then compares what the host saw with what the board recorded. Most
// tests get a plugged board from make_board(), open it by location with Port, send bytes or
// hand-built bootloader reports, and check the board's counters, flash or shape. A change of shape
// happens outside the test's control, so a test waits for the new shape before it looks the device
// up again. WAIT bounds those waits, so a board that never arrives fails the test instead of
// hanging it.
constexpr auto WAIT = 10s;

// A new reference on the device of @type at @location, or null.
kel_device *find_device(const std::string &location, kel_device_type type)
{
    // The callback captures nothing, so what to look for and the result both travel through this
    // struct as udata.
    struct Ctx {
        std::string location;
        kel_device_type type;
        kel_device *found = nullptr;
    } ctx{location, type};
    kel_enumerate(
        nullptr, 0,
        [](kel_device *dev, void *udata) {
            auto *c = static_cast<Ctx *>(udata);
            if (c->location == kel_device_get_location(dev) &&
                kel_device_get_type(dev) == c->type) {
                // The reference taken here is what lets the device outlive the enumeration; the
                // caller has to drop it with kel_device_unref(). Returning 1 ends the search at
                // the first match, so a board with two HID interfaces at one location needs a
                // finer test than this one.
                c->found = kel_device_ref(dev);
                return 1;
            }
            return 0;
        },
        &ctx);
    return ctx.found;
}

// Owns a device reference and the port opened on it, for one scope. A device that is not found and
// a port that does not open both leave port null, so tests check the object with ASSERT_TRUE
// before they use it.
struct Port {
    kel_device *dev = nullptr;
    kel_port *port = nullptr;

    Port(const std::string &location, kel_device_type type)
    {
        dev = find_device(location, type);
        if (dev && kel_port_open(dev, KEL_PORT_MODE_RW, &port) < 0)
            port = nullptr;
    }
    ~Port()
    {
        // The port goes first, while the reference on its device is still held.
        kel_port_close(port);
        kel_device_unref(dev);
    }
    explicit operator bool() const { return port != nullptr; }
};

// Creates a board and plugs it in, so the caller can look it up at once. If creation fails, the
// reason is recorded as a test failure and null is returned, hence the ASSERT_TRUE(board) in the
// callers. Tests that need an unplugged board or another option fill in TeensyOptions themselves.
std::shared_ptr<VirtualTeensy> make_board(const char *model, TeensyShape shape, uint32_t serial = 0,
                                          TeensyProgram program = TeensyProgram::SILENT,
                                          std::chrono::milliseconds hello_interval = 1s)
{
    TeensyOptions options;
    options.model = find_teensy_model(model);
    options.shape = shape;
    options.serial = serial;
    options.program = program;
    options.hello_interval = hello_interval;
    // A short gap between two appearances keeps tests that change shape quick.
    options.reenumerate_delay = 5ms;
    std::string why;
    auto board = VirtualTeensy::create(options, &why);
    EXPECT_TRUE(board) << why;
    if (board) {
        EXPECT_TRUE(board->plug());
    }
    return board;
}

// One HalfKay write report (ID byte first) for @model, with @data at @address.
std::vector<uint8_t> halfkay_report(const TeensyModel &model, uint32_t address,
                                    const std::vector<uint8_t> &data)
{
    // Version 3 puts 64 header bytes before the block, the others just 2. The extra byte in the
    // size below is the report ID, which stays 0. @data must fit in one block, since the copy at
    // the end does not check; a shorter one leaves zeros behind it.
    size_t header = model.halfkay_version == 3 ? 64 : 2;
    std::vector<uint8_t> report(1 + header + model.block_size, 0);
    switch (model.halfkay_version) {
    case 1:
        report[1] = address & 0xFF;
        report[2] = (address >> 8) & 0xFF;
        break;
    case 2:
        // Version 2 sends address bits 8 to 23 and drops the low byte. Address 130048 is 0x1FC00
        // and travels as FC 01, which two plain low bytes could not hold.
        report[1] = (address >> 8) & 0xFF;
        report[2] = (address >> 16) & 0xFF;
        break;
    default:
        // Three bytes, low one first: 512 is 0x000200 and travels as 00 02 00.
        report[1] = address & 0xFF;
        report[2] = (address >> 8) & 0xFF;
        report[3] = (address >> 16) & 0xFF;
        break;
    }
    std::copy(data.begin(), data.end(), report.begin() + 1 + header);
    return report;
}

// A reset is a write report with every address byte at 0xFF and an empty block. Version 3 has a
// third address byte to set; in the other layouts that index already belongs to the data, which
// must stay zero.
std::vector<uint8_t> reset_report(const TeensyModel &model)
{
    auto report = halfkay_report(model, 0, {});
    report[1] = report[2] = 0xFF;
    if (model.halfkay_version == 3)
        report[3] = 0xFF;
    return report;
}

// Returns the byte count with the report ID included, or a negative error code, so tests compare
// with 0 or with KEL_ERROR_IO.
ssize_t write_report(kel_port *port, const std::vector<uint8_t> &report)
{
    return kel_hid_write(port, report.data(), report.size());
}

// Reads text from @port (serial or Seremu) until it holds @count complete lines.
std::vector<std::string> read_lines(kel_port *port, kel_device_type type, size_t count)
{
    std::vector<std::string> lines;
    // Holds the unfinished end of the text between reads, because a line may be split over several
    // chunks or reports.
    std::string pending;
    uint8_t buf[128];
    while (lines.size() < count) {
        ssize_t n = type == KEL_DEVICE_SERIAL ? kel_serial_read(port, buf, sizeof(buf), 5000)
                                              : kel_hid_read(port, buf, sizeof(buf), 5000);
        // A timeout and an error both end the loop with a recorded failure, and the caller gets
        // the lines read so far.
        if (n <= 0) {
            ADD_FAILURE() << "no more text after " << lines.size() << " lines";
            break;
        }
        // Serial data is plain text. A HID read starts with the report ID and is padded with
        // zeros, so the text begins at buf + 1 and stops at the first zero byte.
        if (type == KEL_DEVICE_SERIAL)
            pending.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
        else
            pending.append(reinterpret_cast<char *>(buf + 1),
                           strnlen(reinterpret_cast<char *>(buf + 1), static_cast<size_t>(n - 1)));
        // Takes out each complete line, terminator included. One read may bring several, so the
        // result can hold more than @count lines.
        for (size_t eol; (eol = pending.find('\n')) != std::string::npos;) {
            lines.push_back(pending.substr(0, eol + 1));
            pending.erase(0, eol + 1);
        }
    }
    return lines;
}

// Enables the virtual bus before each test that plugs boards. The model table test needs no bus
// and uses plain TEST.
class VirtualTeensyTest : public ::testing::Test
{
protected:
    void SetUp() override { Bus::get().enable(); }
};

} // namespace

TEST(VirtualTeensyModels, KnowEveryModelByKeyOrDisplayName)
{
    ASSERT_EQ(teensy_models_count, 12u);
    for (size_t i = 0; i < teensy_models_count; i++) {
        // Comparing addresses shows that the lookup hands out the table entry itself, not an equal
        // one, and that no key or name is shadowed by an earlier entry.
        EXPECT_EQ(find_teensy_model(teensy_models[i].key), &teensy_models[i]);
        EXPECT_EQ(find_teensy_model(teensy_models[i].name), &teensy_models[i]);
    }
    EXPECT_EQ(find_teensy_model("TeensyLC")->usage, 0x20);
    EXPECT_EQ(find_teensy_model("teensy++2.0")->halfkay_version, 2);
    EXPECT_EQ(find_teensy_model("micromod"), find_teensy_model("Teensy MicroMod"));
    EXPECT_EQ(find_teensy_model("teensy4.1")->usage, 0x25);
    EXPECT_EQ(find_teensy_model("teensy4.1")->code_size, 8126464u);
    // A bare prefix of many keys matches nothing: the lookup wants a whole key or name.
    EXPECT_EQ(find_teensy_model("teensy"), nullptr);
    EXPECT_EQ(find_teensy_model("generic"), nullptr);
}

TEST_F(VirtualTeensyTest, RebootsOn134BaudAndShowsTheBootloader)
{
    auto board = make_board("teensy3.2", TeensyShape::SERIAL, 1234560);
    ASSERT_TRUE(board);
    {
        // The inner scope closes the serial port before the test goes on to the bootloader.
        Port serial(board->location(), KEL_DEVICE_SERIAL);
        ASSERT_TRUE(serial);
        EXPECT_EQ(kel_device_get_vid(serial.dev), 0x16c0);
        EXPECT_EQ(kel_device_get_pid(serial.dev), 0x0483);
        EXPECT_STREQ(kel_device_get_serial_number(serial.dev), "1234560");

        // The reboot request: 134 baud and at once back to 115200.
        kel_serial_config config = {};
        config.baudrate = 134;
        ASSERT_EQ(kel_serial_set_config(serial.port, &config), 0);
        config.baudrate = 115200;
        // The board may already have left the bus after the 134 baud setting, so this second call
        // is allowed to fail: its error is masked and its result is not checked.
        kel_error_mask(KEL_ERROR_SYSTEM);
        kel_serial_set_config(serial.port, &config);
        kel_error_unmask();
    }
    ASSERT_TRUE(board->wait_for_shape(TeensyShape::BOOTLOADER, WAIT));
    // Only the 134 baud setting counts as a request; the return to 115200 adds none.
    EXPECT_EQ(board->reboot_requests(), 1u);
    // The bootloader replaces the serial device at the same location, so the old one must be gone
    // from the enumeration.
    EXPECT_EQ(find_device(board->location(), KEL_DEVICE_SERIAL), nullptr);

    kel_device *hk = find_device(board->location(), KEL_DEVICE_HID);
    ASSERT_TRUE(hk);
    EXPECT_EQ(kel_device_get_pid(hk), 0x0478);
    EXPECT_EQ(kel_device_get_hid_usage_page(hk), 0xFF9C);
    EXPECT_EQ(kel_device_get_hid_usage(hk), 0x21);
    // 1234560 / 10 = 123456 = 0x1E240.
    EXPECT_STREQ(kel_device_get_serial_number(hk), "1E240");
    kel_device_unref(hk);
}

TEST_F(VirtualTeensyTest, RebootsOnTheSeremuFeatureReportOnly)
{
    auto board = make_board("teensylc", TeensyShape::SEREMU);
    ASSERT_TRUE(board);
    Port seremu(board->location(), KEL_DEVICE_HID);
    ASSERT_TRUE(seremu);
    EXPECT_EQ(kel_device_get_hid_usage_page(seremu.dev), 0xFFC9);

    // Differs from the accepted sequence in its last byte alone, so a board that compared just the
    // beginning would reboot here. The leading 0x00 is the report ID.
    const uint8_t wrong[] = {0x00, 0xA9, 0x45, 0xC2, 0x6C};
    kel_error_mask(KEL_ERROR_IO);
    EXPECT_EQ(kel_hid_send_feature_report(seremu.port, wrong, sizeof(wrong)), KEL_ERROR_IO);
    kel_error_unmask();
    EXPECT_EQ(board->shape(), TeensyShape::SEREMU);

    const uint8_t magic[] = {0x00, 0xA9, 0x45, 0xC2, 0x6B};
    // The returned length counts the report ID: one byte plus the four of the sequence.
    EXPECT_EQ(kel_hid_send_feature_report(seremu.port, magic, sizeof(magic)), 5);
    ASSERT_TRUE(board->wait_for_shape(TeensyShape::BOOTLOADER, WAIT));
    kel_device *hk = find_device(board->location(), KEL_DEVICE_HID);
    ASSERT_TRUE(hk);
    EXPECT_EQ(kel_device_get_hid_usage(hk), 0x20);
    kel_device_unref(hk);
}

TEST_F(VirtualTeensyTest, BootloaderRefusesAndCountsMalformedReports)
{
    // The report is built by a function because its size and the flash limit depend on the model,
    // which is known once the board exists.
    struct Case {
        const char *model;
        const char *what;
        std::function<std::vector<uint8_t>(const TeensyModel &)> make;
    };
    const Case cases[] = {
        {"teensylc", "one byte short",
         [](const TeensyModel &m) {
             auto r = halfkay_report(m, 0, {1});
             // Each case starts from a report the bootloader would accept and breaks one thing, so
             // a refusal can be put down to that thing.
             r.pop_back();
             return r;
         }},
        {"teensylc", "one byte too many",
         [](const TeensyModel &m) {
             auto r = halfkay_report(m, 0, {1});
             r.push_back(0);
             return r;
         }},
        {"teensylc", "non-zero header padding",
         [](const TeensyModel &m) {
             auto r = halfkay_report(m, 0, {1});
             // With the ID at index 0, the version 3 header spans indexes 1 to 64 and the address
             // takes 1 to 3. Index 10 is therefore padding.
             r[10] = 1;
             return r;
         }},
        {"teensylc", "misaligned block",
         [](const TeensyModel &m) { return halfkay_report(m, 256, {1}); }},
        {"teensylc", "past the flash",
         [](const TeensyModel &m) { return halfkay_report(m, m.code_size, {1}); }},
        {"teensylc", "reset with data",
         [](const TeensyModel &m) {
             auto r = reset_report(m);
             // The last byte belongs to the block, so the address still says reset while the data
             // is no longer empty.
             r.back() = 1;
             return r;
         }},
        {"teensylc", "numbered report",
         [](const TeensyModel &m) {
             auto r = halfkay_report(m, 0, {1});
             // Index 0 is the report ID, which has to be 0 for the bootloader.
             r[0] = 1;
             return r;
         }},
        {"teensy2.0", "v3 layout on a v1 board",
         [](const TeensyModel &m) {
             // All zeros would be a valid empty block at address 0; only the length is wrong, 62
             // bytes more than the 2-byte header layout gives.
             std::vector<uint8_t> r(1 + 64 + m.block_size, 0);
             return r;
         }},
        {"teensy2.0", "misaligned block",
         [](const TeensyModel &m) { return halfkay_report(m, 64, {1}); }},
        {"teensy++2.0", "past the flash",
         [](const TeensyModel &m) { return halfkay_report(m, 130048, {1}); }},
        {"teensy4.1", "misaligned block",
         [](const TeensyModel &m) { return halfkay_report(m, 512, {1}); }},
        {"teensy4.1", "past the flash",
         [](const TeensyModel &m) { return halfkay_report(m, m.code_size, {1}); }},
        {"micromod", "non-zero header padding",
         [](const TeensyModel &m) {
             auto r = halfkay_report(m, 0, {1});
             // Index 64 is the last header byte, which checks that the padding test reaches right
             // up to the data.
             r[64] = 1;
             return r;
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.model) + ": " + c.what);
        // Every case gets a fresh board, so the counters start at 0 and the flash is blank.
        auto board = make_board(c.model, TeensyShape::BOOTLOADER);
        ASSERT_TRUE(board);
        Port hk(board->location(), KEL_DEVICE_HID);
        ASSERT_TRUE(hk);
        kel_error_mask(KEL_ERROR_IO);
        EXPECT_EQ(write_report(hk.port, c.make(board->model())), KEL_ERROR_IO);
        kel_error_unmask();
        EXPECT_EQ(board->refused_reports(), 1u);
        EXPECT_EQ(board->accepted_reports(), 0u);
        // Nothing was erased or written.
        EXPECT_EQ(board->flash(), std::vector<uint8_t>(board->model().code_size, 0xFF));
        // A good report still goes through.
        EXPECT_GT(write_report(hk.port, halfkay_report(board->model(), 0, {0x42})), 0);
        EXPECT_EQ(board->accepted_reports(), 1u);
    }
}

TEST_F(VirtualTeensyTest, UploadErasesWritesAndResetReturnsToTheRunningShape)
{
    for (const char *name : {"teensy2.0", "teensy++2.0", "teensy3.6"}) {
        SCOPED_TRACE(name);
        auto board = make_board(name, TeensyShape::SEREMU);
        ASSERT_TRUE(board);
        const TeensyModel &m = board->model();
        // Filled with a value that is neither blank nor part of the upload, so that flash left
        // unerased can be told from flash erased to 0xFF.
        board->set_flash(std::vector<uint8_t>(m.code_size, 0x11));
        board->press_button();
        ASSERT_TRUE(board->wait_for_shape(TeensyShape::BOOTLOADER, WAIT));
        // Entering the bootloader alone must not erase anything; that is left to the upload.
        EXPECT_EQ(board->flash()[0], 0x11);

        // One full block and one of three bytes. The second goes to block 2, so block 1 is never
        // written and shows whether the erase covered it.
        std::vector<uint8_t> first(m.block_size, 0xA5), second = {1, 2, 3};
        {
            Port hk(board->location(), KEL_DEVICE_HID);
            ASSERT_TRUE(hk);
            EXPECT_GT(write_report(hk.port, halfkay_report(m, 0, first)), 0);
            EXPECT_GT(write_report(hk.port, halfkay_report(m, m.block_size * 2, second)), 0);
            EXPECT_GT(write_report(hk.port, reset_report(m)), 0);
        }
        // After the reset the board comes back in the shape it was created with, not in a default
        // one.
        ASSERT_TRUE(board->wait_for_shape(TeensyShape::SEREMU, WAIT));
        // Two blocks and the reset: the reset counts as an accepted report too.
        EXPECT_EQ(board->accepted_reports(), 3u);
        EXPECT_EQ(board->reset_count(), 1u);

        // Expected layout: block 0 is 0xA5, block 1 stays erased, block 2 is 1, 2, 3 and then
        // zeros, and everything after it is 0xFF.
        std::vector<uint8_t> expected(m.code_size, 0xFF);
        std::copy(first.begin(), first.end(), expected.begin());
        // The rest of a short block is written as zeros, as the host sends it.
        std::fill_n(expected.begin() + 2 * m.block_size, m.block_size, 0);
        std::copy(second.begin(), second.end(), expected.begin() + 2 * m.block_size);
        EXPECT_EQ(board->flash(), expected);
    }
}

// With an erase time set, the first block is accepted and the following one is turned away until
// the time has passed. The immediate second write has to reach the board within those 100 ms for
// the first check to hold.
TEST_F(VirtualTeensyTest, BusyAfterTheFirstBlockThenAcceptsAgain)
{
    auto board = make_board("teensy3.2", TeensyShape::BOOTLOADER);
    ASSERT_TRUE(board);
    board->set_erase_time(100ms);
    const TeensyModel &m = board->model();
    Port hk(board->location(), KEL_DEVICE_HID);
    ASSERT_TRUE(hk);
    ASSERT_GT(write_report(hk.port, halfkay_report(m, 0, {1})), 0);
    kel_error_mask(KEL_ERROR_IO);
    EXPECT_EQ(write_report(hk.port, halfkay_report(m, 1024, {2})), KEL_ERROR_IO);
    // Retry as the uploader does, until the erase is over.
    ssize_t r = KEL_ERROR_IO;
    auto deadline = std::chrono::steady_clock::now() + WAIT;
    while (r == KEL_ERROR_IO && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        r = write_report(hk.port, halfkay_report(m, 1024, {2}));
    }
    kel_error_unmask();
    EXPECT_GT(r, 0);
    EXPECT_EQ(board->flash()[1024], 2);
    // Being busy is not the same as a malformed report: these failed writes leave the refused
    // counter at 0.
    EXPECT_EQ(board->refused_reports(), 0u);
}

// The other way a board can be slow: here the first block itself is refused while the flash
// erases, and the host has to send that same block again until it is taken.
TEST_F(VirtualTeensyTest, FirstBlockRefusedWhileTheFlashErases)
{
    TeensyOptions options;
    options.model = find_teensy_model("teensy4.0");
    options.shape = TeensyShape::BOOTLOADER;
    options.first_block_erase = 150ms;
    auto board = VirtualTeensy::create(options);
    ASSERT_TRUE(board);
    ASSERT_TRUE(board->plug());
    const TeensyModel &m = board->model();
    Port hk(board->location(), KEL_DEVICE_HID);
    ASSERT_TRUE(hk);

    // Taken before the first write, so the time measured below covers the whole erase.
    auto start = std::chrono::steady_clock::now();
    kel_error_mask(KEL_ERROR_IO);
    ssize_t r = write_report(hk.port, halfkay_report(m, 0, {1}));
    EXPECT_EQ(r, KEL_ERROR_IO);
    auto deadline = start + WAIT;
    while (r == KEL_ERROR_IO && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        r = write_report(hk.port, halfkay_report(m, 0, {1}));
    }
    kel_error_unmask();
    EXPECT_GT(r, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    // Unlike the busy time set with set_erase_time(), these refusals are counted.
    EXPECT_GE(board->refused_reports(), 1u);
    // Once erased, the next blocks go through at once.
    EXPECT_GT(write_report(hk.port, halfkay_report(m, 1024, {2})), 0);
    auto flash = board->flash();
    ASSERT_EQ(flash.size(), 2031616u);
    EXPECT_EQ(flash[0], 1);
    EXPECT_EQ(flash[1024], 2);
}

TEST_F(VirtualTeensyTest, VanishesMidUploadAndStaysAway)
{
    auto board = make_board("teensylc", TeensyShape::SERIAL);
    ASSERT_TRUE(board);
    // Set while the board still runs its program; the setting has to survive the move to the
    // bootloader, where the reports are counted.
    board->vanish_after(2);
    board->press_button();
    ASSERT_TRUE(board->wait_for_shape(TeensyShape::BOOTLOADER, WAIT));
    const TeensyModel &m = board->model();
    Port hk(board->location(), KEL_DEVICE_HID);
    ASSERT_TRUE(hk);
    EXPECT_GT(write_report(hk.port, halfkay_report(m, 0, {1})), 0);
    EXPECT_GT(write_report(hk.port, halfkay_report(m, 512, {2})), 0);
    // No wait is needed: the second report still succeeds, and the board is gone by the time that
    // write returns.
    EXPECT_EQ(board->shape(), TeensyShape::UNPLUGGED);
    kel_error_mask(KEL_ERROR_IO);
    // The port is still open on the missing board, so the write has to fail instead of reaching
    // it.
    EXPECT_EQ(write_report(hk.port, halfkay_report(m, 1024, {3})), KEL_ERROR_IO);
    kel_error_unmask();
    EXPECT_EQ(find_device(board->location(), KEL_DEVICE_HID), nullptr);
    EXPECT_EQ(board->accepted_reports(), 2u);
}

TEST_F(VirtualTeensyTest, IgnoredRebootRequestsNeedTheButton)
{
    auto board = make_board("teensy3.5", TeensyShape::SEREMU);
    ASSERT_TRUE(board);
    board->set_ignore_reboot(true);
    {
        Port seremu(board->location(), KEL_DEVICE_HID);
        ASSERT_TRUE(seremu);
        const uint8_t magic[] = {0x00, 0xA9, 0x45, 0xC2, 0x6B};
        // The request is received and reported as sent even though the board ignores it, so the
        // host cannot tell from this result.
        EXPECT_EQ(kel_hid_send_feature_report(seremu.port, magic, sizeof(magic)), 5);
    }
    EXPECT_EQ(board->reboot_requests(), 1u);
    EXPECT_EQ(board->shape(), TeensyShape::SEREMU);
    // Read just before the button press, so the check below covers this one new appearance.
    unsigned plugs = board->plug_count();
    board->press_button();
    ASSERT_TRUE(board->wait_for_shape(TeensyShape::BOOTLOADER, WAIT));
    EXPECT_EQ(board->plug_count(), plugs + 1);
}

// The running program shows the number in decimal, the bootloader in hexadecimal. A multiple of
// ten is divided by ten first, but only up to a size: 99999990 becomes 9999999, or 98967F, while
// 123456780 stays whole as 75BCD0C. A number such as 12345 that does not end in 0 is converted as
// it is, to 3039.
TEST_F(VirtualTeensyTest, SerialNumberConventionsOfTheBootloader)
{
    const struct {
        uint32_t serial;
        const char *running, *bootloader;
    } cases[] = {{1234560, "1234560", "1E240"},
                 {1234567, "1234567", "12D687"},
                 {12345, "12345", "3039"},
                 {99999990, "99999990", "98967F"},
                 {123456780, "123456780", "75BCD0C"},
                 {4000000000, "4000000000", "EE6B2800"}};
    for (const auto &c : cases) {
        auto board = make_board("teensy3.1", TeensyShape::SERIAL, c.serial);
        ASSERT_TRUE(board);
        EXPECT_EQ(board->serial_text(TeensyShape::SERIAL), c.running);
        EXPECT_EQ(board->serial_text(TeensyShape::BOOTLOADER), c.bootloader);
    }
}

TEST_F(VirtualTeensyTest, TextTravelsBothWaysOnSerialAndSeremu)
{
    auto serial_board = make_board("teensy3.2", TeensyShape::SERIAL);
    auto seremu_board = make_board("teensy3.2", TeensyShape::SEREMU);
    ASSERT_TRUE(serial_board && seremu_board);

    Port serial(serial_board->location(), KEL_DEVICE_SERIAL);
    ASSERT_TRUE(serial);
    ASSERT_TRUE(serial_board->print("ping"));
    std::string got;
    uint8_t buf[128];
    // A serial read may return part of the text, so the chunks are joined until all four bytes are
    // there.
    while (got.size() < 4) {
        ssize_t n = kel_serial_read(serial.port, buf, sizeof(buf), 5000);
        ASSERT_GT(n, 0);
        got.append(reinterpret_cast<char *>(buf), static_cast<size_t>(n));
    }
    EXPECT_EQ(got, "ping");
    EXPECT_EQ(kel_serial_write(serial.port, reinterpret_cast<const uint8_t *>("pong"), 4, 1000), 4);
    ASSERT_TRUE(serial_board->wait_host_output(4, WAIT));
    EXPECT_EQ(serial_board->host_output(), "pong");

    Port seremu(seremu_board->location(), KEL_DEVICE_HID);
    ASSERT_TRUE(seremu);
    // 70 characters need two reports, 64 in the first and 6 in the second. Each read returns 65
    // bytes because of the report ID.
    std::string long_text(70, 'x');
    ASSERT_TRUE(seremu_board->print(long_text));
    // 64 bytes per input report, zero-padded.
    ASSERT_EQ(kel_hid_read(seremu.port, buf, sizeof(buf), 5000), 65);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf + 1), 64), long_text.substr(0, 64));
    ASSERT_EQ(kel_hid_read(seremu.port, buf, sizeof(buf), 5000), 65);
    // Building the string from a plain pointer stops at the first padding zero, which leaves the 6
    // characters.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(buf + 1)), std::string(6, 'x'));

    // One ID byte and 32 data bytes. The zeros after the text are padding and must not show up in
    // the host output.
    uint8_t out[33] = {0, 'h', 'i'};
    EXPECT_EQ(kel_hid_write(seremu.port, out, sizeof(out)), 33);
    ASSERT_TRUE(seremu_board->wait_host_output(2, WAIT));
    EXPECT_EQ(seremu_board->host_output(), "hi");
}

TEST_F(VirtualTeensyTest, RawHidBoardsCarryAReportChannelAndASeremuInterface)
{
    auto board = make_board("teensy3.6", TeensyShape::RAWHID);
    ASSERT_TRUE(board);
    auto dev = board->usb_device();
    ASSERT_TRUE(dev);
    EXPECT_EQ(dev->device()->number("idProduct"), 0x0486u);
    ObjectRef rawhid;
    unsigned seremu = 0;
    // The board has two HID interfaces at one location, told apart by usage page. find_device()
    // could return either, so the object is kept here and its path is used below.
    for (auto &obj : dev->objects()) {
        if (obj->number("PrimaryUsagePage") == 0xFFABu)
            rawhid = obj;
        if (obj->number("PrimaryUsagePage") == 0xFFC9u)
            seremu++;
    }
    ASSERT_TRUE(rawhid);
    EXPECT_EQ(seremu, 1u);

    // Open the RawHID interface by its registry path, as a HID port does.
    kel_device *kdev = nullptr;
    struct Ctx {
        std::string path;
        kel_device *found = nullptr;
    } ctx{rawhid->path()};
    kel_enumerate(
        nullptr, 0,
        [](kel_device *d, void *udata) {
            auto *c = static_cast<Ctx *>(udata);
            if (c->path == kel_device_get_path(d)) {
                c->found = kel_device_ref(d);
                return 1;
            }
            return 0;
        },
        &ctx);
    kdev = ctx.found;
    ASSERT_TRUE(kdev);
    kel_port *port = nullptr;
    ASSERT_EQ(kel_port_open(kdev, KEL_PORT_MODE_RW, &port), 0);
    const uint8_t out[] = {0, 7, 8, 9};
    EXPECT_EQ(kel_hid_write(port, out, sizeof(out)), 4);
    // The board stores the report without its ID byte, so 4 bytes written become 3 recorded.
    ASSERT_EQ(board->rawhid_reports().size(), 1u);
    EXPECT_EQ(board->rawhid_reports()[0], (std::vector<uint8_t>{7, 8, 9}));
    EXPECT_TRUE(board->send_rawhid({1, 2, 3}));
    uint8_t buf[80];
    // Three data bytes plus the ID: this channel does not pad short reports as Seremu does.
    ASSERT_EQ(kel_hid_read(port, buf, sizeof(buf), 5000), 4);
    EXPECT_EQ(buf[1], 1);
    EXPECT_EQ(buf[3], 3);
    kel_port_close(port);
    kel_device_unref(kdev);
}

TEST_F(VirtualTeensyTest, HelloProgramCountsLinesAndStartsAgainAfterEachReset)
{
    // Long enough for the test to open the port before the first line of an appearance.
    for (auto shape : {TeensyShape::SERIAL, TeensyShape::SEREMU}) {
        SCOPED_TRACE(teensy_shape_name(shape));
        // Seremu text arrives through a HID interface, so the port is looked up as HID.
        auto type = shape == TeensyShape::SERIAL ? KEL_DEVICE_SERIAL : KEL_DEVICE_HID;
        auto board = make_board("teensy3.2", shape, 0, TeensyProgram::HELLO, 300ms);
        ASSERT_TRUE(board);
        // The second turn follows a reset through the bootloader and expects "hello 1" again,
        // which shows that the count does not carry over.
        for (int start = 0; start < 2; start++) {
            ASSERT_TRUE(board->wait_for_shape(shape, WAIT));
            Port port(board->location(), type);
            ASSERT_TRUE(port);
            // read_lines() can return extra lines if they come together; the 300 ms between lines
            // keeps the result at exactly two.
            EXPECT_EQ(read_lines(port.port, type, 2),
                      (std::vector<std::string>{"hello 1\r\n", "hello 2\r\n"}));
            board->press_button();
            ASSERT_TRUE(board->wait_for_shape(TeensyShape::BOOTLOADER, WAIT));
            Port hk(board->location(), KEL_DEVICE_HID);
            ASSERT_TRUE(hk);
            EXPECT_GT(write_report(hk.port, reset_report(board->model())), 0);
        }
    }
    // Freed while its lines are due: nothing runs for it afterwards.
    auto board = make_board("teensylc", TeensyShape::SERIAL, 0, TeensyProgram::HELLO, 1ms);
    ASSERT_TRUE(board);
    std::this_thread::sleep_for(20ms);
    // Drops the test's reference while a line is due about every millisecond. The sleep after it
    // gives a late one the time to show itself.
    board.reset();
    std::this_thread::sleep_for(20ms);
}

TEST_F(VirtualTeensyTest, EchoProgramSendsBackWhatTheHostWrites)
{
    auto serial_board = make_board("teensy3.2", TeensyShape::SERIAL, 0, TeensyProgram::ECHO);
    auto seremu_board = make_board("teensylc", TeensyShape::SEREMU, 0, TeensyProgram::ECHO);
    ASSERT_TRUE(serial_board && seremu_board);

    Port serial(serial_board->location(), KEL_DEVICE_SERIAL);
    ASSERT_TRUE(serial);
    const std::string text = "first line\nsecond\n";
    ASSERT_EQ(kel_serial_write(serial.port, reinterpret_cast<const uint8_t *>(text.data()),
                               text.size(), 1000),
              static_cast<ssize_t>(text.size()));
    // The bytes come back as they were sent: the line ends stay a bare newline, with no carriage
    // return added.
    EXPECT_EQ(read_lines(serial.port, KEL_DEVICE_SERIAL, 2),
              (std::vector<std::string>{"first line\n", "second\n"}));

    Port seremu(seremu_board->location(), KEL_DEVICE_HID);
    ASSERT_TRUE(seremu);
    uint8_t out[33] = {0, 'p', 'i', 'n', 'g', '\n'};
    ASSERT_EQ(kel_hid_write(seremu.port, out, sizeof(out)), 33);
    // Had the board echoed the padding as text, the 27 zeros after the newline would have been
    // part of its output.
    EXPECT_EQ(read_lines(seremu.port, KEL_DEVICE_HID, 1), (std::vector<std::string>{"ping\n"}));
    EXPECT_EQ(seremu_board->host_output(), "ping\n");
}

/* A host that streams to a board for long: the board counts every byte and keeps only the
 * most recent ones, for the board and for its serial endpoint alike. */
TEST_F(VirtualTeensyTest, HostOutputIsBoundedAndCountsEveryByte)
{
    auto board = make_board("teensy3.2", TeensyShape::SERIAL);
    ASSERT_TRUE(board);
    Port serial(board->location(), KEL_DEVICE_SERIAL);
    ASSERT_TRUE(serial);

    // Many times the limit and not a multiple of it, so old bytes are dropped again and again and
    // the kept part does not start at a round offset.
    constexpr size_t TOTAL = 16 * kel_virtual::HostRecord::LIMIT + 123;
    std::string sent;
    // Numbered lines make each stretch of the text different, so lost, repeated or shifted bytes
    // show in the comparison. The resize then cuts the last line to reach the exact total.
    for (size_t i = 0; sent.size() < TOTAL; i++)
        sent += "line " + std::to_string(i) + "\n";
    sent.resize(TOTAL);
    for (size_t off = 0; off < sent.size(); off += 4096) {
        size_t len = std::min<size_t>(4096, sent.size() - off);
        ASSERT_EQ(kel_serial_write(serial.port,
                                   reinterpret_cast<const uint8_t *>(sent.data() + off), len, 5000),
                  static_cast<ssize_t>(len));
    }
    // Waits on the count of all bytes received, which goes far beyond what the board keeps.
    ASSERT_TRUE(board->wait_host_output(TOTAL, WAIT));
    EXPECT_EQ(board->host_output(), sent.substr(TOTAL - kel_virtual::HostRecord::LIMIT));

    // The same rule on the record alone, with pieces of 1000 bytes and then with one piece larger
    // than the limit, of which just the end may remain.
    kel_virtual::HostRecord record;
    for (size_t off = 0; off < sent.size(); off += 1000)
        record.append(sent.data() + off, std::min<size_t>(1000, sent.size() - off));
    EXPECT_EQ(record.total(), TOTAL);
    EXPECT_EQ(record.text(), sent.substr(TOTAL - kel_virtual::HostRecord::LIMIT));
    record.append(sent.data(), sent.size());
    EXPECT_EQ(record.text(), sent.substr(TOTAL - kel_virtual::HostRecord::LIMIT));
}

TEST_F(VirtualTeensyTest, PlugMovesLaterComeInOrder)
{
    TeensyOptions options;
    options.model = find_teensy_model("teensylc");
    options.shape = TeensyShape::BOOTLOADER;
    auto board = VirtualTeensy::create(options);
    ASSERT_TRUE(board);
    // The board was created but not plugged, so this is its first appearance and brings the count
    // to 1.
    board->plug_later(10ms);
    ASSERT_TRUE(board->wait_for_plug_count(1, WAIT));
    EXPECT_EQ(board->shape(), TeensyShape::BOOTLOADER);
    board->unplug_later(10ms);
    ASSERT_TRUE(board->wait_for_shape(TeensyShape::UNPLUGGED, WAIT));
    // Out: plugged back after the re-enumeration delay, in the shape it was given.
    board->replug_later(10ms);
    ASSERT_TRUE(board->wait_for_plug_count(2, WAIT));
    EXPECT_EQ(board->shape(), TeensyShape::BOOTLOADER);
    // In: pulled out first, then a fresh appearance.
    auto session = board->usb_device()->session();
    board->replug_later(10ms);
    // The count is awaited before the shape: the board is already in the bootloader shape until it
    // is pulled out, so the shape alone could be satisfied by the old appearance.
    ASSERT_TRUE(board->wait_for_plug_count(3, WAIT));
    ASSERT_TRUE(board->wait_for_shape(TeensyShape::BOOTLOADER, WAIT));
    EXPECT_NE(board->usb_device()->session(), session);

    // A board freed first never makes its moves.
    board->unplug_later(30ms);
    std::weak_ptr<VirtualTeensy> weak = board;
    board.reset();
    // A scheduled move must not hold a strong reference, or the board would live on until the move
    // is made.
    EXPECT_TRUE(weak.expired());
    // Twice the delay of the pending move, so its time passes while the board no longer exists.
    std::this_thread::sleep_for(60ms);
}
