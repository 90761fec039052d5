// SPDX-License-Identifier: MIT
/* Task bridge: the Task family, listeners and the board-library task wrapper. */

#include <algorithm>
#include <new>

#include "task.h"

/* ---- TaskInterface ---- */

TaskInterface::TaskInterface() : task_(std::make_shared<FailedTask>()) {}

// A null pointer is replaced by a FailedTask, so the methods below can forward to task_ without
// testing it.
TaskInterface::TaskInterface(std::shared_ptr<Task> task) : task_(std::move(task))
{
    if (!task_)
        task_ = std::make_shared<FailedTask>();
}

QString TaskInterface::name() const
{
    return task_->name();
}

orb_task_kind TaskInterface::kind() const
{
    return task_->kind();
}

orb_task_phase TaskInterface::phase() const
{
    return task_->phase();
}

uint64_t TaskInterface::phaseStarted() const
{
    return task_->phaseStarted();
}

orb_task_phase TaskInterface::lastPhase() const
{
    return task_->lastPhase();
}

int TaskInterface::returnValue() const
{
    return task_->returnValue();
}

void TaskInterface::cancel()
{
    task_->cancel();
}

int TaskInterface::status() const
{
    return task_->status();
}

uint64_t TaskInterface::progress() const
{
    return task_->progress();
}

uint64_t TaskInterface::progressMaximum() const
{
    return task_->progressMaximum();
}

bool TaskInterface::success() const
{
    return task_->success();
}

std::shared_ptr<void> TaskInterface::result() const
{
    return task_->result();
}

bool TaskInterface::start()
{
    return task_->start();
}

/* ---- Task ---- */

Task::Task() = default;
Task::~Task() = default;

std::shared_ptr<void> Task::result() const
{
    std::lock_guard<std::mutex> lock(result_mutex_);
    return result_;
}

void Task::addListener(TaskListener *listener)
{
    std::lock_guard<std::recursive_mutex> locker(listeners_lock_);
    listeners_.push_back(listener);
}

// Takes out one entry per call and does nothing when the listener is not listed. Since
// notifyListeners() holds the same lock throughout its loop, a call from another thread waits for
// that loop to end, and the listener is not called from it afterwards.
void Task::removeListener(TaskListener *listener)
{
    std::lock_guard<std::recursive_mutex> locker(listeners_lock_);
    auto it = std::find(listeners_.begin(), listeners_.end(), listener);
    if (it == listeners_.end())
        return;
    /* A notification loop further up this thread walks the vector by index: leave a hole
       instead of shifting the entries under it. */
    if (notify_depth_ > 0) {
        *it = nullptr;
    } else {
        listeners_.erase(it);
    }
}

// Calls f for each listener on the calling thread with listeners_lock_ held. The lock is
// recursive, so a listener may add or remove listeners, or cause another notification, from inside
// its own. The handle self is declared before the lock and so destroyed after it: the mutex is
// released before the task can go. It is empty for a task that no shared_ptr owns.
void Task::notifyListeners(const std::function<void(TaskListener *)> &f)
{
    /* A listener may drop the last handle on this task from inside its notification. */
    std::shared_ptr<Task> self = weak_from_this().lock();

    std::lock_guard<std::recursive_mutex> locker(listeners_lock_);
    notify_depth_++;
    /* Listeners added during the notification are not part of it. */
    size_t count = listeners_.size();
    // Entries are read by index each time because addListener() may reallocate the vector during
    // the loop. If A removes B from A, B, C, the list becomes A, null, C, and C is still reached
    // at index 2.
    for (size_t i = 0; i < count && i < listeners_.size(); i++) {
        if (TaskListener *listener = listeners_[i])
            f(listener);
    }
    // Only the outermost notification closes the holes; a nested one would shift entries under the
    // loop that called it.
    if (--notify_depth_ == 0)
        listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), nullptr),
                         listeners_.end());
}

void Task::reportLog(orb_log_level level, const QString &msg)
{
    notifyListeners([&](TaskListener *l) { l->notifyLog(level, msg); });
}

void Task::reportPending()
{
    status_.store(ORB_TASK_STATUS_PENDING, std::memory_order_release);
    notifyListeners([](TaskListener *l) { l->notifyPending(); });
}

void Task::reportStarted()
{
    status_.store(ORB_TASK_STATUS_RUNNING, std::memory_order_release);
    notifyListeners([](TaskListener *l) { l->notifyStarted(); });
}

