// SPDX-License-Identifier: MIT
/* Tasks and the thread pool.
 *
 * Workers start only when a task is queued while no idle worker is left for it, and end after the
 * pool's idle timeout, so an idle process holds no threads. The pool lock guards the queue,
 * the worker list and the busy count; a task's own mutex only pairs with its condition,
 * which is broadcast on every status change. The status is stored before the task lock is
 * taken for the broadcast and waiters test it under that lock, so no wake-up is lost. */

#include <new>
#include <utility>
#include <stdlib.h>
#include <string.h>

#include "common_priv.h"
#include "system_priv.h"
#include "task_priv.h"

namespace
{

orb_mutex default_pool_mutex = ORB_MUTEX_INITIALIZER;
orb_pool *default_pool;

/* The pool whose worker the calling thread is, null on other threads. */
thread_local orb_pool *worker_pool;

void cleanup_default_pool()
{
    orb_pool_free(default_pool);
    default_pool = nullptr;
}

void change_task_status(orb_task *task, orb_task_status status)
{
    task->status = status;
    {
        _orb_mutex_locker locker(&task->mutex);
        orb_cond_broadcast(&task->cond);
    }

    orb_message_data msg = {};
    msg.task = task;
    msg.type = ORB_MESSAGE_STATUS;
    msg.status.status = status;
    orb_message(&msg);
}

/* Runs the task in the calling thread, which is its current thread meanwhile. */
void run_task(orb_task *task)
{
    orb_task *previous = _orb_task_set_current(task);

    change_task_status(task, ORB_TASK_STATUS_RUNNING);
    if (task->cancelled) {
        task->ret =
            orb_error(ORB_ERROR_CANCELLED, "Task '%s' was cancelled before it ran", task->name);
    } else {
        task->ret = task->task_run(task);
    }
    /* A board task ends its phases here, whatever its run function did, while its finalize
     * function has not yet released the board that the message names. */
    if (task->board)
        _orb_task_enter_phase(task, ORB_TASK_PHASE_DONE);
    if (task->task_finalize) {
        void (*finalize)(orb_task *) = task->task_finalize;
        task->task_finalize = nullptr;
        finalize(task);
    }
    change_task_status(task, ORB_TASK_STATUS_FINISHED);

    _orb_task_set_current(previous);
}

_orb_pool_worker *worker_entries(orb_pool *pool)
{
    return _kel_array_data(&pool->workers, _orb_pool_worker);
}

orb_task **pending_entries(orb_pool *pool)
{
    return _kel_array_data(&pool->pending_tasks, orb_task *);
}

int worker_thread_main(void *udata);

/* What a new worker starts with: its pool, and the task it was started for, with a
 * reference of its own (null: none, the worker looks in the queue). Freed by the worker. */
struct worker_start {
    orb_pool *pool;
    orb_task *task;
};

/* Joins the worker that retired first and hands its stack over (null base when none is
 * left). It has left the pool lock for good, so the join is short. Pool lock held, or the
 * pool being freed with its workers joined. */
_orb_thread_stack take_retired_stack(orb_pool *pool)
{
    if (!pool->retired.count)
        return {};
    _orb_pool_worker *entries = _kel_array_data(&pool->retired, _orb_pool_worker);
    _orb_pool_worker worker = entries[0];
    entries[0] = entries[pool->retired.count - 1];
    _kel_array_remove(&pool->retired, _orb_pool_worker, pool->retired.count - 1, 1);
    orb_thread_join(&worker.thread);
    return worker.stack;
}

/* Joins the retired workers and unmaps the stacks of every worker, all joined, in as few
 * calls as they allow. The pool is being freed. */
void release_stacks(orb_pool *pool)
{
    size_t count = pool->workers.count + pool->retired.count;
    auto *stacks = new (std::nothrow) _orb_thread_stack[count ? count : 1];
    size_t taken = 0;
    for (size_t i = 0; i < pool->workers.count; i++) {
        _orb_thread_stack &stack = worker_entries(pool)[i].stack;
        if (stacks)
            stacks[taken++] = std::exchange(stack, {});
        else
            _orb_thread_stack_release(&stack);
    }
    _kel_array_release_(&pool->workers);
    for (;;) {
        _orb_thread_stack stack = take_retired_stack(pool);
        if (!stack.base)
            break;
        if (stacks)
            stacks[taken++] = stack;
        else
            _orb_thread_stack_release(&stack);
    }
    _kel_array_release_(&pool->retired);
    if (stacks)
        _orb_thread_stacks_release(stacks, taken);
    delete[] stacks;
}

/* Starts one more worker, counted as busy from the start, for @p first (null: for the
 * queue). On failure @p first keeps the reference meant for the worker. Pool lock held. */
int start_worker(orb_pool *pool, orb_task *first)
{
    int r = _kel_array_expand(&pool->workers, _orb_pool_worker, 1);
    if (r < 0)
        return orb_libkel_translate_error(r);

    _orb_pool_worker worker = {};
    worker.stack = take_retired_stack(pool);
    /* Room for every live worker among the retired ones, so that an ending worker always
     * finds its place there (remove_self()). */
    r = _kel_array_expand(&pool->retired, _orb_pool_worker, pool->workers.count + 1);
    if (r < 0) {
        _orb_thread_stack_release(&worker.stack);
        return orb_libkel_translate_error(r);
    }
    if (!worker.stack.base) {
        r = _orb_thread_stack_alloc(&worker.stack);
        if (r < 0)
            return r;
    }

    /* The array only moves under the pool lock, which this thread holds, and the new
     * worker compares its entry (remove_self()) only under that lock. */
    _orb_pool_worker *entry = &worker_entries(pool)[pool->workers.count];
    *entry = worker;
    pool->workers.count++;
    pool->busy_workers++;

    auto *start = static_cast<worker_start *>(malloc(sizeof(worker_start)));
    if (!start) {
        r = orb_error(ORB_ERROR_MEMORY, nullptr);
    } else {
        *start = {.pool = pool, .task = first};
        r = _orb_thread_create_on_stack(&entry->thread, &entry->stack, worker_thread_main, start);
    }
    if (r < 0) {
        free(start);
        _orb_thread_stack_release(&entry->stack);
        pool->workers.count--;
        pool->busy_workers--;
        return r;
    }
    return 0;
}

/* Pool lock held; a worker moves its own entry to the retired ones when it ends while the
 * pool lives. start_worker() made room for it there; were there none, the worker would be
 * detached and its stack left mapped rather than unmapped under its feet. */
void remove_self(orb_pool *pool)
{
    _orb_pool_worker *entries = worker_entries(pool);
    uint64_t self = orb_thread_get_self_id();

    for (size_t i = 0; i < pool->workers.count; i++) {
        if ((uint64_t)entries[i].thread.thread == self) {
            _orb_pool_worker worker = entries[i];
            if (_kel_array_push(&pool->retired, worker) < 0)
                orb_thread_detach(&worker.thread);
            entries[i] = entries[pool->workers.count - 1];
            _kel_array_remove(&pool->workers, _orb_pool_worker, pool->workers.count - 1, 1);
            return;
        }
    }
}

bool too_many_workers(orb_pool *pool)
{
    return pool->workers.count > pool->max_threads.load();
}

int worker_thread_main(void *udata)
{
    worker_start start = *static_cast<worker_start *>(udata);
    free(udata);
    orb_pool *pool = start.pool;
    worker_pool = pool;

    /* The task this worker was started for runs before the worker first takes the pool
     * lock, which the starting thread holds while it starts the next workers of a rack. A
     * pool being freed leaves it pending, as it leaves the queued ones. */
    if (start.task) {
        if (!pool->closing)
            run_task(start.task);
        orb_task_unref(start.task);
    }

    _orb_mutex_locker locker(&pool->mutex);
    for (;;) {
        pool->busy_workers--;
        uint64_t idle_start = orb_millis();
        if (too_many_workers(pool))
            break;

        orb_task *task = nullptr;
        bool woken = true;
        for (;;) {
            if (pool->pending_tasks.count) {
                task = pending_entries(pool)[0];
                _kel_array_remove(&pool->pending_tasks, orb_task *, 0, 1);
                break;
            }
            if (!woken)
                break;

            int idle_timeout = pool->idle_timeout.load();
            int timeout = idle_timeout >= 0 ? orb_adjust_timeout(idle_timeout, idle_start) : -1;
            woken = orb_cond_wait(&pool->cond, &pool->mutex, timeout);
            if (too_many_workers(pool))
                break;
        }
        if (!task)
            break;

        pool->busy_workers++;
        locker.unlock();

        run_task(task);
        orb_task_unref(task);

        locker.lock();
    }

    /* While the pool is being freed, the freeing thread joins every entry. */
    if (pool->valid)
        remove_self(pool);
    return 0;
}

/* Takes the task back from its pool's queue if no worker has taken it yet. */
void dequeue_task(orb_task *task)
{
    orb_pool *pool = task->pool;
    bool found = false;

    {
        _orb_mutex_locker locker(&pool->mutex);

        orb_task **entries = pending_entries(pool);
        for (size_t i = 0; i < pool->pending_tasks.count; i++) {
            if (entries[i] == task) {
                _kel_array_remove(&pool->pending_tasks, orb_task *, i, 1);
                task->status = ORB_TASK_STATUS_READY;
                found = true;
                break;
            }
        }
    }

    /* The caller holds its own reference, so this never frees the task. */
    if (found)
        orb_task_unref(task);
}

} // namespace

