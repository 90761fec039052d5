// SPDX-License-Identifier: MIT
/*
 * Board operations: tag matching, identity, interface opening by capability and its open
 * count, the direct operations and their messages, and waiting for a capability.
 */

#include "board_fixture.h"

#include <liborb/board_priv.h>

#include <stdio.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace board_test;

namespace
{

/* A board record as the monitor builds one, without any interface. */
orb_board *make_board(const char *id, const char *location)
{
    // The parentheses value-initialise the record, so fields not set here start out zeroed. The
    // single reference counted here belongs to the caller, which gives it up with
    // orb_board_unref().
    orb_board *board = new orb_board();
    board->refcount = 1;
    board->id = strdup(id);
    // Without a name of its own a board's tag is the id string itself, not a copy. The tests below
    // compare the two addresses to tell that state from a board that was given a tag.
    board->tag = board->id.load();
    board->location = strdup(location);
    EXPECT_EQ(orb_mutex_init(&board->interfaces_lock), 0);
    EXPECT_EQ(orb_mutex_init(&board->strings_lock), 0);
    return board;
}

// One row of the matching table: a tag as a user could pass it, which may be null, and whether the
// board must accept it.
struct TagCase {
    const char *text;
    bool match;
};

// A tag has up to three parts, serial number, "-" family and "@" location, and each part that is
// given must match. For example "123-Other@usb-1-2" has the right number and location, but the
// family differs, so the whole tag is refused.
TEST(BoardTagTest, MatchesIdentityParts)
{
    orb_board *board = make_board("123-Teensy", "usb-1-2");
    // A missing or empty part places no condition, so null, "", "@" and "-Teensy@" all match.
    // Parts are compared whole: "123-Teensy2" fails although it begins with the board's id.
    const TagCase cases[] = {
        {nullptr, true},
        {"", true},
        {"123", true},
        {"-Teensy", true},
        {"123-Teensy", true},
        {"124", false},
        {"-Other", false},
        {"124-Teensy", false},
        {"123-Teensy2", false},
        {"@usb-1-2", true},
        {"@usb-1-3", false},
        {"@", true},
        {"123@usb-1-2", true},
        {"123-Teensy@usb-1-2", true},
        {"124@usb-1-2", false},
        {"123-Other@usb-1-2", false},
        /* The dashes after "@" belong to the location: no family part here. */
        {"123@usb-1-2-Teensy", false},
        {"-Teensy@", true},
    };
    // All rows fail on the same source line, so the tag is added to the message to tell them
    // apart. The null row needs a printable substitute.
    for (const TagCase &c : cases)
        EXPECT_EQ(orb_board_matches_tag(board, c.text), c.match) << (c.text ? c.text : "(null)");
    orb_board_unref(board);
}

// A tag set by the user is accepted in addition to the identity, lasts until the next
// orb_board_set_tag(), and gives way to the id again when it is cleared with null.
TEST(BoardTagTest, OwnTagMatchesUntilCleared)
{
    orb_board *board = make_board("123-Teensy", "usb-1-2");
    // Both getters return a C string and EXPECT_EQ compares the pointers, so this checks that the
    // tag is the very same string as the id, which equal text alone would not show.
    EXPECT_EQ(orb_board_get_tag(board), orb_board_get_id(board));

    ASSERT_EQ(orb_board_set_tag(board, "bench-left"), 0);
    EXPECT_STREQ(orb_board_get_tag(board), "bench-left");
    EXPECT_TRUE(orb_board_matches_tag(board, "bench-left"));
    EXPECT_TRUE(orb_board_matches_tag(board, "123"));
    EXPECT_FALSE(orb_board_matches_tag(board, "bench-right"));

    // A second name replaces the first instead of adding to it, so "bench-left" stops matching.
    ASSERT_EQ(orb_board_set_tag(board, "other"), 0);
    EXPECT_FALSE(orb_board_matches_tag(board, "bench-left"));

    ASSERT_EQ(orb_board_set_tag(board, nullptr), 0);
    EXPECT_EQ(orb_board_get_tag(board), orb_board_get_id(board));
    EXPECT_FALSE(orb_board_matches_tag(board, "other"));
    orb_board_unref(board);
}

class BoardTest : public BoardFixture
{
};

TEST_F(BoardTest, IdentityOfRunningBoard)
{
    auto vt = plug("teensy3.2", TeensyShape::SERIAL, 1234560);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);
    EXPECT_EQ(orb_board_get_monitor(board), monitor);
    EXPECT_EQ(orb_board_get_status(board), ORB_BOARD_STATUS_ONLINE);
    EXPECT_STREQ(orb_board_get_id(board), "1234560-Teensy");
    EXPECT_STREQ(orb_board_get_serial_number(board), "1234560");
    // One side is a std::string here, so this compares the text and not the addresses.
    EXPECT_EQ(orb_board_get_location(board), vt->location());
    EXPECT_EQ(orb_board_get_model(board), ORB_MODEL_TEENSY);
    EXPECT_TRUE(orb_board_matches_tag(board, "1234560"));
    EXPECT_TRUE(orb_board_matches_tag(board, ("1234560-Teensy@" + vt->location()).c_str()));
    EXPECT_FALSE(orb_board_matches_tag(board, "1234561"));

