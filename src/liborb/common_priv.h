// SPDX-License-Identifier: MIT
/* Board library internals shared between files: reference counts, the per-thread current
 * task, default error texts and small helpers. C++ only. */

#ifndef LIBORB_COMMON_PRIV_H
#define LIBORB_COMMON_PRIV_H

#include <atomic>
#include <stddef.h>
#include <stdint.h>

#include "common.h"

/* Size of every message buffer of the library: 511 characters and the terminating NUL. */
#define ORB_MESSAGE_BUFFER_SIZE 512

/* Reference counts of library records: 32-bit, start at 1, changed atomically with
 * sequential consistency. _orb_refcount_increase adds 1 and returns the new count;
 * _orb_refcount_decrease subtracts 1 and returns the new count, and a result of 0 means the
 * caller dropped the last reference and must free the record. Records may declare the count
 * as std::atomic<int32_t> or as a plain int32_t accessed only through these functions. */
static inline int _orb_refcount_increase(std::atomic<int32_t> *counter)
{
    return counter->fetch_add(1) + 1;
}
static inline int _orb_refcount_decrease(std::atomic<int32_t> *counter)
{
    return counter->fetch_sub(1) - 1;
}
static inline int _orb_refcount_increase(int32_t *counter)
{
    return std::atomic_ref<int32_t>(*counter).fetch_add(1) + 1;
}
static inline int _orb_refcount_decrease(int32_t *counter)
{
    return std::atomic_ref<int32_t>(*counter).fetch_sub(1) - 1;
}

/* Makes task the calling thread's current task (NULL: none) and returns the previous one,
 * so that a caller running a task can restore it afterwards. */
orb_task *_orb_task_set_current(orb_task *task);

/* The default text of an error code: "Success" for 0 and above, "Unknown error" below the
 * table. Never NULL. */
const char *_orb_error_default_text(int err);

/* Writes the text of a system error number (errno value) into buf and returns buf, without
 * allocating and safely from any thread; for "xxx() failed: %s" messages. */
const char *_orb_strerror(int errnum, char *buf, size_t size);

#endif
