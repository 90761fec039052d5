// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "task_fixture.h"

namespace
{

void quiet_handler(const orb_message_data *, void *) {}

class PoolTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        orb_message_redirect(quiet_handler, nullptr);
        ASSERT_EQ(orb_pool_new(&pool), 0);
    }
    void TearDown() override
    {
        for (auto &ctx : ctxs)
            ctx->release();
        for (orb_task *task : tasks) {
            if (orb_task_get_status(task) != ORB_TASK_STATUS_READY)
                orb_task_wait(task, ORB_TASK_STATUS_FINISHED, 30000);
        }
        orb_pool_free(pool);
        for (orb_task *task : tasks)
            orb_task_unref(task);
        orb_message_redirect(orb_message_default_handler, nullptr);
    }

    // A task of this pool whose run function blocks until its context is released.
    std::pair<orb_task *, TaskCtx *> blocking_task(const char *name, bool block = true)
    {
        ctxs.push_back(std::make_unique<TaskCtx>());
        TaskCtx *ctx = ctxs.back().get();
        ctx->block = block;
        orb_task *task = new_ctx_task(name, ctx, pool);
        tasks.push_back(task);
        return {task, ctx};
    }

    orb_pool *pool = nullptr;
    std::vector<std::unique_ptr<TaskCtx>> ctxs;
    std::vector<orb_task *> tasks;
};

TEST_F(PoolTest, NewPoolHasDefaultsAndNoWorkers)
{
    EXPECT_EQ(orb_pool_get_max_threads(pool), 16u);
    EXPECT_EQ(orb_pool_get_idle_timeout(pool), 10000);
    EXPECT_EQ(worker_count(pool), 0u);
    orb_pool_set_idle_timeout(pool, 250);
    EXPECT_EQ(orb_pool_get_idle_timeout(pool), 250);
}

TEST_F(PoolTest, WorkersStartOnDemand)
{
    auto [a, actx] = blocking_task("a");
    auto [b, bctx] = blocking_task("b");

    ASSERT_EQ(orb_task_start(a), 0);
    EXPECT_EQ(worker_count(pool), 1u);
    ASSERT_TRUE(actx->wait_started());

    // The only worker is busy: the second task gets a worker of its own and runs alongside.
    ASSERT_EQ(orb_task_start(b), 0);
    EXPECT_EQ(worker_count(pool), 2u);
    ASSERT_TRUE(bctx->wait_started());
    EXPECT_NE(actx->run_thread, bctx->run_thread);
    EXPECT_NE(actx->run_thread, orb_thread_get_self_id());

    // Status messages: pending on the starting thread, the rest on the worker.
    bctx->ret = ORB_ERROR_IO;
    bctx->release();
    EXPECT_EQ(orb_task_join(b), ORB_ERROR_IO);
    // Waiters wake before the finished message is dispatched.
    EXPECT_TRUE(eventually([&] { return bctx->snapshot().size() == 4; }));
    auto events = bctx->snapshot();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].status, ORB_TASK_STATUS_PENDING);
    EXPECT_EQ(events[0].thread, orb_thread_get_self_id());
    for (size_t i = 1; i < events.size(); i++) {
        EXPECT_EQ(events[i].thread, bctx->run_thread.load());
        EXPECT_EQ(events[i].ctx, "b");
    }
    EXPECT_EQ(events[2].text, "working");
    EXPECT_EQ(events[3].status, ORB_TASK_STATUS_FINISHED);
}

// An idle worker serves one task: two tasks started back to back while it has not taken
// the first yet still run side by side, each on a worker of its own.
TEST_F(PoolTest, TasksStartedTogetherRunTogetherWithOneIdleWorker)
{
    auto [warm, warmctx] = blocking_task("warm", false);
    ASSERT_EQ(orb_task_start(warm), 0);
    ASSERT_EQ(orb_task_wait(warm, ORB_TASK_STATUS_FINISHED, 30000), 1);
    ASSERT_TRUE(eventually([&] { return idle_worker_count(pool) == 1; }));

    auto [a, actx] = blocking_task("a");
    auto [b, bctx] = blocking_task("b");
    ASSERT_EQ(orb_task_start(a), 0);
    ASSERT_EQ(orb_task_start(b), 0);
    EXPECT_TRUE(actx->wait_started());
    EXPECT_TRUE(bctx->wait_started());
    EXPECT_NE(actx->run_thread, bctx->run_thread);
}

