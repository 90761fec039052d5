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