    // A running board reports just the family as its model. A more exact model can be stored from
    // outside, and the getter returns it from then on.
    orb_board_set_model(board, ORB_MODEL_TEENSY32);
    EXPECT_EQ(orb_board_get_model(board), ORB_MODEL_TEENSY32);
}

/*
 * A worker keeps reading the identity strings while this thread re-identifies the board:
 * a program with the older serial convention shows ten times its number in the
 * bootloader, so the switch replaces the serial number, the id and the default tag. The
 * worker must always see whole strings of the old or the new identity (and, under the
 * thread sanitizer, read the pointers without a data race).
 */
TEST_F(BoardTest, WorkerReadsIdentityWhileMonitorReplacesIt)
{
    // The number is chosen so that both identities are easy to tell apart: 1234567 before the
    // switch and 1234567 * 10 = 12345670 after it.
    auto vt = plug("teensy3.2", TeensyShape::SERIAL, 1234567);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);
    ASSERT_STREQ(orb_board_get_tag(board), "1234567-Teensy");

    /* The worker reports each round under this mutex; nothing else orders its reads with
     * the monitor's writes. */
    std::mutex round_mutex;
    std::condition_variable round_cond;
    unsigned rounds = 0;
    std::atomic<bool> stop{false};
    std::vector<std::string> bad;

    // Each round reads the four strings one after the other, with no common snapshot. The switch
    // may fall between two reads, so a round can see an old tag with a new id, and every string is
    // therefore checked against both identities on its own.
    std::thread worker([&] {
        auto one_of = [](const char *s, const char *a, const char *b) {
            return s && (strcmp(s, a) == 0 || strcmp(s, b) == 0);
        };
        // The relaxed load keeps the flag from ordering this thread's reads with the other
        // thread's work, which would hide a data race from the sanitizer.
        while (!stop.load(std::memory_order_relaxed)) {
            const char *tag = orb_board_get_tag(board);
            const char *id = orb_board_get_id(board);
            const char *serial = orb_board_get_serial_number(board);
            const char *description = orb_board_get_description(board);
            // In the last check the old number must be tried before the new one. If the identity
            // changes between the two calls, "1234567" fails against the new board and "12345670"
            // then matches it. In the reverse order both calls could fail although nothing is
            // wrong.
            std::string problem;
            if (!one_of(tag, "1234567-Teensy", "12345670-Teensy"))
                problem = std::string("tag ") + (tag ? tag : "(null)");
            else if (!one_of(id, "1234567-Teensy", "12345670-Teensy"))
                problem = std::string("id ") + (id ? id : "(null)");
            else if (!one_of(serial, "1234567", "12345670"))
                problem = std::string("serial ") + (serial ? serial : "(null)");
            else if (!description || !*description)
                problem = "no description";
            else if (!orb_board_matches_tag(board, "1234567") &&
                     !orb_board_matches_tag(board, "12345670"))
                problem = "matches neither serial";

            // The lock is taken after the strings were read, so it covers the report and not the
            // reads. The list stops at five problems because a lasting fault would otherwise add
            // one in each round.
            std::lock_guard<std::mutex> lock(round_mutex);
            if (!problem.empty() && bad.size() < 5)
                bad.push_back(problem);
            rounds++;
            round_cond.notify_all();
        }
    });

    EXPECT_EQ(orb_board_reboot(board), 0);
    // The wait asks for the new tag as well as the upload capability, so the checks that follow do
    // not depend on which of the two becomes visible first.
    EXPECT_TRUE(wait_until([&] {
        return (orb_board_get_capabilities(board) & CAP_UPLOAD) &&
               strcmp(orb_board_get_tag(board), "12345670-Teensy") == 0;
    }));

    /* Let the worker read the new strings a couple of times before it stops. */
    {
        std::unique_lock<std::mutex> lock(round_mutex);
        // Two more rounds are needed, not one. With 40 rounds counted, round 41 may already have
        // read its strings before the switch was seen, while round 42 starts after this point and
        // reads the new ones.
        unsigned seen = rounds;
        EXPECT_TRUE(round_cond.wait_for(lock, 20s, [&] { return rounds >= seen + 2; }));
    }
    // The worker has to be joined before "bad" is read below without the mutex.
    stop = true;
    worker.join();

    EXPECT_EQ(bad, std::vector<std::string>{});
    EXPECT_STREQ(orb_board_get_id(board), "12345670-Teensy");
    EXPECT_STREQ(orb_board_get_serial_number(board), "12345670");
    // The default tag has to follow the id to its new string; a tag left on the old string would
    // differ in address.
    EXPECT_EQ(orb_board_get_tag(board), orb_board_get_id(board));
}
/*
 * A worker formats error messages with the board's tag while this thread renames the
 * board again and again: every message names one of the tags in full, and (under the
 * sanitizers) no tag is freed while the worker may still read it.
 */
