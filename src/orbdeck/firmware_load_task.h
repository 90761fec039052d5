// SPDX-License-Identifier: MIT
/*
 * FirmwareLoadTask: loads one or more firmware files on a thread of its own, so that a
 * huge or slow file (a sparse file of many gigabytes, a file on a stalled network share)
 * never blocks the event loop of the thread that asked for it.
 *
 * Status: ready → pending (start(), on the calling thread) → running → finished (on the
 * loading thread). It succeeds when every file loads; its result is then a FirmwareList
 * with the images in the order of the names. The first file that fails ends the task: the
 * library has reported that failure once (through the message handler), and the listeners
 * get its text through notifyLog at error level before the finished notification.
 *
 * The loading thread keeps the task alive until it is done, whoever still holds a handle.
 */

#ifndef ORBDECK_FIRMWARE_LOAD_TASK_H
#define ORBDECK_FIRMWARE_LOAD_TASK_H

#include <functional>
#include <memory>
#include <vector>

#include <QStringList>

#include "firmware.h"
#include "task.h"

using FirmwareList = std::vector<std::shared_ptr<Firmware>>;

class FirmwareLoadTask : public Task
{
public:
    explicit FirmwareLoadTask(const QStringList &filenames);

    /* Starts the loading thread the first time; true in every case. */
    bool start() override;

    QStringList filenames() const { return filenames_; }

    /* The images of a finished, successful load task (empty otherwise). */
    static FirmwareList firmwares(const TaskInterface &task);
    /* Number of loads whose thread is still running, in the whole process. */
    static int runningCount();

    /* Loads every file into @fws, on the calling thread; false at the first failure, whose
       text is then orb_error_last_message() on this thread. */
    static bool loadAll(const QStringList &filenames, FirmwareList *fws);
    /* Runs @f on a detached thread counted by runningCount(); false when no thread can be
       started (reported). */
    static bool runDetached(std::function<void()> f);

private:
    void run();

    QStringList filenames_;
};

#endif
