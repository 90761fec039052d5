// SPDX-License-Identifier: MIT
/*
 * Phases and kinds of the board tasks on virtual Teensy boards: the exact phase sequence of
 * each kind of task from each starting shape, the move to waiting_button when a reboot
 * request goes unanswered, failing and cancelled tasks ending with done, and the wait for
 * the program after the reset that upload and reset tasks can be given.
 */

#include "board_fixture.h"
#include "firmware_test_support.h"

#include <functional>

using namespace board_test;

namespace
{

const orb_task_phase REBOOTING = ORB_TASK_PHASE_REBOOTING;
const orb_task_phase WAITING_BOOTLOADER = ORB_TASK_PHASE_WAITING_BOOTLOADER;
const orb_task_phase WAITING_BUTTON = ORB_TASK_PHASE_WAITING_BUTTON;
const orb_task_phase WRITING = ORB_TASK_PHASE_WRITING;
const orb_task_phase RESETTING = ORB_TASK_PHASE_RESETTING;
const orb_task_phase WAITING_PROGRAM = ORB_TASK_PHASE_WAITING_PROGRAM;
const orb_task_phase DONE = ORB_TASK_PHASE_DONE;

std::string names(const std::vector<orb_task_phase> &phases)
{
    std::string out;
    for (orb_task_phase p : phases)
        out += std::string(out.empty() ? "" : " ") + orb_task_phase_name(p);
    return out;
}

class PhaseTest : public BoardFixture
{
protected:
    FirmwareRef fw = make_firmware("fw.hex", IMAGE_TEENSY_31_32, 3000);
    orbfw_test::TempDir scratch;

    /* Creates a task of @kind on @board: uploads take @flags. */
    int create(orb_task_kind kind, orb_board *board, int flags, orb_task **rtask)
    {
        orb_firmware *fws[] = {fw.get()};
        switch (kind) {
        case ORB_TASK_KIND_UPLOAD:
            return orb_upload(board, fws, 1, flags, rtask);
        case ORB_TASK_KIND_RESET:
            return orb_reset(board, rtask);
        case ORB_TASK_KIND_REBOOT:
            return orb_reboot(board, rtask);
        case ORB_TASK_KIND_SEND:
            if (flags)
                return orb_send_file(board, scratch.write("data.txt", "hello").c_str(), rtask);
            return orb_send(board, "hello", 5, rtask);
        case ORB_TASK_KIND_OTHER:
            break;
        }
        return ORB_ERROR_PARAMETER;
    }

