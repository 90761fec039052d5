// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "task_fixture.h"

namespace
{

using S = std::vector<orb_task_status>;

// Checks the life of a task from creation through start, join and wait to its results, cleanups
// and last reference, and then the shared default pool. Most tasks run ctx_run with a TaskCtx that
// notes the thread and the messages, which lets a test tell a run in its own thread from one on a
// worker. TaskTest gives each test a fresh pool and discards global messages through this handler.
// The finalize test uses callbacks of its own, which meet in the cleanup_log global and need it to
// point to a live log.
void quiet_handler(const orb_message_data *, void *) {}

class TaskTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        orb_message_redirect(quiet_handler, nullptr);
        ASSERT_EQ(orb_pool_new(&pool), 0);
    }
    void TearDown() override
    {
        // The pool goes first, so messages sent during its shutdown still meet the quiet handler.
        orb_pool_free(pool);
        orb_message_redirect(orb_message_default_handler, nullptr);
    }

    orb_pool *pool = nullptr;
};

TEST_F(TaskTest, NewTaskIsReadyWithACopiedName)
{
    char name[] = "upload@1234-Teensy";
    orb_task *task;
    ASSERT_EQ(orb_task_new(name, ctx_run, &task), 0);
    // Changing the caller's buffer must not show in the task's name.
    name[0] = 'X';
    EXPECT_STREQ(orb_task_get_name(task), "upload@1234-Teensy");
    EXPECT_EQ(orb_task_get_status(task), ORB_TASK_STATUS_READY);
    EXPECT_EQ(task->refcount.load(), 1);
    EXPECT_EQ(orb_task_ref(task), task);
    EXPECT_EQ(task->refcount.load(), 2);
    // Two references are held by now, the first from creation and the second from orb_task_ref(),
    // so two calls are needed to let go of the task.
    orb_task_unref(task);
    orb_task_unref(task);
    orb_task_unref(nullptr);
}

TEST_F(TaskTest, JoinRunsAReadyTaskInTheCallingThread)
{
    // Success, a plain positive value and a negative error code must all come through the join
    // unchanged.
    for (int ret : {0, 5, (int)ORB_ERROR_IO}) {
        SCOPED_TRACE(ret);
        TaskCtx ctx;
        ctx.ret = ret;
        orb_task *task = new_ctx_task("reset@1", &ctx);

        EXPECT_EQ(orb_task_join(task), ret);
        EXPECT_EQ(orb_task_get_status(task), ORB_TASK_STATUS_FINISHED);
        EXPECT_EQ(orb_task_get_return_value(task), ret);
        EXPECT_EQ(ctx.runs, 1);
        EXPECT_EQ(ctx.run_thread, orb_thread_get_self_id());
        EXPECT_EQ(ctx.current_in_run, task);
        EXPECT_EQ(orb_task_get_current(), nullptr);
        // It never went through a pool.
        EXPECT_EQ(task->pool, nullptr);

        auto events = ctx.snapshot();
        // There is no pending status, because a task run directly by the join is not queued. The
        // log line from ctx_run falls between the two status messages, which makes three events.
        EXPECT_EQ(statuses(events), (S{ORB_TASK_STATUS_RUNNING, ORB_TASK_STATUS_FINISHED}));
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[1].text, "working");
        for (const auto &ev : events) {
            EXPECT_EQ(ev.ctx, "reset@1");
            EXPECT_EQ(ev.thread, orb_thread_get_self_id());
        }

        // Joining a finished task again just gives its result.
        EXPECT_EQ(orb_task_join(task), ret);
        EXPECT_EQ(ctx.runs, 1);
        orb_task_unref(task);
    }
}

