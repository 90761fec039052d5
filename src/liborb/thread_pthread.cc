// SPDX-License-Identifier: MIT
/* Mutexes, condition variables and threads over POSIX threads. Condition waits with a
 * timeout use CLOCK_MONOTONIC, so a change of the wall clock cannot stretch or cut them. */

#include <algorithm>
#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "common_priv.h"
#include "system.h"
#include "system_priv.h"

namespace
{

// Wraps pthread mutexes, condition variables and threads in objects whose init flag tells whether
// the pthread object inside exists. The flag is cleared before the pthread call and set after
// success; release, join and detach test and clear it, so a failed or repeated call does not reach
// a dead handle. Both ways to create a thread meet in create_thread(), which hands the function
// and its argument to thread_proc() on the heap. A stack mapped here must outlive the thread that
// runs on it.
struct thread_params {
    orb_thread_func *f;
    void *udata;
};

void *thread_proc(void *arg)
{
    /* The parameters are the thread's own: the creator does not wait for it to start. */
    thread_params params = *(thread_params *)arg;
    free(arg);

    int ret = params.f(params.udata);
    // The int travels inside the pointer-sized exit value, and orb_thread_join() undoes the same
    // two casts.
    return (void *)(intptr_t)ret;
}

} // namespace

int orb_mutex_init(orb_mutex *mutex)
{
    mutex->init = false;
    int r = pthread_mutex_init(&mutex->mutex, nullptr);
    if (r) {
        char err[128];
        return orb_error(ORB_ERROR_SYSTEM, "pthread_mutex_init() failed: %s",
                         _orb_strerror(r, err, sizeof(err)));
    }
    mutex->init = true;
    return 0;
}

void orb_mutex_release(orb_mutex *mutex)
{
    if (!mutex->init)
        return;
    pthread_mutex_destroy(&mutex->mutex);
    mutex->init = false;
}

void orb_mutex_lock(orb_mutex *mutex)
{
    pthread_mutex_lock(&mutex->mutex);
}

void orb_mutex_unlock(orb_mutex *mutex)
{
    pthread_mutex_unlock(&mutex->mutex);
}

int orb_cond_init(orb_cond *cond)
{
    cond->init = false;

    pthread_condattr_t attr;
    int r = pthread_condattr_init(&attr);
    if (!r) {
        // Condition variables use CLOCK_REALTIME by default. This clock has to be the one
        // orb_cond_wait() reads for its deadline, or timeouts would be measured against an
        // unrelated time.
        r = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (!r)
            r = pthread_cond_init(&cond->cond, &attr);
        pthread_condattr_destroy(&attr);
    }
    if (r) {
        char err[128];
        return orb_error(ORB_ERROR_SYSTEM, "pthread_cond_init() failed: %s",
                         _orb_strerror(r, err, sizeof(err)));
    }
    cond->init = true;
    return 0;
}

void orb_cond_release(orb_cond *cond)
{
    if (!cond->init)
        return;
    pthread_cond_destroy(&cond->cond);
    cond->init = false;
}

void orb_cond_signal(orb_cond *cond)
{
    pthread_cond_signal(&cond->cond);
}

void orb_cond_broadcast(orb_cond *cond)
{
    pthread_cond_broadcast(&cond->cond);
}

// The caller holds the mutex; the wait releases it and takes it again before returning, also after
// a timeout. A negative timeout waits without limit. True means a wake-up, which may be spurious,
// so the caller must recheck its condition; false means a timeout or an error.
bool orb_cond_wait(orb_cond *cond, orb_mutex *mutex, int timeout)
{
    int r;
    if (timeout >= 0) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        // The wait takes an absolute deadline. At 10.5 s, a timeout of 2700 ms gives 12 s and
        // 1200000000 ns, which the carry below turns into 13.2 s; a tv_nsec of a full second or
        // more would be refused with EINVAL.
        ts.tv_sec += timeout / 1000;
        ts.tv_nsec += (long)(timeout % 1000) * 1000000;
        if (ts.tv_nsec >= 1000000000) {
            ts.tv_sec++;
            ts.tv_nsec -= 1000000000;
        }
        r = pthread_cond_timedwait(&cond->cond, &mutex->mutex, &ts);
    } else {
        r = pthread_cond_wait(&cond->cond, &mutex->mutex);
    }
    return !r;
}