TEST_F(PoolTest, MaxThreadsOneQueuesTheSecondTask)
{
    ASSERT_EQ(orb_pool_set_max_threads(pool, 1), 0);
    auto [a, actx] = blocking_task("a");
    auto [b, bctx] = blocking_task("b", false);

    ASSERT_EQ(orb_task_start(a), 0);
    ASSERT_TRUE(actx->wait_started());
    ASSERT_EQ(orb_task_start(b), 0);
    EXPECT_EQ(worker_count(pool), 1u);
    EXPECT_EQ(orb_task_wait(b, ORB_TASK_STATUS_RUNNING, 100), 0);
    EXPECT_EQ(orb_task_get_status(b), ORB_TASK_STATUS_PENDING);

    actx->release();
    EXPECT_EQ(orb_task_wait(b, ORB_TASK_STATUS_FINISHED, 30000), 1);
    EXPECT_EQ(bctx->run_thread, actx->run_thread);
}

TEST_F(PoolTest, IdleWorkersEndAfterTheTimeout)
{
    orb_pool_set_idle_timeout(pool, 100);
    auto [a, actx] = blocking_task("a", false);
    ASSERT_EQ(orb_task_start(a), 0);
    EXPECT_EQ(orb_task_wait(a, ORB_TASK_STATUS_FINISHED, 30000), 1);
    EXPECT_TRUE(eventually([&] { return worker_count(pool) == 0; }));

    // The next task starts a new worker.
    auto [b, bctx] = blocking_task("b", false);
    ASSERT_EQ(orb_task_start(b), 0);
    EXPECT_EQ(orb_task_wait(b, ORB_TASK_STATUS_FINISHED, 30000), 1);
    EXPECT_EQ(bctx->runs, 1);
    EXPECT_NE(bctx->run_thread, orb_thread_get_self_id());
}

// Workers that end (here as soon as their task is done) lend their stacks to the workers
// started after them, so a pool that runs wave after wave keeps no more stacks than it ever
// had workers, and every task still runs once on a worker of its own.
TEST_F(PoolTest, EndedWorkersLendTheirStacksToNewOnes)
{
    orb_pool_set_idle_timeout(pool, 0);
    const size_t wave = 6;
    for (int round = 0; round < 20; round++) {
        std::vector<std::pair<orb_task *, TaskCtx *>> started;
        for (size_t i = 0; i < wave; i++) {
            auto job = blocking_task("w");
            ASSERT_EQ(orb_task_start(job.first), 0);
            started.push_back(job);
        }
        for (auto &[task, ctx] : started)
            ASSERT_TRUE(ctx->wait_started());
        for (auto &[task, ctx] : started)
            ctx->release();
        for (auto &[task, ctx] : started) {
            ASSERT_EQ(orb_task_wait(task, ORB_TASK_STATUS_FINISHED, 30000), 1);
            EXPECT_EQ(ctx->runs, 1);
            EXPECT_NE(ctx->run_thread, orb_thread_get_self_id());
        }
        ASSERT_TRUE(eventually([&] { return worker_count(pool) == 0; }));
        orb_mutex_lock(&pool->mutex);
        size_t kept = pool->retired.count;
        orb_mutex_unlock(&pool->mutex);
        EXPECT_LE(kept, wave);
    }
}

// The stacks of a freed pool go in one call per run of stacks that lie next to each other:
// what lies between two stacks that are released, another stack that is kept here, stays
// mapped, and so do the stacks kept.
TEST(ThreadStacks, ReleasedTogetherLeaveTheOthersMapped)
{
    auto mapped = [](const _orb_thread_stack &stack) {
        return msync(stack.base, stack.size, MS_ASYNC) == 0;
    };
    std::vector<_orb_thread_stack> stacks(6);
    for (auto &stack : stacks)
        ASSERT_EQ(_orb_thread_stack_alloc(&stack), 0);
    std::vector<_orb_thread_stack> released = {stacks[0], stacks[1], {}, stacks[3], stacks[5]};
    _orb_thread_stacks_release(released.data(), released.size());
    for (const auto &stack : released)
        EXPECT_EQ(stack.base, nullptr);
    for (size_t i : {0, 1, 3, 5})
        EXPECT_FALSE(mapped(stacks[i])) << i;
    for (size_t i : {2, 4}) {
        ASSERT_TRUE(mapped(stacks[i])) << i;
        // The usable part above the guard can still be written.
        static_cast<volatile char *>(stacks[i].base)[stacks[i].size - 1] = 1;
        _orb_thread_stack_release(&stacks[i]);
    }
}

TEST_F(PoolTest, ChangingTheIdleTimeoutRestartsIdleWaits)
{
    orb_pool_set_idle_timeout(pool, -1);
    auto [a, actx] = blocking_task("a", false);
    ASSERT_EQ(orb_task_start(a), 0);
    EXPECT_EQ(orb_task_wait(a, ORB_TASK_STATUS_FINISHED, 30000), 1);
    orb_delay(200);
    EXPECT_EQ(worker_count(pool), 1u);

    orb_pool_set_idle_timeout(pool, 20);
    EXPECT_TRUE(eventually([&] { return worker_count(pool) == 0; }));
}