    /* Every phase message names the board, its start is on the orb_millis() clock and no
     * earlier than the one before, and the task's status message follows done. */
    void expect_well_formed(const orb_task *task, orb_board *board, uint64_t before)
    {
        uint64_t previous = before;
        for (const Message &m : phase_messages(task)) {
            EXPECT_EQ(m.board, board) << orb_task_phase_name(m.phase);
            EXPECT_GE(m.started, previous) << orb_task_phase_name(m.phase);
            EXPECT_LE(m.started, orb_millis());
            previous = m.started;
        }
        std::lock_guard<std::mutex> lock(mutex);
        auto done = std::find_if(messages.begin(), messages.end(), [&](const Message &m) {
            return m.task == task && m.type == ORB_MESSAGE_PHASE && m.phase == DONE;
        });
        ASSERT_NE(done, messages.end());
        auto next = std::find_if(done + 1, messages.end(),
                                 [&](const Message &m) { return m.task == task; });
        ASSERT_NE(next, messages.end());
        EXPECT_EQ(next->type, ORB_MESSAGE_STATUS);
        EXPECT_EQ(next->value, (uint64_t)ORB_TASK_STATUS_FINISHED);
    }
};

struct SequenceCase {
    const char *name;
    orb_task_kind kind;
    TeensyShape shape;
    /* Upload flags; for a send, nonzero sends a file. */
    int flags;
    std::vector<orb_task_phase> phases;
};

class PhaseSequenceTest : public PhaseTest, public ::testing::WithParamInterface<SequenceCase>
{
};

/* Each task goes through exactly its phases, in order, ending with done; the task says
 * what it is, and once finished its phase stays done while the last phase is the one
 * before. */
TEST_P(PhaseSequenceTest, GoesThroughItsPhases)
{
    const SequenceCase &c = GetParam();
    auto vt = plug("teensy3.2", c.shape);
    orb_board *board = find_board(*vt, c.shape == TeensyShape::BOOTLOADER ? CAP_UPLOAD : CAP_RUN);
    ASSERT_TRUE(board);

    TaskRef task;
    ASSERT_EQ(create(c.kind, board, c.flags, task.out()), 0);
    EXPECT_EQ(orb_task_get_kind(task.get()), c.kind);
    EXPECT_EQ(orb_task_get_phase(task.get()), ORB_TASK_PHASE_NONE);

    uint64_t before = orb_millis();
    bool pressed = false;
    ASSERT_EQ(run(task.get(),
                  [&] {
                      /* The user answers the request for the button. */
                      if (!pressed && entered(task.get(), WAITING_BUTTON)) {
                          pressed = true;
                          vt->press_button();
                      }
                  }),
              0);

    EXPECT_EQ(names(phases(task.get())), names(c.phases));
    EXPECT_EQ(orb_task_get_phase(task.get()), DONE);
    ASSERT_GE(c.phases.size(), 1u);
    orb_task_phase last = c.phases.size() > 1 ? c.phases[c.phases.size() - 2] : ORB_TASK_PHASE_NONE;
    EXPECT_STREQ(orb_task_phase_name(orb_task_get_last_phase(task.get())),
                 orb_task_phase_name(last));
    expect_well_formed(task.get(), board, before);
}

const SequenceCase SEQUENCE_CASES[] = {
    {"UploadRunning",
     ORB_TASK_KIND_UPLOAD,
     TeensyShape::SERIAL,
     0,
     {REBOOTING, WAITING_BOOTLOADER, WRITING, RESETTING, WAITING_PROGRAM, DONE}},
    {"UploadSeremu",
     ORB_TASK_KIND_UPLOAD,
     TeensyShape::SEREMU,
     0,
     {REBOOTING, WAITING_BOOTLOADER, WRITING, RESETTING, WAITING_PROGRAM, DONE}},
    {"UploadBootloader",
     ORB_TASK_KIND_UPLOAD,
     TeensyShape::BOOTLOADER,
     0,
     {WRITING, RESETTING, WAITING_PROGRAM, DONE}},
    {"UploadWait",
     ORB_TASK_KIND_UPLOAD,
     TeensyShape::SERIAL,
     ORB_UPLOAD_WAIT,
     {WAITING_BUTTON, WRITING, RESETTING, WAITING_PROGRAM, DONE}},
    {"UploadWaitBootloader",
     ORB_TASK_KIND_UPLOAD,
     TeensyShape::BOOTLOADER,
     ORB_UPLOAD_WAIT,
     {WRITING, RESETTING, WAITING_PROGRAM, DONE}},
    {"UploadNoResetRunning",
     ORB_TASK_KIND_UPLOAD,
     TeensyShape::SERIAL,
     ORB_UPLOAD_NORESET,
     {REBOOTING, WAITING_BOOTLOADER, WRITING, DONE}},
    {"UploadNoResetBootloader",
     ORB_TASK_KIND_UPLOAD,
     TeensyShape::BOOTLOADER,
     ORB_UPLOAD_NORESET,
     {WRITING, DONE}},
    {"ResetRunning",
     ORB_TASK_KIND_RESET,
     TeensyShape::SERIAL,
     0,
     {REBOOTING, WAITING_BOOTLOADER, RESETTING, WAITING_PROGRAM, DONE}},
    {"ResetBootloader",
     ORB_TASK_KIND_RESET,
     TeensyShape::BOOTLOADER,
     0,
     {RESETTING, WAITING_PROGRAM, DONE}},
    {"RebootRunning",
     ORB_TASK_KIND_REBOOT,
     TeensyShape::SERIAL,
     0,
     {REBOOTING, WAITING_BOOTLOADER, DONE}},
    {"RebootBootloader", ORB_TASK_KIND_REBOOT, TeensyShape::BOOTLOADER, 0, {DONE}},
    {"Send", ORB_TASK_KIND_SEND, TeensyShape::SERIAL, 0, {WRITING, DONE}},
    {"SendFile", ORB_TASK_KIND_SEND, TeensyShape::SEREMU, 1, {WRITING, DONE}},
};

INSTANTIATE_TEST_SUITE_P(Tasks, PhaseSequenceTest, ::testing::ValuesIn(SEQUENCE_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

/* A phase message announces the step it names: it reaches the task's own callback as well
 * as the process-wide handler, before that step's log lines. */
TEST_F(PhaseTest, PhaseComesToTheTaskCallbackBeforeItsStep)
{
    auto vt = plug("teensy3.2", TeensyShape::SERIAL);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);

    struct Seen {
        std::mutex mutex;
        std::vector<std::string> items;
    } seen;
    TaskRef task;
    ASSERT_EQ(orb_reboot(board, task.out()), 0);
    orb_task_set_callback(
        task.get(),
        [](const orb_message_data *msg, void *udata) {
            auto s = static_cast<Seen *>(udata);
            std::lock_guard<std::mutex> lock(s->mutex);
            if (msg->type == ORB_MESSAGE_PHASE)
                s->items.push_back(std::string("phase ") + orb_task_phase_name(msg->phase.phase));
            else if (msg->type == ORB_MESSAGE_LOG && msg->log.level <= ORB_LOG_INFO)
                s->items.push_back(msg->log.msg);
        },
        &seen);
    /* Joined on the monitor's thread, the task's waits refresh the monitor themselves. */
    ASSERT_EQ(orb_task_join(task.get()), 0);

    std::string tag = orb_board_get_tag(board);
    std::vector<std::string> expected = {"Rebooting board '" + tag + "' (Teensy)",
                                         "phase rebooting", "Triggering board reboot",
                                         "phase waiting_bootloader", "phase done"};
    std::lock_guard<std::mutex> lock(seen.mutex);
    EXPECT_EQ(seen.items, expected);
}

/* The program ignores the reboot request: ORB_BUTTON_HINT_DELAY later the upload says it
 * waits for the button, and a press then completes it. */
TEST_F(PhaseTest, IgnoredRebootMovesToWaitingButton)
{
    auto vt = plug("teensy3.2", TeensyShape::SERIAL);
    vt->set_ignore_reboot(true);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);

    TaskRef task;
    ASSERT_EQ(create(ORB_TASK_KIND_UPLOAD, board, 0, task.out()), 0);
    bool pressed = false;
    ASSERT_EQ(run(task.get(),
                  [&] {
                      if (!pressed && entered(task.get(), WAITING_BUTTON)) {
                          pressed = true;
                          vt->press_button();
                      }
                  }),
              0);

    auto m = phase_messages(task.get());
    std::vector<orb_task_phase> p;
    for (auto &x : m)
        p.push_back(x.phase);
    ASSERT_EQ(names(p), names({REBOOTING, WAITING_BOOTLOADER, WAITING_BUTTON, WRITING, RESETTING,
                               WAITING_PROGRAM, DONE}));
    EXPECT_GE(m[2].started - m[1].started, (uint64_t)ORB_BUTTON_HINT_DELAY);
    EXPECT_GE(vt->reboot_requests(), 1u);
}

/* A reboot task whose request is ignored asks for the button, and still fails after the
 * usual wait with its usual message. */
TEST_F(PhaseTest, IgnoredRebootTaskFailsAfterTheUsualWait)
{
    auto vt = plug("teensy3.2", TeensyShape::SEREMU);
    vt->set_ignore_reboot(true);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);