TEST_F(BoardTest, RenamingWhileAWorkerUsesTheTag)
{
    // A board in its bootloader offers no serial interface, so each write in the worker fails at
    // once and formats a message with the current tag, which is the read under test.
    auto vt = plug("teensy3.2", TeensyShape::BOOTLOADER);
    orb_board *board = find_board(*vt, CAP_UPLOAD);
    ASSERT_TRUE(board);
    const std::vector<std::string> tags = {"bench-left", "bench-right", "a-rather-longer-name"};
    const int rounds = 2000;

    std::atomic<bool> stop{false};
    std::thread worker([&] {
        while (!stop.load(std::memory_order_relaxed))
            EXPECT_EQ(orb_board_serial_write(board, "x", 1), ORB_ERROR_MODE);
    });
    // Every fourth round clears the tag and the others walk through the names: rounds 0 to 3 set
    // tags[0], tags[1], tags[2] and null, round 4 sets tags[1]. Both replacing a name and falling
    // back to the id thus happen under the worker's reads.
    for (int i = 0; i < rounds; i++)
        ASSERT_EQ(orb_board_set_tag(board, i % 4 == 3 ? nullptr : tags[i % 3].c_str()), 0);
    stop = true;
    worker.join();

    // The id is a valid name too: it is the tag before the first rename and after each clearing
    // round.
    std::vector<std::string> names = tags;
    names.push_back(orb_board_get_id(board));
    for (const std::string &error : errors()) {
        // The whole message is compared, so a tag that was cut short or mixed from two names is
        // not accepted as known.
        bool known = false;
        for (const std::string &name : names)
            known |= error == "Board '" + name + "' is not available for serial I/O";
        ASSERT_TRUE(known) << error;
    }
    // The last round, 1999, has 1999 % 4 == 3 and already cleared the tag. This call therefore
    // also checks that clearing a board without its own tag succeeds.
    ASSERT_EQ(orb_board_set_tag(board, nullptr), 0);
    EXPECT_EQ(orb_board_get_tag(board), orb_board_get_id(board));
}

