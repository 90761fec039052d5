// SPDX-License-Identifier: MIT
/* The board library's timer over a Linux timerfd (CLOCK_MONOTONIC, non-blocking,
 * close-on-exec). The timerfd's own descriptor is the one handed to event loops: it is
 * readable while expirations are pending, and reading it returns their count and clears
 * the readiness. A value of 0 stores one expiration at once (TFD_IOC_SET_TICKS, or an
 * expiry in the past where that ioctl is missing), so no second descriptor is needed for
 * immediate wake-ups. */

#include <errno.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "common_priv.h"
#include "system.h"

#ifndef TFD_IOC_SET_TICKS
/* From <linux/timerfd.h>, which clashes with <sys/timerfd.h>. */
#define TFD_IOC_SET_TICKS _IOW('T', 0, uint64_t)
#endif

struct orb_timer {
    int fd;
};

namespace
{

int settime_error()
{
    char err[128];
    return orb_error(ORB_ERROR_SYSTEM, "timerfd_settime() failed: %s",
                     _orb_strerror(errno, err, sizeof(err)));
}

/* Disarms the timer and stores one pending expiration, which makes the descriptor readable
 * before this returns. The ioctl needs a kernel with checkpoint/restore support; false
 * without it (or when disarming fails), and the caller falls back to an expired timer. */
bool set_one_tick(orb_timer *timer)
{
    struct itimerspec disarm = {};
    if (timerfd_settime(timer->fd, 0, &disarm, nullptr) < 0)
        return false;
    uint64_t ticks = 1;
    return ioctl(timer->fd, TFD_IOC_SET_TICKS, &ticks) == 0;
}

} // namespace

int orb_timer_new(orb_timer **rtimer)
{
    orb_timer *timer = (orb_timer *)calloc(1, sizeof(*timer));
    if (!timer)
        return orb_error(ORB_ERROR_MEMORY, nullptr);

    timer->fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (timer->fd < 0) {
        char err[128];
        int r = orb_error(ORB_ERROR_SYSTEM, "timerfd_create() failed: %s",
                          _orb_strerror(errno, err, sizeof(err)));
        free(timer);
        return r;
    }

    *rtimer = timer;
    return 0;
}

void orb_timer_free(orb_timer *timer)
{
    if (!timer)
        return;
    close(timer->fd);
    free(timer);
}

int orb_timer_set(orb_timer *timer, int value, int flags)
{
    struct itimerspec spec = {};
    int settime_flags = 0;

    if (value > 0) {
        spec.it_value.tv_sec = value / 1000;
        spec.it_value.tv_nsec = (long)(value % 1000) * 1000000;
        if (!(flags & ORB_TIMER_ONESHOT))
            spec.it_interval = spec.it_value;
    } else if (!value && !set_one_tick(timer)) {
        /* Without the tick ioctl, an absolute expiry in the past (all zeros would disarm)
         * expires at once. */
        spec.it_value.tv_nsec = 1;
        settime_flags = TFD_TIMER_ABSTIME;
    }

    /* timerfd_settime() also drops the expirations counted under the previous setting. */
    if (value || settime_flags) {
        if (timerfd_settime(timer->fd, settime_flags, &spec, nullptr) < 0)
            return settime_error();
    }
    return 0;
}

uint64_t orb_timer_rearm(orb_timer *timer)
{
    uint64_t count;
    if (read(timer->fd, &count, sizeof(count)) != (ssize_t)sizeof(count))
        return 0;
    return count;
}

void orb_timer_get_descriptors(orb_timer *timer, orb_descriptor_set *set, int id)
{
    orb_descriptor_set_add(set, timer->fd, id);
}
