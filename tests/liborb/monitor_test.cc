// SPDX-License-Identifier: MIT
/*
 * The board monitor on the virtual bus: grouping of interfaces by location, a board that
 * switches between its program and its bootloader, the drop delay and the drop pass,
 * callback results, listing, both modes of orb_monitor_wait and stopping.
 */

#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <kelsim/virtual_bus.h>
#include <kelsim/virtual_teensy.h>
#include <liborb/board.h>
#include <liborb/board_priv.h>
#include <liborb/monitor.h>
#include <liborb/task.h>
#include <liborb/task_priv.h>

#include <sys/resource.h>
#include <unistd.h>

using namespace std::chrono_literals;
using kel_virtual::HidEndpoint;
using kel_virtual::TeensyShape;
using kel_virtual::UsbDevice;
using kel_virtual::VirtualTeensy;

namespace
{

constexpr int CAP(int capability)
{
    return 1 << capability;
}

struct Event {
    orb_board *board;
    orb_monitor_event event;
    orb_board_status status;
};

class MonitorTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { kel_virtual::Bus::get().enable(); }

    void SetUp() override
    {
        unsetenv("ORBKIT_DROP_BOARD_DELAY");
        kel_log_set_handler(orb_libkel_log_handler, nullptr);
        orb_message_redirect(on_message, this);
    }

    void TearDown() override
    {
        for (auto &dev : devices)
            kel_virtual::Bus::get().detach(dev);
        teensies.clear();
        orb_monitor_free(monitor);
        for (orb_board *board : held)
            orb_board_unref(board);
        orb_message_redirect(nullptr, nullptr);
        unsetenv("ORBKIT_DROP_BOARD_DELAY");
    }

    /* Creates the monitor (with @drop_delay as ORBKIT_DROP_BOARD_DELAY unless null), records
     * its events and starts it. */
    void start(const char *drop_delay = nullptr)
    {
        if (drop_delay)
            setenv("ORBKIT_DROP_BOARD_DELAY", drop_delay, 1);
        ASSERT_EQ(orb_monitor_new(&monitor), 0);
        ASSERT_GE(orb_monitor_register_callback(monitor, record_event, this), 0);
        ASSERT_EQ(orb_monitor_start(monitor), 0);
    }

    static int record_event(orb_board *board, orb_monitor_event event, void *udata)
    {
        auto *self = static_cast<MonitorTest *>(udata);
        /* Hold every board seen, so that pointers stay unique for the test's life. */
        if (self->held.insert(board).second)
            orb_board_ref(board);
        self->events.push_back({board, event, (orb_board_status)orb_board_get_status(board)});
        return 0;
    }

    static void on_message(const orb_message_data *msg, void *udata)
    {
        if (msg->type != ORB_MESSAGE_LOG)
            return;
        auto *self = static_cast<MonitorTest *>(udata);
        std::lock_guard lock(self->messages_mutex);
        self->messages.push_back({msg->log.level, msg->log.msg});
    }

    bool logged(orb_log_level level, const std::string &text)
    {
        std::lock_guard lock(messages_mutex);
        for (const auto &[l, t] : messages) {
            if (l == level && t == text)
                return true;
        }
        return false;
    }

    /* Drives the monitor until @cond holds (true) or 5 s pass (false). */
    bool refresh_until(std::function<bool()> cond, int timeout = 5000)
    {
        auto pred = [](orb_monitor *, void *udata) {
            return (*static_cast<std::function<bool()> *>(udata))() ? 1 : 0;
        };
        return orb_monitor_wait(monitor, pred, &cond, timeout) == 1;
    }

    /* Waits for the monitor's descriptors, then refreshes once; its result. */
    int refresh_when_ready()
    {
        orb_descriptor_set set = {};
        orb_monitor_get_descriptors(monitor, &set, 1);
        if (orb_poll(&set, 5000) <= 0)
            return INT32_MIN;
        return orb_monitor_refresh(monitor);
    }

    orb_board *board_at(const std::string &location)
    {
        for (size_t i = 0; i < monitor->boards.count; i++) {
            orb_board *board = _kel_array_get(&monitor->boards, orb_board *, i);
            if (location == orb_board_get_location(board))
                return board;
        }
        return nullptr;
    }
    orb_board *wait_board(const std::string &location, int caps = 0)
    {
        orb_board *found = nullptr;
        refresh_until([&]() {
            found = board_at(location);
            return found && orb_board_get_status(found) == ORB_BOARD_STATUS_ONLINE &&
                   (orb_board_get_capabilities(found) & caps) == caps;
        });
        return found && (orb_board_get_capabilities(found) & caps) == caps ? found : nullptr;
    }