TEST_F(PoolTest, RaisingMaxThreadsStartsWorkersForQueuedTasks)
{
    ASSERT_EQ(orb_pool_set_max_threads(pool, 1), 0);
    auto [a, actx] = blocking_task("a");
    ASSERT_EQ(orb_task_start(a), 0);
    ASSERT_TRUE(actx->wait_started());

    std::vector<TaskCtx *> queued;
    for (const char *name : {"b", "c", "d"}) {
        auto [task, ctx] = blocking_task(name);
        ASSERT_EQ(orb_task_start(task), 0);
        queued.push_back(ctx);
    }
    EXPECT_EQ(pending_count(pool), 3u);

    ASSERT_EQ(orb_pool_set_max_threads(pool, 4), 0);
    EXPECT_EQ(orb_pool_get_max_threads(pool), 4u);
    EXPECT_EQ(worker_count(pool), 4u);
    // All three run at once while the first still blocks its worker.
    for (TaskCtx *ctx : queued)
        EXPECT_TRUE(ctx->wait_started());
}

TEST_F(PoolTest, LoweringMaxThreadsToZeroEndsIdleWorkers)
{
    orb_pool_set_idle_timeout(pool, -1);
    auto [a, actx] = blocking_task("a");
    auto [b, bctx] = blocking_task("b");
    ASSERT_EQ(orb_task_start(a), 0);
    ASSERT_EQ(orb_task_start(b), 0);
    ASSERT_TRUE(actx->wait_started());
    ASSERT_TRUE(bctx->wait_started());
    actx->release();
    bctx->release();
    EXPECT_EQ(orb_task_wait(a, ORB_TASK_STATUS_FINISHED, 30000), 1);
    EXPECT_EQ(orb_task_wait(b, ORB_TASK_STATUS_FINISHED, 30000), 1);
    EXPECT_EQ(worker_count(pool), 2u);

    ASSERT_EQ(orb_pool_set_max_threads(pool, 0), 0);
    EXPECT_TRUE(eventually([&] { return worker_count(pool) == 0; }));

    // Queued tasks stay queued until the limit rises again.
    auto [c, cctx] = blocking_task("c", false);
    ASSERT_EQ(orb_task_start(c), 0);
    EXPECT_EQ(orb_task_wait(c, ORB_TASK_STATUS_RUNNING, 100), 0);
    EXPECT_EQ(worker_count(pool), 0u);
    ASSERT_EQ(orb_pool_set_max_threads(pool, 1), 0);
    EXPECT_EQ(orb_task_wait(c, ORB_TASK_STATUS_FINISHED, 30000), 1);
}

std::atomic<int> freed_tasks{0};
void count_free(void *)
{
    freed_tasks++;
}

TEST_F(PoolTest, FreeReleasesQueuedTasksAndWaitsForTheRunningOne)
{
    ASSERT_EQ(orb_pool_set_max_threads(pool, 1), 0);
    auto [a, actx] = blocking_task("a");
    auto [b, bctx] = blocking_task("b", false);
    ASSERT_EQ(orb_task_start(a), 0);
    ASSERT_TRUE(actx->wait_started());
    ASSERT_EQ(orb_task_start(b), 0);

    // A queued task whose only reference is the queue's: freeing the pool frees it.
    TaskCtx cctx;
    orb_task *c = new_ctx_task("c", &cctx, pool);
    c->user_cleanup = count_free;
    ASSERT_EQ(orb_task_start(c), 0);
    orb_task_unref(c);
    freed_tasks = 0;

    std::atomic<bool> freed{false};
    orb_pool *doomed = pool;
    pool = nullptr;
    std::thread freer([&] {
        orb_pool_free(doomed);
        freed = true;
    });

    EXPECT_TRUE(eventually([&] { return b->refcount.load() == 1 && freed_tasks == 1; }));
    EXPECT_FALSE(freed);
    actx->release();
    freer.join();

    EXPECT_EQ(orb_task_get_status(a), ORB_TASK_STATUS_FINISHED);
    EXPECT_EQ(orb_task_get_status(b), ORB_TASK_STATUS_PENDING);
    EXPECT_EQ(bctx->runs, 0);
    EXPECT_EQ(cctx.runs, 0);

    // The queued tasks can no longer run.
    tasks.erase(std::find(tasks.begin(), tasks.end(), b));
    orb_task_unref(b);
}

} // namespace
