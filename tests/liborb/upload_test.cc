// SPDX-License-Identifier: MIT
/*
 * Board tasks end to end on virtual Teensy boards: uploads across the reboot into the
 * bootloader and the reset out of it, firmware selection, reset, reboot, serial send, a
 * busy board, a bootloader that refuses reports, a board unplugged mid-upload, and several
 * boards at once. The flash of each virtual board is compared with the image byte for byte.
 */

#include "board_fixture.h"
#include "firmware_test_support.h"

#include <stdio.h>
#include <sys/stat.h>

#include <thread>

using namespace board_test;

namespace
{

/* The flash holds the image at address 0, the last block is padded with zeros, and the
 * flash is erased behind it. */
void expect_flash(const VirtualTeensy &vt, const FirmwareRef &fw)
{
    std::vector<uint8_t> flash = vt.flash();
    std::vector<uint8_t> image = fw.bytes();
    size_t block = vt.model().block_size;
    // Rounds the image size up to whole blocks: 5000 bytes in blocks of 1024 give (5000 + 1023) /
    // 1024 = 5 blocks, so end is 5120.
    size_t end = (image.size() + block - 1) / block * block;
    EXPECT_EQ(vt.refused_reports(), 0u) << "invalid write reports";
    // The checks below form iterators up to end, so a shorter flash must stop here. The assertion
    // returns from this helper alone; the calling test goes on, marked as failed.
    ASSERT_GE(flash.size(), end);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()))
        << "flash differs from the image";
    // For a 5000-byte image this covers bytes 5000 to 5119. When the image fills its last block
    // the range is empty and the check passes.
    EXPECT_TRUE(std::all_of(flash.begin() + (ptrdiff_t)image.size(), flash.begin() + (ptrdiff_t)end,
                            [](uint8_t b) { return b == 0; }))
        << "last block not padded with zeros";
    EXPECT_TRUE(std::all_of(flash.begin() + (ptrdiff_t)end, flash.end(), [](uint8_t b) {
        return b == 0xFF;
    })) << "flash not erased behind the image";
}

bool contains(const std::vector<std::string> &v, const std::string &s)
{
    // Matches a whole message, not a part of one, so callers have to give the complete text.
    return std::find(v.begin(), v.end(), s) != v.end();
}

class UploadTest : public BoardFixture
{
protected:
    // Creates an upload task, runs it to its end with step passed on to run(), and returns the
    // task's result. An error from the creation is returned as it is, and then *rresult is not
    // written. The task is released on return, so the callers compare the result pointer with
    // firmwares they hold themselves.
    int upload(orb_board *board, std::vector<orb_firmware *> fws, int flags,
               std::function<void()> step = nullptr, orb_firmware **rresult = nullptr)
    {
        TaskRef task;
        int r = orb_upload(board, fws.data(), (unsigned)fws.size(), flags, task.out());
        if (r < 0)
            return r;
        EXPECT_EQ(orb_task_get_name(task.get()), "upload@" + std::string(orb_board_get_tag(board)));
        r = run(task.get(), step);
        // The result has to be fetched while the task is still held; the TaskRef lets go of it at
        // the end of this function.
        if (rresult)
            *rresult = static_cast<orb_firmware *>(orb_task_get_result(task.get()));
        return r;
    }
};

// The parameter is the USB shape the board runs in before the upload, and the one it has to come
// back in afterwards.
class UploadRunningTest : public UploadTest, public ::testing::WithParamInterface<TeensyShape>
{
};

/* A running board is rebooted into its bootloader, written, and reset into the new
 * program; the board record survives both re-enumerations. */
TEST_P(UploadRunningTest, UploadsAcrossReboot)
{
    auto vt = plug("teensy3.2", GetParam());
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);
    // While the program runs, only the generic model is known. The exact one is checked after the
    // upload, once the bootloader has been seen.
    EXPECT_EQ(orb_board_get_model(board), ORB_MODEL_TEENSY);
    FirmwareRef fw = make_firmware("/fw/blink.hex", IMAGE_TEENSY_31_32, 5000);

    orb_firmware *result = nullptr;
    ASSERT_EQ(upload(board, {fw.get()}, 0, nullptr, &result), 0);
    EXPECT_EQ(result, fw.get());
    expect_flash(*vt, fw);
    EXPECT_EQ(vt->reset_count(), 1u);
    EXPECT_TRUE(vt->wait_for_shape(GetParam(), 10s));
    // The model learned in the bootloader stays on the record after the board has gone back to its
    // program, although the same check gave the generic model before.
    EXPECT_EQ(orb_board_get_model(board), ORB_MODEL_TEENSY32);
    EXPECT_EQ(orb_board_get_status(board), ORB_BOARD_STATUS_ONLINE);

    std::string tag = orb_board_get_tag(board);
    // The whole log is compared, so an extra, missing or reordered message fails as well. The
    // first line still says "Teensy" because it is logged before the reboot reveals the model.
    // 5000 / 1024 is about 4.9, shown as 5 kiB.
    std::vector<std::string> expected = {
        "Uploading to board '" + tag + "' (Teensy)",
        "Triggering board reboot",
        "Firmware: blink.hex",
        "Flash usage: 5 kiB (1.9%)",
        "Sending reset command",
    };
    auto l = logs();
    EXPECT_EQ(l, expected);

    /* Progress: 0, then after each 1024-byte block, ending at the image size. */
    std::vector<uint64_t> values;
    for (auto &m : progress()) {
        EXPECT_EQ(m.text, "Uploading");
        EXPECT_EQ(m.max, 5000u);
        values.push_back(m.value);
    }
    // 5000 is four blocks of 1024 and a rest of 904 bytes. The last value is therefore 5000 and
    // not 5120: the padding of the last block is not counted as progress.
    EXPECT_EQ(values, (std::vector<uint64_t>{0, 1024, 2048, 3072, 4096, 5000}));
}