/* "@" and a device path selects the board that owns the node, also through a link. The
 * simulator's lines name no file, so the serial service of this one names a real node: the
 * slave of the test's own pseudo-terminal. */
TEST_F(BoardTest, MatchesDevicePathThroughSymlink)
{
    // The master side stays open until the end of the test, because the slave node exists only as
    // long as it does. O_NOCTTY keeps the terminal from becoming the controlling one of the test
    // process.
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname() returns a static buffer that a later call may overwrite, so the name is copied at
    // once.
    std::string node = ptsname(master);
    kel_virtual::UsbIdentity identity;
    identity.vid = 0x1a86;
    identity.pid = 0x7523;
    identity.serial = "N1";
    identity.location = "usb-2-7";
    auto dev = kel_virtual::UsbDevice::create(identity);
    ASSERT_TRUE(dev);
    // The node's path is set before the device is attached to the bus, so it is already there when
    // the monitor discovers the device.
    dev->add_serial(dev->add_interface(0), kel_virtual::SerialEndpoint::create())
        ->set_text("IOCalloutDevice", node);
    ASSERT_TRUE(kel_virtual::Bus::get().attach(dev));
    orb_board *board = find_board("usb-2-7", 1 << ORB_BOARD_CAPABILITY_SERIAL);
    ASSERT_TRUE(board);

    std::string link = testing::TempDir() + "orbflash_board_link";
    // A link left over from an interrupted run would make symlink() fail with EEXIST. The result
    // is ignored because normally there is nothing to remove.
    unlink(link.c_str());
    ASSERT_EQ(symlink(node.c_str(), link.c_str()), 0);

    EXPECT_TRUE(orb_board_matches_tag(board, ("@" + node).c_str()));
    EXPECT_TRUE(orb_board_matches_tag(board, ("@" + link).c_str()));
    // An existing node that belongs to something else does not match, and in the next check a
    // correct path does not make up for a wrong serial number: the board has "N1", not "999".
    EXPECT_FALSE(orb_board_matches_tag(board, "@/dev/null"));
    EXPECT_FALSE(orb_board_matches_tag(board, ("999@" + link).c_str()));
    unlink(link.c_str());
    kel_virtual::Bus::get().detach(dev);
    close(master);
}

/* A virtual line's path is its service's registry path, which selects the board too. */
TEST_F(BoardTest, MatchesVirtualLinePath)
{
    auto vt = plug("teensy3.2", TeensyShape::SERIAL);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);
    std::string path;
    // Returning 1 from the callback ends the listing at the first interface, whose path is enough
    // here.
    orb_board_list_interfaces(
        board,
        [](orb_board_interface *iface, void *udata) -> int {
            *static_cast<std::string *>(udata) = orb_board_interface_get_path(iface);
            return 1;
        },
        &path);
    // rfind() with position 0 can only match at the start of the string, so this is a prefix test.
    EXPECT_EQ(path.rfind("IOService:/VirtualBus/", 0), 0u) << path;
    EXPECT_TRUE(orb_board_matches_tag(board, ("@" + path).c_str()));
    // One extra character must break the match, so the path is compared in full and not as a
    // prefix.
    EXPECT_FALSE(orb_board_matches_tag(board, ("@" + path + "0").c_str()));
}

