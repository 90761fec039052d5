// SPDX-License-Identifier: MIT
/**
 * @file
 * Board library: tasks and the thread pool.
 *
 * A task is a reference-counted record with a name, a run function, a status that moves
 * from ready to finished (orb_task_status in common.h), an int result (ret) and an optional
 * untyped result. Starting a task queues it on a pool, which starts worker threads on
 * demand up to a limit and lets idle workers end after a timeout. Every status change is
 * broadcast to waiters and then dispatched as an ORB_MESSAGE_STATUS message (process-wide
 * handler, then the task's message callback); every message emitted while the task runs is
 * delivered to its callback too, with the task's name as context.
 *
 * Waiting for the end of a task that has not started yet (orb_task_join) runs it in the
 * waiting thread instead of occupying a worker.
 */

#ifndef LIBORB_TASK_H
#define LIBORB_TASK_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "common.h"

#ifdef __cplusplus
extern "C" {
#endif

/** A thread pool. */
typedef struct orb_pool orb_pool;

/** What a task does; board tasks get their kind from the function that made them. */
typedef enum orb_task_kind {
    ORB_TASK_KIND_OTHER = 0,  /**< made by orb_task_new() */
    ORB_TASK_KIND_UPLOAD = 1, /**< made by orb_upload() */
    ORB_TASK_KIND_RESET = 2,  /**< made by orb_reset() */
    ORB_TASK_KIND_REBOOT = 3, /**< made by orb_reboot() */
    ORB_TASK_KIND_SEND = 4    /**< made by orb_send() or orb_send_file() */
} orb_task_kind;

/**
 * A task's run function.
 *
 * @param task The task being run.
 * @return 0 or a positive value for success, a negative error code for failure; the value
 *         becomes the task's return value.
 */
typedef int orb_task_func(orb_task *task);

/**
 * Creates a ready task with one reference.
 *
 * @param name  The name (copied).
 * @param run   The run function.
 * @param rtask Receives the task; written only on success.
 * @return 0, ORB_ERROR_MEMORY, or ORB_ERROR_SYSTEM (mutex or condition set-up).
 */
ORB_API int orb_task_new(const char *name, orb_task_func *run, orb_task **rtask);

/**
 * Adds a reference.
 *
 * @param task The task.
 * @return @p task.
 */
ORB_API orb_task *orb_task_ref(orb_task *task);

/**
 * Drops a reference. The last one releases the result (result cleanup), calls the user
 * cleanup, runs the finalize step of a task that never ran, and frees the task.
 *
 * @param task The task, or NULL (nothing happens).
 */
ORB_API void orb_task_unref(orb_task *task);

/**
 * Queues a ready task on its pool (the default pool when none was set, created if need
 * be), starting a worker when every worker is busy and the limit allows; the pending status
 * is emitted on the calling thread with the pool's lock held, so its handlers must not call
 * back into that pool.
 *
 * @param task The task.
 * @return 0, or an error with the task left ready and unqueued (a task that was already
 *         started gives ORB_ERROR_MODE).
 */
ORB_API int orb_task_start(orb_task *task);

/**
 * Waits until the task reaches @p status (or a later one). A ready task is started first.
 * An unbounded wait for ORB_TASK_STATUS_FINISHED on a task that no worker has taken yet
 * takes it back from the queue and runs it in the calling thread.
 *
 * @param task    The task.
 * @param status  The status to wait for.
 * @param timeout The longest wait in ms (negative: no limit).
 * @return 1 when the status is reached, 0 on timeout, or an error of the start.
 */
ORB_API int orb_task_wait(orb_task *task, orb_task_status status, int timeout);

/**
 * orb_task_wait(task, ORB_TASK_STATUS_FINISHED, -1).
 *
 * @param task The task.
 * @return The task's return value, or an error of the wait.
 */
ORB_API int orb_task_join(orb_task *task);

/**
 * Asks the task to stop; any thread.
 *
 * A task not yet running ends without running (its finalize step still runs) with
 * ORB_ERROR_CANCELLED; a running board task stops at its next check (between upload blocks,
 * and in its waits for the board, which this wakes) and ends with ORB_ERROR_CANCELLED. A
 * task that has finished is left alone. A stopped task leaves the board where it reached:
 * a board rebooted into its bootloader stays there and can be uploaded to again.
 *
 * @param task The task.
 */
ORB_API void orb_task_cancel(orb_task *task);

/**
 * Whether orb_task_cancel() has been called on the task before it finished.
 *
 * @param task The task.
 * @return true once cancelled.
 */
ORB_API bool orb_task_is_cancelled(const orb_task *task);

/**
 * The name given at creation; also the context of the task's messages.
 *
 * @param task The task.
 * @return The name.
 */
ORB_API const char *orb_task_get_name(const orb_task *task);

/**
 * What the task does, so that callers need not read it from the name.
 * @param task The task.
 * @return The kind.
 */
ORB_API orb_task_kind orb_task_get_kind(const orb_task *task);

/**
 * The task's current phase (the last one that its phase messages announced); may change at
 * any moment from another thread. Once the task has finished it stays ORB_TASK_PHASE_DONE,
 * so the phase reached before the end is given by orb_task_get_last_phase().
 * @param task The task.
 * @return The phase; ORB_TASK_PHASE_NONE for a task that is not a board task or has not
 *         started.
 */
ORB_API orb_task_phase orb_task_get_phase(const orb_task *task);

/**
 * The last phase before ORB_TASK_PHASE_DONE: where a finished task stopped (an upload that
 * failed in ORB_TASK_PHASE_WAITING_PROGRAM wrote its whole image and sent the reset).
 * @param task The task.
 * @return The phase.
 */
ORB_API orb_task_phase orb_task_get_last_phase(const orb_task *task);

/**
 * The name of a phase as front ends print it: "none", "rebooting", "waiting_bootloader",
 * "waiting_button", "writing", "resetting", "waiting_program" or "done".
 * @param phase The phase.
 * @return A static string; "none" for a value outside the enumeration.
 */
ORB_API const char *orb_task_phase_name(orb_task_phase phase);

/**
 * The current status; may change at any moment from another thread.
 *
 * @param task The task.
 * @return The status.
 */
ORB_API orb_task_status orb_task_get_status(const orb_task *task);

/**
 * The run function's result; meaningful once the task has finished.
 *
 * @param task The task.
 * @return The result.
 */
ORB_API int orb_task_get_return_value(const orb_task *task);

/**
 * The optional untyped result; meaningful once the task has finished. The task keeps
 * ownership unless it is taken with orb_task_steal_result().
 *
 * @param task The task.
 * @return The result, or NULL if none.
 */
ORB_API void *orb_task_get_result(const orb_task *task);

/**
 * Takes the result over; the task then no longer releases it. Call once the task has
 * finished.
 *
 * @param task     The task.
 * @param rcleanup Receives the result's release function (may be NULL).
 * @return The result.
 */
ORB_API void *orb_task_steal_result(orb_task *task, void (**rcleanup)(void *result));

/**
 * Sets the pool that runs the task. Only before the start.
 *
 * @param task The task.
 * @param pool The pool (NULL: the default pool).
 */
ORB_API void orb_task_set_pool(orb_task *task, orb_pool *pool);

/**
 * The pool of the task.
 *
 * @param task The task.
 * @return The pool; NULL until it is set or the task is started.
 */
ORB_API orb_pool *orb_task_get_pool(const orb_task *task);

/**
 * Sets the message callback: it receives every message emitted while the task runs and
 * each status change. Before the start, or from the callback while the task is pending.
 *
 * @param task  The task.
 * @param f     The callback.
 * @param udata Handed to @p f.
 */
ORB_API void orb_task_set_callback(orb_task *task, orb_message_func *f, void *udata);

/**
 * Sets a function called with @p udata when the task is freed. Same rules as the callback.
 *
 * @param task  The task.
 * @param f     The cleanup function.
 * @param udata Handed to @p f.
 */
ORB_API void orb_task_set_cleanup(orb_task *task, void (*f)(void *udata), void *udata);

/**
 * Creates a pool with no workers, idle timeout 10000 ms and at most 16 workers.
 *
 * @param rpool Receives the pool; written only on success.
 * @return 0, ORB_ERROR_MEMORY or ORB_ERROR_SYSTEM.
 */
ORB_API int orb_pool_new(orb_pool **rpool);

/**
 * Frees a pool: queued tasks lose the queue's reference and never run (they stay pending),
 * a running task completes first, every worker is joined. A worker that waits on a board
 * monitor (for the board, possibly without limit) is woken and its wait fails with
 * ORB_ERROR_CANCELLED, so that the join ends. Must not be called from one of the pool's own
 * workers.
 *
 * @param pool The pool, or NULL (nothing happens).
 */
ORB_API void orb_pool_free(orb_pool *pool);

/**
 * Sets the most workers at once. A higher limit at once starts workers for the queued
 * tasks (up to the limit); a lower one lets the surplus workers end when they are idle or
 * next look for work.
 *
 * @param pool The pool.
 * @param max  The new limit.
 * @return 0, or the error of starting a worker when the pool has none.
 */
ORB_API int orb_pool_set_max_threads(orb_pool *pool, unsigned int max);

/**
 * The current worker limit, read without taking the pool's lock.
 *
 * @param pool The pool.
 * @return The limit (16 for a new pool).
 */
ORB_API unsigned int orb_pool_get_max_threads(orb_pool *pool);

/**
 * Sets how long an idle worker waits for work before it ends; idle workers restart their
 * wait with the new value, measured from when they became idle.
 *
 * @param pool    The pool.
 * @param timeout The idle timeout in ms (negative: forever).
 */
ORB_API void orb_pool_set_idle_timeout(orb_pool *pool, int timeout);

/**
 * The current idle timeout, read without taking the lock.
 *
 * @param pool The pool.
 * @return The timeout in ms (10000 for a new pool).
 */
ORB_API int orb_pool_get_idle_timeout(orb_pool *pool);

/**
 * The process-wide default pool, created once on first use and freed at exit.
 *
 * @param rpool Receives the pool.
 * @return 0 or an error of orb_pool_new().
 */
ORB_API int orb_pool_get_default(orb_pool **rpool);

#ifdef __cplusplus
}
#endif

#endif