INSTANTIATE_TEST_SUITE_P(Shapes, UploadRunningTest,
                         ::testing::Values(TeensyShape::SERIAL, TeensyShape::SEREMU),
                         [](const auto &info) {
                             // The shape's name becomes the end of the test's name, which
                             // GoogleTest requires to be unique and made of letters, digits and
                             // underscores.
                             return std::string(kel_virtual::teensy_shape_name(info.param));
                         });

TEST_F(UploadTest, BoardInBootloaderUploadsAtOnce)
{
    // The board starts in its bootloader, so the task has neither a reboot to trigger nor a button
    // press to wait for. The 700 bytes stay below 1 kiB and are reported in bytes.
    auto vt = plug("teensy++2.0", TeensyShape::BOOTLOADER);
    orb_board *board = find_board(*vt, CAP_UPLOAD);
    ASSERT_TRUE(board);
    FirmwareRef fw = make_firmware("small.hex", IMAGE_TEENSYPP20, 700);

    ASSERT_EQ(upload(board, {fw.get()}, 0), 0);
    expect_flash(*vt, fw);
    auto l = logs();
    EXPECT_FALSE(contains(l, "Triggering board reboot"));
    EXPECT_FALSE(contains(l, "Waiting for device (press button to reboot)..."));
    EXPECT_TRUE(contains(l, "Flash usage: 700 bytes (0.5%)"));
    // Asks the virtual board itself, which would also reveal a reboot request that was sent
    // without being logged.
    EXPECT_EQ(vt->reboot_requests(), 0u);
}

/* The program ignores the reboot request: after the usual wait the task asks for the
 * button and waits on; the press lets the upload complete. */
TEST_F(UploadTest, IgnoredRebootWaitsForButton)
{
    auto vt = plug("teensy3.2", TeensyShape::SERIAL);
    vt->set_ignore_reboot(true);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);
    FirmwareRef fw = make_firmware("fw.hex", IMAGE_TEENSY_31_32, 3000);

    bool pressed = false;
    // The step runs while the task is being driven. The message stays in the log once it is there,
    // so the flag limits the test to a single press.
    int r = upload(board, {fw.get()}, 0, [&] {
        if (!pressed && logged("Reboot didn't work, press button manually")) {
            pressed = true;
            vt->press_button();
        }
    });
    ASSERT_EQ(r, 0);
    EXPECT_TRUE(pressed);
    EXPECT_GE(vt->reboot_requests(), 1u);
    expect_flash(*vt, fw);
}

/* A program that ends while an upload waits for the button without limit: freeing the
 * pool ends the wait (the task fails) instead of joining a worker that nothing wakes. */