TEST_F(BoardTest, ListsInterfaces)
{
    auto vt = plug("teensy3.2", TeensyShape::RAWHID);
    orb_board *board = find_board(*vt, CAP_RUN | (1 << ORB_BOARD_CAPABILITY_SERIAL));
    ASSERT_TRUE(board);

    std::vector<std::string> names;
    EXPECT_EQ(orb_board_list_interfaces(
                  board,
                  [](orb_board_interface *iface, void *udata) -> int {
                      static_cast<std::vector<std::string> *>(udata)->push_back(
                          orb_board_interface_get_name(iface));
                      return 0;
                  },
                  &names),
              0);
    // The order in which the interfaces are listed is not part of what is checked, so the names
    // are sorted first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"RawHID", "Seremu"}));
    // A nonzero value from the callback stops the listing and becomes its result, while the
    // listing above returned 0 because each call returned 0.
    EXPECT_EQ(orb_board_list_interfaces(
                  board, [](orb_board_interface *, void *) -> int { return 7; }, nullptr),
              7);
}

/* Opens are counted per interface: the port opens once and closes with the last close. */
TEST_F(BoardTest, OpenCountsHandles)
{
    auto vt = plug("teensy3.2", TeensyShape::SERIAL);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);

    // An address that is never dereferenced, used as a marker. With null here, an output left
    // alone could not be told from one that was set to null.
    orb_board_interface *untouched = reinterpret_cast<orb_board_interface *>(0x1);
    orb_board_interface *out = untouched;
    // A running board has no interface for uploads. That is reported as 0, not as an error, and
    // the output stays as it was; 1 means that an interface was opened.
    EXPECT_EQ(orb_board_open_interface(board, ORB_BOARD_CAPABILITY_UPLOAD, &out), 0);
    EXPECT_EQ(out, untouched);

    orb_board_interface *a = nullptr, *b = nullptr;
    // Both capabilities are served by the same interface, so the two opens give the same pointer
    // and its open count reaches 2.
    ASSERT_EQ(orb_board_open_interface(board, ORB_BOARD_CAPABILITY_SERIAL, &a), 1);
    ASSERT_EQ(orb_board_open_interface(board, ORB_BOARD_CAPABILITY_REBOOT, &b), 1);
    ASSERT_EQ(a, b);
    kel_port *port = orb_board_interface_get_handle(a);
    ASSERT_NE(port, nullptr);
    EXPECT_STREQ(orb_board_interface_get_name(a), "Serial");
    EXPECT_TRUE(orb_board_interface_get_capabilities(a) & (1 << ORB_BOARD_CAPABILITY_SERIAL));
    EXPECT_NE(orb_board_interface_get_device(a), nullptr);

    orb_descriptor_set set = {};
    // The last argument is the caller's own id, which is stored next to the descriptor so that the
    // caller can later tell which source became ready.
    orb_board_interface_get_descriptors(a, &set, 5);
    ASSERT_EQ(set.count, 1u);
    EXPECT_EQ(set.id[0], 5);

    // The test takes its own reference because it goes on using the interface after both closes.
    // The unref at the end gives it back.
    orb_board_interface_ref(a);
    // The count falls from 2 to 1 here, so the port stays open with the same handle. The next
    // close takes it to 0 and the handle becomes null.
    orb_board_interface_close(b);
    EXPECT_EQ(orb_board_interface_get_handle(a), port);
    orb_board_interface_close(a);
    EXPECT_EQ(orb_board_interface_get_handle(a), nullptr);
    // The set is emptied first, since the old entry would otherwise still be counted. The count of
    // 0 then shows that a closed interface adds no descriptor.
    orb_descriptor_set_clear(&set);
    orb_board_interface_get_descriptors(a, &set, 5);
    EXPECT_EQ(set.count, 0u);

    /* Reopening a given interface works the same way. */
    ASSERT_EQ(orb_board_interface_open(a), 0);
    EXPECT_NE(orb_board_interface_get_handle(a), nullptr);
    orb_board_interface_close(a);
    EXPECT_EQ(orb_board_interface_get_handle(a), nullptr);
    orb_board_interface_unref(a);
}

