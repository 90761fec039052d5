// SPDX-License-Identifier: MIT
/*
 * Test fixture for board operations and board tasks on the virtual bus: a started board
 * monitor driven by the test's thread, a thread pool, virtual Teensy boards, firmware
 * images that carry a model's signature, and a capture of every library message.
 */

#ifndef ORBFLASH_TESTS_BOARD_FIXTURE_H
#define ORBFLASH_TESTS_BOARD_FIXTURE_H

#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <kelsim/virtual_bus.h>
#include <kelsim/virtual_teensy.h>
#include <libkel/common.h>
#include <liborb/board.h>

namespace board_test
{

using namespace std::chrono_literals;
using kel_virtual::TeensyShape;
using kel_virtual::VirtualTeensy;

/* Capability masks of the boards the tests look for. */
const int CAP_UPLOAD = 1 << ORB_BOARD_CAPABILITY_UPLOAD;
const int CAP_RUN = 1 << ORB_BOARD_CAPABILITY_RUN;

/* One message as the process-wide handler saw it. */
struct Message {
    orb_message_type type;
    orb_log_level level;
    int err;
    std::string text;
    std::string ctx;
    uint64_t value;
    uint64_t max;
    orb_task *task;
    /* Phase messages: the phase, its board and its start. */
    orb_task_phase phase;
    orb_board *board;
    uint64_t started;
};

/* Reset vectors and signatures of the ARM images that the Teensy class recognises (at
 * least 1024 bytes), or the start-up code of an AVR image. */
struct ImageKind {
    uint32_t reset_vector;
    uint32_t signature;
    const uint8_t *avr_code = nullptr;
};
inline const uint8_t AVR_TEENSYPP20_CODE[8] = {0x0C, 0x94, 0x00, 0xFE, 0xFF, 0xCF, 0xF8, 0x94};
inline const ImageKind IMAGE_TEENSYPP20 = {0, 0, AVR_TEENSYPP20_CODE};
inline const ImageKind IMAGE_TEENSY_LC = {0xC1, 0x3F82};
inline const ImageKind IMAGE_TEENSY_31_32 = {0x1BD, 0x43F82};
inline const ImageKind IMAGE_TEENSY_35 = {0x199, 0x43F82};
inline const ImageKind IMAGE_TEENSY_36 = {0x1D1, 0x43F82};
inline const ImageKind IMAGE_UNKNOWN = {0x12345679, 0};

/* Holds one firmware reference. */
struct FirmwareRef {
    orb_firmware *fw = nullptr;
    FirmwareRef() = default;
    explicit FirmwareRef(orb_firmware *f) : fw(f) {}
    FirmwareRef(FirmwareRef &&o) noexcept : fw(o.fw) { o.fw = nullptr; }
    FirmwareRef &operator=(FirmwareRef &&o) noexcept
    {
        std::swap(fw, o.fw);
        return *this;
    }
    ~FirmwareRef() { orb_firmware_unref(fw); }
    orb_firmware *get() const { return fw; }
    std::vector<uint8_t> bytes() const { return {fw->image, fw->image + fw->size}; }
};

/* A firmware of @size pseudo-random bytes that the Teensy class identifies as @kind. */
inline FirmwareRef make_firmware(const char *filename, const ImageKind &kind, size_t size,
                                 uint32_t seed = 1)
{
    orb_firmware *fw = nullptr;
    EXPECT_EQ(orb_firmware_new(filename, &fw), 0);
    EXPECT_EQ(orb_firmware_expand_image(fw, size), 0);
    std::mt19937 gen(seed);
    for (size_t i = 0; i < size; i++)
        fw->image[i] = (uint8_t)gen();
    auto put32 = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; i++)
            fw->image[off + i] = (uint8_t)(v >> (8 * i));
    };
    if (kind.avr_code) {
        put32(4, 0);
        memcpy(fw->image + 16, kind.avr_code, 8);
    } else {
        put32(4, kind.reset_vector);
        if (kind.signature)
            put32(0x3F0, kind.signature);
    }
    return FirmwareRef(fw);
}

class BoardFixture : public ::testing::Test
{
protected:
    orb_monitor *monitor = nullptr;
    orb_pool *pool = nullptr;
    orb_descriptor_set monitor_set = {};
    /* Readable after each captured message, so that a test can react to one. */
    int message_fd = -1;

    std::mutex mutex;
    std::vector<Message> messages;
    std::vector<std::pair<orb_board *, orb_monitor_event>> events;

    /* Drop delay of missing boards; long enough for every re-enumeration of a board. */
    virtual const char *drop_delay() const { return "3000"; }