TEST_F(UploadTest, FreeingThePoolEndsAWaitForTheButton)
{
    auto vt = plug("teensy3.2", TeensyShape::SERIAL);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);
    FirmwareRef fw = make_firmware("fw.hex", IMAGE_TEENSY_31_32, 3000);
    orb_firmware *fws[] = {fw.get()};
    TaskRef task;
    // With ORB_UPLOAD_WAIT the task waits for the button from the start, instead of after a failed
    // reboot request.
    ASSERT_EQ(orb_upload(board, fws, 1, ORB_UPLOAD_WAIT, task.out()), 0);
    // The task must run on a worker of the fixture's pool, since the test is about what that
    // worker does when the pool is freed around it. The pool is set before the task starts.
    orb_task_set_pool(task.get(), pool);
    ASSERT_EQ(orb_task_start(task.get()), 0);
    // The pool may be freed only after the worker has reached its wait; freed earlier, the test
    // would exercise another path. The message shows that the worker is there.
    ASSERT_TRUE(drive(
        message_fd, [&] { return logged("Waiting for device (press button to reboot)..."); },
        nullptr, 20000));

    // A std::thread cannot be joined with a time limit. The freeing thread writes to this eventfd
    // when it is done, and poll() can wait for that with a limit.
    int freed = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(freed, 0);
    // orb_pool_free() has to join the worker and would block this thread for good if the wait did
    // not end, so it runs on a thread of its own.
    std::thread freeing([&] {
        orb_pool_free(pool);
        uint64_t one = 1;
        (void)!write(freed, &one, sizeof(one));
    });
    struct pollfd pfd = {freed, POLLIN, 0};
    bool ended = poll(&pfd, 1, 30000) == 1;
    EXPECT_TRUE(ended) << "orb_pool_free() did not return";
    if (!ended) {
        /* Let the worker go so that the test can end. */
        vt->press_button();
        // The monitor has to be kept going here: the worker can move on only after the board has
        // been seen in its bootloader.
        drive(
            freed, [] { return true; }, nullptr, 30000);
    }
    // The join comes before close(), because the thread still uses the descriptor for its write.
    freeing.join();
    close(freed);
    // The fixture's pointer would otherwise refer to a pool that has already been freed.
    pool = nullptr;

    // The test's own reference keeps the task alive beyond the pool, so its status and return
    // value can still be read. The wait ends as a cancellation, not as a timeout.
    ASSERT_EQ(orb_task_get_status(task.get()), ORB_TASK_STATUS_FINISHED);
    EXPECT_EQ(orb_task_get_return_value(task.get()), ORB_ERROR_CANCELLED);
    EXPECT_TRUE(logged("Wait ended: the thread pool is being freed"));
}

/* Only the second of three candidates fits the board: it is uploaded and is the task's
 * result. A board whose model is known only from the bootloader chooses after the reboot. */
TEST_F(UploadTest, SelectsCompatibleFirmware)
{
    auto vt = plug("teensy3.6", TeensyShape::SERIAL);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);
    FirmwareRef lc = make_firmware("lc.hex", IMAGE_TEENSY_LC, 2000, 1);
    FirmwareRef t36 = make_firmware("t36.hex", IMAGE_TEENSY_36, 4000, 2);
    FirmwareRef t32 = make_firmware("t32.hex", IMAGE_TEENSY_31_32, 3000, 3);

    orb_firmware *result = nullptr;
    // The matching firmware is in the middle of the list, so picking simply the first or the last
    // candidate would fail the test.
    ASSERT_EQ(upload(board, {lc.get(), t36.get(), t32.get()}, 0, nullptr, &result), 0);
    EXPECT_EQ(result, t36.get());
    expect_flash(*vt, t36);
}

// One case of a refused upload: the board, the shape it starts in, the candidates in order, and
// the exact error message. The name becomes part of the test's name and must suit GoogleTest,
// hence "NoneOfSeveral" without spaces.
struct Incompatible {
    const char *name;
    const char *board_model;
    TeensyShape shape;
    std::vector<ImageKind> images;
    /* "%t" stands for the board's tag. */
    std::string message;
};

class IncompatibleTest : public UploadTest, public ::testing::WithParamInterface<Incompatible>
{
};

TEST_P(IncompatibleTest, FailsWithMessage)
{
    const Incompatible &c = GetParam();
    auto vt = plug(c.board_model, c.shape);
    // The capability to wait for follows from the starting shape: a board in its bootloader offers
    // uploads, a running one offers CAP_RUN.
    orb_board *board = find_board(*vt, c.shape == TeensyShape::BOOTLOADER ? CAP_UPLOAD : CAP_RUN);
    ASSERT_TRUE(board);
    std::vector<FirmwareRef> refs;
    std::vector<orb_firmware *> fws;
    for (size_t i = 0; i < c.images.size(); i++) {
        std::string name = "fw" + std::to_string(i) + ".hex";
        // Files are numbered from zero in candidate order, which is why the messages with a single
        // candidate name 'fw0.hex'.
        refs.push_back(make_firmware(name.c_str(), c.images[i], 2048, (uint32_t)i));
        fws.push_back(refs.back().get());
    }

    EXPECT_EQ(upload(board, fws, 0), ORB_ERROR_UNSUPPORTED);
    std::string message = c.message;
    // Replaces the first "%t" alone, which is enough as long as a message holds no more than one.
    // Messages without it are compared unchanged.
    if (size_t pos = message.find("%t"); pos != std::string::npos)
        message.replace(pos, 2, orb_board_get_tag(board));
    EXPECT_EQ(errors(), std::vector<std::string>{message});
    // The refusal must come before the first write. In the case that starts in a running program
    // this holds even though the board has already been rebooted.
    EXPECT_EQ(vt->accepted_reports(), 0u);
}