int orb_task_new(const char *name, orb_task_func *run, orb_task **rtask)
{
    orb_task *task = new (std::nothrow) orb_task();
    if (!task)
        return orb_error(ORB_ERROR_MEMORY, nullptr);
    task->refcount = 1;
    task->kind = ORB_TASK_KIND_OTHER;
    task->status = ORB_TASK_STATUS_READY;
    task->phase = ORB_TASK_PHASE_NONE;
    task->last_phase = ORB_TASK_PHASE_NONE;
    task->task_run = run;

    int r;
    task->name = strdup(name ? name : "");
    if (!task->name) {
        r = orb_error(ORB_ERROR_MEMORY, nullptr);
        goto error;
    }
    r = orb_mutex_init(&task->mutex);
    if (r < 0)
        goto error;
    r = orb_cond_init(&task->cond);
    if (r < 0)
        goto error;

    *rtask = task;
    return 0;

error:
    orb_task_unref(task);
    return r;
}

orb_task *orb_task_ref(orb_task *task)
{
    _orb_refcount_increase(&task->refcount);
    return task;
}

void orb_task_unref(orb_task *task)
{
    if (!task || _orb_refcount_decrease(&task->refcount))
        return;

    if (task->result_cleanup)
        task->result_cleanup(task->result);
    if (task->user_cleanup)
        task->user_cleanup(task->user_cleanup_udata);
    if (task->task_finalize)
        task->task_finalize(task);

    free(task->name);
    orb_cond_release(&task->cond);
    orb_mutex_release(&task->mutex);
    delete task;
}