// The result and the success flag are stored before the status, so that code which sees the
// finished status finds them in place. The result lock is released before the listeners run,
// because result() takes the same non-recursive mutex and a listener may call it.
void Task::reportFinished(bool success, std::shared_ptr<void> result)
{
    {
        std::lock_guard<std::mutex> lock(result_mutex_);
        result_ = result;
    }
    success_.store(success, std::memory_order_release);
    status_.store(ORB_TASK_STATUS_FINISHED, std::memory_order_release);
    notifyListeners([&](TaskListener *l) { l->notifyFinished(success, result); });
}

void Task::reportProgress(const QString &action, uint64_t value, uint64_t max)
{
    progress_.store(value, std::memory_order_release);
    progress_max_.store(max, std::memory_order_release);
    notifyListeners([&](TaskListener *l) { l->notifyProgress(action, value, max); });
}

void Task::reportPhase(orb_task_phase phase, uint64_t started)
{
    // The final phase is not recorded here, so lastPhase() still tells which phase the task was in
    // before it was done.
    if (phase != ORB_TASK_PHASE_DONE)
        last_phase_.store(phase, std::memory_order_release);
    phase_started_.store(started, std::memory_order_release);
    phase_.store(phase, std::memory_order_release);
    notifyListeners([&](TaskListener *l) { l->notifyPhase(phase, started); });
}

/* ---- TaskListener ---- */

TaskListener::TaskListener() = default;

TaskListener::~TaskListener()
{
    // task_ holds a task even when none was set; removal then finds no entry and does nothing.
    task_.task()->removeListener(this);
}

void TaskListener::setTask(TaskInterface *task)
{
    /* Keeps the new task alive even when @task is our own member. */
    TaskInterface next = task ? *task : TaskInterface();

    // Detaches from the old task first, since the assignment may release its last handle. Setting
    // the same task again leaves a single entry, now at the end of the list. With a null pointer
    // the listener is attached to nothing.
    task_.task()->removeListener(this);
    task_ = next;
    if (task)
        task_.task()->addListener(this);
}

void TaskListener::notifyLog(orb_log_level, const QString &) {}
void TaskListener::notifyPending() {}
void TaskListener::notifyStarted() {}
void TaskListener::notifyFinished(bool, std::shared_ptr<void>) {}
void TaskListener::notifyProgress(const QString &, uint64_t, uint64_t) {}
void TaskListener::notifyPhase(orb_task_phase, uint64_t) {}

/* ---- TaskWatcher ---- */

void TaskWatcher::notifyLog(orb_log_level level, const QString &msg)
{
    // This and the signals below are emitted on the thread that reports the event, with the task's
    // listener lock held, so a directly connected slot runs inside the notification loop.
    emit log(level, msg);
}

void TaskWatcher::notifyPending()
{
    emit pending();
}

void TaskWatcher::notifyStarted()
{
    emit started();
}

void TaskWatcher::notifyFinished(bool success, std::shared_ptr<void> result)
{
    emit finished(success, result);
}

void TaskWatcher::notifyProgress(const QString &action, uint64_t value, uint64_t max)
{
    emit progress(action, value, max);
}

void TaskWatcher::notifyPhase(orb_task_phase phase, uint64_t started)
{
    emit phaseChanged(int(phase), started);
}

/* ---- OrbTask ---- */

namespace
{

// Deletes the heap-allocated handle made in notifyMessage(). It may be the last one, in which case
// the OrbTask is destroyed here too.
void release_heap_owner(void *udata)
{
    delete static_cast<std::shared_ptr<Task> *>(udata);
}

// Stands in as the deleter for a result that came without a cleanup function, since shared_ptr
// would otherwise call a null pointer.
void no_release(void *) {}

} // namespace

// Takes over the caller's reference to the task: it is given up either in the destructor or at the
// first status message. cancellable_ is a second plain pointer that outlives task_ and is cleared
// when the task finishes. The callback gets a raw this, because no shared_ptr owns the object yet.
OrbTask::OrbTask(orb_task *task) : task_(task), cancellable_(task)
{
    name_ = QString::fromUtf8(orb_task_get_name(task));
    kind_ = orb_task_get_kind(task);
    orb_task_set_callback(task, handleMessage, this);
}

OrbTask::~OrbTask()
{
    // Still set only when no status message has arrived; otherwise the reference was already given
    // up.
    if (task_) {
        /* Freeing an unrun task finalizes it, which may still raise messages. */
        orb_task_set_callback(task_, nullptr, nullptr);
        orb_task_unref(task_);
    }
}

bool OrbTask::start()
{
    if (status() == ORB_TASK_STATUS_READY && task_) {
        /* The hand-over in the pending notification needs shared ownership; refuse here
           rather than throw through the library's frames. */
        if (weak_from_this().expired())
            throw std::bad_weak_ptr();
        orb_task_start(task_);
    }
    // The status moves on through the messages handled in notifyMessage(), so this is false when
    // starting raised none. A repeated call skips the start and returns true.
    return status() > ORB_TASK_STATUS_READY;
}