// The message depends on the candidates. With several, none is named; with one of a known kind,
// the models it fits are listed, and an image for Teensy 3.1 and 3.2 lists both; with one of an
// unknown kind, the board is named instead.
INSTANTIATE_TEST_SUITE_P(
    Cases, IncompatibleTest,
    ::testing::Values(Incompatible{"NoneOfSeveral",
                                   "teensy3.2",
                                   TeensyShape::BOOTLOADER,
                                   {IMAGE_TEENSY_LC, IMAGE_TEENSY_36},
                                   "No firmware is compatible with '%t' (Teensy 3.2)"},
                      Incompatible{"OneModel",
                                   "teensy3.2",
                                   TeensyShape::BOOTLOADER,
                                   {IMAGE_TEENSY_LC},
                                   "Firmware 'fw0.hex' is only compatible with Teensy LC"},
                      Incompatible{
                          "TwoModels",
                          "teensy3.6",
                          TeensyShape::BOOTLOADER,
                          {IMAGE_TEENSY_31_32},
                          "Firmware 'fw0.hex' is only compatible with Teensy 3.1 and Teensy 3.2"},
                      Incompatible{"Unrecognised",
                                   "teensy3.2",
                                   TeensyShape::BOOTLOADER,
                                   {IMAGE_UNKNOWN},
                                   "Firmware 'fw0.hex' is not compatible with '%t'"},
                      /* Known only once the bootloader is up: the board is rebooted first. */
                      Incompatible{"AfterReboot",
                                   "teensy3.5",
                                   TeensyShape::SERIAL,
                                   {IMAGE_TEENSY_LC},
                                   "Firmware 'fw0.hex' is only compatible with Teensy LC"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(UploadTest, NoCheckUploadsFirstFirmware)
{
    auto vt = plug("teensy3.5", TeensyShape::BOOTLOADER);
    orb_board *board = find_board(*vt, CAP_UPLOAD);
    ASSERT_TRUE(board);
    FirmwareRef fw = make_firmware("raw.bin.hex", IMAGE_UNKNOWN, 1500);
    FirmwareRef other = make_firmware("t35.hex", IMAGE_TEENSY_35, 1500, 9);

    orb_firmware *result = nullptr;
    // The second candidate would fit this board and the first is not recognised. With the check
    // switched off the first is taken all the same, so order decides and not compatibility.
    ASSERT_EQ(upload(board, {fw.get(), other.get()}, ORB_UPLOAD_NOCHECK, nullptr, &result), 0);
    EXPECT_EQ(result, fw.get());
    expect_flash(*vt, fw);
}

TEST_F(UploadTest, NoResetLeavesBootloader)
{
    auto vt = plug("teensy3.2", TeensyShape::SERIAL);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);
    FirmwareRef fw = make_firmware("fw.hex", IMAGE_TEENSY_31_32, 2100);

    ASSERT_EQ(upload(board, {fw.get()}, ORB_UPLOAD_NORESET), 0);
    expect_flash(*vt, fw);
    EXPECT_EQ(vt->reset_count(), 0u);
    // Without the reset the board has to stay in its bootloader, and the last message tells the
    // user that a reset is still due.
    EXPECT_EQ(vt->shape(), TeensyShape::BOOTLOADER);
    auto l = logs();
    EXPECT_EQ(l.back(), "Firmware uploaded, reset the board to use it");
    EXPECT_FALSE(contains(l, "Sending reset command"));
}

/* A bootloader that refuses reports for a while is retried; one that refuses them past
 * the retry time fails the task with an I/O error. */
TEST_F(UploadTest, RefusedReportsAreRetried)
{
    auto vt = plug("teensy3.2", TeensyShape::BOOTLOADER);
    orb_board *board = find_board(*vt, CAP_UPLOAD);
    ASSERT_TRUE(board);
    vt->refuse_writes(30);
    FirmwareRef fw = make_firmware("fw.hex", IMAGE_TEENSY_31_32, 4096);

    ASSERT_EQ(upload(board, {fw.get()}, 0), 0);
    /* Four blocks and the reset command, none of them invalid. */
    EXPECT_EQ(vt->accepted_reports(), 5u);
    expect_flash(*vt, fw);
    // The refusals that were overcome by retrying must not show up as errors, since the upload as
    // a whole succeeded.
    EXPECT_TRUE(errors().empty());
}

TEST_F(UploadTest, ReportsRefusedTooLongFail)
{
    auto vt = plug("teensy3.2", TeensyShape::BOOTLOADER);
    orb_board *board = find_board(*vt, CAP_UPLOAD);
    ASSERT_TRUE(board);
    // The 30 seconds are meant to outlast the task's retry time, so that it gives up while the
    // board is still refusing.
    vt->refuse_writes_for(30s);
    FirmwareRef fw = make_firmware("fw.hex", IMAGE_TEENSY_31_32, 4096);

    EXPECT_EQ(upload(board, {fw.get()}, 0), ORB_ERROR_IO);
    EXPECT_EQ(errors().size(), 1u);
    EXPECT_EQ(vt->accepted_reports(), 0u);
    // Refusing reports is not the same as being gone: the board stays online, unlike in the test
    // that unplugs it.
    EXPECT_EQ(orb_board_get_status(board), ORB_BOARD_STATUS_ONLINE);
}

/* Unplugged in the middle of the upload: the task fails with a message, the board goes
 * missing and is dropped after the delay, and the board becomes free for a new task. */
TEST_F(UploadTest, UnpluggedMidUpload)
{
    auto vt = plug("teensy3.2", TeensyShape::BOOTLOADER);
    orb_board *board = find_board(*vt, CAP_UPLOAD);
    ASSERT_TRUE(board);
    // The monitor gives up the board when it is dropped. This reference keeps the record valid for
    // the checks after that, and the unref at the end of the test balances it.
    orb_board_ref(board);
    // The image below takes 20 blocks of 1024 bytes, so a board that vanishes after 5 is gone well
    // before the last one.
    vt->vanish_after(5);
    FirmwareRef fw = make_firmware("fw.hex", IMAGE_TEENSY_31_32, 20 * 1024);

    /* The removal ends the send at once, naming the board rather than a device path; a
     * refused report would be retried instead. */
    std::string tag = orb_board_get_tag(board);
    int r = upload(board, {fw.get()}, 0);
    EXPECT_EQ(r, ORB_ERROR_NOT_FOUND);
    EXPECT_EQ(errors(), std::vector<std::string>{"Board '" + tag + "' has disappeared"});

    // The task ends at the removal, but the drop follows after a delay, so the test has to keep
    // waiting for the status to change.
    EXPECT_TRUE(
        wait_until([&] { return orb_board_get_status(board) == ORB_BOARD_STATUS_DROPPED; }, 30000));
    {
        // The events are shared state guarded by the mutex. The inner scope gives the lock back
        // before the test goes on to run another task.
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<orb_monitor_event> seen;
        for (auto &[b, ev] : events) {
            if (b == board)
                seen.push_back(ev);
        }
        // Guards the index below: with fewer than two events, size() - 2 would wrap around. Only
        // the last two are compared, because events such as the board's arrival come before them.
        ASSERT_GE(seen.size(), 2u);
        EXPECT_EQ(seen[seen.size() - 2], ORB_MONITOR_EVENT_DISAPPEARED);
        EXPECT_EQ(seen.back(), ORB_MONITOR_EVENT_DROPPED);
    }

    /* The failed task left the board free; a command on the dropped board fails cleanly. */
    clear_messages();
    TaskRef reboot;
    // The task can be created even for a dropped board; the missing capability is found when it
    // runs, so the error comes from run().
    ASSERT_EQ(orb_reboot(board, reboot.out()), 0);
    EXPECT_EQ(run(reboot.get()), ORB_ERROR_MODE);
    orb_board_unref(board);
}

TEST_F(UploadTest, SeveralBoardsAtOnce)
{
    const char *models[] = {"teensy3.2", "teensylc", "teensy3.6"};
    const ImageKind *kinds[] = {&IMAGE_TEENSY_31_32, &IMAGE_TEENSY_LC, &IMAGE_TEENSY_36};
    // Four threads leave a worker for each of the three tasks, so no upload has to wait for
    // another to finish.
    ASSERT_EQ(orb_pool_set_max_threads(pool, 4), 0);

    std::vector<std::shared_ptr<VirtualTeensy>> vts;
    std::vector<orb_board *> boards;
    std::vector<FirmwareRef> fws;
    for (int i = 0; i < 3; i++) {
        // The middle board starts in its bootloader and the others in their program, so one upload
        // can write at once while two go through a reboot.
        vts.push_back(plug(models[i], i == 1 ? TeensyShape::BOOTLOADER : TeensyShape::SERIAL));
        boards.push_back(find_board(*vts.back()));
        ASSERT_TRUE(boards.back());
        // The sizes are 3000, 4000 and 5000 bytes. Together with the different kinds this makes a
        // mix-up between the boards show in the flash comparison.
        fws.push_back(make_firmware("fw.hex", *kinds[i], 3000 + 1000 * (size_t)i, (uint32_t)i));
    }

    // Holding the references through pointers keeps every TaskRef at its address while the vector
    // grows.
    std::vector<std::unique_ptr<TaskRef>> tasks;
    std::vector<orb_task *> raw;
    for (int i = 0; i < 3; i++) {
        tasks.push_back(std::make_unique<TaskRef>());
        // This one-element list ends with the loop's pass, long before the tasks run, so
        // orb_upload() must not rely on the caller's array after it returns.
        orb_firmware *fw = fws[i].get();
        ASSERT_EQ(orb_upload(boards[i], &fw, 1, 0, tasks.back()->out()), 0);
        raw.push_back(tasks.back()->get());
    }
    /* All three run on their own workers while this thread refreshes the monitor. */
    EXPECT_EQ(run_tasks(raw), (std::vector<int>{0, 0, 0}));
    for (int i = 0; i < 3; i++)
        expect_flash(*vts[i], fws[i]);
}

/* A host without an event loop joins the task on the monitor's thread: the task runs there
 * and its waits refresh the monitor themselves. */
TEST_F(UploadTest, JoinedOnMonitorThread)
{
    auto vt = plug("teensy3.2", TeensyShape::SEREMU);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);
    FirmwareRef fw = make_firmware("fw.hex", IMAGE_TEENSY_31_32, 2048);
    orb_firmware *f = fw.get();

    TaskRef task;
    ASSERT_EQ(orb_upload(board, &f, 1, 0, task.out()), 0);
    EXPECT_EQ(orb_task_join(task.get()), 0);
    expect_flash(*vt, fw);
}

/* ---- Creation ---------------------------------------------------------------------------- */

TEST_F(UploadTest, BusyBoardRefusesSecondTask)
{
    auto vt = plug("teensy3.2", TeensyShape::BOOTLOADER);
    orb_board *board = find_board(*vt, CAP_UPLOAD);
    ASSERT_TRUE(board);
    std::string tag = orb_board_get_tag(board);
    FirmwareRef fw = make_firmware("fw.hex", IMAGE_TEENSY_31_32, 1024);
    orb_firmware *f = fw.get();

    auto upload_task = std::make_unique<TaskRef>();
    // The task is not started in this test: creating it is enough to reserve the board.
    ASSERT_EQ(orb_upload(board, &f, 1, 0, upload_task->out()), 0);

    orb_task *other = nullptr;
    EXPECT_EQ(orb_reset(board, &other), ORB_ERROR_BUSY);
    // A refused creation hands out no task, so there is nothing for the caller to release.
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(errors(),
              std::vector<std::string>{"Board '" + tag + "' is busy on task 'upload@" + tag + "'"});
    const char data[] = "x";
    EXPECT_EQ(orb_send(board, data, 1, &other), ORB_ERROR_BUSY);

    /* Releasing the unstarted task frees the board and the firmware reference. */
    upload_task.reset();
    // The one reference left is the test's own; the task held a second one while it existed.
    EXPECT_EQ(fw.get()->refcount, 1);
    TaskRef reset;
    EXPECT_EQ(orb_reset(board, reset.out()), 0);
}

TEST_F(UploadTest, CreationChecksFirmwares)
{
    auto vt = plug("teensy3.2", TeensyShape::BOOTLOADER);
    orb_board *board = find_board(*vt, CAP_UPLOAD);
    ASSERT_TRUE(board);
    FirmwareRef fw = make_firmware("fw.hex", IMAGE_TEENSY_31_32, 1024);

    orb_task *task = nullptr;
    EXPECT_EQ(orb_upload(board, nullptr, 0, 0, &task), ORB_ERROR_PARAMETER);
    orb_firmware *f = fw.get();
    // Here the list is valid and only the count is zero, which is refused just like the missing
    // list above.
    EXPECT_EQ(orb_upload(board, &f, 0, 0, &task), ORB_ERROR_PARAMETER);
    EXPECT_EQ(task, nullptr);

    /* More candidates than an upload considers: a warning, and only the first 256 kept. */
    std::vector<orb_firmware *> many(300, fw.get());
    clear_messages();
    {
        // The scope releases the task before the last check, so that its references can be seen to
        // be gone.
        TaskRef t;
        ASSERT_EQ(orb_upload(board, many.data(), (unsigned)many.size(), 0, t.out()), 0);
        EXPECT_EQ(logs(ORB_LOG_WARNING),
                  std::vector<std::string>{"Cannot select more than 256 firmwares per upload"});
        // The same firmware stands in all 300 places, and each kept candidate takes a reference of
        // its own: 1 + 256 = 257. The 44 cut off take none.
        EXPECT_EQ(fw.get()->refcount, 1 + ORB_UPLOAD_MAX_FIRMWARES);
    }
    EXPECT_EQ(fw.get()->refcount, 1);
}

/* ---- Reset and reboot -------------------------------------------------------------------- */

struct ResetCase {
    const char *name;
    TeensyShape shape;
    // The reset command is given to the bootloader, so a running board has to be rebooted into it
    // first, while a board already there does not.
    bool reboots;
};

class ResetTest : public UploadTest, public ::testing::WithParamInterface<ResetCase>
{
};

TEST_P(ResetTest, ResetsIntoProgram)
{
    auto vt = plug("teensy3.2", GetParam().shape);
    orb_board *board = find_board(*vt);
    ASSERT_TRUE(board);

    TaskRef task;
    ASSERT_EQ(orb_reset(board, task.out()), 0);
    EXPECT_EQ(orb_task_get_name(task.get()), "reset@" + std::string(orb_board_get_tag(board)));
    ASSERT_EQ(run(task.get()), 0);
    EXPECT_EQ(vt->reset_count(), 1u);
    // Checked without any further wait: the task may end only after the monitor has seen the board
    // running its program again.
    EXPECT_TRUE(orb_board_get_capabilities(board) & CAP_RUN);
    EXPECT_EQ(logged("Triggering board reboot"), GetParam().reboots);
    EXPECT_TRUE(logged("Sending reset command"));
}

INSTANTIATE_TEST_SUITE_P(Shapes, ResetTest,
                         ::testing::Values(ResetCase{"Running", TeensyShape::SERIAL, true},
                                           ResetCase{"Bootloader", TeensyShape::BOOTLOADER, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(UploadTest, RebootEntersBootloader)
{
    auto vt = plug("teensy3.2", TeensyShape::SEREMU);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);

    TaskRef task;
    ASSERT_EQ(orb_reboot(board, task.out()), 0);
    ASSERT_EQ(run(task.get()), 0);
    EXPECT_TRUE(orb_board_get_capabilities(board) & CAP_UPLOAD);
    EXPECT_EQ(vt->shape(), TeensyShape::BOOTLOADER);

    // Clears the first task's log; otherwise its reboot message would fail the last check of this
    // test.
    clear_messages();
    // The first task is still held at this point. Its being finished is enough to free the board
    // for a new one.
    TaskRef again;
    ASSERT_EQ(orb_reboot(board, again.out()), 0);
    ASSERT_EQ(run(again.get()), 0);
    EXPECT_TRUE(logged("Board is already in bootloader mode"));
    EXPECT_FALSE(logged("Triggering board reboot"));
}

TEST_F(UploadTest, RebootIgnoredTimesOut)
{
    auto vt = plug("teensy3.2", TeensyShape::SERIAL);
    vt->set_ignore_reboot(true);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);

    TaskRef task;
    ASSERT_EQ(orb_reboot(board, task.out()), 0);
    // An upload would go on to ask for the button here; a plain reboot gives up with a timeout and
    // a single error.
    EXPECT_EQ(run(task.get()), ORB_ERROR_TIMEOUT);
    EXPECT_EQ(errors(), std::vector<std::string>{"Failed to reboot board '" +
                                                 std::string(orb_board_get_tag(board)) + "'"});
}

/* ---- Send -------------------------------------------------------------------------------- */

std::vector<uint64_t> progress_values(const std::vector<Message> &p, uint64_t max)
{
    std::vector<uint64_t> v;
    for (auto &m : p) {
        // The text and the maximum are checked here for every message, so that the callers have
        // only the values left to compare.
        EXPECT_EQ(m.text, "Sending");
        EXPECT_EQ(m.max, max);
        v.push_back(m.value);
    }
    return v;
}

std::string pattern(size_t size)
{
    // Repeats the alphabet. As 1024 is not a multiple of 26, the blocks of a send begin with
    // different letters ('a', 'k', 'u'), and a lost or swapped block shows in the comparison.
    std::string s;
    for (size_t i = 0; i < size; i++)
        s.push_back((char)('a' + i % 26));
    return s;
}

class SendTest : public UploadTest, public ::testing::WithParamInterface<TeensyShape>
{
};

TEST_P(SendTest, SendsBuffer)
{
    auto vt = plug("teensy3.2", GetParam());
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);
    std::string data = pattern(2500);

    TaskRef task;
    ASSERT_EQ(orb_send(board, data.data(), data.size(), task.out()), 0);
    EXPECT_EQ(orb_task_get_name(task.get()), "send@" + std::string(orb_board_get_tag(board)));
    ASSERT_EQ(run(task.get()), 0);
    // The end of the task does not mean that the virtual board has read everything yet, so the
    // output is awaited before it is compared.
    ASSERT_TRUE(vt->wait_host_output(data.size(), 10s));
    EXPECT_EQ(vt->host_output(), data);
    // The 2500 bytes go out as 1024, 1024 and 452. For a buffer the values are the offsets at
    // which the blocks start, so 2500 itself is not reported.
    EXPECT_EQ(progress_values(progress(), 2500), (std::vector<uint64_t>{0, 1024, 2048}));
}

TEST_P(SendTest, SendsFile)
{
    auto vt = plug("teensy3.2", GetParam());
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);
    std::string data = pattern(2500);
    /* A directory of its own: the shapes run as parallel processes. */
    orbfw_test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir.write("send.txt", data);

    TaskRef task;
    ASSERT_EQ(orb_send_file(board, path.c_str(), task.out()), 0);
    ASSERT_EQ(run(task.get()), 0);
    ASSERT_TRUE(vt->wait_host_output(data.size(), 10s));
    EXPECT_EQ(vt->host_output(), data);
    // Unlike a send from memory, a send from a file reports the full size at the end as well.
    EXPECT_EQ(progress_values(progress(), 2500), (std::vector<uint64_t>{0, 1024, 2048, 2500}));
}