TEST_F(TaskTest, JoinTakesAPendingTaskBackFromTheQueue)
{
    // No worker may start, so the task stays queued until the join takes it.
    ASSERT_EQ(orb_pool_set_max_threads(pool, 0), 0);
    TaskCtx ctx;
    orb_task *task = new_ctx_task("upload@1", &ctx, pool);

    ASSERT_EQ(orb_task_start(task), 0);
    EXPECT_EQ(orb_task_get_status(task), ORB_TASK_STATUS_PENDING);
    // The test holds one reference and the queued task another. The second is gone once the join
    // has taken the task back and run it.
    EXPECT_EQ(task->refcount.load(), 2);
    EXPECT_EQ(pending_count(pool), 1u);

    EXPECT_EQ(orb_task_join(task), 0);
    EXPECT_EQ(ctx.run_thread, orb_thread_get_self_id());
    EXPECT_EQ(pending_count(pool), 0u);
    EXPECT_EQ(worker_count(pool), 0u);
    EXPECT_EQ(task->refcount.load(), 1);
    EXPECT_EQ(statuses(ctx.snapshot()),
              (S{ORB_TASK_STATUS_PENDING, ORB_TASK_STATUS_RUNNING, ORB_TASK_STATUS_FINISHED}));
    orb_task_unref(task);
}

TEST_F(TaskTest, BoundedWaitsReportTimeouts)
{
    TaskCtx ctx;
    ctx.block = true;
    orb_task *task = new_ctx_task("send@1", &ctx, pool);

    // A wait for the running status starts the task and lets a worker run it.
    EXPECT_EQ(orb_task_wait(task, ORB_TASK_STATUS_RUNNING, -1), 1);
    EXPECT_NE(ctx.run_thread, orb_thread_get_self_id());
    // Statuses are ordered, so a running task has already passed pending and the wait succeeds at
    // once.
    EXPECT_EQ(orb_task_wait(task, ORB_TASK_STATUS_PENDING, 0), 1);
    // A timeout gives 0, not an error code; with a limit of 0 this is a plain query.
    EXPECT_EQ(orb_task_wait(task, ORB_TASK_STATUS_FINISHED, 0), 0);
    EXPECT_EQ(orb_task_wait(task, ORB_TASK_STATUS_FINISHED, 50), 0);

    // Set before release(), which takes the context's mutex. The worker reads ret after waking
    // with that mutex held, so it sees the new value.
    ctx.ret = ORB_ERROR_IO;
    ctx.release();
    EXPECT_EQ(orb_task_wait(task, ORB_TASK_STATUS_FINISHED, 30000), 1);
    EXPECT_EQ(orb_task_join(task), ORB_ERROR_IO);
    orb_task_unref(task);
}

TEST_F(TaskTest, ZeroTimeoutWaitOnAReadyTaskStartsIt)
{
    TaskCtx ctx;
    orb_task *task = new_ctx_task("reboot@1", &ctx, pool);

    // 1 only when a worker already runs it; either way it is started, not run here.
    int r = orb_task_wait(task, ORB_TASK_STATUS_RUNNING, 0);
    EXPECT_TRUE(r == 0 || r == 1) << r;
    // Relies on ready being ordered before pending: any later status proves that the wait started
    // the task.
    EXPECT_GE(orb_task_get_status(task), ORB_TASK_STATUS_PENDING);
    EXPECT_EQ(orb_task_wait(task, ORB_TASK_STATUS_FINISHED, 30000), 1);
    EXPECT_EQ(ctx.runs, 1);
    EXPECT_NE(ctx.run_thread, orb_thread_get_self_id());
    orb_task_unref(task);
}

TEST_F(TaskTest, StartingAStartedTaskFails)
{
    TaskCtx ctx;
    orb_task *task = new_ctx_task("reset@1", &ctx, pool);
    EXPECT_EQ(orb_task_join(task), 0);
    // A finished task can't be started again, and the run count below must stay at 1.
    EXPECT_EQ(orb_task_start(task), ORB_ERROR_MODE);
    EXPECT_EQ(ctx.runs, 1);
    orb_task_unref(task);
}

struct CleanupLog {
    std::vector<std::string> calls;
    // Number of calls logged when the finished status arrived, or -1 if it hasn't arrived.
    int finalize_at_finished = -1;
};
// A global, because the finalize and result callbacks receive no user pointer. It has no lock: the
// tasks that use it run through orb_task_join() in the test's thread.
CleanupLog *cleanup_log;

