// SPDX-License-Identifier: MIT
// Virtual boards from the environment: ORBKIT_VIRTUAL_BOARDS (good and malformed
// descriptions, programs, faults and timed plug moves, the bus choice) and the flash files
// of ORBKIT_VIRTUAL_FLASH_DIR.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <libkel/common.h>
#include <libkel/hid.h>
#include <kelsim/virtual_bus.h>
#include <kelsim/virtual_teensy.h>

using namespace kel_virtual;
using namespace std::chrono_literals;

namespace
{

// Takes over the process-wide log handler for as long as it lives. The handler receives this
// object's address, so an instance must stay where it was built. The destructor puts back the
// default handler, not the one that was active before, so captures should not be nested: when the
// inner one ends, the outer one stops recording.
struct LogCapture {
    std::vector<std::string> errors;

    LogCapture() { kel_log_set_handler(handler, this); }
    ~LogCapture() { kel_log_set_handler(kel_log_default_handler, nullptr); }

    std::vector<std::string> warnings;

    // Keeps errors and warnings apart so that a test can count each of them; messages of other
    // levels are dropped. It is static because the log callback is a plain function, and finds its
    // object through the user pointer.
    static void handler(kel_log_level level, int, const char *msg, void *udata)
    {
        if (level == KEL_LOG_ERROR)
            static_cast<LogCapture *>(udata)->errors.push_back(msg);
        if (level == KEL_LOG_WARNING)
            static_cast<LogCapture *>(udata)->warnings.push_back(msg);
    }
};

// Returns the first HID interface of the board's present USB device. The result is null when the
// board has no device, as when it is unplugged, or has no HID interface, so callers check it
// before use.
std::shared_ptr<HidEndpoint> hid_endpoint(const std::shared_ptr<VirtualTeensy> &board)
{
    auto dev = board->usb_device();
    if (!dev)
        return nullptr;
    for (auto &obj : dev->objects()) {
        if (obj->hid())
            return obj->hid();
    }
    return nullptr;
}

// Builds a write report: a 64-byte header, then one flash block whose first byte is 0x5A and the
// rest zero. The address goes in little-endian, so 1024 (0x400) gives 0x00, 0x04. Just the low 16
// bits are stored; an address above 65535 would wrap.
std::vector<uint8_t> halfkay_block(const TeensyModel &m, uint32_t address)
{
    std::vector<uint8_t> block(64 + m.block_size, 0);
    block[0] = address & 0xFF;
    block[1] = (address >> 8) & 0xFF;
    block[64] = 0x5A;
    return block;
}

} // namespace

TEST(VirtualEnv, ParsesBoardsWithDefaultsAndSettings)
{
    std::vector<std::shared_ptr<VirtualTeensy>> boards;
    // The description mixes letter case, leaves out the blanks of model names, pads separators
    // with spaces and ends in a semicolon. None of this may change the result, and the trailing
    // semicolon must not yield a fourth board.
    ASSERT_EQ(parse_virtual_boards(" Teensy 3.2 ; teensylc,shape=bootloader,serial=1234560;"
                                   "TEENSY++2.0, Shape=Seremu , location=usb-7-1-2;",
                                   &boards),
              0);
    ASSERT_EQ(boards.size(), 3u);
    EXPECT_STREQ(boards[0]->model().name, "Teensy 3.2");
    // Without a location setting, boards get ports in order of entry: the first usb-1-1, the
    // second usb-1-2. The third names its own.
    EXPECT_EQ(boards[0]->location(), "usb-1-1");
    EXPECT_EQ(boards[0]->shape(), TeensyShape::SERIAL);
    EXPECT_STREQ(boards[1]->model().name, "Teensy LC");
    EXPECT_EQ(boards[1]->location(), "usb-1-2");
    EXPECT_EQ(boards[1]->serial_number(), 1234560u);
    EXPECT_EQ(boards[1]->shape(), TeensyShape::BOOTLOADER);
    EXPECT_STREQ(boards[2]->model().name, "Teensy++ 2.0");
    EXPECT_EQ(boards[2]->location(), "usb-7-1-2");
    EXPECT_EQ(boards[2]->shape(), TeensyShape::SEREMU);
    // Neither board gives a serial number, so both get generated ones, which must differ and be
    // nonzero; zero is refused as an explicit value in the malformed cases.
    EXPECT_NE(boards[0]->serial_number(), boards[2]->serial_number());
    EXPECT_NE(boards[0]->serial_number(), 0u);
}