void OrbTask::cancel()
{
    // The lock keeps the finishing message from clearing cancellable_ between the test and the
    // call. Once the task has finished, cancelling does nothing.
    std::lock_guard<std::mutex> lock(cancel_lock_);
    if (cancellable_)
        orb_task_cancel(cancellable_);
}

void OrbTask::handleMessage(const orb_message_data *msg, void *udata)
{
    /* Runs inside the library (C frames): nothing may unwind through it. */
    try {
        static_cast<OrbTask *>(udata)->notifyMessage(msg);
    } catch (const std::exception &e) {
        orb_log(ORB_LOG_ERROR, "Task message lost: %s", e.what());
    }
}

void OrbTask::notifyMessage(const orb_message_data *msg)
{
    if (task_ && msg->type == ORB_MESSAGE_STATUS) {
        /* From now on the library task keeps this object alive until it is freed. */
        auto owner = new std::shared_ptr<Task>(shared_from_this());
        // The cleanup is registered before the reference is dropped, so the handle has an owner
        // whenever the task is freed. Clearing task_ makes this block run only once and keeps the
        // destructor from dropping the reference a second time.
        orb_task_set_cleanup(task_, release_heap_owner, owner);
        orb_task *task = task_;
        task_ = nullptr;
        orb_task_unref(task);
    }

    switch (msg->type) {
    case ORB_MESSAGE_LOG:
        reportLog(msg->log.level, QString::fromUtf8(msg->log.msg));
        break;

    case ORB_MESSAGE_PROGRESS:
        reportProgress(QString::fromUtf8(msg->progress.action), msg->progress.value,
                       msg->progress.max);
        break;

    case ORB_MESSAGE_STATUS:
        switch (msg->status.status) {
        case ORB_TASK_STATUS_PENDING:
            reportPending();
            break;
        case ORB_TASK_STATUS_RUNNING:
            reportStarted();
            break;
        case ORB_TASK_STATUS_FINISHED: {
            {
                // The library task may go once this message is over.
                std::lock_guard<std::mutex> lock(cancel_lock_);
                cancellable_ = nullptr;
            }
            int ret = orb_task_get_return_value(msg->task);
            // Stored before reportFinished(), so listeners can already read it.
            setReturnValue(ret);
            void (*cleanup)(void *) = nullptr;
            // Ownership of the result passes to this object, and from there to the shared pointer
            // with the matching cleanup.
            void *result = orb_task_steal_result(msg->task, &cleanup);
            std::shared_ptr<void> ptr;
            if (result) {
                try {
                    ptr = std::shared_ptr<void>(result, cleanup ? cleanup : no_release);
                } catch (const std::bad_alloc &) {
                    /* The constructor has released the result; the task still finishes. */
                    orb_log(ORB_LOG_ERROR, "Result of task '%s' dropped: out of memory",
                            orb_task_get_name(msg->task));
                }
            }
            // Zero and positive return values count as success, negative ones as failure. A
            // missing or dropped result leaves the pointer empty and does not change the outcome.
            reportFinished(ret >= 0, std::move(ptr));
            break;
        }
        case ORB_TASK_STATUS_READY:
            break;
        }
        break;

    case ORB_MESSAGE_PHASE:
        reportPhase(msg->phase.phase, msg->phase.started);
        break;
    }
}

/* ---- ImmediateTask ---- */

bool ImmediateTask::start()
{
    // The function runs on the calling thread, so the started and finished notifications are both
    // over when this returns. The status leaves the ready state before f_ is called, so a second
    // start(), even from a listener, does not run it again. The result is empty even on success.
    if (status() == ORB_TASK_STATUS_READY) {
        reportStarted();
        bool success = f_();
        reportFinished(success, {});
    }
    return true;
}

/* ---- FailedTask ---- */

bool FailedTask::start()
{
    if (status() > ORB_TASK_STATUS_READY)
        return true;

    // The message goes to the library log and to the listeners; when it is empty, the task fails
    // silently. It is passed through "%s" so that a percent sign in it is not read as a format.
    if (!msg_.isEmpty()) {
        orb_log(ORB_LOG_ERROR, "%s", msg_.toUtf8().constData());
        reportLog(ORB_LOG_ERROR, msg_);
    }
    // Goes from ready straight to finished, with no pending or started notification. The return
    // value below is true because the task did start; the failure shows in success().
    reportFinished(false, {});
    return true;
}