    std::vector<orb_monitor_event> events_of(orb_board *board)
    {
        std::vector<orb_monitor_event> out;
        for (const Event &e : events) {
            if (e.board == board)
                out.push_back(e.event);
        }
        return out;
    }

    /* A Teensy-vendor HID device with one interface, attached at @location. */
    std::shared_ptr<UsbDevice> attach_hid(uint16_t pid, uint16_t page, uint16_t usage,
                                          const char *serial, const std::string &location,
                                          uint8_t iface = 0)
    {
        kel_virtual::UsbIdentity identity;
        identity.vid = 0x16c0;
        identity.pid = pid;
        identity.serial = serial;
        identity.location = location;
        auto dev = UsbDevice::create(identity);
        kel_virtual::HidInfo info;
        info.usage_page = page;
        info.usage = usage;
        auto ep = HidEndpoint::create(info);
        ep->set_output_handler([](uint8_t, const uint8_t *, size_t) { return true; });
        ep->set_feature_handler([](uint8_t, const uint8_t *, size_t) { return true; });
        dev->add_hid(dev->add_interface(iface), ep);
        EXPECT_TRUE(kel_virtual::Bus::get().attach(dev));
        devices.push_back(dev);
        return dev;
    }
    void detach(const std::shared_ptr<UsbDevice> &dev) { kel_virtual::Bus::get().detach(dev); }

    std::shared_ptr<VirtualTeensy> plug_teensy(const char *model, TeensyShape shape,
                                               uint32_t serial, std::optional<bool> legacy = {})
    {
        kel_virtual::TeensyOptions options;
        options.model = kel_virtual::find_teensy_model(model);
        options.shape = shape;
        options.serial = serial;
        options.legacy_serial = legacy;
        auto vt = VirtualTeensy::create(options);
        EXPECT_NE(vt, nullptr);
        if (vt) {
            EXPECT_TRUE(vt->plug());
            teensies.push_back(vt);
        }
        return vt;
    }

    /* Fires the drop timer now, as if the earliest deadline had come. */
    void fire_drop_timer() { ASSERT_EQ(orb_timer_set(monitor->timer, 0, ORB_TIMER_ONESHOT), 0); }

    orb_monitor *monitor = nullptr;
    std::vector<Event> events;
    std::set<orb_board *> held;
    std::vector<std::shared_ptr<UsbDevice>> devices;
    std::vector<std::shared_ptr<VirtualTeensy>> teensies;
    std::mutex messages_mutex;
    std::vector<std::pair<orb_log_level, std::string>> messages;
};

/* ------------------------------------------------------------------------------------- */

TEST_F(MonitorTest, InterfacesOfOneLocationMakeOneBoard)
{
    start();
    auto seremu = attach_hid(0x0486, 0xFFC9, 0x04, "4560", "usb-3-1", 1);
    auto rawhid = attach_hid(0x0486, 0xFFAB, 0x0200, "4560", "usb-3-1", 0);
    const int running = CAP(ORB_BOARD_CAPABILITY_RUN) | CAP(ORB_BOARD_CAPABILITY_REBOOT) |
                        CAP(ORB_BOARD_CAPABILITY_SERIAL);
    const int unique = CAP(ORB_BOARD_CAPABILITY_UNIQUE);

    orb_board *board = nullptr;
    ASSERT_TRUE(refresh_until([&]() {
        board = board_at("usb-3-1");
        return board && board->interfaces.count == 2;
    }));
    EXPECT_EQ(monitor->boards.count, 1u);
    EXPECT_EQ(orb_board_get_capabilities(board), running | unique);
    EXPECT_STREQ(board->cap2iface[ORB_BOARD_CAPABILITY_SERIAL]->name, "Seremu");
    EXPECT_EQ(events_of(board),
              (std::vector<orb_monitor_event>{ORB_MONITOR_EVENT_ADDED, ORB_MONITOR_EVENT_CHANGED}));

    /* The Seremu interface goes: the board keeps running, without serial I/O. */
    detach(seremu);
    ASSERT_TRUE(refresh_until([&]() { return board->interfaces.count == 1; }));
    EXPECT_EQ(orb_board_get_status(board), ORB_BOARD_STATUS_ONLINE);
    EXPECT_EQ(orb_board_get_capabilities(board), CAP(ORB_BOARD_CAPABILITY_RUN) | unique);
    EXPECT_EQ(board->cap2iface[ORB_BOARD_CAPABILITY_SERIAL], nullptr);
    EXPECT_EQ(events.back().event, ORB_MONITOR_EVENT_CHANGED);

    detach(rawhid);
    ASSERT_TRUE(
        refresh_until([&]() { return orb_board_get_status(board) == ORB_BOARD_STATUS_MISSING; }));
    EXPECT_EQ(events.back().event, ORB_MONITOR_EVENT_DISAPPEARED);
    EXPECT_EQ(orb_board_get_capabilities(board), unique);
    EXPECT_EQ(board->interfaces.count, 0u);
    EXPECT_EQ(orb_board_get_monitor(board), monitor);
}