TEST(VirtualEnv, MalformedEntriesAreErrorsNamingTheEntry)
{
    // Each row pairs a description with the entry its error must name. Some sit on a boundary:
    // 4294967296 is one more than a 32-bit serial number can hold, and a replug at 100 is refused
    // after a detach at 100 because times must strictly increase. With
    // "teensylc;teensy3.2,location=usb-1-1" the first entry is blamed, since its default port is
    // the one the second asks for explicitly.
    const struct {
        const char *spec;
        const char *entry;
        // Null means that checking the entry is enough. Otherwise this text must appear in the
        // message too, so that the user learns which of several settings is at fault.
        const char *setting = nullptr;
    } cases[] = {
        {"teensy3.2;teensy9", "teensy9"},
        {"teensy", "teensy"},
        {"generic", "generic"},
        {"teensylc,shape", "teensylc,shape"},
        {"teensylc,shape=halfkay", "teensylc,shape=halfkay"},
        {"teensylc,shape=unplugged", "teensylc,shape=unplugged"},
        {"teensylc,serial=12ab", "teensylc,serial=12ab"},
        {"teensylc,serial=", "teensylc,serial="},
        {"teensylc,serial=0", "teensylc,serial=0"},
        {"teensylc,serial=4294967296", "teensylc,serial=4294967296"},
        {"teensylc,location=usb-1-16", "teensylc,location=usb-1-16"},
        {"teensylc,location=pci-1", "teensylc,location=pci-1"},
        {"teensylc,colour=red", "teensylc,colour=red"},
        {"teensylc,shape=serial,shape=seremu", "teensylc,shape=serial,shape=seremu"},
        {"teensylc,serial=10;teensy3.2,serial=10", "teensy3.2,serial=10"},
        {"teensylc;teensy3.2,location=usb-1-1", "teensylc"},
        {"teensylc,program=shout", "teensylc,program=shout", "program=shout"},
        {"teensylc,program=hello:0", "teensylc,program=hello:0", "program=hello:0"},
        {"teensylc,program=hello:", "teensylc,program=hello:", "program=hello:"},
        {"teensylc,program=hello:1s", "teensylc,program=hello:1s", "program=hello:1s"},
        {"teensylc,program=echo:5", "teensylc,program=echo:5", "program=echo:5"},
        {"teensylc,ignore_reboot=yes", "teensylc,ignore_reboot=yes", "ignore_reboot=yes"},
        {"teensylc,ignore_reboot=2", "teensylc,ignore_reboot=2", "ignore_reboot=2"},
        {"teensylc,refuse=0", "teensylc,refuse=0", "refuse=0"},
        {"teensylc,refuse=-1", "teensylc,refuse=-1", "refuse=-1"},
        {"teensylc,vanish_after=", "teensylc,vanish_after=", "vanish_after="},
        {"teensylc,reenum_ms=99999999999", "teensylc,reenum_ms=99999999999",
         "reenum_ms=99999999999"},
        {"teensylc,attach_after=soon", "teensylc,attach_after=soon", "attach_after=soon"},
        {"teensylc,attach_after=200,detach_after=100", "teensylc,attach_after=200,detach_after=100",
         "detach_after=100"},
        {"teensylc,detach_after=100,replug_after=100", "teensylc,detach_after=100,replug_after=100",
         "replug_after=100"},
        {"teensylc,attach_after=500,replug_after=10", "teensylc,attach_after=500,replug_after=10",
         "replug_after=10"},
        {"teensylc,replug=10", "teensylc,replug=10", "'replug'"},
        {"teensylc,button_after=now", "teensylc,button_after=now", "button_after=now"},
        {"teensy4.1,erase_ms=-5", "teensy4.1,erase_ms=-5", "erase_ms=-5"},
    };
    // The bus is shared by the whole process, so the test compares with the count at the start
    // instead of expecting zero.
    size_t before = Bus::get().device_count();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.spec);
        // A fresh capture for each row, so the count of one error below belongs to this
        // description alone.
        LogCapture log;
        std::vector<std::shared_ptr<VirtualTeensy>> boards;
        EXPECT_EQ(parse_virtual_boards(c.spec, &boards), KEL_ERROR_PARSE);
        // One bad entry rejects the whole description: "teensy3.2;teensy9" must not hand out the
        // valid first board either.
        EXPECT_TRUE(boards.empty());
        ASSERT_EQ(log.errors.size(), 1u);
        // The quotes are part of the search, so the message has to quote the complete entry; a
        // longer entry that merely starts with the same text would not match.
        EXPECT_NE(log.errors[0].find(std::string("'") + c.entry + "'"), std::string::npos)
            << log.errors[0];
        if (c.setting) {
            EXPECT_NE(log.errors[0].find(c.setting), std::string::npos) << log.errors[0];
        }
        // Nothing was plugged.
        EXPECT_EQ(Bus::get().device_count(), before);
    }
}