    void SetUp() override
    {
        kel_virtual::Bus::get().enable();
        setenv("ORBKIT_DROP_BOARD_DELAY", drop_delay(), 1);
        message_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        ASSERT_GE(message_fd, 0);
        install_handlers();
        {
            std::lock_guard<std::mutex> lock(sink_mutex());
            sink() = this;
        }
        ASSERT_EQ(orb_monitor_new(&monitor), 0);
        ASSERT_GE(orb_monitor_register_callback(monitor, event_callback, this), 0);
        ASSERT_EQ(orb_monitor_start(monitor), 0);
        orb_monitor_get_descriptors(monitor, &monitor_set, 1);
        ASSERT_EQ(orb_pool_new(&pool), 0);
    }

    void TearDown() override
    {
        orb_pool_free(pool);
        orb_monitor_free(monitor);
        {
            std::lock_guard<std::mutex> lock(sink_mutex());
            sink() = nullptr;
        }
        close(message_fd);
        if (HasFailure()) {
            std::lock_guard<std::mutex> lock(mutex);
            for (auto &m : messages) {
                if (m.type == ORB_MESSAGE_LOG)
                    fprintf(stderr, "  [%s] %d: %s\n", m.ctx.c_str(), m.level, m.text.c_str());
            }
        }
    }

    /* The fixture that receives the messages; the handlers are installed once per process,
     * before any thread of the libraries runs, and stay. */
    static std::mutex &sink_mutex()
    {
        static std::mutex m;
        return m;
    }
    static BoardFixture *&sink()
    {
        static BoardFixture *s = nullptr;
        return s;
    }
    static void install_handlers()
    {
        static bool installed = [] {
            orb_message_redirect(capture_handler, nullptr);
            /* Device-library reports become board-library messages, as in the application. */
            kel_log_set_handler(orb_libkel_log_handler, nullptr);
            return true;
        }();
        (void)installed;
    }