namespace
{

int create_thread(orb_thread *thread, const pthread_attr_t *attr, orb_thread_func *f, void *udata)
{
    /* Handed to the new thread, which frees them, so that creating many threads (a pool
     * worker per board) never waits for each one to be scheduled. */
    auto *params = static_cast<thread_params *>(malloc(sizeof(thread_params)));
    if (!params)
        return orb_error(ORB_ERROR_MEMORY, nullptr);
    *params = {.f = f, .udata = udata};

    thread->init = false;
    int r = pthread_create(&thread->thread, attr, thread_proc, params);
    if (r) {
        free(params);
        char err[128];
        return orb_error(ORB_ERROR_SYSTEM, "pthread_create() failed: %s",
                         _orb_strerror(r, err, sizeof(err)));
    }
    thread->init = true;
    return 0;
}

// Rounds up to whole pages: with 4096-byte pages, 5000 becomes 9095 / 4096 = 2 pages, or 8192,
// while 4096 stays as it is.
size_t round_to_pages(size_t size, size_t page)
{
    return (size + page - 1) / page * page;
}

/* The stack and guard sizes of a thread created without attributes. */
void default_stack_sizes(size_t *rsize, size_t *rguard)
{
    // The zeros survive when the defaults cannot be read, and then select the fallbacks below: 8
    // MiB of stack and one page of guard. A default guard of 0 becomes one page too.
    size_t size = 0, guard = 0;
    pthread_attr_t attr;
    if (!pthread_getattr_default_np(&attr)) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_getguardsize(&attr, &guard);
        pthread_attr_destroy(&attr);
    }
    size_t page = (size_t)sysconf(_SC_PAGESIZE);
    *rsize = round_to_pages(size >= (size_t)PTHREAD_STACK_MIN ? size : 8 * 1024 * 1024, page);
    *rguard = round_to_pages(guard ? guard : page, page);
}

} // namespace

int orb_thread_create(orb_thread *thread, orb_thread_func *f, void *udata)
{
    return create_thread(thread, nullptr, f, udata);
}

int _orb_thread_stack_alloc(_orb_thread_stack *stack)
{
    size_t size, guard;
    default_stack_sizes(&size, &guard);

    // One mapping holds guard and stack, the guard at the low end. Stacks grow downwards on the
    // usual Linux platforms, so an overflow faults there instead of overwriting a neighbouring
    // mapping.
    void *base = mmap(nullptr, guard + size, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (base == MAP_FAILED) {
        char err[128];
        return orb_error(ORB_ERROR_MEMORY, "mmap() failed: %s",
                         _orb_strerror(errno, err, sizeof(err)));
    }
    /* Nothing has touched the pages yet, so no CPU has to forget them. */
    if (mprotect(base, guard, PROT_NONE) < 0) {
        char err[128];
        // The message is built before munmap(), which may change errno.
        int r = orb_error(ORB_ERROR_MEMORY, "mprotect() failed: %s",
                          _orb_strerror(errno, err, sizeof(err)));
        munmap(base, guard + size);
        return r;
    }
    *stack = {.base = base, .size = guard + size, .guard = guard};
    return 0;
}

void _orb_thread_stack_release(_orb_thread_stack *stack)
{
    if (stack->base)
        munmap(stack->base, stack->size);
    *stack = {};
}

// Sorts the array in place by address, so entries lose their old positions, then unmaps each run
// of touching stacks with one call and empties its entries. Two stacks of 0x8000 bytes at 0x10000
// and 0x18000 go together; one at 0x30000 needs its own call. No thread may still be using any of
// them.
void _orb_thread_stacks_release(_orb_thread_stack *stacks, size_t count)
{
    std::sort(stacks, stacks + count, [](const _orb_thread_stack &a, const _orb_thread_stack &b) {
        return (uintptr_t)a.base < (uintptr_t)b.base;
    });
    for (size_t i = 0; i < count;) {
        if (!stacks[i].base) {
            i++;
            continue;
        }
        char *start = (char *)stacks[i].base;
        char *end = start + stacks[i].size;
        size_t next = i + 1;
        while (next < count && (char *)stacks[next].base == end)
            end += stacks[next++].size;
        munmap(start, (size_t)(end - start));
        for (; i < next; i++)
            stacks[i] = {};
    }
}

int _orb_thread_create_on_stack(orb_thread *thread, const _orb_thread_stack *stack,
                                orb_thread_func *f, void *udata)
{
    pthread_attr_t attr;
    int r = pthread_attr_init(&attr);
    if (!r) {
        // The guard size attribute has no effect on a stack supplied by the caller, so the
        // protected pages are left out here and the thread gets only the part above them.
        r = pthread_attr_setstack(&attr, (char *)stack->base + stack->guard,
                                  stack->size - stack->guard);
        if (!r) {
            r = create_thread(thread, &attr, f, udata);
            pthread_attr_destroy(&attr);
            return r;
        }
        pthread_attr_destroy(&attr);
    }
    char err[128];
    return orb_error(ORB_ERROR_SYSTEM, "pthread_create() failed: %s",
                     _orb_strerror(r, err, sizeof(err)));
}

int orb_thread_join(orb_thread *thread)
{
    if (!thread->init)
        return orb_error(ORB_ERROR_PARAMETER, "Cannot join a thread that is not running");

    void *ret = nullptr;
    int r = pthread_join(thread->thread, &ret);
    // Cleared even when the join fails, so that a later join or detach stops at the flag instead
    // of using the handle again.
    thread->init = false;
    if (r) {
        char err[128];
        return orb_error(ORB_ERROR_SYSTEM, "pthread_join() failed: %s",
                         _orb_strerror(r, err, sizeof(err)));
    }
    return (int)(intptr_t)ret;
}

void orb_thread_detach(orb_thread *thread)
{
    if (!thread->init)
        return;
    pthread_detach(thread->thread);
    thread->init = false;
}

uint64_t orb_thread_get_self_id(void)
{
    // Unique among live threads only: the value may come back for a new thread once this one has
    // ended and been joined or detached.
    return (uint64_t)pthread_self();
}