TEST_F(BoardTest, SerialWriteAndRead)
{
    auto vt = plug("teensy3.2", TeensyShape::SERIAL);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);

    EXPECT_EQ(orb_board_serial_write(board, "ping", 4), 4);
    ASSERT_TRUE(vt->wait_host_output(4, 10s));
    EXPECT_EQ(vt->host_output(), "ping");

    /* Keep the port open so that the text printed meanwhile is not lost. */
    orb_board_interface *iface = nullptr;
    ASSERT_EQ(orb_board_open_interface(board, ORB_BOARD_CAPABILITY_SERIAL, &iface), 1);
    ASSERT_TRUE(vt->print("pong"));
    std::string got;
    // The text may arrive in pieces, and a read that times out returns 0, which is no failure.
    // Fifty reads of up to 200 ms each limit the loop to about 10 seconds.
    for (int i = 0; i < 50 && got.size() < 4; i++) {
        char buf[64];
        ssize_t r = orb_board_serial_read(board, buf, sizeof(buf), 200);
        ASSERT_GE(r, 0);
        got.append(buf, (size_t)r);
    }
    EXPECT_EQ(got, "pong");
    orb_board_interface_close(iface);
}

// One operation together with a board state that does not support it. The name becomes the last
// part of the test's name, so it has to be unique and alphanumeric.
struct ModeCase {
    const char *name;
    TeensyShape shape;
    std::function<int(orb_board *)> op;
    const char *message; /* %s: the tag */
};

class BoardModeTest : public BoardFixture, public ::testing::WithParamInterface<ModeCase>
{
};

/* An operation that the board cannot do in its current mode fails with a mode error that
 * names the board. */
TEST_P(BoardModeTest, FailsWithMessage)
{
    const ModeCase &c = GetParam();
    auto vt = plug("teensy3.2", c.shape);
    // The capability to wait for depends on the shape: a board in its bootloader can take an
    // upload but never shows CAP_RUN.
    orb_board *board = find_board(*vt, c.shape == TeensyShape::BOOTLOADER ? CAP_UPLOAD : CAP_RUN);
    ASSERT_TRUE(board);
    // The tag differs from the id, so the expected text also proves that the message uses the tag.
    ASSERT_EQ(orb_board_set_tag(board, "bench"), 0);

    EXPECT_EQ(c.op(board), ORB_ERROR_MODE);
    char message[256];
    snprintf(message, sizeof(message), c.message, "bench");
    // The whole list is compared, so the operation must report exactly one error. The same text
    // must also be available as the thread's last message.
    EXPECT_EQ(errors(), std::vector<std::string>{message});
    EXPECT_STREQ(orb_error_last_message(), message);
}

INSTANTIATE_TEST_SUITE_P(
    Ops, BoardModeTest,
    ::testing::Values(
        ModeCase{"SerialRead", TeensyShape::BOOTLOADER,
                 [](orb_board *b) {
                     char buf[16];
                     return (int)orb_board_serial_read(b, buf, sizeof(buf), 0);
                 },
                 "Board '%s' is not available for serial I/O"},
        ModeCase{"SerialWrite", TeensyShape::BOOTLOADER,
                 [](orb_board *b) { return (int)orb_board_serial_write(b, "x", 1); },
                 "Board '%s' is not available for serial I/O"},
        ModeCase{"Reboot", TeensyShape::BOOTLOADER, orb_board_reboot, "Cannot reboot board '%s'"},
        ModeCase{"Reset", TeensyShape::SERIAL, orb_board_reset, "Cannot reset board '%s'"},
        ModeCase{"Upload", TeensyShape::SEREMU,
                 [](orb_board *b) {
                     // The firmware is made for this board's model, which leaves the board's mode
                     // as the reason for the refusal.
                     FirmwareRef fw = make_firmware("fw.hex", IMAGE_TEENSY_31_32, 1024);
                     return orb_board_upload(b, fw.get(), nullptr, nullptr);
                 },
                 "Cannot upload to board '%s'"}),
    [](const auto &info) { return std::string(info.param.name); });