    static void capture_handler(const orb_message_data *msg, void *)
    {
        Message m = {};
        m.type = msg->type;
        m.task = msg->task;
        m.ctx = msg->ctx ? msg->ctx : "";
        if (msg->type == ORB_MESSAGE_LOG) {
            m.level = msg->log.level;
            m.err = msg->log.err;
            m.text = msg->log.msg;
        } else if (msg->type == ORB_MESSAGE_PROGRESS) {
            m.text = msg->progress.action;
            m.value = msg->progress.value;
            m.max = msg->progress.max;
        } else if (msg->type == ORB_MESSAGE_PHASE) {
            m.phase = msg->phase.phase;
            m.board = msg->phase.board;
            m.started = msg->phase.started;
        } else {
            m.value = (uint64_t)msg->status.status;
        }
        std::lock_guard<std::mutex> sink_lock(sink_mutex());
        BoardFixture *self = sink();
        if (!self)
            return;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->messages.push_back(std::move(m));
        }
        uint64_t one = 1;
        (void)!write(self->message_fd, &one, sizeof(one));
    }

    static int event_callback(orb_board *board, orb_monitor_event event, void *udata)
    {
        auto self = static_cast<BoardFixture *>(udata);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->events.emplace_back(board, event);
        return 0;
    }

    /* Log texts of level <= @level, in order. */
    std::vector<std::string> logs(orb_log_level level = ORB_LOG_INFO)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (auto &m : messages) {
            if (m.type == ORB_MESSAGE_LOG && m.level <= level)
                out.push_back(m.text);
        }
        return out;
    }
    bool logged(const std::string &text)
    {
        auto l = logs(ORB_LOG_DEBUG);
        return std::find(l.begin(), l.end(), text) != l.end();
    }
    std::vector<std::string> errors() { return logs(ORB_LOG_ERROR); }
    std::vector<Message> progress()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Message> out;
        for (auto &m : messages) {
            if (m.type == ORB_MESSAGE_PROGRESS)
                out.push_back(m);
        }
        return out;
    }
    /* The phase messages of @task, in order. */
    std::vector<Message> phase_messages(const orb_task *task)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<Message> out;
        for (auto &m : messages) {
            if (m.type == ORB_MESSAGE_PHASE && m.task == task)
                out.push_back(m);
        }
        return out;
    }
    std::vector<orb_task_phase> phases(const orb_task *task)
    {
        std::vector<orb_task_phase> out;
        for (auto &m : phase_messages(task))
            out.push_back(m.phase);
        return out;
    }
    bool entered(const orb_task *task, orb_task_phase phase)
    {
        auto p = phases(task);
        return std::find(p.begin(), p.end(), phase) != p.end();
    }
    void clear_messages()
    {
        std::lock_guard<std::mutex> lock(mutex);
        messages.clear();
    }

    std::shared_ptr<VirtualTeensy> plug(const char *model, TeensyShape shape, uint32_t serial = 0)
    {
        kel_virtual::TeensyOptions opts;
        opts.model = kel_virtual::find_teensy_model(model);
        EXPECT_NE(opts.model, nullptr) << model;
        opts.shape = shape;
        opts.serial = serial;
        std::string error;
        auto vt = VirtualTeensy::create(opts, &error);
        EXPECT_TRUE(vt) << error;
        if (vt) {
            EXPECT_TRUE(vt->plug());
        }
        return vt;
    }

    /* Drives the monitor on this thread until @pred holds; false after @timeout ms. */
    bool wait_until(std::function<bool()> pred, int timeout = 20000)
    {
        auto f = [](orb_monitor *, void *udata) -> int {
            return (*static_cast<std::function<bool()> *>(udata))() ? 1 : 0;
        };
        int r = orb_monitor_wait(monitor, f, &pred, timeout);
        EXPECT_GE(r, 0);
        return r > 0;
    }

    /* The online board at @location, once it has every capability of @caps. */
    orb_board *find_board(const std::string &location, int caps = 0)
    {
        orb_board *found = nullptr;
        wait_until([&] {
            struct Ctx {
                const std::string *location;
                int caps;
                orb_board *found;
            } ctx = {&location, caps, nullptr};
            orb_monitor_list(
                monitor,
                [](orb_board *b, orb_monitor_event, void *udata) -> int {
                    auto c = static_cast<Ctx *>(udata);
                    if (*c->location == orb_board_get_location(b) &&
                        (orb_board_get_capabilities(b) & c->caps) == c->caps) {
                        c->found = b;
                        return 1;
                    }
                    return 0;
                },
                &ctx);
            found = ctx.found;
            return found != nullptr;
        });
        EXPECT_NE(found, nullptr) << "no board at " << location;
        return found;
    }

    orb_board *find_board(const VirtualTeensy &vt, int caps = 0)
    {
        return find_board(vt.location(), caps);
    }

    /*
     * Runs @tasks on the pool while this thread keeps refreshing the monitor, as the
     * application's event loop does; @step runs after each refresh. Returns each task's
     * result, or ORB_ERROR_TIMEOUT for one that did not finish within @timeout ms.
     */
    std::vector<int> run_tasks(const std::vector<orb_task *> &tasks,
                               std::function<void()> step = nullptr, int timeout = 60000)
    {
        int done = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        EXPECT_GE(done, 0);
        for (orb_task *task : tasks) {
            orb_task_set_pool(task, pool);
            orb_task_set_callback(
                task,
                [](const orb_message_data *msg, void *udata) {
                    if (msg->type == ORB_MESSAGE_STATUS &&
                        msg->status.status == ORB_TASK_STATUS_FINISHED) {
                        uint64_t one = 1;
                        (void)!write((int)(intptr_t)udata, &one, sizeof(one));
                    }
                },
                (void *)(intptr_t)done);
            EXPECT_EQ(orb_task_start(task), 0);
        }

        uint64_t finished = 0;
        drive(
            done,
            [&] {
                uint64_t n = 0;
                if (read(done, &n, sizeof(n)) == sizeof(n))
                    finished += n;
                return finished >= tasks.size();
            },
            step, timeout);
        close(done);

        std::vector<int> results;
        for (orb_task *task : tasks) {
            /* Orders the reads below after the worker's writes. */
            bool ok = orb_task_wait(task, ORB_TASK_STATUS_FINISHED, 0) == 1;
            EXPECT_TRUE(ok) << "task " << orb_task_get_name(task) << " did not finish";
            results.push_back(ok ? orb_task_get_return_value(task) : ORB_ERROR_TIMEOUT);
        }
        return results;
    }

    /*
     * Refreshes the monitor on this thread whenever it has work, as the application's
     * event loop does, until @done returns true after @fd became readable; @step runs after
     * each refresh and each captured message. False when @timeout ms pass first.
     */
    bool drive(int fd, std::function<bool()> done, std::function<void()> step = nullptr,
               int timeout = 60000)
    {
        orb_descriptor_set set = monitor_set;
        orb_descriptor_set_add(&set, fd, 2);
        orb_descriptor_set_add(&set, message_fd, 3);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        while (std::chrono::steady_clock::now() < deadline) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count();
            int r = orb_poll(&set, std::max(left, 0));
            EXPECT_GE(r, 0);
            if (r < 0)
                return false;
            if (r == 2) {
                if (done())
                    return true;
                continue;
            }
            if (r == 0)
                break;
            if (r == 3) {
                uint64_t n;
                (void)!read(message_fd, &n, sizeof(n));
                if (step)
                    step();
                continue;
            }
            EXPECT_EQ(orb_monitor_refresh(monitor), 0);
            if (step)
                step();
        }
        return false;
    }

    int run(orb_task *task, std::function<void()> step = nullptr, int timeout = 60000)
    {
        return run_tasks({task}, std::move(step), timeout)[0];
    }
};

/* Holds one task reference. */
struct TaskRef {
    orb_task *task = nullptr;
    TaskRef() = default;
    explicit TaskRef(orb_task *t) : task(t) {}
    TaskRef(const TaskRef &) = delete;
    TaskRef &operator=(const TaskRef &) = delete;
    ~TaskRef() { orb_task_unref(task); }
    orb_task *get() const { return task; }
    orb_task **out() { return &task; }
};

} // namespace board_test

#endif