    TaskRef task;
    ASSERT_EQ(orb_reboot(board, task.out()), 0);
    uint64_t before = orb_millis();
    EXPECT_EQ(run(task.get()), ORB_ERROR_TIMEOUT);
    EXPECT_GE(orb_millis() - before, 8000u);
    EXPECT_EQ(names(phases(task.get())),
              names({REBOOTING, WAITING_BOOTLOADER, WAITING_BUTTON, DONE}));
    EXPECT_EQ(orb_task_get_last_phase(task.get()), WAITING_BUTTON);
    EXPECT_TRUE(logged("Failed to reboot board '" + std::string(orb_board_get_tag(board)) + "'"));
}

/* Failing and cancelled tasks, wherever they stop, end with done; the last phase says
 * where they stopped. */
TEST_F(PhaseTest, FailingAndCancelledTasksEndWithDone)
{
    auto vt = plug("teensy3.2", TeensyShape::BOOTLOADER);
    orb_board *board = find_board(*vt, CAP_UPLOAD);
    ASSERT_TRUE(board);

    {
        SCOPED_TRACE("firmware for another model");
        FirmwareRef lc = make_firmware("lc.hex", IMAGE_TEENSY_LC, 3000);
        orb_firmware *fws[] = {lc.get()};
        TaskRef task;
        ASSERT_EQ(orb_upload(board, fws, 1, 0, task.out()), 0);
        EXPECT_EQ(run(task.get()), ORB_ERROR_UNSUPPORTED);
        EXPECT_EQ(names(phases(task.get())), names({DONE}));
        EXPECT_EQ(orb_task_get_last_phase(task.get()), ORB_TASK_PHASE_NONE);
    }
    {
        SCOPED_TRACE("cancelled before it ran");
        /* A new task may have the address of a freed one. */
        clear_messages();
        TaskRef task;
        ASSERT_EQ(orb_reset(board, task.out()), 0);
        orb_task_cancel(task.get());
        EXPECT_EQ(orb_task_join(task.get()), ORB_ERROR_CANCELLED);
        EXPECT_EQ(names(phases(task.get())), names({DONE}));
    }
    {
        SCOPED_TRACE("bootloader gone mid-write");
        clear_messages();
        vt->vanish_after(2);
        TaskRef task;
        ASSERT_EQ(create(ORB_TASK_KIND_UPLOAD, board, 0, task.out()), 0);
        EXPECT_LT(run(task.get()), 0);
        EXPECT_EQ(names(phases(task.get())), names({WRITING, DONE}));
        EXPECT_EQ(orb_task_get_last_phase(task.get()), WRITING);
        EXPECT_EQ(orb_task_get_phase(task.get()), DONE);
    }
}

