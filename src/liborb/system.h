// SPDX-License-Identifier: MIT
/**
 * @file
 * Board library: system services. A monotonic millisecond clock and timeout arithmetic,
 * sleeping, mutexes, condition variables, threads, a timer that can be waited on as a file
 * descriptor, sets of descriptors with caller-chosen ids and a wait over such a set, the
 * classification of a descriptor, and the standard directories of the platform.
 *
 * Every blocking call takes a timeout in milliseconds: negative waits without limit, 0 does
 * not wait. A wait that is retried measures its timeout from one start time
 * (orb_adjust_timeout()), so retries never extend it.
 */

#ifndef LIBORB_SYSTEM_H
#define LIBORB_SYSTEM_H

#include <pthread.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "common.h"

#ifdef __cplusplus
extern "C" {
#endif

/** A POSIX file descriptor. */
typedef int orb_descriptor;

/** Capacity of an orb_descriptor_set. */
#define ORB_DESCRIPTOR_SET_MAX 64

/**
 * A list of descriptors, each with an id chosen by whoever added it. Entries keep their
 * insertion order and a descriptor may appear more than once. Adding to a full set is not
 * guarded: callers respect the capacity. An id should not be 0, the value with which
 * orb_poll() reports a timeout. Event loops may read count and desc directly. A set is not
 * locked: fill it before handing it to the code that waits on it.
 */
typedef struct orb_descriptor_set {
    /** Number of entries in use. */
    unsigned int count;
    /** The descriptors of the entries. */
    orb_descriptor desc[ORB_DESCRIPTOR_SET_MAX];
    /** The ids of the entries. */
    int id[ORB_DESCRIPTOR_SET_MAX];
} orb_descriptor_set;

/** Bits of orb_descriptor_get_modes(). */
typedef enum orb_descriptor_mode {
    ORB_DESCRIPTOR_MODE_FIFO = 1,     /**< pipe, FIFO or socket */
    ORB_DESCRIPTOR_MODE_DEVICE = 2,   /**< character or block device */
    ORB_DESCRIPTOR_MODE_TERMINAL = 4, /**< a device that is a terminal (always with DEVICE) */
    ORB_DESCRIPTOR_MODE_FILE = 8      /**< regular file */
} orb_descriptor_mode;

/** Kinds of orb_standard_get_paths(). */
typedef enum orb_path_type {
    ORB_PATH_EXECUTABLE_DIRECTORY = 0, /**< the directory of the running executable */
    ORB_PATH_CONFIG_DIRECTORY = 1      /**< the configuration directories */
} orb_path_type;

/** Size of each buffer filled by orb_standard_get_paths(). */
#define ORB_PATH_SIZE 4096

/**
 * A mutex (default attributes, not recursive). Embed it in its owner.
 */
typedef struct orb_mutex {
    /** The POSIX mutex. */
    pthread_mutex_t mutex;
    /** True between a successful orb_mutex_init() and orb_mutex_release(). */
    bool init;
} orb_mutex;

/** A condition variable. Embed it in its owner. */
typedef struct orb_cond {
    /** The POSIX condition variable. */
    pthread_cond_t cond;
    /** True between a successful orb_cond_init() and orb_cond_release(). */
    bool init;
} orb_cond;

/** A thread. */
typedef struct orb_thread {
    /** The POSIX thread. */
    pthread_t thread;
    /** True from orb_thread_create() until the thread is joined or detached. */
    bool init;
} orb_thread;

/**
 * Entry function of a thread.
 *
 * @param udata The pointer given to orb_thread_create().
 * @return The result of orb_thread_join().
 */
typedef int orb_thread_func(void *udata);

/** A timer that can be waited on through its descriptor (see orb_timer_get_descriptors()). */
typedef struct orb_timer orb_timer;

/** Flags of orb_timer_set(). */
typedef enum orb_timer_flag {
    ORB_TIMER_ONESHOT = 1 /**< expire once instead of periodically */
} orb_timer_flag;

/**
 * Milliseconds of a monotonic clock.
 *
 * @return The current time, from an arbitrary origin.
 */
ORB_API uint64_t orb_millis(void);

/**
 * Sleeps at least @p ms milliseconds; a sleep interrupted by a signal is resumed for the time
 * left. Another failure is reported ("nanosleep() failed: %s") and ends the sleep early.
 *
 * @param ms The time to sleep.
 */
ORB_API void orb_delay(unsigned int ms);

/**
 * The time left of a wait.
 *
 * @param timeout The whole wait in ms; negative for no limit.
 * @param start   The orb_millis() value at which the wait began.
 * @return -1 when @p timeout is negative (no limit), otherwise start + timeout - now, but
 *         not below 0.
 */
ORB_API int orb_adjust_timeout(int timeout, uint64_t start);

/**
 * Initialises a mutex.
 *
 * @param mutex The mutex.
 * @return 0, or ORB_ERROR_SYSTEM ("pthread_mutex_init() failed: %s") with init left false.
 */
ORB_API int orb_mutex_init(orb_mutex *mutex);

/**
 * Destroys an initialised mutex and clears init; does nothing otherwise (safe twice).
 *
 * @param mutex The mutex.
 */
ORB_API void orb_mutex_release(orb_mutex *mutex);

/**
 * Locks an initialised mutex, waiting as long as another thread holds it. Not recursive:
 * locking a mutex that the calling thread holds deadlocks.
 *
 * @param mutex The mutex.
 */
ORB_API void orb_mutex_lock(orb_mutex *mutex);

/**
 * Unlocks a mutex that the calling thread holds.
 *
 * @param mutex The mutex.
 */
ORB_API void orb_mutex_unlock(orb_mutex *mutex);

/**
 * Initialises a condition variable.
 *
 * @param cond The condition variable.
 * @return 0, or ORB_ERROR_SYSTEM ("pthread_cond_init() failed: %s") with init left false.
 */
ORB_API int orb_cond_init(orb_cond *cond);

/**
 * Destroys an initialised condition variable and clears init; does nothing otherwise.
 *
 * @param cond The condition variable.
 */
ORB_API void orb_cond_release(orb_cond *cond);

/**
 * Wakes one waiter.
 *
 * @param cond The condition variable.
 */
ORB_API void orb_cond_signal(orb_cond *cond);

/**
 * Wakes every waiter.
 *
 * @param cond The condition variable.
 */
ORB_API void orb_cond_broadcast(orb_cond *cond);

/**
 * Waits on @p cond with @p mutex held. Wake-ups without a signal happen: re-check the
 * condition in a loop.
 *
 * @param cond    The condition variable.
 * @param mutex   The mutex, held by the calling thread.
 * @param timeout The longest wait in ms from the call (negative: no limit).
 * @return True when woken by a signal or broadcast, false on timeout or failure (nothing is
 *         reported).
 */
ORB_API bool orb_cond_wait(orb_cond *cond, orb_mutex *mutex, int timeout);

/**
 * Starts a thread running f(udata) and returns as soon as it is created, without waiting
 * for it to be scheduled (thread->init is then true). The new thread never touches
 * @p thread, which the caller may move once this returns.
 *
 * @param thread The thread record.
 * @param f      The entry function.
 * @param udata  Handed to @p f.
 * @return 0, or ORB_ERROR_MEMORY, or ORB_ERROR_SYSTEM ("pthread_create() failed: %s").
 */
ORB_API int orb_thread_create(orb_thread *thread, orb_thread_func *f, void *udata);

/**
 * Waits for the thread to end and clears init.
 *
 * @param thread The thread record.
 * @return The value its function returned; ORB_ERROR_PARAMETER at once for a thread record
 *         that is not running (init false).
 */
ORB_API int orb_thread_join(orb_thread *thread);

/**
 * Detaches a running thread (init set) and clears init; does nothing otherwise.
 *
 * @param thread The thread record.
 */
ORB_API void orb_thread_detach(orb_thread *thread);

/**
 * An identifier of the calling thread, for comparisons.
 *
 * @return The identifier.
 */
ORB_API uint64_t orb_thread_get_self_id(void);

/**
 * Creates a disarmed timer.
 *
 * @param rtimer Receives the timer; written only on success.
 * @return 0, ORB_ERROR_MEMORY, or ORB_ERROR_SYSTEM ("timerfd_create() failed: %s").
 */
ORB_API int orb_timer_new(orb_timer **rtimer);

/**
 * Closes and frees a timer.
 *
 * @param timer The timer, or NULL (nothing happens).
 */
ORB_API void orb_timer_free(orb_timer *timer);

/**
 * Arms or disarms the timer. Each call replaces the earlier setting.
 *
 * @param timer The timer.
 * @param value Above 0: arm the timer for @p value ms, periodic unless @p flags holds
 *              ORB_TIMER_ONESHOT; 0: make its descriptor readable at once (one
 *              expiration); below 0: disarm it.
 * @param flags orb_timer_flag bits.
 * @return 0, or ORB_ERROR_SYSTEM ("timerfd_settime() failed: %s").
 */
ORB_API int orb_timer_set(orb_timer *timer, int value, int flags);

/**
 * Consumes the pending expirations without waiting; the descriptor is then no longer
 * readable until the next one.
 *
 * @param timer The timer.
 * @return How many expirations there were (0 when nothing is pending).
 */
ORB_API uint64_t orb_timer_rearm(orb_timer *timer);

/**
 * Adds the timer's descriptor to @p set.
 *
 * @param timer The timer.
 * @param set   The set to add to.
 * @param id    The id of the new entry.
 */
ORB_API void orb_timer_get_descriptors(orb_timer *timer, orb_descriptor_set *set, int id);

/**
 * Appends an entry to @p set.
 *
 * @param set  The set.
 * @param desc The descriptor.
 * @param id   The id of the entry.
 */
ORB_API void orb_descriptor_set_add(orb_descriptor_set *set, orb_descriptor desc, int id);

/**
 * Removes every entry of @p desc, keeping the others in order.
 *
 * @param set  The set.
 * @param desc The descriptor to remove.
 */
ORB_API void orb_descriptor_set_remove(orb_descriptor_set *set, orb_descriptor desc);

/**
 * Empties @p set.
 *
 * @param set The set.
 */
ORB_API void orb_descriptor_set_clear(orb_descriptor_set *set);

/**
 * Waits until a descriptor of @p set is readable. Descriptors of any number are accepted;
 * one that has hung up or is in error also counts as readable (a read will tell), while a
 * descriptor that is not open fails the call with ORB_ERROR_SYSTEM. Interrupted waits are
 * resumed for the time left.
 *
 * @param set     The descriptors to wait on.
 * @param timeout The longest wait in ms (negative: no limit).
 * @return The id of the first readable entry in set order, 0 when the time ran out first,
 *         or ORB_ERROR_SYSTEM ("poll() failed: %s").
 */
ORB_API int orb_poll(const orb_descriptor_set *set, int timeout);

/**
 * What kind of file @p desc refers to.
 *
 * @param desc The descriptor.
 * @return A bit mask of orb_descriptor_mode: FIFO for pipes, FIFOs and sockets, DEVICE for
 *         character and block devices plus TERMINAL when it is a terminal, FILE for regular
 *         files, 0 for anything else and for a descriptor that cannot be examined.
 */
ORB_API int orb_descriptor_get_modes(orb_descriptor desc);

/**
 * The descriptor of a standard stream.
 *
 * @param stream 0 for standard input, 1 for output, 2 for error.
 * @return The descriptor.
 */
ORB_API orb_descriptor orb_standard_get_descriptor(int stream);

/**
 * Fills buffers with the standard directories of @p kind, most user-specific first.
 * - ORB_PATH_CONFIG_DIRECTORY: $XDG_CONFIG_HOME (or $HOME/.config), then each entry of
 *   $XDG_CONFIG_DIRS (or /etc/xdg); relative entries are ignored.
 * - ORB_PATH_EXECUTABLE_DIRECTORY: the directory of the running executable.
 *
 * A path that does not fit in ORB_PATH_SIZE bytes is reported as ORB_ERROR_SYSTEM
 * ("Ignoring truncated path in orb_standard_get_paths()") and the result is then 0.
 *
 * @param kind   An orb_path_type.
 * @param suffix Appended to each directory after a "/" when not NULL.
 * @param paths  Receives the paths.
 * @param max    The number of buffers in @p paths.
 * @return How many were written (0 for @p max 0 or an unknown kind).
 */
ORB_API unsigned int orb_standard_get_paths(int kind, const char *suffix,
                                            char (*paths)[ORB_PATH_SIZE], unsigned int max);

#ifdef __cplusplus
}
#endif

#endif