TEST_F(MonitorTest, BoardRebootedIntoBootloaderStaysTheSameBoard)
{
    start();
    auto vt = plug_teensy("Teensy 3.2", TeensyShape::SERIAL, 1234560);
    orb_board *board = wait_board(vt->location(), CAP(ORB_BOARD_CAPABILITY_REBOOT));
    ASSERT_NE(board, nullptr);
    EXPECT_EQ(orb_board_get_model(board), ORB_MODEL_TEENSY);
    EXPECT_STREQ(orb_board_get_id(board), "1234560-Teensy");
    EXPECT_EQ(orb_board_get_tag(board), orb_board_get_id(board));

    vt->press_button();
    ASSERT_EQ(wait_board(vt->location(), CAP(ORB_BOARD_CAPABILITY_UPLOAD)), board);
    EXPECT_EQ(orb_board_get_model(board), ORB_MODEL_TEENSY32);
    EXPECT_STREQ(orb_board_get_serial_number(board), "1234560");
    EXPECT_STREQ(orb_board_get_id(board), "1234560-Teensy");
    EXPECT_EQ(board->pid, 0x0478);
    EXPECT_EQ(events_of(board), (std::vector<orb_monitor_event>{ORB_MONITOR_EVENT_ADDED,
                                                                ORB_MONITOR_EVENT_DISAPPEARED,
                                                                ORB_MONITOR_EVENT_CHANGED}));
    /* The drop timer was set when the board went missing; nothing was dropped. */
    EXPECT_TRUE(monitor->timer_running);
    EXPECT_EQ(monitor->boards.count, 1u);
    EXPECT_FALSE(
        logged(ORB_LOG_WARNING, "Upgrade board '1234560-Teensy' with recent Teensyduino version"));

    /* Back to the program: still the same board, which keeps the model it learnt. */
    ASSERT_EQ(orb_board_reset(board), 0);
    ASSERT_EQ(wait_board(vt->location(), CAP(ORB_BOARD_CAPABILITY_RUN)), board);
    EXPECT_EQ(orb_board_get_model(board), ORB_MODEL_TEENSY32);
    EXPECT_EQ(board->pid, 0x0483);
    EXPECT_EQ(orb_board_get_capabilities(board) & CAP(ORB_BOARD_CAPABILITY_UPLOAD), 0);
}

/* Running numbers of 100000000 and more are the chip's own number, which the bootloader
 * shows as it is: such a board stays one board through its bootloader and back. */
TEST_F(MonitorTest, LargeSerialNumbersStayOneBoardThroughTheBootloader)
{
    start();
    for (uint32_t serial : {99999990u, 100000000u, 123456780u, 4000000000u}) {
        SCOPED_TRACE(serial);
        std::string text = std::to_string(serial);
        auto vt = plug_teensy("Teensy 3.2", TeensyShape::SERIAL, serial);
        orb_board *board = wait_board(vt->location(), CAP(ORB_BOARD_CAPABILITY_REBOOT));
        ASSERT_NE(board, nullptr);
        vt->press_button();
        ASSERT_EQ(wait_board(vt->location(), CAP(ORB_BOARD_CAPABILITY_UPLOAD)), board);
        EXPECT_STREQ(orb_board_get_serial_number(board), text.c_str());
        ASSERT_EQ(orb_board_reset(board), 0);
        ASSERT_EQ(wait_board(vt->location(), CAP(ORB_BOARD_CAPABILITY_RUN)), board);
        EXPECT_EQ(orb_board_get_id(board), text + "-Teensy");
        EXPECT_EQ(events_of(board), (std::vector<orb_monitor_event>{
                                        ORB_MONITOR_EVENT_ADDED, ORB_MONITOR_EVENT_DISAPPEARED,
                                        ORB_MONITOR_EVENT_CHANGED, ORB_MONITOR_EVENT_DISAPPEARED,
                                        ORB_MONITOR_EVENT_CHANGED}));
    }
}

