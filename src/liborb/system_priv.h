// SPDX-License-Identifier: MIT
/* Board library internals shared between files: scoped locking of orb_mutex. C++ only. */

#ifndef LIBORB_SYSTEM_PRIV_H
#define LIBORB_SYSTEM_PRIV_H

#include "system.h"

/* Static initialiser of an orb_mutex, for mutexes that live as long as the process. */
#define ORB_MUTEX_INITIALIZER           \
    {                                   \
        PTHREAD_MUTEX_INITIALIZER, true \
    }

/* A thread stack that belongs to the thread's creator instead of the C library. The C
 * library returns an ending thread's stack to the kernel with madvise(MADV_DONTNEED), which
 * flushes the TLB of every CPU that runs a thread of the process at that moment: when a
 * rack's pool workers end together, those flushes cost more CPU than the uploads did. A
 * stack of the creator's is left as it is when its thread ends; the creator reuses it or
 * unmaps it after the join. */
struct _orb_thread_stack {
    /* The mapping, guard page included; null when there is none. */
    void *base;
    size_t size;
    /* The inaccessible bytes at the low end of the mapping. */
    size_t guard;
};

/* Maps a stack of the size and guard that threads get by default: 0, or ORB_ERROR_MEMORY
 * ("mmap() failed: %s"). */
int _orb_thread_stack_alloc(_orb_thread_stack *stack);
/* Unmaps the stack (nothing happens when it has none). Its thread must have been joined. */
void _orb_thread_stack_release(_orb_thread_stack *stack);
/* Unmaps @p count stacks of joined threads (those without a mapping are skipped), with one
 * call for each run of stacks that lie next to each other, as stacks mapped one after the
 * other mostly do: each call flushes the TLB of the CPUs that ran the process, so a pool
 * of a worker per board would otherwise end with a flush per worker. Reorders @p stacks
 * and leaves them empty. */
void _orb_thread_stacks_release(_orb_thread_stack *stacks, size_t count);
/* orb_thread_create() on @p stack, which must stay mapped until the thread is joined; the
 * thread must be joined, never detached. */
int _orb_thread_create_on_stack(orb_thread *thread, const _orb_thread_stack *stack,
                                orb_thread_func *f, void *udata);

/* Holds an orb_mutex for the lifetime of the object, like std::lock_guard; unlock() and
 * lock() let a scope drop the mutex around a call that must run unlocked. */
class _orb_mutex_locker
{
public:
    explicit _orb_mutex_locker(orb_mutex *mutex) : mutex_(mutex)
    {
        orb_mutex_lock(mutex_);
        locked_ = true;
    }
    ~_orb_mutex_locker()
    {
        if (locked_)
            orb_mutex_unlock(mutex_);
    }
    _orb_mutex_locker(const _orb_mutex_locker &) = delete;
    _orb_mutex_locker &operator=(const _orb_mutex_locker &) = delete;

    void lock()
    {
        orb_mutex_lock(mutex_);
        locked_ = true;
    }
    void unlock()
    {
        orb_mutex_unlock(mutex_);
        locked_ = false;
    }

private:
    orb_mutex *mutex_;
    bool locked_ = false;
};

#endif