TEST_F(PhaseTest, CancelledWaitForTheButtonEndsWithDone)
{
    auto vt = plug("teensy3.2", TeensyShape::SERIAL);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);

    TaskRef task;
    ASSERT_EQ(create(ORB_TASK_KIND_UPLOAD, board, ORB_UPLOAD_WAIT, task.out()), 0);
    bool cancelled = false;
    EXPECT_EQ(run(task.get(),
                  [&] {
                      if (!cancelled && entered(task.get(), WAITING_BUTTON)) {
                          cancelled = true;
                          orb_task_cancel(task.get());
                      }
                  }),
              ORB_ERROR_CANCELLED);
    EXPECT_EQ(names(phases(task.get())), names({WAITING_BUTTON, DONE}));
    EXPECT_EQ(orb_task_get_last_phase(task.get()), WAITING_BUTTON);
}

/* A task that is no board task has kind other and no phase at all. */
TEST_F(PhaseTest, PlainTaskHasNoPhase)
{
    TaskRef task;
    ASSERT_EQ(orb_task_new(
                  "plain", [](orb_task *) { return 0; }, task.out()),
              0);
    EXPECT_EQ(orb_task_get_kind(task.get()), ORB_TASK_KIND_OTHER);
    ASSERT_EQ(orb_task_join(task.get()), 0);
    EXPECT_TRUE(phases(task.get()).empty());
    EXPECT_EQ(orb_task_get_phase(task.get()), ORB_TASK_PHASE_NONE);
    EXPECT_EQ(orb_task_get_last_phase(task.get()), ORB_TASK_PHASE_NONE);
}