TEST_F(MonitorTest, OldSerialConventionJoinsWithUpgradeWarning)
{
    start();
    auto vt = plug_teensy("Teensy 3.1", TeensyShape::SERIAL, 123456, true);
    orb_board *board = wait_board(vt->location(), CAP(ORB_BOARD_CAPABILITY_REBOOT));
    ASSERT_NE(board, nullptr);
    EXPECT_STREQ(orb_board_get_id(board), "123456-Teensy");

    vt->press_button();
    ASSERT_EQ(wait_board(vt->location(), CAP(ORB_BOARD_CAPABILITY_UPLOAD)), board);
    EXPECT_TRUE(
        logged(ORB_LOG_WARNING, "Upgrade board '123456-Teensy' with recent Teensyduino version"));
    EXPECT_STREQ(orb_board_get_serial_number(board), "1234560");
    EXPECT_STREQ(orb_board_get_id(board), "1234560-Teensy");
    EXPECT_EQ(orb_board_get_tag(board), orb_board_get_id(board));

    /* The program shows 123456 again: the same board, not a new one. */
    ASSERT_EQ(orb_board_reset(board), 0);
    ASSERT_EQ(wait_board(vt->location(), CAP(ORB_BOARD_CAPABILITY_RUN)), board);
    EXPECT_STREQ(orb_board_get_id(board), "1234560-Teensy");
    EXPECT_EQ(monitor->boards.count, 1u);
    for (const Event &e : events)
        EXPECT_NE(e.event, ORB_MONITOR_EVENT_DROPPED);
}

TEST_F(MonitorTest, DropDelayFromEnvironment)
{
    struct Case {
        const char *env;
        int delay;
        bool dropped;
        bool warned;
    } cases[] = {
        {nullptr, 15000, false, false},
        {"0", 0, true, false},
        {"-1", -1, false, false},
        {"+250", 250, false, false},
        {"99999999999", INT_MAX, false, false},
        /* Not a whole number: the default, with a warning naming the value. */
        {"soon", 15000, false, true},
        {"15s", 15000, false, true},
        {"", 15000, false, true},
        {"-", 15000, false, true},
        {"1.5", 15000, false, true},
    };
    int port = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        TearDown();
        events.clear();
        held.clear();
        devices.clear();
        monitor = nullptr;
        SetUp();
        start(c.env);
        EXPECT_EQ(monitor->drop_delay, c.delay);
        EXPECT_EQ(logged(ORB_LOG_WARNING, std::string("Ignoring ORBKIT_DROP_BOARD_DELAY='") +
                                              (c.env ? c.env : "") +
                                              "': not a whole number of milliseconds"),
                  c.warned);

        std::string location = "usb-3-" + std::to_string(++port);
        auto dev = attach_hid(0x0482, 0xFFC9, 0x04, "1230", location);
        orb_board *board = wait_board(location);
        ASSERT_NE(board, nullptr);
        detach(dev);
        ASSERT_TRUE(refresh_until(
            [&]() { return orb_board_get_status(board) == ORB_BOARD_STATUS_MISSING; }));

        fire_drop_timer();
        ASSERT_EQ(orb_monitor_refresh(monitor), 0);
        EXPECT_EQ(orb_board_get_status(board),
                  c.dropped ? ORB_BOARD_STATUS_DROPPED : ORB_BOARD_STATUS_MISSING);
        EXPECT_EQ(orb_board_get_monitor(board), c.dropped ? nullptr : monitor);
        EXPECT_EQ(monitor->boards.count, c.dropped ? 0u : 1u);
        if (c.dropped) {
            EXPECT_EQ(events.back().event, ORB_MONITOR_EVENT_DROPPED);
        }
    }
}