int orb_task_start(orb_task *task)
{
    if (task->status != ORB_TASK_STATUS_READY)
        return orb_error(ORB_ERROR_MODE, "Task '%s' has already been started", task->name);

    if (!task->pool) {
        int r = orb_pool_get_default(&task->pool);
        if (r < 0)
            return r;
    }
    orb_pool *pool = task->pool;

    _orb_mutex_locker locker(&pool->mutex);

    /* Start a worker unless an idle one is left for this task: idle workers that were
     * signalled for earlier tasks but have not taken them yet do not count, or tasks started
     * in quick succession would all queue behind one worker. */
    size_t idle_workers = pool->workers.count - pool->busy_workers;
    if (pool->pending_tasks.count >= idle_workers &&
        pool->workers.count < pool->max_threads.load()) {
        /* A new worker for this very task, which it gets without going through the queue.
         * The task is pending before the worker can start running it. */
        orb_task_ref(task);
        change_task_status(task, ORB_TASK_STATUS_PENDING);
        int r = start_worker(pool, task);
        if (r < 0) {
            task->status = ORB_TASK_STATUS_READY;
            orb_task_unref(task);
        }
        return r;
    }

    orb_task *queued = task;
    int r = _kel_array_push(&pool->pending_tasks, queued);
    if (r < 0)
        return orb_libkel_translate_error(r);
    orb_task_ref(task);
    orb_cond_signal(&pool->cond);

    change_task_status(task, ORB_TASK_STATUS_PENDING);

    return 0;
}

