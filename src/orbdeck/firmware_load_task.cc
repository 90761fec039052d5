// SPDX-License-Identifier: MIT
/* Firmware files loaded on a thread of their own. */

#include "firmware_load_task.h"

#include <atomic>
#include <system_error>
#include <thread>

namespace
{

// Loads firmware files away from the calling thread: start() marks the task pending and hands
// run() to runDetached(), and run() collects the images with loadAll() and reports the end from
// the loading thread. The counter is atomic because the calling threads raise it while the
// detached ones lower it.
std::atomic<int> running_loads{0};

} // namespace

FirmwareLoadTask::FirmwareLoadTask(const QStringList &filenames) : filenames_(filenames)
{
    name_ = QStringLiteral("load");
}

bool FirmwareLoadTask::runDetached(std::function<void()> f)
{
    // Counted before the thread exists, so runningCount() includes the load as soon as this
    // returns; the catch block takes it back when no thread starts.
    running_loads++;
    try {
        /* Detached: nobody joins a load. A program that quits while a file still loads
           leaves without waiting for it (see runningCount()). */
        std::thread([f]() {
            f();
            running_loads--;
        }).detach();
    } catch (const std::system_error &) {
        running_loads--;
        orb_log(ORB_LOG_ERROR, "Cannot start a thread to load the firmware");
        return false;
    }
    return true;
}

bool FirmwareLoadTask::loadAll(const QStringList &filenames, FirmwareList *fws)
{
    for (const QString &filename : filenames) {
        std::shared_ptr<Firmware> fw = Firmware::load(filename);
        // Images loaded before the failing one stay in @fws.
        if (!fw)
            return false;
        fws->push_back(std::move(fw));
    }
    return true;
}

bool FirmwareLoadTask::start()
{
    if (status() != ORB_TASK_STATUS_READY)
        return true;
    reportPending();

    std::shared_ptr<Task> self = shared_from_this();
    if (!runDetached([self]() { static_cast<FirmwareLoadTask *>(self.get())->run(); })) {
        reportLog(ORB_LOG_ERROR, QString::fromUtf8(orb_error_last_message()));
        reportFinished(false, {});
    }
    return true;
}

void FirmwareLoadTask::run()
{
    reportStarted();

    auto fws = std::make_shared<FirmwareList>();
    if (!loadAll(filenames_, fws.get())) {
        /* Firmware::load() has reported it; the listeners still learn why. */
        reportLog(ORB_LOG_ERROR, QString::fromUtf8(orb_error_last_message()));
        reportFinished(false, {});
        return;
    }
    reportFinished(true, std::static_pointer_cast<void>(fws));
}

FirmwareList FirmwareLoadTask::firmwares(const TaskInterface &task)
{
    // The result is an untyped pointer, so the task's class is checked before it is cast back to a
    // FirmwareList.
    if (!task.success() || !std::dynamic_pointer_cast<FirmwareLoadTask>(task.task()))
        return {};
    auto fws = std::static_pointer_cast<FirmwareList>(task.result());
    return fws ? *fws : FirmwareList();
}

int FirmwareLoadTask::runningCount()
{
    return running_loads.load();
}