// Runs a full update from a single thread, without tasks: reboot into the bootloader, upload, then
// reset back to the program. After the reboot and after the reset the test has to wait, because
// those calls return before the board shows its new mode.
TEST_F(BoardTest, DirectRebootUploadReset)
{
    auto vt = plug("teensylc", TeensyShape::SERIAL);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);

    ASSERT_EQ(orb_board_reboot(board), 0);
    ASSERT_EQ(orb_board_wait_for(board, ORB_BOARD_CAPABILITY_UPLOAD, 20000), 1);
    EXPECT_EQ(orb_board_get_model(board), ORB_MODEL_TEENSYLC);

    FirmwareRef fw = make_firmware("fw.hex", IMAGE_TEENSY_LC, 2500);
    std::vector<size_t> seen;
    // The lambda captures nothing, so that it converts to the plain callback pointer. The vector
    // reaches it through udata instead.
    auto progress = [](const orb_board *, const orb_firmware *, size_t uploaded, size_t flash_size,
                       void *udata) -> int {
        EXPECT_EQ(flash_size, 63488u);
        static_cast<std::vector<size_t> *>(udata)->push_back(uploaded);
        return 0;
    };
    ASSERT_EQ(orb_board_upload(board, fw.get(), progress, &seen), 0);
    // Progress is reported once before any data and then after each block of 512 bytes. The last
    // step is the remaining 2500 - 2048 = 452 bytes, so the final value is the image size and not
    // 2560.
    EXPECT_EQ(seen, (std::vector<size_t>{0, 512, 1024, 1536, 2048, 2500}));
    std::vector<uint8_t> flash = vt->flash();
    // Only the first 2500 bytes, the size of the image, are compared; the rest of the flash is not
    // looked at.
    EXPECT_TRUE(std::equal(fw.fw->image, fw.fw->image + fw.fw->size, flash.begin()));

    ASSERT_EQ(orb_board_reset(board), 0);
    EXPECT_EQ(orb_board_wait_for(board, ORB_BOARD_CAPABILITY_RUN, 20000), 1);
    EXPECT_EQ(vt->reset_count(), 1u);
}

TEST_F(BoardTest, WaitForTimesOutOrSucceeds)
{
    auto vt = plug("teensy3.2", TeensyShape::SERIAL);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);
    // A capability that is already there succeeds even with a limit of 0. Running out of time in
    // the next check gives 0, which is not an error and leaves no message.
    EXPECT_EQ(orb_board_wait_for(board, ORB_BOARD_CAPABILITY_RUN, 0), 1);
    EXPECT_EQ(orb_board_wait_for(board, ORB_BOARD_CAPABILITY_UPLOAD, 100), 0);
    EXPECT_TRUE(errors().empty());
}

TEST_F(BoardTest, WaitForUnmonitoredBoardFails)
{
    auto vt = plug("teensy3.2", TeensyShape::SERIAL);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);
    // Keeps the board valid after the monitor has stopped, whatever references the monitor itself
    // gives up.
    orb_board_ref(board);
    orb_monitor_stop(monitor);

    // The board had this capability before the stop, but a board without a running monitor is
    // refused and not reported as ready.
    EXPECT_EQ(orb_board_wait_for(board, ORB_BOARD_CAPABILITY_RUN, 1000), ORB_ERROR_NOT_FOUND);
    EXPECT_EQ(errors(), std::vector<std::string>{"Cannot wait on unmonitored board '" +
                                                 std::string(orb_board_get_tag(board)) + "'"});
    orb_board_unref(board);
}