TEST_F(MonitorTest, DropPassHandlesEveryDeadline)
{
    start("60000");
    std::vector<std::string> locations;
    std::vector<std::shared_ptr<UsbDevice>> devs;
    for (int i = 0; i < 5; i++) {
        locations.push_back("usb-4-" + std::to_string(i + 1));
        devs.push_back(
            attach_hid(0x0482, 0xFFC9, 0x04, std::to_string(100 + i).c_str(), locations.back()));
    }
    std::vector<orb_board *> boards;
    for (const auto &location : locations) {
        boards.push_back(wait_board(location));
        ASSERT_NE(boards.back(), nullptr);
    }
    for (auto &dev : devs)
        detach(dev);
    ASSERT_TRUE(refresh_until([&]() {
        for (orb_board *board : boards) {
            if (orb_board_get_status(board) != ORB_BOARD_STATUS_MISSING)
                return false;
        }
        return true;
    }));

    /* Three long expired, one 15 ms from its deadline, one 500 ms away. */
    uint64_t now = orb_millis();
    for (int i = 0; i < 3; i++)
        boards[i]->missing_since = now - 61000;
    boards[3]->missing_since = now - 60000 + 15;
    boards[4]->missing_since = now - 60000 + 500;
    events.clear();
    fire_drop_timer();
    ASSERT_EQ(orb_monitor_refresh(monitor), 0);

    for (int i = 0; i < 4; i++)
        EXPECT_EQ(orb_board_get_status(boards[i]), ORB_BOARD_STATUS_DROPPED) << i;
    EXPECT_EQ(orb_board_get_status(boards[4]), ORB_BOARD_STATUS_MISSING);
    EXPECT_EQ(events.size(), 4u);
    EXPECT_EQ(monitor->boards.count, 1u);
    EXPECT_TRUE(monitor->timer_running);

    /* The timer was set for the last one: waiting on the descriptors drops it. */
    EXPECT_TRUE(refresh_until(
        [&]() { return orb_board_get_status(boards[4]) == ORB_BOARD_STATUS_DROPPED; }));
    EXPECT_EQ(monitor->boards.count, 0u);
    EXPECT_FALSE(monitor->timer_running);
}

TEST_F(MonitorTest, RefusedInterfaceReplacesTheBoard)
{
    start();
    attach_hid(0x0478, 0xFF9C, 0x21, "1E240", "usb-3-9");
    orb_board *old_board = wait_board("usb-3-9");
    ASSERT_NE(old_board, nullptr);
    EXPECT_EQ(orb_board_get_model(old_board), ORB_MODEL_TEENSY32);

    /* A bootloader of another model on that port. */
    attach_hid(0x0478, 0xFF9C, 0x20, "1E240", "usb-3-9");
    orb_board *new_board = nullptr;
    ASSERT_TRUE(refresh_until([&]() {
        new_board = board_at("usb-3-9");
        return new_board && new_board != old_board;
    }));
    EXPECT_EQ(orb_board_get_model(new_board), ORB_MODEL_TEENSYLC);
    EXPECT_EQ(orb_board_get_status(old_board), ORB_BOARD_STATUS_DROPPED);
    EXPECT_EQ(orb_board_get_monitor(old_board), nullptr);
    EXPECT_EQ(monitor->boards.count, 1u);

    std::vector<std::pair<orb_board *, orb_monitor_event>> seen;
    for (const Event &e : events)
        seen.push_back({e.board, e.event});
    const std::vector<std::pair<orb_board *, orb_monitor_event>> expected = {
        {old_board, ORB_MONITOR_EVENT_ADDED},
        {old_board, ORB_MONITOR_EVENT_DISAPPEARED},
        {old_board, ORB_MONITOR_EVENT_DROPPED},
        {new_board, ORB_MONITOR_EVENT_ADDED}};
    EXPECT_EQ(seen, expected);
}

struct CallbackProbe {
    int calls = 0;
    int result = 0;
    static int fn(orb_board *, orb_monitor_event, void *udata)
    {
        auto *self = static_cast<CallbackProbe *>(udata);
        self->calls++;
        return self->result;
    }
};

TEST_F(MonitorTest, CallbackResults)
{
    start();
    CallbackProbe once{0, 1}, failing{0, ORB_ERROR_IO}, later{0, 0};
    ASSERT_GE(orb_monitor_register_callback(monitor, CallbackProbe::fn, &once), 0);
    int failing_id = orb_monitor_register_callback(monitor, CallbackProbe::fn, &failing);
    ASSERT_GE(failing_id, 0);
    ASSERT_GE(orb_monitor_register_callback(monitor, CallbackProbe::fn, &later), 0);

    /* A failing callback ends the refresh with its code; the board is listed all the same
     * and the callbacks after it do not see the event. */
    attach_hid(0x0482, 0xFFC9, 0x04, "1230", "usb-3-5");
    EXPECT_EQ(refresh_when_ready(), ORB_ERROR_IO);
    ASSERT_NE(board_at("usb-3-5"), nullptr);
    EXPECT_EQ(orb_board_get_status(board_at("usb-3-5")), ORB_BOARD_STATUS_ONLINE);
    EXPECT_EQ(once.calls, 1);
    EXPECT_EQ(failing.calls, 1);
    EXPECT_EQ(later.calls, 0);

    orb_monitor_deregister_callback(monitor, failing_id);
    attach_hid(0x0482, 0xFFC9, 0x04, "1240", "usb-3-6");
    ASSERT_NE(wait_board("usb-3-6"), nullptr);
    EXPECT_EQ(once.calls, 1);
    EXPECT_EQ(failing.calls, 1);
    EXPECT_EQ(later.calls, 1);
    /* Deregistering an unknown id changes nothing. */
    orb_monitor_deregister_callback(monitor, 999);
}

