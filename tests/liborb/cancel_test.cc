// SPDX-License-Identifier: MIT
/*
 * Cancelling board tasks on virtual Teensy boards: a wait without limit ends at once, an
 * upload stops between blocks and leaves the bootloader ready for the next upload, a task
 * cancelled before it runs never touches the board, and a finished task is left alone. In
 * every case the board is free again for a new task.
 */

#include "board_fixture.h"

using namespace board_test;

namespace
{

class CancelTest : public BoardFixture
{
protected:
    /* Uploads fw to board and expects success and the image in the flash. */
    void upload_again(orb_board *board, const VirtualTeensy &vt, const FirmwareRef &fw)
    {
        clear_messages();
        orb_firmware *fws[] = {fw.get()};
        TaskRef task;
        ASSERT_EQ(orb_upload(board, fws, 1, ORB_UPLOAD_NORESET, task.out()), 0);
        ASSERT_EQ(run(task.get()), 0);
        std::vector<uint8_t> flash = vt.flash();
        std::vector<uint8_t> image = fw.bytes();
        ASSERT_GE(flash.size(), image.size());
        EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    }
};

TEST_F(CancelTest, EndsWaitWithoutLimit)
{
    auto vt = plug("teensy3.2", TeensyShape::SERIAL);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);
    FirmwareRef fw = make_firmware("fw.hex", IMAGE_TEENSY_31_32, 3000);
    orb_firmware *fws[] = {fw.get()};

    TaskRef task;
    ASSERT_EQ(orb_upload(board, fws, 1, ORB_UPLOAD_WAIT, task.out()), 0);
    bool cancelled = false;
    int r = run(task.get(), [&] {
        if (!cancelled && logged("Waiting for device (press button to reboot)...")) {
            cancelled = true;
            orb_task_cancel(task.get());
        }
    });
    EXPECT_TRUE(cancelled);
    EXPECT_EQ(r, ORB_ERROR_CANCELLED);
    EXPECT_TRUE(orb_task_is_cancelled(task.get()));
    EXPECT_EQ(vt->reboot_requests(), 0u);

    /* The board is free: the button brings up the bootloader and an upload works. */
    vt->press_button();
    ASSERT_TRUE(find_board(*vt, CAP_UPLOAD));
    upload_again(board, *vt, fw);
}

TEST_F(CancelTest, StopsUploadBetweenBlocks)
{
    auto vt = plug("teensy3.2", TeensyShape::BOOTLOADER);
    orb_board *board = find_board(*vt, CAP_UPLOAD);
    ASSERT_TRUE(board);
    FirmwareRef fw = make_firmware("fw.hex", IMAGE_TEENSY_31_32, 64 * 1024);
    orb_firmware *fws[] = {fw.get()};

    TaskRef task;
    ASSERT_EQ(orb_upload(board, fws, 1, 0, task.out()), 0);
    orb_task_set_callback(
        task.get(),
        [](const orb_message_data *msg, void *udata) {
            if (msg->type == ORB_MESSAGE_PROGRESS && msg->progress.value > 0)
                orb_task_cancel(static_cast<orb_task *>(udata));
        },
        task.get());
    EXPECT_EQ(orb_task_join(task.get()), ORB_ERROR_CANCELLED);

    auto p = progress();
    ASSERT_FALSE(p.empty());
    EXPECT_LT(p.back().value, p.back().max) << "the upload ran to its end";
    EXPECT_TRUE(orb_board_get_capabilities(board) & CAP_UPLOAD);
    upload_again(board, *vt, fw);
}

TEST_F(CancelTest, TaskCancelledBeforeItRuns)
{
    auto vt = plug("teensy3.2", TeensyShape::SERIAL);
    orb_board *board = find_board(*vt, CAP_RUN);
    ASSERT_TRUE(board);

    TaskRef task;
    ASSERT_EQ(orb_reboot(board, task.out()), 0);
    orb_task_cancel(task.get());
    EXPECT_EQ(orb_task_join(task.get()), ORB_ERROR_CANCELLED);
    EXPECT_EQ(vt->reboot_requests(), 0u);
    EXPECT_FALSE(
        logged("Rebooting board '" + std::string(orb_board_get_tag(board)) + "' (Teensy)"));

    TaskRef next;
    EXPECT_EQ(orb_reboot(board, next.out()), 0) << "the board stayed busy";
}

TEST_F(CancelTest, FinishedTaskKeepsItsResult)
{
    auto vt = plug("teensy3.2", TeensyShape::BOOTLOADER);
    orb_board *board = find_board(*vt, CAP_UPLOAD);
    ASSERT_TRUE(board);

    TaskRef task;
    ASSERT_EQ(orb_reboot(board, task.out()), 0);
    ASSERT_EQ(run(task.get()), 0);
    orb_task_cancel(task.get());
    EXPECT_EQ(orb_task_get_return_value(task.get()), 0);
    EXPECT_FALSE(orb_task_is_cancelled(task.get()));
}

} // namespace
