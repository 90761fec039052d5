// SPDX-License-Identifier: MIT
/*
 * DeferredOrbTask: a board-library task whose creation may block (it opens or loads files),
 * so it is created off the calling thread. It is one task from start to end (pending →
 * running → finished), so a board that watches it stays busy without an idle moment
 * between the creation and the run.
 *
 * start() hands the creation to a thread of its own (FirmwareLoadTask::runDetached); the
 * created library task is given the pool, started from there, and its log lines, progress
 * and end are passed on, with its result. A creation that fails ends the task with success
 * false; the library has reported the failure once, and the listeners get its text
 * through notifyLog. Its kind is given at construction; its phases are the library task's.
 * A cancel before the library task exists ends it as soon as it is created.
 */

#ifndef ORBDECK_DEFERRED_TASK_H
#define ORBDECK_DEFERRED_TASK_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include <liborb/board.h>

#include "task.h"

class DeferredOrbTask : public Task, public TaskListener
{
public:
    /* Creates the library task with orb_*(..., rtask): 0 and the task, or a reported
       error. Runs on the creation thread. */
    using Create = std::function<int(orb_task **rtask)>;

    /* @name names the task, @kind is what the library task will do; the created task
       runs on @pool. */
    DeferredOrbTask(const QString &name, orb_task_kind kind, orb_pool *pool, Create create);

    bool start() override;
    void cancel() override;

    void notifyLog(orb_log_level level, const QString &msg) override;
    void notifyProgress(const QString &action, uint64_t value, uint64_t max) override;
    void notifyFinished(bool success, std::shared_ptr<void> result) override;
    void notifyPhase(orb_task_phase phase, uint64_t started) override;

private:
    void run();
    void fail();

    orb_pool *pool_;
    Create create_;
    /* Guards task_ between the creation thread and cancel(). */
    std::mutex task_lock_;
    TaskInterface task_;
    std::atomic<bool> cancelled_{false};
    /* Keeps this task alive while the library task runs; dropped when it has finished. */
    std::shared_ptr<Task> self_;
};

#endif
