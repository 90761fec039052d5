// SPDX-License-Identifier: MIT
// Shared helpers of the task and pool tests: a run function driven by a per-task context
// (optionally blocking until released), and a message callback that records what arrives
// on which thread.

#ifndef ORBFLASH_TESTS_TASK_FIXTURE_H
#define ORBFLASH_TESTS_TASK_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <liborb/system.h>
#include <liborb/task.h>
#include <liborb/task_priv.h>

struct TaskEvent {
    orb_message_type type;
    orb_task_status status;
    std::string text;
    std::string ctx;
    uint64_t thread;
};

// Context of one test task, stored in its user_callback_udata.
struct TaskCtx {
    std::mutex mutex;
    std::condition_variable cv;
    bool block = false;
    bool released = false;
    bool started = false;
    int ret = 0;

    std::atomic<int> runs{0};
    std::atomic<uint64_t> run_thread{0};
    std::atomic<orb_task *> current_in_run{nullptr};
    std::vector<TaskEvent> events;
    bool finished_seen = false;

    // The finished message is dispatched after waiters have woken: a context must outlive
    // it, or the worker's callback would touch a destroyed context.
    ~TaskCtx()
    {
        if (!runs)
            return;
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished_seen; });
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        cv.notify_all();
    }
    bool wait_started()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return started; });
    }
    std::vector<TaskEvent> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

inline int ctx_run(orb_task *task)
{
    TaskCtx *ctx = (TaskCtx *)task->user_callback_udata;
    ctx->runs++;
    ctx->run_thread = orb_thread_get_self_id();
    ctx->current_in_run = orb_task_get_current();
    orb_log(ORB_LOG_INFO, "working");

    std::unique_lock<std::mutex> lock(ctx->mutex);
    ctx->started = true;
    ctx->cv.notify_all();
    if (ctx->block) {
        // A bounded wait, so that a broken pool fails the test instead of hanging it.
        EXPECT_TRUE(
            ctx->cv.wait_for(lock, std::chrono::seconds(30), [&] { return ctx->released; }));
    }
    return ctx->ret;
}

inline void ctx_callback(const orb_message_data *msg, void *udata)
{
    TaskCtx *ctx = (TaskCtx *)udata;
    TaskEvent ev = {};
    ev.type = msg->type;
    ev.ctx = msg->ctx ? msg->ctx : "";
    ev.thread = orb_thread_get_self_id();
    if (msg->type == ORB_MESSAGE_STATUS)
        ev.status = msg->status.status;
    else if (msg->type == ORB_MESSAGE_LOG)
        ev.text = msg->log.msg;
    std::lock_guard<std::mutex> lock(ctx->mutex);
    ctx->events.push_back(ev);
    if (msg->type == ORB_MESSAGE_STATUS && msg->status.status == ORB_TASK_STATUS_FINISHED)
        ctx->finished_seen = true;
    ctx->cv.notify_all();
}

inline orb_task *new_ctx_task(const char *name, TaskCtx *ctx, orb_pool *pool = nullptr)
{
    orb_task *task = nullptr;
    EXPECT_EQ(orb_task_new(name, ctx_run, &task), 0);
    task->user_callback = ctx_callback;
    task->user_callback_udata = ctx;
    task->pool = pool;
    return task;
}

inline std::vector<orb_task_status> statuses(const std::vector<TaskEvent> &events)
{
    std::vector<orb_task_status> out;
    for (const auto &ev : events) {
        if (ev.type == ORB_MESSAGE_STATUS)
            out.push_back(ev.status);
    }
    return out;
}

inline size_t worker_count(orb_pool *pool)
{
    orb_mutex_lock(&pool->mutex);
    size_t count = pool->workers.count;
    orb_mutex_unlock(&pool->mutex);
    return count;
}

inline size_t idle_worker_count(orb_pool *pool)
{
    orb_mutex_lock(&pool->mutex);
    size_t count = pool->workers.count - pool->busy_workers;
    orb_mutex_unlock(&pool->mutex);
    return count;
}

inline size_t pending_count(orb_pool *pool)
{
    orb_mutex_lock(&pool->mutex);
    size_t count = pool->pending_tasks.count;
    orb_mutex_unlock(&pool->mutex);
    return count;
}

// Waits (up to 30 s) for a condition that another thread makes true.
inline bool eventually(const std::function<bool()> &cond)
{
    uint64_t start = orb_millis();
    while (!cond()) {
        if (orb_millis() - start > 30000)
            return false;
        orb_delay(2);
    }
    return true;
}

#endif
