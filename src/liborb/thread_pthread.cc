// SPDX-License-Identifier: MIT
/* Mutexes, condition variables and threads over POSIX threads. Condition waits with a
 * timeout use CLOCK_MONOTONIC, so a change of the wall clock cannot stretch or cut them. */

#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "common_priv.h"
#include "system.h"

namespace
{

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

bool orb_cond_wait(orb_cond *cond, orb_mutex *mutex, int timeout)
{
    int r;
    if (timeout >= 0) {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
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

int orb_thread_create(orb_thread *thread, orb_thread_func *f, void *udata)
{
    /* Handed to the new thread, which frees them, so that creating many threads (a pool
     * worker per board) never waits for each one to be scheduled. */
    auto *params = static_cast<thread_params *>(malloc(sizeof(thread_params)));
    if (!params)
        return orb_error(ORB_ERROR_MEMORY, nullptr);
    *params = {.f = f, .udata = udata};

    thread->init = false;
    int r = pthread_create(&thread->thread, nullptr, thread_proc, params);
    if (r) {
        free(params);
        char err[128];
        return orb_error(ORB_ERROR_SYSTEM, "pthread_create() failed: %s",
                         _orb_strerror(r, err, sizeof(err)));
    }
    thread->init = true;
    return 0;
}

int orb_thread_join(orb_thread *thread)
{
    if (!thread->init)
        return orb_error(ORB_ERROR_PARAMETER, "Cannot join a thread that is not running");

    void *ret = nullptr;
    int r = pthread_join(thread->thread, &ret);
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
    return (uint64_t)pthread_self();
}
