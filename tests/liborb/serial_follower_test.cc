// SPDX-License-Identifier: MIT
// The serial follower on the virtual bus: a board followed by its id through uploads,
// resets, replugging and a drop, writes with each line ending, Seremu boards, the line
// rate of a generic serial device, and reading on a thread of its own.

#include <atomic>
#include <thread>

#include <kelsim/virtual_bus.h>
#include <libkel/serial.h>

#include "board_fixture.h"

namespace
{

using namespace board_test;
using kel_virtual::TeensyOptions;
using kel_virtual::TeensyProgram;

/* What a follower delivered: the link events in order, and the bytes received. */
struct Received {
    std::vector<std::string> links; /* "+PATH" for CONNECTED, "-PATH" for DISCONNECTED */
    std::string data;
    /* The data received since the last link event. */
    std::string since_connect;
};

int collect(orb_serial_follower *, const orb_serial_event *event, void *udata)
{
    auto r = static_cast<Received *>(udata);
    switch (event->type) {
    case ORB_SERIAL_EVENT_CONNECTED:
        r->links.push_back(std::string("+") + event->path);
        r->since_connect.clear();
        break;
    case ORB_SERIAL_EVENT_DISCONNECTED:
        r->links.push_back(std::string("-") + event->path);
        r->since_connect.clear();
        break;
    case ORB_SERIAL_EVENT_DATA:
        r->data.append(event->data, event->size);
        r->since_connect.append(event->data, event->size);
        break;
    }
    return 0;
}

/* Holds a follower. */
struct FollowerRef {
    orb_serial_follower *follower = nullptr;
    FollowerRef() = default;
    FollowerRef(const FollowerRef &) = delete;
    FollowerRef &operator=(const FollowerRef &) = delete;
    ~FollowerRef() { orb_serial_follower_free(follower); }
    orb_serial_follower *get() const { return follower; }
    orb_serial_follower **out() { return &follower; }
};

class SerialFollowerTest : public BoardFixture
{
protected:
    Received received;

    std::shared_ptr<VirtualTeensy> plug_program(TeensyShape shape, TeensyProgram program,
                                                int hello_ms = 50)
    {
        TeensyOptions opts;
        opts.model = kel_virtual::find_teensy_model("teensy3.2");
        opts.shape = shape;
        opts.program = program;
        opts.hello_interval = std::chrono::milliseconds(hello_ms);
        auto vt = VirtualTeensy::create(opts);
        EXPECT_TRUE(vt && vt->plug());
        return vt;
    }

    /* Refreshes the monitor on this thread and calls @on_fd whenever @fd is readable, as a
     * caller's event loop does, until @pred holds; false when @timeout ms pass first. */
    bool loop_until(int fd, std::function<void()> on_fd, std::function<bool()> pred,
                    int timeout = 20000)
    {
        orb_descriptor_set set = monitor_set;
        orb_descriptor_set_add(&set, fd, 2);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        while (!pred()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            int r = orb_poll(&set, (int)left.count());
            if (r == 2)
                on_fd();
            else if (r == 1)
                EXPECT_EQ(orb_monitor_refresh(monitor), 0);
            else
                EXPECT_GE(r, 0);
        }
        return true;
    }

    bool follow_until(orb_serial_follower *f, std::function<bool()> pred, int timeout = 20000)
    {
        orb_descriptor_set set = {};
        orb_serial_follower_get_descriptors(f, &set, 2);
        return loop_until(
            set.desc[0], [&] { EXPECT_EQ(orb_serial_follower_process(f, collect, &received), 0); },
            pred, timeout);
    }

    /* Once the follower has delivered @links link events, the board says @text, which must
     * come through. (A program's own output may be flushed away by the host's open, so
     * the tests say their lines only once the follower is connected.) */
    bool says(VirtualTeensy &vt, orb_serial_follower *f, size_t links, const std::string &text)
    {
        return follow_until(f, [&] { return received.links.size() >= links; }) && vt.print(text) &&
               wait_for_text(f, text);
    }

    bool wait_for_text(orb_serial_follower *f, const std::string &text)
    {
        return follow_until(f,
                            [&] { return received.since_connect.find(text) != std::string::npos; });
    }

    /* Uploads an image of the board's model while the follower is served. */
    void upload(orb_board *board, orb_serial_follower *f)
    {
        auto fw = make_firmware("a.hex", IMAGE_TEENSY_31_32, 4096);
        TaskRef task;
        orb_firmware *fws[] = {fw.get()};
        ASSERT_EQ(orb_upload(board, fws, 1, 0, task.out()), 0);
        ASSERT_EQ(run_task(task.get(), f), 0);
    }