INSTANTIATE_TEST_SUITE_P(Shapes, SendTest,
                         ::testing::Values(TeensyShape::SERIAL, TeensyShape::SEREMU),
                         [](const auto &info) {
                             return std::string(kel_virtual::teensy_shape_name(info.param));
                         });

TEST_F(UploadTest, SendFileCreationErrors)
{
    auto vt = plug("teensy3.2", TeensyShape::SERIAL);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);
    orbfw_test::TempDir scratch;
    ASSERT_FALSE(scratch.path().empty());
    std::string dir = scratch.path();
    std::string empty = scratch.write("empty.txt", "");
    // The directory is missing too, not just the file, and the result is still the plain message
    // that the file does not exist.
    std::string missing = scratch.file("missing/none.txt");
    /* A FIFO would block the creation until a writer comes, a device never ends. */
    std::string fifo = scratch.file("send.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    struct {
        std::string path;
        int code;
        std::string message;
    } cases[] = {
        {empty, ORB_ERROR_UNSUPPORTED,
         "Failed to read size of '" + empty + "', is it a regular file?"},
        {dir, ORB_ERROR_UNSUPPORTED, "Failed to read size of '" + dir + "', is it a regular file?"},
        {missing, ORB_ERROR_NOT_FOUND, "File '" + missing + "' does not exist"},
        {fifo, ORB_ERROR_UNSUPPORTED, "File '" + fifo + "' is not a regular file"},
        {"/dev/zero", ORB_ERROR_UNSUPPORTED, "File '/dev/zero' is not a regular file"},
    };
    for (auto &c : cases) {
        // The errors are compared as a complete list, so those of the case before have to go
        // first.
        clear_messages();
        orb_task *task = nullptr;
        EXPECT_EQ(orb_send_file(board, c.path.c_str(), &task), c.code) << c.path;
        EXPECT_EQ(task, nullptr);
        EXPECT_EQ(errors(), std::vector<std::string>{c.message});
    }

    /* Every failed creation left the board free. */
    TaskRef task;
    EXPECT_EQ(orb_send(board, "x", 1, task.out()), 0);
}

