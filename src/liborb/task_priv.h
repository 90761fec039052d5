// SPDX-License-Identifier: MIT
/* Board library internals: the task and pool records. C++ only.
 *
 * The host sets pool, user_callback, user_callback_udata, user_cleanup and
 * user_cleanup_udata before it starts a task (or from its message callback while the task
 * is pending), and reads ret, result and result_cleanup once the task has finished. */

#ifndef LIBORB_TASK_PRIV_H
#define LIBORB_TASK_PRIV_H

#include <atomic>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <libkel/array.h>

#include "common.h"
#include "system.h"
#include "system_priv.h"
#include "task.h"

struct orb_board;
struct orb_firmware;

/* Payload of an upload task. */
struct orb_task_upload_payload {
    /* Candidate firmwares, one firmware reference each. */
    struct orb_firmware **fws;
    unsigned int fws_count;
    /* ORB_UPLOAD_* flags. */
    int flags;
};

/* Payload of a task that sends a buffer. */
struct orb_task_send_payload {
    /* Owned copy of the data. */
    void *buf;
    size_t size;
};

/* Payload of a task that sends a file. */
struct orb_task_send_file_payload {
    FILE *fp;
    uint64_t size;
    /* Owned copy of the file name. */
    char *filename;
};

struct orb_task {
    /* Starts at 1; see _orb_refcount_increase. */
    std::atomic<int32_t> refcount;
    /* Owned copy of the name. */
    char *name;
    /* What the task does; set by its creator before the task is handed out. */
    orb_task_kind kind;
    /* Written by whichever thread changes it, read by waiters under mutex. */
    std::atomic<orb_task_status> status;

    /* The pool that runs the task; NULL: the default pool, filled in at start. */
    orb_pool *pool;

    /* Receives every message emitted while the task runs and each status change. */
    orb_message_func *user_callback;
    void *user_callback_udata;
    /* Called with user_cleanup_udata when the task is freed. */
    void (*user_cleanup)(void *udata);
    void *user_cleanup_udata;

    /* Result of the run function. */
    int ret;
    /* Optional result produced by the run function, released with result_cleanup when the
     * task is freed; a host that takes it over sets result_cleanup to NULL. */
    void *result;
    void (*result_cleanup)(void *result);

    orb_task_func *task_run;
    /* Set by orb_task_cancel(); run functions check it at points where they can stop. */
    std::atomic<bool> cancelled;
    /* Called by orb_task_cancel() after it set cancelled, to wake the task where it waits;
     * may be NULL. */
    void (*task_cancel)(orb_task *task);
    /* Called once right after the run function, or at free time if the task never ran. */
    void (*task_finalize)(orb_task *task);

    /* The phase of a board task, and the last one before ORB_TASK_PHASE_DONE. Written only
     * by the thread that runs the task (_orb_task_enter_phase()), read from any thread. */
    std::atomic<orb_task_phase> phase;
    std::atomic<orb_task_phase> last_phase;

    /* Paired with cond, broadcast on every status change. */
    orb_mutex mutex;
    orb_cond cond;

    /* Payload of the board tasks: the board (one board reference) and the fields of the
     * kind of task. */
    struct orb_board *board;
    /* Upload and reset tasks: the longest wait for the program after the reset, in ms
     * (negative: no limit). */
    int program_timeout;
    union {
        orb_task_upload_payload upload;
        orb_task_send_payload send;
        orb_task_send_file_payload send_file;
    };
};

/* A wait of a pool worker that freeing the pool must end. The waiter registers it
 * (_orb_pool_wait_begin()) before it takes the lock it sleeps under and unregisters it
 * (_orb_pool_wait_end()) after dropping that lock; orb_pool_free() calls wake(udata) for
 * every registered wait under the pool's waits_mutex, so that lock comes first. */
struct _orb_pool_wait {
    /* Wakes the waiter (it then sees _orb_pool_wait_ended()); set by the waiter. */
    void (*wake)(void *udata);
    void *udata;

    /* The pool of the calling worker while registered, null otherwise. */
    struct orb_pool *pool;
    struct _orb_pool_wait *prev;
    struct _orb_pool_wait *next;
};

/* Registers w when the calling thread is a pool worker. False when that pool is being
 * freed: the wait must not start. Threads that are no pool worker always get true. */
bool _orb_pool_wait_begin(struct _orb_pool_wait *w);
/* True once the pool of a registered wait is being freed: the waiter must give up. */
bool _orb_pool_wait_ended(const struct _orb_pool_wait *w);
/* Unregisters w (nothing happens when it was not registered). */
void _orb_pool_wait_end(struct _orb_pool_wait *w);

/* Makes phase the task's phase and reports it with a phase message (the task's board, the
 * time now) to the process-wide handler and the task's callback. Called by the thread that
 * runs the task. */
void _orb_task_enter_phase(orb_task *task, orb_task_phase phase);

/* A pool worker: its thread and the stack it runs on (see _orb_thread_stack). */
struct _orb_pool_worker {
    orb_thread thread;
    _orb_thread_stack stack;
};

struct orb_pool {
    /* How long an idle worker waits for work before it ends, negative: forever. Written
     * under mutex, read without it by the getter. */
    std::atomic<int> idle_timeout;
    /* Most workers at once; same rules as idle_timeout. */
    std::atomic<unsigned int> max_threads;

    /* Guards every field below. */
    orb_mutex mutex;
    /* The live workers (_orb_pool_worker values). */
    kel_array workers;
    /* Workers that ended while the pool lived (_orb_pool_worker values), not joined yet: a
     * new worker joins one and reuses its stack, and the pool's freeing joins the rest. Their
     * stacks stay mapped until then, because unmapping one while other workers run would
     * cost what the pool's own stacks avoid (see _orb_thread_stack); there are never more
     * of them and the live workers together than the most workers the pool has had. */
    kel_array retired;
    /* Workers that are not waiting for work (running a task or just started). */
    size_t busy_workers;
    /* The queue (orb_task pointers), first in first out; each entry holds one reference. */
    kel_array pending_tasks;
    /* Signalled when a task is queued, broadcast when the limits change or the pool ends. */
    orb_cond cond;
    /* The pool is set up and not being freed. */
    bool valid;
    /* Guards waits and the setting of closing. A lock apart from mutex, which the thread
     * that starts a rack's tasks holds for most of the time it starts them, while their
     * workers register the waits for their boards. Taken after mutex, never before it. */
    orb_mutex waits_mutex;
    /* Set once when the pool starts being freed; read without the lock by waits. */
    std::atomic<bool> closing;
    /* The registered waits of the workers (a list through _orb_pool_wait::next). */
    struct _orb_pool_wait *waits;
};

#endif