TEST_F(MonitorTest, ListSkipsMissingBoardsAndStopsOnResult)
{
    start();
    auto first = attach_hid(0x0482, 0xFFC9, 0x04, "1230", "usb-3-1");
    attach_hid(0x0482, 0xFFC9, 0x04, "1240", "usb-3-2");
    attach_hid(0x0482, 0xFFC9, 0x04, "1250", "usb-3-3");
    ASSERT_TRUE(refresh_until([&]() { return monitor->boards.count == 3; }));
    orb_board *missing = board_at("usb-3-1");
    detach(first);
    ASSERT_TRUE(
        refresh_until([&]() { return orb_board_get_status(missing) == ORB_BOARD_STATUS_MISSING; }));

    std::vector<std::string> listed;
    auto collect = [](orb_board *board, orb_monitor_event event, void *udata) {
        EXPECT_EQ(event, ORB_MONITOR_EVENT_ADDED);
        static_cast<std::vector<std::string> *>(udata)->push_back(orb_board_get_location(board));
        return 0;
    };
    EXPECT_EQ(orb_monitor_list(monitor, collect, &listed), 0);
    EXPECT_EQ(listed, (std::vector<std::string>{"usb-3-2", "usb-3-3"}));

    CallbackProbe stop{0, 7};
    EXPECT_EQ(orb_monitor_list(monitor, CallbackProbe::fn, &stop), 7);
    EXPECT_EQ(stop.calls, 1);
}

TEST_F(MonitorTest, StartListsPresentBoardsAndSeveralBoardsAtOnce)
{
    auto a = plug_teensy("Teensy LC", TeensyShape::SERIAL, 1110);
    auto b = plug_teensy("Teensy 3.6", TeensyShape::SEREMU, 2220);
    auto c = plug_teensy("Teensy 3.5", TeensyShape::BOOTLOADER, 3330);
    ASSERT_TRUE(a && b && c);
    start();

    /* Present before the start: reported by the start itself. */
    EXPECT_EQ(events.size(), 3u);
    std::set<std::string> ids;
    for (const auto &vt : {a, b, c}) {
        orb_board *board = board_at(vt->location());
        ASSERT_NE(board, nullptr) << vt->location();
        EXPECT_EQ(orb_board_get_status(board), ORB_BOARD_STATUS_ONLINE);
        ids.insert(orb_board_get_id(board));
    }
    EXPECT_EQ(ids, (std::set<std::string>{"1110-Teensy", "2220-Teensy", "3330-Teensy"}));
    EXPECT_EQ(orb_board_get_model(board_at(c->location())), ORB_MODEL_TEENSY35);
}

TEST_F(MonitorTest, WaitOnTheMainThread)
{
    start();
    /* Without a predicate only the timeout ends the wait. */
    EXPECT_EQ(orb_monitor_wait(monitor, nullptr, nullptr, 50), 0);

    attach_hid(0x0482, 0xFFC9, 0x04, "1230", "usb-3-7");
    auto pred = [](orb_monitor *m, void *) { return m->boards.count ? 5 : 0; };
    EXPECT_EQ(orb_monitor_wait(monitor, pred, nullptr, 5000), 5);
}

TEST_F(MonitorTest, WaitOnAWorkerThread)
{
    start();
    auto never = [](orb_monitor *, void *) { return 0; };

    /* Nobody refreshes: the wait ends with its timeout. */
    int result = -100;
    auto t0 = std::chrono::steady_clock::now();
    std::thread idle([&]() { result = orb_monitor_wait(monitor, never, nullptr, 100); });
    idle.join();
    EXPECT_EQ(result, 0);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);

    std::thread no_predicate([&]() { result = orb_monitor_wait(monitor, nullptr, nullptr, 100); });
    no_predicate.join();
    EXPECT_EQ(result, ORB_ERROR_PARAMETER);

    /* A worker waits for the bootloader while this thread keeps refreshing. */
    auto vt = plug_teensy("Teensy 3.2", TeensyShape::SERIAL, 5550);
    orb_board *board = wait_board(vt->location(), CAP(ORB_BOARD_CAPABILITY_REBOOT));
    ASSERT_NE(board, nullptr);
    std::atomic<bool> done = false;
    std::thread worker([&]() {
        auto has_upload = [](orb_monitor *, void *udata) {
            return orb_board_get_capabilities(static_cast<orb_board *>(udata)) &
                           CAP(ORB_BOARD_CAPABILITY_UPLOAD)
                       ? 1
                       : 0;
        };
        result = orb_monitor_wait(monitor, has_upload, board, 20000);
        done = true;
    });
    vt->press_button();
    /* The worker's wake-up is no event of the monitor: refresh in short slices until it is
     * done. */
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done && std::chrono::steady_clock::now() < deadline)
        refresh_until([&]() { return done.load(); }, 20);
    EXPECT_TRUE(done);
    worker.join();
    EXPECT_EQ(result, 1);
}