/* A file that shrinks between the creation of the task and its run: the send fails and
 * says how much was sent, instead of reporting the whole size as sent. */
TEST_F(UploadTest, SendFileThatShrankFails)
{
    auto vt = plug("teensy3.2", TeensyShape::SERIAL);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);
    std::string data = pattern(100000);
    orbfw_test::TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    std::string path = dir.write("shrinks.txt", data);

    TaskRef task;
    ASSERT_EQ(orb_send_file(board, path.c_str(), task.out()), 0);
    // The size of 100000 was taken when the task was created, and the file is cut before the task
    // runs, so the reading ends after 3000 bytes.
    ASSERT_EQ(truncate(path.c_str(), 3000), 0);
    EXPECT_EQ(run(task.get()), ORB_ERROR_IO);
    EXPECT_EQ(errors(), std::vector<std::string>{"File '" + path +
                                                 "' shrank while it was sent: 3000 of 100000 "
                                                 "bytes sent"});
    ASSERT_TRUE(vt->wait_host_output(3000, 10s));
    // What was read before the early end still has to arrive, complete and in order, and match the
    // count given in the message.
    EXPECT_EQ(vt->host_output(), data.substr(0, 3000));
    for (const Message &m : progress())
        EXPECT_LT(m.value, 100000u);
}

TEST_F(UploadTest, SendToBootloaderFails)
{
    auto vt = plug("teensy3.2", TeensyShape::BOOTLOADER);
    orb_board *board = find_board(*vt, CAP_UPLOAD);
    ASSERT_TRUE(board);

    TaskRef task;
    // The creation does not look at the board's mode; the task itself finds that the bootloader
    // offers no serial I/O.
    ASSERT_EQ(orb_send(board, "hello", 5, task.out()), 0);
    EXPECT_EQ(run(task.get()), ORB_ERROR_MODE);
    EXPECT_EQ(errors(), std::vector<std::string>{"Board '" + std::string(orb_board_get_tag(board)) +
                                                 "' is not available for serial I/O"});
}

} // namespace
