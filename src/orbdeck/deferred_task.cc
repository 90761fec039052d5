// SPDX-License-Identifier: MIT
/* A board-library task created off the calling thread, then run and passed on. */

#include "deferred_task.h"

#include "firmware_load_task.h"

DeferredOrbTask::DeferredOrbTask(const QString &name, orb_task_kind kind, orb_pool *pool,
                                 Create create)
    : pool_(pool), create_(std::move(create))
{
    name_ = name;
    kind_ = kind;
}

void DeferredOrbTask::cancel()
{
    cancelled_ = true;
    TaskInterface task;
    {
        std::lock_guard<std::mutex> lock(task_lock_);
        task = task_;
    }
    task.cancel();
}

bool DeferredOrbTask::start()
{
    if (status() != ORB_TASK_STATUS_READY)
        return true;
    reportPending();
    std::shared_ptr<Task> self = shared_from_this();
    if (!FirmwareLoadTask::runDetached(
            [self]() { static_cast<DeferredOrbTask *>(self.get())->run(); }))
        fail();
    return true;
}

void DeferredOrbTask::fail()
{
    reportLog(ORB_LOG_ERROR, QString::fromUtf8(orb_error_last_message()));
    reportFinished(false, {});
}

void DeferredOrbTask::run()
{
    reportStarted();

    orb_task *task = nullptr;
    int r = create_(&task);
    if (r < 0) {
        setReturnValue(r);
        fail();
        return;
    }
    orb_task_set_pool(task, pool_);
    {
        std::lock_guard<std::mutex> lock(task_lock_);
        task_ = make_task<OrbTask>(task);
    }
    // Cancelled while it was being created: it ends at once, through the library.
    if (cancelled_)
        orb_task_cancel(task);
    self_ = shared_from_this();
    setTask(&task_);
    if (!task_.start()) {
        setTask(nullptr);
        self_.reset();
        fail();
    }
}

void DeferredOrbTask::notifyLog(orb_log_level level, const QString &msg)
{
    reportLog(level, msg);
}

void DeferredOrbTask::notifyProgress(const QString &action, uint64_t value, uint64_t max)
{
    reportProgress(action, value, max);
}

void DeferredOrbTask::notifyPhase(orb_task_phase phase, uint64_t started)
{
    reportPhase(phase, started);
}

void DeferredOrbTask::notifyFinished(bool success, std::shared_ptr<void> result)
{
    /* Whoever else holds this task, it may go once this call is over. */
    std::shared_ptr<Task> keep = std::move(self_);
    setReturnValue(task_.returnValue());
    reportFinished(success, std::move(result));
}