/* Freeing the monitor while a worker sleeps in a wait on one of its boards: the worker is
 * woken, leaves the wait with the error and never touches the freed monitor (under the
 * thread sanitizer: no destroyed-while-locked mutex and no use after free). The race is
 * tight, so it is run many times. */
TEST_F(MonitorTest, FreeWhileAWorkerWaits)
{
    auto vt = plug_teensy("Teensy 3.2", TeensyShape::SERIAL, 5552);
    for (int round = 0; round < 40; round++) {
        start();
        orb_board *board = wait_board(vt->location(), CAP(ORB_BOARD_CAPABILITY_RUN));
        ASSERT_NE(board, nullptr);

        std::atomic<bool> entering{false};
        int result = 1;
        std::thread worker([&]() {
            entering = true;
            result = orb_board_wait_for(board, ORB_BOARD_CAPABILITY_UPLOAD, -1);
        });
        while (!entering)
            std::this_thread::yield();
        /* Most rounds free the monitor while the worker sleeps, some while it enters. */
        std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
        orb_monitor_free(monitor);
        monitor = nullptr;
        worker.join();
        EXPECT_EQ(result, ORB_ERROR_NOT_FOUND) << "round " << round;
    }
}

TEST_F(MonitorTest, StopReleasesBoardsHeldElsewhere)
{
    start();
    attach_hid(0x0482, 0xFFC9, 0x04, "1230", "usb-3-8");
    orb_board *board = wait_board("usb-3-8");
    ASSERT_NE(board, nullptr);
    ASSERT_TRUE(held.count(board));

    orb_monitor_stop(monitor);
    EXPECT_EQ(orb_board_get_monitor(board), nullptr);
    EXPECT_EQ(orb_board_get_status(board), ORB_BOARD_STATUS_ONLINE);
    EXPECT_EQ(monitor->boards.count, 0u);
    EXPECT_EQ(orb_board_wait_for(board, ORB_BOARD_CAPABILITY_RUN, 0), ORB_ERROR_NOT_FOUND);

    /* Started again, the monitor finds the device anew, as a new board. */
    ASSERT_EQ(orb_monitor_start(monitor), 0);
    orb_board *again = board_at("usb-3-8");
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, board);
}

/* The number of threads inside a wait on the monitor. */
unsigned int waiter_count(orb_monitor *monitor)
{
    orb_mutex_lock(&monitor->refresh_mutex);
    unsigned int count = monitor->waiters;
    orb_mutex_unlock(&monitor->refresh_mutex);
    return count;
}

/* Waits (up to 5 s) until @p count threads wait on the monitor. Entering a wait is no event
 * of the monitor, so this looks rather than refreshes. */
bool eventually_waiting(orb_monitor *monitor, unsigned int count)
{
    for (int i = 0; i < 5000 && waiter_count(monitor) != count; i++)
        std::this_thread::sleep_for(1ms);
    return waiter_count(monitor) == count;
}