TEST(VirtualEnv, ProgramAndFaultSettingsReachTheBoards)
{
    std::vector<std::shared_ptr<VirtualTeensy>> boards;
    ASSERT_EQ(parse_virtual_boards("teensylc,shape=seremu,program=echo,ignore_reboot=1;"
                                   "teensy3.2,shape=bootloader,refuse=2,vanish_after=3;"
                                   "teensy3.2,program=HELLO:20,reenum_ms=0;"
                                   "Teensy MicroMod,shape=bootloader,erase_ms=60000",
                                   &boards),
              0);
    ASSERT_EQ(boards.size(), 4u);

    // The echoing board answers and ignores the reboot request.
    auto seremu = hid_endpoint(boards[0]);
    ASSERT_TRUE(seremu);
    std::string received;
    HidEndpoint::Sink sink;
    // The text starts after the first byte of the report and is padded with zeros. Stopping at the
    // first zero, and at size - 1 at the latest, turns the 32-byte echo of "ok" into two
    // characters.
    sink.input = [&](const uint8_t *report, size_t size) {
        received.append(reinterpret_cast<const char *>(report + 1),
                        strnlen(reinterpret_cast<const char *>(report + 1), size - 1));
    };
    unsigned connection = seremu->connect(sink);
    uint8_t text[32] = {'o', 'k'};
    EXPECT_EQ(seremu->write_output(0, text, sizeof(text)), HidStatus::OK);
    // The sink refers to local variables, so it is disconnected while they still exist. There is
    // no wait here: the echo is expected to have arrived by the time the write returns.
    seremu->disconnect(connection);
    EXPECT_EQ(received, "ok");
    const uint8_t reboot[] = {0xA9, 0x45, 0xC2, 0x6B};
    EXPECT_EQ(seremu->send_feature(0, reboot, sizeof(reboot)), HidStatus::OK);
    // The request is accepted and counted although the board stays in its shape, which tells an
    // ignored reboot from one that did not arrive.
    EXPECT_EQ(boards[0]->reboot_requests(), 1u);
    EXPECT_EQ(boards[0]->shape(), TeensyShape::SEREMU);

    // Two write reports refused, then three accepted and gone.
    auto hk = hid_endpoint(boards[1]);
    ASSERT_TRUE(hk);
    const TeensyModel &m = boards[1]->model();
    for (uint32_t i = 0; i < 2; i++)
        EXPECT_EQ(hk->write_output(0, halfkay_block(m, 0).data(), 64 + m.block_size),
                  HidStatus::IO_ERROR);
    // Writes go to addresses 0, 1024 and 2048. The third still reports success, and the board
    // leaves the bus with it. The two refused reports do not count towards vanish_after, or the
    // board would have gone after the first accepted one.
    for (uint32_t i = 0; i < 3; i++)
        EXPECT_EQ(hk->write_output(0, halfkay_block(m, i * 1024).data(), 64 + m.block_size),
                  HidStatus::OK);
    EXPECT_EQ(boards[1]->shape(), TeensyShape::UNPLUGGED);
    EXPECT_EQ(boards[1]->accepted_reports(), 3u);

    // The erasing board refuses its first block; its flash has the model's size.
    auto erasing = hid_endpoint(boards[3]);
    ASSERT_TRUE(erasing);
    const TeensyModel &mm = boards[3]->model();
    EXPECT_STREQ(mm.name, "Teensy MicroMod");
    // The erase time of 60000 ms is far longer than this loop takes, so the second write falls
    // within it as well and is refused like the first.
    for (uint32_t i = 0; i < 2; i++)
        EXPECT_EQ(erasing->write_output(0, halfkay_block(mm, 0).data(), 64 + mm.block_size),
                  HidStatus::IO_ERROR);
    EXPECT_EQ(boards[3]->refused_reports(), 2u);
    // 16515072 bytes is 16128 KiB, 256 KiB short of 16 MiB.
    EXPECT_EQ(boards[3]->flash().size(), 16515072u);

    // Without a re-enumeration delay the board is back as soon as it has left.
    boards[2]->press_button();
    // Parsing plugged the board once; coming back as a bootloader makes the second plug. The 10
    // seconds are an upper limit for slow machines, not a delay.
    ASSERT_TRUE(boards[2]->wait_for_plug_count(2, 10s));
    EXPECT_EQ(boards[2]->shape(), TeensyShape::BOOTLOADER);
}