/* Stopping the monitor ends a worker's wait without a time limit. */
TEST_F(BoardTest, StopEndsUnlimitedWait)
{
    auto vt = plug("teensy3.2", TeensyShape::SERIAL);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);
    orb_board_ref(board);
    std::string tag = orb_board_get_tag(board);

    // Starts as the success value, so a worker that never stored its result could not pass the
    // check at the end.
    std::atomic<int> result{1};
    std::atomic<bool> waiting{false};
    // The worker signals its end through a descriptor because join() has no time limit, while
    // poll() can give up after 30 seconds.
    int done = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(done, 0);
    std::thread worker([&] {
        waiting = true;
        result = orb_board_wait_for(board, ORB_BOARD_CAPABILITY_UPLOAD, -1);
        uint64_t one = 1;
        (void)!write(done, &one, sizeof(one));
    });
    while (!waiting)
        std::this_thread::yield();
    /* Give the worker time to block in the wait; the outcome is the same either way. */
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    orb_monitor_stop(monitor);

    struct pollfd pfd = {done, POLLIN, 0};
    bool ended = poll(&pfd, 1, 30000) == 1;
    EXPECT_TRUE(ended);
    if (!ended) {
        /* Let the worker go before joining: a refresh wakes it. */
        orb_monitor_start(monitor);
        orb_monitor_refresh(monitor);
    }
    worker.join();
    close(done);

    EXPECT_EQ(result, ORB_ERROR_NOT_FOUND);
    EXPECT_EQ(errors(), std::vector<std::string>{"Cannot wait on unmonitored board '" + tag + "'"});
    orb_board_unref(board);
}

class BoardDropTest : public BoardFixture
{
protected:
    // With no delay, an unplugged board is dropped straight away instead of being kept for a
    // possible return.
    const char *drop_delay() const override { return "0"; }
};

/* A board dropped while a worker waits on it ends the wait with an error. */
TEST_F(BoardDropTest, WaitEndsWhenBoardDropped)
{
    auto vt = plug("teensy3.2", TeensyShape::SERIAL);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);
    orb_board_ref(board);
    std::string tag = orb_board_get_tag(board);

    std::atomic<int> result{1};
    int done = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(done, 0);
    std::thread worker([&] {
        result = orb_board_wait_for(board, ORB_BOARD_CAPABILITY_UPLOAD, -1);
        uint64_t one = 1;
        (void)!write(done, &one, sizeof(one));
    });
    vt->unplug();
    // The unplug still has to be processed by the monitor, so this thread keeps it going through
    // drive() while it waits for the worker's signal.
    bool ended = drive(
        done, [] { return true; }, nullptr, 30000);
    EXPECT_TRUE(ended);
    if (!ended) {
        /* Let the worker go before joining, whatever happened. */
        vt->plug(TeensyShape::BOOTLOADER);
        // In the bootloader shape the board offers the upload capability that the worker waits
        // for, so the wait can end. The test has already failed at this point; this just avoids a
        // join without end.
        drive(
            done, [] { return true; }, nullptr, 30000);
    }
    worker.join();
    close(done);

    EXPECT_EQ(result, ORB_ERROR_NOT_FOUND);
    // The reference taken at the start keeps the record readable after the drop, but it is no
    // longer tied to a monitor.
    EXPECT_EQ(orb_board_get_status(board), ORB_BOARD_STATUS_DROPPED);
    EXPECT_EQ(orb_board_get_monitor(board), nullptr);
    // Checked before the second wait, so that the list holds just the message of the wait that was
    // interrupted.
    EXPECT_EQ(errors(), std::vector<std::string>{"Board '" + tag + "' has disappeared"});

    /* Waiting again fails at once. */
    EXPECT_EQ(orb_board_wait_for(board, ORB_BOARD_CAPABILITY_RUN, 1000), ORB_ERROR_NOT_FOUND);
    orb_board_unref(board);
}

} // namespace