    int run_task(orb_task *task, orb_serial_follower *f)
    {
        orb_descriptor_set set = {};
        orb_serial_follower_get_descriptors(f, &set, 2);
        /* The follower is served between the monitor's refreshes, as a caller's loop would. */
        return run(task, [&] {
            struct pollfd pfd = {set.desc[0], POLLIN, 0};
            while (poll(&pfd, 1, 0) > 0)
                orb_serial_follower_process(f, collect, &received);
        });
    }
};

TEST_F(SerialFollowerTest, FollowsTheBoardAcrossAnUploadAndAReset)
{
    auto vt = plug_program(TeensyShape::SERIAL, TeensyProgram::SILENT);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_NE(board, nullptr);
    FollowerRef f;
    ASSERT_EQ(orb_serial_follower_new(board, 0, 0, f.out()), 0);
    EXPECT_TRUE(orb_serial_follower_is_connected(f.get()));
    ASSERT_TRUE(says(*vt, f.get(), 1, "one\r\n"));
    ASSERT_EQ(received.links.size(), 1u);
    std::string first_path = received.links[0].substr(1);

    ASSERT_NO_FATAL_FAILURE(upload(board, f.get()));
    ASSERT_TRUE(says(*vt, f.get(), 3, "two\r\n"));
    ASSERT_EQ(received.links.size(), 3u);
    EXPECT_EQ(received.links[1], "-" + first_path);
    EXPECT_EQ(received.links[2][0], '+');

    {
        TaskRef task;
        ASSERT_EQ(orb_reset(board, task.out()), 0);
        ASSERT_EQ(run_task(task.get(), f.get()), 0);
    }
    ASSERT_TRUE(says(*vt, f.get(), 5, "three\r\n"));
    EXPECT_EQ(received.links.size(), 5u);
    EXPECT_EQ(received.data, "one\r\ntwo\r\nthree\r\n");
    EXPECT_EQ(orb_serial_follower_get_board(f.get()), board);
}

/* After an upload with the follower waiting for the bootloader, only the new program's
 * output is seen. */
TEST_F(SerialFollowerTest, WaitsForTheBootloaderWhenAsked)
{
    auto vt = plug_program(TeensyShape::SERIAL, TeensyProgram::SILENT);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_NE(board, nullptr);
    FollowerRef f;
    ASSERT_EQ(orb_serial_follower_new(board, ORB_SERIAL_FOLLOWER_AFTER_BOOTLOADER, 0, f.out()), 0);
    EXPECT_FALSE(orb_serial_follower_is_connected(f.get()));
    /* The running program talks, but nothing is opened. */
    EXPECT_TRUE(vt->print("old\r\n"));
    EXPECT_FALSE(follow_until(
        f.get(), [&] { return !received.links.empty(); }, 300));

    ASSERT_NO_FATAL_FAILURE(upload(board, f.get()));
    ASSERT_TRUE(says(*vt, f.get(), 1, "new\r\n"));
    ASSERT_EQ(received.links.size(), 1u);
    EXPECT_EQ(received.data, "new\r\n");
}

TEST_F(SerialFollowerTest, FollowsAReplugAndWritesOnlyWhileConnected)
{
    auto vt = plug_program(TeensyShape::SERIAL, TeensyProgram::ECHO);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_NE(board, nullptr);
    FollowerRef f;
    ASSERT_EQ(orb_serial_follower_new(board, 0, 0, f.out()), 0);

    vt->unplug();
    ASSERT_TRUE(follow_until(f.get(), [&] { return received.links.size() == 2; }));
    EXPECT_EQ(received.links[1][0], '-');
    EXPECT_FALSE(orb_serial_follower_is_connected(f.get()));
    /* Disconnected: nothing is sent, nothing is reported, nothing waits. */
    clear_messages();
    EXPECT_EQ(orb_serial_follower_write(f.get(), "lost\n", 5), 0);
    EXPECT_TRUE(errors().empty());

    ASSERT_TRUE(vt->plug());
    ASSERT_TRUE(follow_until(f.get(), [&] { return received.links.size() == 3; }));
    EXPECT_EQ(received.links[2][0], '+');
    EXPECT_EQ(orb_serial_follower_write(f.get(), "back\n", 5), 5);
    ASSERT_TRUE(wait_for_text(f.get(), "back\n"));
    EXPECT_EQ(vt->host_output().find("lost"), std::string::npos);
}

/* Unplugged and plugged into another port before the drop delay: a new record with the
 * same id, which the follower takes up while the old one is still missing. */
TEST_F(SerialFollowerTest, FollowsTheBoardToAnotherPort)
{
    TeensyOptions opts;
    opts.model = kel_virtual::find_teensy_model("teensy3.2");
    opts.serial = 4321000;
    opts.location = "usb-1-7";
    auto here = VirtualTeensy::create(opts);
    ASSERT_TRUE(here && here->plug());
    orb_board *board = find_board(*here, CAP_RUN);
    ASSERT_NE(board, nullptr);
    std::unique_ptr<orb_board, void (*)(orb_board *)> old(orb_board_ref(board), orb_board_unref);
    FollowerRef f;
    ASSERT_EQ(orb_serial_follower_new(board, 0, 0, f.out()), 0);
    ASSERT_TRUE(says(*here, f.get(), 1, "here\r\n"));

    here->unplug();
    ASSERT_TRUE(follow_until(f.get(), [&] { return received.links.size() == 2; }));
    opts.location = "usb-1-8";
    auto there = VirtualTeensy::create(opts);
    ASSERT_TRUE(there && there->plug());
    ASSERT_TRUE(says(*there, f.get(), 3, "there\r\n"));
    orb_board *now = orb_serial_follower_get_board(f.get());
    EXPECT_NE(now, board);
    EXPECT_STREQ(orb_board_get_location(now), "usb-1-8");
    EXPECT_EQ(orb_board_get_status(board), ORB_BOARD_STATUS_MISSING);
}

TEST_F(SerialFollowerTest, ReplacesEachLineFeedByTheLineEnding)
{
    auto vt = plug_program(TeensyShape::SERIAL, TeensyProgram::SILENT);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_NE(board, nullptr);
    FollowerRef f;
    ASSERT_EQ(orb_serial_follower_new(board, 0, 0, f.out()), 0);

    struct Case {
        orb_serial_line_ending ending;
        const char *sent;
    } cases[] = {
        {ORB_SERIAL_LINE_ENDING_LF, "a\nb\n"},
        {ORB_SERIAL_LINE_ENDING_NONE, "ab"},
        {ORB_SERIAL_LINE_ENDING_CR, "a\rb\r"},
        {ORB_SERIAL_LINE_ENDING_CRLF, "a\r\nb\r\n"},
    };
    std::string expected;
    for (const Case &c : cases) {
        orb_serial_follower_set_line_ending(f.get(), c.ending);
        EXPECT_EQ(orb_serial_follower_write(f.get(), "a\nb\n", 4), 4) << c.sent;
        expected += c.sent;
    }
    ASSERT_TRUE(vt->wait_host_output(expected.size(), 5s));
    EXPECT_EQ(vt->host_output(), expected);
}

class SerialFollowerDropTest : public SerialFollowerTest
{
protected:
    const char *drop_delay() const override { return "200"; }
};

/* A board the monitor drops is followed again when it comes back as a new record; until
 * then the follower only waits. */
TEST_F(SerialFollowerDropTest, FollowsABoardDroppedAndFoundAgain)
{
    auto vt = plug_program(TeensyShape::SERIAL, TeensyProgram::SILENT);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_NE(board, nullptr);
    /* Held here too, so that the old record can be told from the new one. */
    std::unique_ptr<orb_board, void (*)(orb_board *)> old(orb_board_ref(board), orb_board_unref);
    FollowerRef f;
    ASSERT_EQ(orb_serial_follower_new(board, 0, 0, f.out()), 0);
    ASSERT_TRUE(says(*vt, f.get(), 1, "before\r\n"));

    vt->unplug();
    ASSERT_TRUE(follow_until(
        f.get(), [&] { return orb_board_get_status(board) == ORB_BOARD_STATUS_DROPPED; }));
    /* Never coming back: the follower stays disconnected, quietly. */
    EXPECT_FALSE(follow_until(
        f.get(), [&] { return received.links.size() > 2; }, 500));
    EXPECT_FALSE(orb_serial_follower_is_connected(f.get()));
    ASSERT_EQ(received.links.size(), 2u);

    ASSERT_TRUE(vt->plug());
    ASSERT_TRUE(says(*vt, f.get(), 3, "after\r\n"));
    ASSERT_EQ(received.links.size(), 3u);
    orb_board *again = orb_serial_follower_get_board(f.get());
    EXPECT_NE(again, board);
    EXPECT_STREQ(orb_board_get_id(again), orb_board_get_id(board));
    EXPECT_EQ(orb_board_get_status(again), ORB_BOARD_STATUS_ONLINE);
}

TEST_F(SerialFollowerTest, ReadsAndWritesASeremuBoard)
{
    auto vt = plug_program(TeensyShape::SEREMU, TeensyProgram::ECHO);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_NE(board, nullptr);
    FollowerRef f;
    ASSERT_EQ(orb_serial_follower_new(board, 0, 0, f.out()), 0);
    ASSERT_TRUE(follow_until(f.get(), [&] { return received.links.size() == 1; }));
    EXPECT_GT(received.links[0].size(), 1u);
    orb_serial_follower_set_line_ending(f.get(), ORB_SERIAL_LINE_ENDING_CRLF);
    EXPECT_EQ(orb_serial_follower_write(f.get(), "ping\n", 5), 5);
    ASSERT_TRUE(wait_for_text(f.get(), "ping\r\n"));
}

/* A generic USB serial device gets the follower's rate, now and after a change; a Teensy's
 * virtual line keeps a rate that is no reboot request. */
TEST_F(SerialFollowerTest, LineRates)
{
    kel_virtual::UsbIdentity identity;
    identity.vid = 0x1a86;
    identity.pid = 0x7523;
    identity.serial = "A1B2C3";
    identity.manufacturer = "Maker";
    identity.location = "usb-2-1";
    auto dev = kel_virtual::UsbDevice::create(identity);
    ASSERT_NE(dev, nullptr);
    auto ep = kel_virtual::SerialEndpoint::create();
    ASSERT_NE(ep, nullptr);
    dev->add_serial(dev->add_interface(0), ep);
    ASSERT_TRUE(kel_virtual::Bus::get().attach(dev));
    orb_board *generic = find_board("usb-2-1", 1 << ORB_BOARD_CAPABILITY_SERIAL);
    ASSERT_NE(generic, nullptr);

    FollowerRef bad;
    EXPECT_EQ(orb_serial_follower_new(generic, 0, 12345, bad.out()), ORB_ERROR_PARAMETER);
    FollowerRef f;
    ASSERT_EQ(orb_serial_follower_new(generic, 0, 9600, f.out()), 0);
    EXPECT_EQ(ep->baudrate(), 9600u);
    EXPECT_EQ(orb_serial_follower_set_rate(f.get(), 57600), 0);
    EXPECT_EQ(ep->baudrate(), 57600u);
    EXPECT_EQ(orb_serial_follower_set_rate(f.get(), 1), ORB_ERROR_PARAMETER);
    EXPECT_EQ(ep->baudrate(), 57600u);
    ASSERT_EQ(ep->print("generic\n"), 8);
    ASSERT_TRUE(wait_for_text(f.get(), "generic\n"));

    auto vt = plug_program(TeensyShape::SERIAL, TeensyProgram::SILENT);
    orb_board *teensy = find_board(*vt, CAP_RUN);
    ASSERT_NE(teensy, nullptr);
    FollowerRef tf;
    ASSERT_EQ(orb_serial_follower_new(teensy, 0, 134, tf.out()), 0);
    EXPECT_EQ(vt->reboot_requests(), 0u);
    EXPECT_EQ(vt->shape(), TeensyShape::SERIAL);
    kel_virtual::Bus::get().detach(dev);
}

/* Two adapters without a serial number have the same id: the follower keeps to its own
 * while it is there, and takes the other once its own is gone. */
TEST_F(SerialFollowerTest, KeepsToItsBoardWhileAnotherHasTheSameId)
{
    std::vector<std::shared_ptr<kel_virtual::UsbDevice>> devs;
    std::vector<std::shared_ptr<kel_virtual::SerialEndpoint>> eps;
    for (const char *location : {"usb-2-1", "usb-2-2"}) {
        kel_virtual::UsbIdentity identity;
        identity.vid = 0x1a86;
        identity.pid = 0x7523;
        identity.manufacturer = "Maker";
        identity.location = location;
        devs.push_back(kel_virtual::UsbDevice::create(identity));
        ASSERT_NE(devs.back(), nullptr);
        eps.push_back(kel_virtual::SerialEndpoint::create());
        ASSERT_NE(eps.back(), nullptr);
        devs.back()->add_serial(devs.back()->add_interface(0), eps.back());
    }
    ASSERT_TRUE(kel_virtual::Bus::get().attach(devs[0]));
    orb_board *first = find_board("usb-2-1", 1 << ORB_BOARD_CAPABILITY_SERIAL);
    ASSERT_NE(first, nullptr);
    FollowerRef f;
    ASSERT_EQ(orb_serial_follower_new(first, 0, 0, f.out()), 0);
    ASSERT_TRUE(kel_virtual::Bus::get().attach(devs[1]));
    orb_board *second = find_board("usb-2-2", 1 << ORB_BOARD_CAPABILITY_SERIAL);
    ASSERT_NE(second, nullptr);
    ASSERT_STREQ(orb_board_get_id(first), orb_board_get_id(second));

    ASSERT_EQ(eps[1]->print("second\n"), 7);
    ASSERT_EQ(eps[0]->print("first\n"), 6);
    ASSERT_TRUE(wait_for_text(f.get(), "first\n"));
    EXPECT_EQ(received.data, "first\n");
    EXPECT_EQ(orb_serial_follower_get_board(f.get()), first);
    EXPECT_EQ(received.links.size(), 1u);

    kel_virtual::Bus::get().detach(devs[0]);
    /* The other device shows a change only when it has one: replug it. */
    kel_virtual::Bus::get().detach(devs[1]);
    ASSERT_TRUE(follow_until(f.get(), [&] { return received.links.size() == 2; }));
    auto ep = kel_virtual::SerialEndpoint::create();
    ASSERT_NE(ep, nullptr);
    kel_virtual::UsbIdentity identity;
    identity.vid = 0x1a86;
    identity.pid = 0x7523;
    identity.manufacturer = "Maker";
    identity.location = "usb-2-3";
    auto dev = kel_virtual::UsbDevice::create(identity);
    dev->add_serial(dev->add_interface(0), ep);
    ASSERT_TRUE(kel_virtual::Bus::get().attach(dev));
    ASSERT_TRUE(follow_until(f.get(), [&] { return received.links.size() == 3; }));
    EXPECT_STREQ(orb_board_get_location(orb_serial_follower_get_board(f.get())), "usb-2-3");
    kel_virtual::Bus::get().detach(dev);
}

/* The window's arrangement: the monitor refreshed on one thread, the follower read on
 * another, across replugs. */
TEST_F(SerialFollowerTest, ReadsOnAThreadOfItsOwn)
{
    auto vt = plug_program(TeensyShape::SERIAL, TeensyProgram::HELLO, 5);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_NE(board, nullptr);
    FollowerRef f;
    ASSERT_EQ(orb_serial_follower_new(board, 0, 0, f.out()), 0);

    std::atomic<int> connects{0};
    std::atomic<size_t> bytes{0};
    /* Readable after each event the reader takes, and the reader's way to be stopped. */
    int progress_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(progress_fd, 0);
    ASSERT_GE(stop_fd, 0);
    struct Reader {
        std::atomic<int> *connects;
        std::atomic<size_t> *bytes;
        int progress_fd;
    } ctx = {&connects, &bytes, progress_fd};
    std::thread reader([&] {
        orb_descriptor_set set = {};
        orb_serial_follower_get_descriptors(f.get(), &set, 1);
        orb_descriptor_set_add(&set, stop_fd, 2);
        auto count = [](orb_serial_follower *follower, const orb_serial_event *event,
                        void *udata) -> int {
            auto c = static_cast<Reader *>(udata);
            if (event->type == ORB_SERIAL_EVENT_CONNECTED)
                (*c->connects)++;
            if (event->type == ORB_SERIAL_EVENT_DATA) {
                *c->bytes += event->size;
                /* Writes from the reading thread, while the other thread changes the link. */
                orb_serial_follower_write(follower, "x\n", 2);
            }
            uint64_t one = 1;
            (void)!write(c->progress_fd, &one, sizeof(one));
            return 0;
        };
        while (orb_poll(&set, 20000) == 1)
            orb_serial_follower_process(f.get(), count, &ctx);
    });

    auto drain = [&] {
        uint64_t n;
        (void)!read(progress_fd, &n, sizeof(n));
    };
    for (int i = 0; i < 3; i++) {
        int before = connects;
        vt->replug_later(0ms);
        EXPECT_TRUE(loop_until(progress_fd, drain, [&] { return connects > before; }));
        size_t seen = bytes;
        EXPECT_TRUE(loop_until(progress_fd, drain, [&] { return bytes > seen + 20; }));
    }
    uint64_t one = 1;
    (void)!write(stop_fd, &one, sizeof(one));
    reader.join();
    close(stop_fd);
    close(progress_fd);
    EXPECT_GE(connects, 4);
}

} // namespace