void log_result_cleanup(void *result)
{
    cleanup_log->calls.push_back(std::string("result:") + (const char *)result);
}
void log_user_cleanup(void *udata)
{
    cleanup_log->calls.push_back(std::string("user:") + (const char *)udata);
}
void log_finalize(orb_task *)
{
    cleanup_log->calls.push_back("finalize");
}
int produce_result(orb_task *task)
{
    // A string literal needs no freeing, so the cleanup can simply log its call.
    task->result = (void *)"fw";
    task->result_cleanup = log_result_cleanup;
    return 0;
}
void note_finished(const orb_message_data *msg, void *)
{
    if (msg->type == ORB_MESSAGE_STATUS && msg->status.status == ORB_TASK_STATUS_FINISHED)
        cleanup_log->finalize_at_finished = (int)cleanup_log->calls.size();
}

TEST_F(TaskTest, FinalizeRunsOnceAndCleanupsRunAtFree)
{
    CleanupLog log;
    cleanup_log = &log;

    orb_task *task;
    ASSERT_EQ(orb_task_new("upload@1", produce_result, &task), 0);
    task->task_finalize = log_finalize;
    task->user_cleanup = log_user_cleanup;
    task->user_cleanup_udata = (void *)"udata";
    task->user_callback = note_finished;

    EXPECT_EQ(orb_task_join(task), 0);
    // Finalize ran right after the run function, before the finished status.
    EXPECT_EQ(log.calls, std::vector<std::string>{"finalize"});
    // Exactly one call had been logged at the finished status: finalize, with no cleanup yet.
    EXPECT_EQ(log.finalize_at_finished, 1);
    EXPECT_EQ(orb_task_get_result(task), (void *)"fw");
    orb_task_unref(task);
    // Dropping the last reference releases the result first and the user data second.
    EXPECT_EQ(log.calls, (std::vector<std::string>{"finalize", "result:fw", "user:udata"}));

    // A task that never ran is finalized when it is freed; a stolen result is not released.
    log.calls.clear();
    ASSERT_EQ(orb_task_new("upload@1", produce_result, &task), 0);
    task->task_finalize = log_finalize;
    orb_task_unref(task);
    EXPECT_EQ(log.calls, std::vector<std::string>{"finalize"});

    log.calls.clear();
    ASSERT_EQ(orb_task_new("upload@1", produce_result, &task), 0);
    EXPECT_EQ(orb_task_join(task), 0);
    void (*cleanup)(void *) = nullptr;
    // Stealing hands over the result together with its cleanup function, which becomes the
    // caller's duty. The literal here needs none, so it isn't called.
    EXPECT_EQ(orb_task_steal_result(task, &cleanup), (void *)"fw");
    EXPECT_EQ(cleanup, log_result_cleanup);
    orb_task_unref(task);
    EXPECT_TRUE(log.calls.empty());
    // The log is a local variable, so the global must not keep pointing to it.
    cleanup_log = nullptr;
}

TEST_F(TaskTest, TaskWithoutPoolRunsOnTheDefaultPool)
{
    TaskCtx ctx;
    orb_task *task = new_ctx_task("reset@1", &ctx);
    ASSERT_EQ(orb_task_start(task), 0);

    orb_pool *def = nullptr;
    ASSERT_EQ(orb_pool_get_default(&def), 0);
    // Starting a task that has no pool stores the default pool in it.
    EXPECT_EQ(task->pool, def);
    EXPECT_EQ(orb_task_wait(task, ORB_TASK_STATUS_FINISHED, 30000), 1);
    EXPECT_NE(ctx.run_thread, orb_thread_get_self_id());
    orb_task_unref(task);
}

TEST(DefaultPool, IsCreatedOnceUnderConcurrentFirstUse)
{
    std::vector<orb_pool *> pools(8, nullptr);
    std::vector<std::thread> threads;
    // The index is captured by value because the loop goes on while threads run. Each thread
    // writes its own slot of a vector that isn't resized, so no lock is needed.
    for (size_t i = 0; i < pools.size(); i++)
        threads.emplace_back([&, i] { EXPECT_EQ(orb_pool_get_default(&pools[i]), 0); });
    for (auto &t : threads)
        t.join();
    std::set<orb_pool *> unique(pools.begin(), pools.end());
    EXPECT_EQ(unique.size(), 1u);
    EXPECT_NE(pools[0], nullptr);
    // These are the untouched defaults. The pool is shared by the process, so a test that changed
    // its settings would make these checks fail.
    EXPECT_EQ(orb_pool_get_max_threads(pools[0]), 16u);
    EXPECT_EQ(orb_pool_get_idle_timeout(pools[0]), 10000);
}

} // namespace