TEST(VirtualEnv, TimedSettingsAttachDetachReplugAndResetTheBoard)
{
    std::vector<std::shared_ptr<VirtualTeensy>> boards;
    // The first board comes at 500, leaves at 700 and returns at 900. The first two checks below
    // rely on running before its attach time is reached.
    ASSERT_EQ(parse_virtual_boards("teensylc,attach_after=500,detach_after=700,replug_after=900;"
                                   "teensy3.2,replug_after=100;"
                                   "teensy3.6,ignore_reboot=1,button_after=100;"
                                   "teensy4.0,shape=bootloader,reset_after=100",
                                   &boards),
              0);
    auto late = boards[0], replugged = boards[1], pressed = boards[2], reset = boards[3];
    // Not on the bus until its time comes.
    EXPECT_EQ(late->plug_count(), 0u);
    EXPECT_EQ(late->shape(), TeensyShape::UNPLUGGED);
    ASSERT_TRUE(late->wait_for_plug_count(1, 10s));
    // The board is also unplugged before its first attach, so this wait makes sense only after the
    // plug count has reached 1; done earlier, it would return at once without having seen the
    // detach.
    ASSERT_TRUE(late->wait_for_shape(TeensyShape::UNPLUGGED, 10s));
    ASSERT_TRUE(late->wait_for_plug_count(2, 10s));
    EXPECT_EQ(late->shape(), TeensyShape::SERIAL);

    // Plugged at once, then out and in again.
    EXPECT_TRUE(replugged->wait_for_plug_count(2, 10s));
    EXPECT_EQ(replugged->shape(), TeensyShape::SERIAL);

    // Its button takes it to the bootloader, whatever its program says to reboot requests.
    EXPECT_TRUE(pressed->wait_for_shape(TeensyShape::BOOTLOADER, 10s));

    // Started from its bootloader as by a reset command of another program.
    EXPECT_TRUE(reset->wait_for_shape(TeensyShape::SERIAL, 10s));
    EXPECT_EQ(reset->reset_count(), 1u);
}

TEST(VirtualEnv, BootloaderWritesItsFlashFileOnReset)
{
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/orbflash-flash-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    // Set before the board is created, so the directory is known whenever the simulator looks it
    // up.
    setenv("ORBKIT_VIRTUAL_FLASH_DIR", dir, 1);

    std::vector<std::shared_ptr<VirtualTeensy>> boards;
    ASSERT_EQ(parse_virtual_boards("teensylc,shape=bootloader,serial=777770", &boards), 0);
    auto board = boards[0];
    auto dev = board->usb_device();
    ASSERT_TRUE(dev);
    std::shared_ptr<HidEndpoint> hk;
    for (auto &obj : dev->objects()) {
        if (obj->hid())
            hk = obj->hid();
    }
    ASSERT_TRUE(hk);
    const TeensyModel &m = board->model();
    std::vector<uint8_t> block(64 + m.block_size, 0);
    block[64] = 0x5A;
    // The address is little-endian: 0x02 in the second byte is 2 * 256 = 512.
    block[1] = 0x02; // address 512
    ASSERT_EQ(hk->write_output(0, block.data(), block.size()), HidStatus::OK);
    std::vector<uint8_t> reset(64 + m.block_size, 0);
    // An address of 0xFFFFFF asks the bootloader to start the program instead of writing a block.
    reset[0] = reset[1] = reset[2] = 0xFF;
    ASSERT_EQ(hk->write_output(0, reset.data(), reset.size()), HidStatus::OK);
    // The file is read only after the board has left its bootloader, as the reset is what writes
    // it.
    ASSERT_TRUE(board->wait_for_shape(TeensyShape::SERIAL, 10s));

    std::string path = std::string(dir) + "/777770.bin";
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), {});
    // The file holds the whole code area, not just the block written. Bytes 0 and 1024, before and
    // after that block, keep the erased value 0xFF; 512 has the marker, and 513 the zero that the
    // block carried.
    ASSERT_EQ(data.size(), m.code_size);
    EXPECT_EQ(data[0], 0xFF);
    EXPECT_EQ(data[512], 0x5A);
    EXPECT_EQ(data[513], 0x00);
    EXPECT_EQ(data[1024], 0xFF);

    // Environment changes outlive the test, so the variable is removed for later ones. The file
    // goes before its directory because rmdir refuses one that is not empty.
    unsetenv("ORBKIT_VIRTUAL_FLASH_DIR");
    unlink(path.c_str());
    rmdir(dir);
}