int orb_task_wait(orb_task *task, orb_task_status status, int timeout)
{
    if (status == ORB_TASK_STATUS_FINISHED && timeout < 0) {
        if (task->status == ORB_TASK_STATUS_PENDING)
            dequeue_task(task);
        if (task->status == ORB_TASK_STATUS_READY) {
            run_task(task);
            return 1;
        }
    } else if (task->status == ORB_TASK_STATUS_READY) {
        int r = orb_task_start(task);
        if (r < 0)
            return r;
    }

    uint64_t start = orb_millis();
    _orb_mutex_locker locker(&task->mutex);
    while (task->status < status) {
        if (!orb_cond_wait(&task->cond, &task->mutex, orb_adjust_timeout(timeout, start)))
            return task->status >= status;
    }
    return 1;
}

int orb_task_join(orb_task *task)
{
    int r = orb_task_wait(task, ORB_TASK_STATUS_FINISHED, -1);
    if (r < 0)
        return r;
    return task->ret;
}

void orb_task_cancel(orb_task *task)
{
    if (task->status == ORB_TASK_STATUS_FINISHED || task->cancelled.exchange(true))
        return;
    if (task->task_cancel)
        task->task_cancel(task);
}

bool orb_task_is_cancelled(const orb_task *task)
{
    return task->cancelled;
}

const char *orb_task_get_name(const orb_task *task)
{
    return task->name;
}

orb_task_kind orb_task_get_kind(const orb_task *task)
{
    return task->kind;
}

orb_task_phase orb_task_get_phase(const orb_task *task)
{
    return task->phase;
}

orb_task_phase orb_task_get_last_phase(const orb_task *task)
{
    return task->last_phase;
}

const char *orb_task_phase_name(orb_task_phase phase)
{
    static const char *const names[] = {
        "none",    "rebooting", "waiting_bootloader", "waiting_button",
        "writing", "resetting", "waiting_program",    "done"};
    if ((unsigned)phase >= sizeof(names) / sizeof(*names))
        return names[0];
    return names[phase];
}

void _orb_task_enter_phase(orb_task *task, orb_task_phase phase)
{
    if (phase != ORB_TASK_PHASE_DONE)
        task->last_phase = phase;
    task->phase = phase;

    orb_message_data msg = {};
    msg.task = task;
    msg.type = ORB_MESSAGE_PHASE;
    msg.phase.phase = phase;
    msg.phase.board = task->board;
    msg.phase.started = orb_millis();
    orb_message(&msg);
}

orb_task_status orb_task_get_status(const orb_task *task)
{
    return task->status;
}

int orb_task_get_return_value(const orb_task *task)
{
    return task->ret;
}

void *orb_task_get_result(const orb_task *task)
{
    return task->result;
}

void *orb_task_steal_result(orb_task *task, void (**rcleanup)(void *result))
{
    void *result = task->result;
    if (rcleanup)
        *rcleanup = task->result_cleanup;
    task->result = nullptr;
    task->result_cleanup = nullptr;
    return result;
}

void orb_task_set_pool(orb_task *task, orb_pool *pool)
{
    task->pool = pool;
}

orb_pool *orb_task_get_pool(const orb_task *task)
{
    return task->pool;
}

void orb_task_set_callback(orb_task *task, orb_message_func *f, void *udata)
{
    task->user_callback = f;
    task->user_callback_udata = udata;
}

void orb_task_set_cleanup(orb_task *task, void (*f)(void *udata), void *udata)
{
    task->user_cleanup = f;
    task->user_cleanup_udata = udata;
}

int orb_pool_new(orb_pool **rpool)
{
    orb_pool *pool = new (std::nothrow) orb_pool();
    if (!pool)
        return orb_error(ORB_ERROR_MEMORY, nullptr);
    pool->idle_timeout = 10000;
    pool->max_threads = 16;

    int r = orb_mutex_init(&pool->mutex);
    if (r < 0)
        goto error;
    r = orb_mutex_init(&pool->waits_mutex);
    if (r < 0)
        goto error;
    r = orb_cond_init(&pool->cond);
    if (r < 0)
        goto error;
    pool->valid = true;

    *rpool = pool;
    return 0;

error:
    orb_pool_free(pool);
    return r;
}