TEST(PhaseNameTest, NamesEveryPhase)
{
    const std::pair<int, const char *> cases[] = {
        {ORB_TASK_PHASE_NONE, "none"},
        {ORB_TASK_PHASE_REBOOTING, "rebooting"},
        {ORB_TASK_PHASE_WAITING_BOOTLOADER, "waiting_bootloader"},
        {ORB_TASK_PHASE_WAITING_BUTTON, "waiting_button"},
        {ORB_TASK_PHASE_WRITING, "writing"},
        {ORB_TASK_PHASE_RESETTING, "resetting"},
        {ORB_TASK_PHASE_WAITING_PROGRAM, "waiting_program"},
        {ORB_TASK_PHASE_DONE, "done"},
        {8, "none"},
        {-1, "none"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(orb_task_phase_name((orb_task_phase)c.first), c.second) << c.first;
}

/* ---- The wait for the program after the reset ------------------------------------------ */

struct ProgramWaitCase {
    const char *name;
    orb_task_kind kind;
    /* How long the board takes to come back after the reset. */
    int reenumerate_ms;
    /* The task's program wait. */
    int timeout;
    int ret;
};

class ProgramWaitTest : public PhaseTest, public ::testing::WithParamInterface<ProgramWaitCase>
{
protected:
    /* The board is not dropped while it is away for longer than the default wait. */
    const char *drop_delay() const override { return "30000"; }
};

/* The option bounds the wait for the program after the reset: a board that comes back
 * later than it fails the task with a timeout in waiting_program, once the whole image is
 * written; a negative value waits without limit, longer than the default. */
TEST_P(ProgramWaitTest, BoundsTheWaitForTheProgram)
{
    const ProgramWaitCase &c = GetParam();
    auto vt = plug("teensy3.2", TeensyShape::BOOTLOADER);
    orb_board *board = find_board(*vt, CAP_UPLOAD);
    ASSERT_TRUE(board);
    vt->set_reenumerate_delay(std::chrono::milliseconds(c.reenumerate_ms));

    TaskRef task;
    ASSERT_EQ(create(c.kind, board, 0, task.out()), 0);
    ASSERT_EQ(orb_board_task_set_program_timeout(task.get(), c.timeout), 0);
    EXPECT_EQ(run(task.get()), c.ret);
    EXPECT_EQ(orb_task_get_last_phase(task.get()), WAITING_PROGRAM);
    if (c.ret == ORB_ERROR_TIMEOUT) {
        EXPECT_TRUE(
            logged("Failed to reset board '" + std::string(orb_board_get_tag(board)) + "'"));
    }
    if (c.kind == ORB_TASK_KIND_UPLOAD) {
        std::vector<uint8_t> flash = vt->flash();
        std::vector<uint8_t> image = fw.bytes();
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    }
    EXPECT_TRUE(vt->wait_for_shape(TeensyShape::SERIAL, 20s));
}

const ProgramWaitCase PROGRAM_WAIT_CASES[] = {
    {"UploadShorterThanTheBoard", ORB_TASK_KIND_UPLOAD, 1500, 300, ORB_ERROR_TIMEOUT},
    {"ResetShorterThanTheBoard", ORB_TASK_KIND_RESET, 1500, 300, ORB_ERROR_TIMEOUT},
    {"ResetLongerThanTheBoard", ORB_TASK_KIND_RESET, 300, 5000, 0},
    {"UploadWithoutLimit", ORB_TASK_KIND_UPLOAD, 9000, -1, 0},
};

INSTANTIATE_TEST_SUITE_P(Tasks, ProgramWaitTest, ::testing::ValuesIn(PROGRAM_WAIT_CASES),
                         [](const auto &info) { return std::string(info.param.name); });

/* Only upload and reset tasks wait for a program, and the wait is set before the start. */
TEST_F(PhaseTest, ProgramWaitRefusedForOtherTasks)
{
    auto vt = plug("teensy3.2", TeensyShape::SERIAL);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);

    for (orb_task_kind kind : {ORB_TASK_KIND_REBOOT, ORB_TASK_KIND_SEND}) {
        TaskRef task;
        ASSERT_EQ(create(kind, board, 0, task.out()), 0);
        EXPECT_EQ(orb_board_task_set_program_timeout(task.get(), 1000), ORB_ERROR_PARAMETER)
            << orb_task_get_name(task.get());
    }
    {
        TaskRef task;
        ASSERT_EQ(orb_task_new(
                      "plain", [](orb_task *) { return 0; }, task.out()),
                  0);
        EXPECT_EQ(orb_board_task_set_program_timeout(task.get(), 1000), ORB_ERROR_PARAMETER);
    }

    TaskRef task;
    ASSERT_EQ(create(ORB_TASK_KIND_RESET, board, 0, task.out()), 0);
    ASSERT_EQ(run(task.get()), 0);
    EXPECT_EQ(orb_board_task_set_program_timeout(task.get(), 1000), ORB_ERROR_PARAMETER);
    EXPECT_TRUE(logged("Task '" + std::string(orb_task_get_name(task.get())) +
                       "' has already been started"));
}

} // namespace