// The bus choice reads the environment once per process: each case runs in a fresh one.
TEST(VirtualEnvDeathTest, BusActiveFromTheEnvironment)
{
    // This style starts the test program anew for the child, so bus and environment state left by
    // other tests does not carry over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Each exit code names the step that failed. An unset variable gives 0 and does not settle the
    // choice: setting it afterwards still starts the simulator. The repeated call returns 1 again
    // but must not plug a second set, hence the device count of 2.
    EXPECT_EXIT(
        {
            unsetenv("ORBKIT_VIRTUAL_BOARDS");
            if (enable_from_environment() != 0)
                _exit(1);
            setenv("ORBKIT_VIRTUAL_BOARDS", "teensy3.2;teensylc,shape=bootloader", 1);
            if (enable_from_environment() != 1 || enable_from_environment() != 1)
                _exit(2);
            auto boards = environment_boards();
            if (boards.size() != 2 || Bus::get().device_count() != 2)
                _exit(3);
            if (!boards[1]->wait_for_shape(TeensyShape::BOOTLOADER, 10s))
                _exit(4);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    // The valid teensy3.2 must not reach the bus when its neighbour is malformed. The message is
    // read after the second call, which shows that the stored error is set again and not just its
    // code returned.
    EXPECT_EXIT(
        {
            setenv("ORBKIT_VIRTUAL_BOARDS", "teensy3.2;teensy5.0", 1);
            LogCapture log;
            if (enable_from_environment() != KEL_ERROR_PARSE || log.errors.size() != 1)
                _exit(1);
            // Later calls give the same code and text without logging again.
            if (enable_from_environment() != KEL_ERROR_PARSE || log.errors.size() != 1)
                _exit(2);
            if (std::string(kel_error_last_message()).find("'teensy5.0'") == std::string::npos)
                _exit(3);
            if (Bus::get().device_count() != 0)
                _exit(4);
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

// In a set-user-ID or set-group-ID process the simulator never starts and writes no flash
// file, whatever its variables say (the privilege check is replaced, as no test can make
// its own process privileged).
TEST(VirtualEnvDeathTest, PrivilegedProcessIgnoresTheSimulatorsVariables)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    char dir[] = "/tmp/orbflash-flash-XXXXXX";
    ASSERT_TRUE(mkdtemp(dir));
    // The child runs the test body again from the top, so the directory it sees is its own and the
    // file has to be looked for inside the child. The check is replaced before anything reads the
    // variables. Two calls may log one warning in total. The wait for the serial shape comes
    // before the file check, since the file would be written on reset; exit code 8 means that it
    // exists.
    EXPECT_EXIT(
        {
            set_privilege_check([] { return true; });
            setenv("ORBKIT_VIRTUAL_BOARDS", "teensy3.2", 1);
            setenv("ORBKIT_VIRTUAL_FLASH_DIR", dir, 1);
            LogCapture log;
            if (enable_from_environment() != 0 || enable_from_environment() != 0)
                _exit(1);
            if (Bus::get().enabled() || Bus::get().device_count() != 0)
                _exit(2);
            if (log.warnings.size() != 1 || log.errors.size() != 0)
                _exit(3);
            if (simulator_variable("ORBKIT_VIRTUAL_FLASH_DIR"))
                _exit(4);

            // A board made by hand does not write its flash file either.
            std::vector<std::shared_ptr<VirtualTeensy>> boards;
            if (parse_virtual_boards("teensylc,shape=bootloader,serial=777770", &boards) != 0)
                _exit(5);
            auto hk = hid_endpoint(boards[0]);
            std::vector<uint8_t> reset(64 + boards[0]->model().block_size, 0);
            reset[0] = reset[1] = reset[2] = 0xFF;
            if (!hk || hk->write_output(0, reset.data(), reset.size()) != HidStatus::OK)
                _exit(6);
            if (!boards[0]->wait_for_shape(TeensyShape::SERIAL, 10s))
                _exit(7);
            _exit(access((std::string(dir) + "/777770.bin").c_str(), F_OK) == 0 ? 8 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    unlink((std::string(dir) + "/777770.bin").c_str());
    rmdir(dir);
}