void orb_pool_free(orb_pool *pool)
{
    if (!pool)
        return;

    if (pool->valid) {
        kel_array pending;
        {
            _orb_mutex_locker locker(&pool->mutex);

            /* The queued tasks stay pending and never run. Their references are dropped
             * unlocked: the last one runs cleanups, which must not run under the lock. */
            pending = pool->pending_tasks;
            pool->pending_tasks = {};
            pool->max_threads = 0;
            orb_cond_broadcast(&pool->cond);
            pool->valid = false;

            /* A running task may wait without limit (for a button press, say): nothing
             * would end that wait once the program leaves, and the join below would
             * never return. */
            _orb_mutex_locker waits_locker(&pool->waits_mutex);
            pool->closing = true;
            for (_orb_pool_wait *w = pool->waits; w; w = w->next)
                w->wake(w->udata);
        }

        for (size_t i = 0; i < pending.count; i++)
            orb_task_unref(_kel_array_get(&pending, orb_task *, i));
        _kel_array_release_(&pending);

        /* Workers leave their entries alone once the pool is invalid; a running task
         * completes before its worker ends. */
        for (size_t i = 0; i < pool->workers.count; i++)
            orb_thread_join(&worker_entries(pool)[i].thread);
        /* Unmapped once every worker is gone, so that no other CPU runs a thread of the
         * process that would have to drop the stacks from its TLB, and together. */
        release_stacks(pool);
    }

    orb_cond_release(&pool->cond);
    orb_mutex_release(&pool->waits_mutex);
    orb_mutex_release(&pool->mutex);
    delete pool;
}

bool _orb_pool_wait_begin(_orb_pool_wait *w)
{
    w->pool = nullptr;
    orb_pool *pool = worker_pool;
    if (!pool)
        return true;

    _orb_mutex_locker locker(&pool->waits_mutex);
    if (pool->closing)
        return false;
    w->pool = pool;
    w->prev = nullptr;
    w->next = pool->waits;
    if (w->next)
        w->next->prev = w;
    pool->waits = w;
    return true;
}

bool _orb_pool_wait_ended(const _orb_pool_wait *w)
{
    return w->pool && w->pool->closing;
}

void _orb_pool_wait_end(_orb_pool_wait *w)
{
    orb_pool *pool = w->pool;
    if (!pool)
        return;

    _orb_mutex_locker locker(&pool->waits_mutex);
    if (w->prev) {
        w->prev->next = w->next;
    } else {
        pool->waits = w->next;
    }
    if (w->next)
        w->next->prev = w->prev;
    w->pool = nullptr;
}

int orb_pool_set_max_threads(orb_pool *pool, unsigned int max)
{
    _orb_mutex_locker locker(&pool->mutex);

    if (max > pool->max_threads.load()) {
        size_t room = max > pool->workers.count ? max - pool->workers.count : 0;
        size_t start = pool->pending_tasks.count < room ? pool->pending_tasks.count : room;

        for (size_t i = 0; i < start; i++) {
            int r = start_worker(pool, nullptr);
            if (r < 0)
                return pool->workers.count ? 0 : r;
        }
        pool->max_threads = max;
    } else {
        pool->max_threads = max;
        orb_cond_broadcast(&pool->cond);
    }

    return 0;
}

unsigned int orb_pool_get_max_threads(orb_pool *pool)
{
    return pool->max_threads.load();
}

void orb_pool_set_idle_timeout(orb_pool *pool, int timeout)
{
    _orb_mutex_locker locker(&pool->mutex);
    pool->idle_timeout = timeout;
    orb_cond_broadcast(&pool->cond);
}

int orb_pool_get_idle_timeout(orb_pool *pool)
{
    return pool->idle_timeout.load();
}

int orb_pool_get_default(orb_pool **rpool)
{
    _orb_mutex_locker locker(&default_pool_mutex);
    if (!default_pool) {
        int r = orb_pool_new(&default_pool);
        if (r < 0)
            return r;
        atexit(cleanup_default_pool);
    }
    *rpool = default_pool;
    return 0;
}