/* Waits (up to 5 s) until the thread @p tid of this process sleeps. */
bool eventually_asleep(pid_t tid)
{
    std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    for (int i = 0; i < 5000; i++) {
        FILE *fp = fopen(path.c_str(), "r");
        char state = 0;
        if (fp) {
            /* "pid (comm) state ...": the state follows the last parenthesis. */
            char line[512] = "";
            if (fgets(line, sizeof(line), fp)) {
                const char *paren = strrchr(line, ')');
                state = paren && paren[1] ? paren[2] : 0;
            }
            fclose(fp);
        }
        if (state == 'S')
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

/* A worker waiting for one board sleeps through the changes of another: it is woken when
 * its own board changes, not at every refresh. Its voluntary context switches count the
 * wake-ups: each round lets it fall asleep again, so that a wake-up by every refresh
 * would cost at least one switch per round. */
TEST_F(MonitorTest, BoardWaitSleepsThroughOtherBoardsChanges)
{
    start("0");
    auto waited_dev = attach_hid(0x0482, 0xFFC9, 0x04, "1230", "usb-9-1");
    orb_board *waited = wait_board("usb-9-1");
    ASSERT_NE(waited, nullptr);

    int result = 1;
    long switches = -1;
    std::atomic<pid_t> tid{0};
    std::thread worker([&]() {
        tid = gettid();
        struct rusage before, after;
        getrusage(RUSAGE_THREAD, &before);
        result = orb_board_wait_for(waited, ORB_BOARD_CAPABILITY_UPLOAD, -1);
        getrusage(RUSAGE_THREAD, &after);
        switches = after.ru_nvcsw - before.ru_nvcsw;
    });
    ASSERT_TRUE(eventually_waiting(monitor, 1));

    constexpr int ROUNDS = 40;
    for (int round = 0; round < ROUNDS; round++) {
        ASSERT_TRUE(eventually_asleep(tid));
        auto other = attach_hid(0x0482, 0xFFC9, 0x04, "4560", "usb-9-2");
        ASSERT_NE(wait_board("usb-9-2"), nullptr);
        detach(other);
        ASSERT_TRUE(refresh_until([&]() { return board_at("usb-9-2") == nullptr; }));
    }
    ASSERT_TRUE(eventually_asleep(tid));

    detach(waited_dev);
    ASSERT_TRUE(refresh_until([&]() { return board_at("usb-9-1") == nullptr; }));
    worker.join();
    EXPECT_EQ(result, ORB_ERROR_NOT_FOUND);
    /* At least two refreshes per round; the waited board changed twice (missing, dropped). */
    EXPECT_LT(switches, ROUNDS / 2);
}

/* Pool workers wait without limit for boards, some of which vanish (their waits fail at
 * the drop) while the others are still waiting when the pool is freed (their waits end
 * with the pool). Meant for the thread sanitizer as much as for the results. */
TEST_F(MonitorTest, BoardWaitsEndWhenBoardsVanishOrThePoolIsFreed)
{
    constexpr int BOARDS = 8;
    struct Waiter {
        orb_board *board;
        std::atomic<int> result{1};
    };
    auto run = [](orb_task *task) {
        auto *waiter = static_cast<Waiter *>(task->user_callback_udata);
        waiter->result = orb_board_wait_for(waiter->board, ORB_BOARD_CAPABILITY_UPLOAD, -1);
        return 0;
    };

    start("0");
    orb_pool *pool;
    ASSERT_EQ(orb_pool_new(&pool), 0);
    ASSERT_EQ(orb_pool_set_max_threads(pool, BOARDS), 0);
    std::vector<std::shared_ptr<UsbDevice>> devs;
    Waiter waiters[BOARDS];
    orb_task *tasks[BOARDS];
    for (int i = 0; i < BOARDS; i++) {
        std::string location = "usb-7-" + std::to_string(i + 1);
        devs.push_back(attach_hid(0x0482, 0xFFC9, 0x04, "1230", location));
        waiters[i].board = wait_board(location);
        ASSERT_NE(waiters[i].board, nullptr);
        ASSERT_EQ(orb_task_new("wait", run, &tasks[i]), 0);
        tasks[i]->user_callback_udata = &waiters[i];
        tasks[i]->pool = pool;
        ASSERT_EQ(orb_task_start(tasks[i]), 0);
    }
    ASSERT_TRUE(eventually_waiting(monitor, BOARDS));

    for (int i = 0; i < BOARDS / 2; i++)
        detach(devs[(size_t)i]);
    ASSERT_TRUE(refresh_until([&]() {
        for (int i = 0; i < BOARDS / 2; i++) {
            if (board_at("usb-7-" + std::to_string(i + 1)))
                return false;
        }
        return true;
    }));
    for (int i = 0; i < BOARDS / 2; i++)
        EXPECT_EQ(orb_task_wait(tasks[i], ORB_TASK_STATUS_FINISHED, 5000), 1) << "board " << i;
    orb_pool_free(pool);

    for (int i = 0; i < BOARDS; i++) {
        EXPECT_EQ(waiters[i].result, i < BOARDS / 2 ? ORB_ERROR_NOT_FOUND : ORB_ERROR_CANCELLED)
            << "board " << i;
        orb_task_unref(tasks[i]);
    }
    EXPECT_EQ(waiter_count(monitor), 0u);
}

} // namespace
