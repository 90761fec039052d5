// SPDX-License-Identifier: MIT
// Latency of the thread pool: from orb_task_start to the end of a trivial task on an idle
// worker, on a worker that must be started first, and run inline by orb_task_join.

#include <benchmark/benchmark.h>

#include <liborb/task.h>

namespace
{

int noop(orb_task *)
{
    return 0;
}

void quiet(const orb_message_data *, void *) {}

void run_on_worker(benchmark::State &state, int idle_timeout)
{
    orb_message_redirect(quiet, nullptr);
    orb_pool *pool;
    if (orb_pool_new(&pool) < 0) {
        state.SkipWithError("orb_pool_new failed");
        return;
    }
    orb_pool_set_idle_timeout(pool, idle_timeout);

    for (auto _ : state) {
        orb_task *task;
        if (orb_task_new("bench", noop, &task) < 0) {
            state.SkipWithError("orb_task_new failed");
            break;
        }
        orb_task_set_pool(task, pool);
        orb_task_start(task);
        // A bounded wait leaves the task to the worker instead of running it here.
        orb_task_wait(task, ORB_TASK_STATUS_FINISHED, 10000);
        orb_task_unref(task);
    }

    orb_pool_free(pool);
    orb_message_redirect(orb_message_default_handler, nullptr);
}

void BM_StartOnIdleWorker(benchmark::State &state)
{
    run_on_worker(state, -1);
}
BENCHMARK(BM_StartOnIdleWorker)->UseRealTime();

// Idle timeout 0: every task starts a new worker thread.
void BM_StartOnNewWorker(benchmark::State &state)
{
    run_on_worker(state, 0);
}
BENCHMARK(BM_StartOnNewWorker)->UseRealTime();

void BM_JoinInline(benchmark::State &state)
{
    orb_message_redirect(quiet, nullptr);
    for (auto _ : state) {
        orb_task *task;
        if (orb_task_new("bench", noop, &task) < 0) {
            state.SkipWithError("orb_task_new failed");
            break;
        }
        benchmark::DoNotOptimize(orb_task_join(task));
        orb_task_unref(task);
    }
    orb_message_redirect(orb_message_default_handler, nullptr);
}
BENCHMARK(BM_JoinInline);

} // namespace

BENCHMARK_MAIN();
