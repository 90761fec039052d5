// SPDX-License-Identifier: MIT
/*
 * The board monitor: turns the device library's interface arrivals and removals into a
 * list of boards.
 *
 * Interfaces are grouped by the USB location of their device; the interface's class
 * decides whether it belongs to the board already known at that location. A board whose
 * interfaces have all gone stays in the list as missing for the drop delay, so that a
 * board that reboots or switches to its bootloader keeps its record. One timer, set for
 * the earliest pending deadline, drives the drops.
 *
 * Everything here runs on the monitor's main thread except the waits on other threads,
 * which only sleep and call the caller's predicate: orb_monitor_wait() on the refresh
 * condition, broadcast after every refresh, and board waits on the board's own condition,
 * broadcast only when that board gains a capability or goes, so that a rack of boards
 * does not wake every waiting worker for every change.
 */

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include <libkel/device.h>
#include <libkel/monitor.h>

#include "board_priv.h"
#include "common_priv.h"
#include "system_priv.h"
#include "task_priv.h"

namespace
{

constexpr int DEFAULT_DROP_DELAY = 15000;
constexpr unsigned int INTERFACE_BUCKETS = 64;
/* Deadlines closer than this are handled at once rather than with a very short timer. */
constexpr int64_t DROP_MARGIN = 20;

constexpr int UNIQUE_BIT = 1 << ORB_BOARD_CAPABILITY_UNIQUE;

/* Taken around reading a board's monitor and counting the waiter, so that
 * orb_monitor_free() can tell that no board wait is still entering. */
orb_mutex board_wait_lock = ORB_MUTEX_INITIALIZER;

uint32_t device_key(const kel_device *dev)
{
    return (uint32_t)((uintptr_t)dev / 8);
}

orb_board *board_at(orb_monitor *monitor, size_t i)
{
    return _kel_array_get(&monitor->boards, orb_board *, i);
}

orb_board_interface *interface_at(orb_board *board, size_t i)
{
    return _kel_array_get(&board->interfaces, orb_board_interface *, i);
}

/* Rebuilds capabilities and cap2iface from the present interfaces; interfaces_lock held. */
void recompute_capabilities(orb_board *board)
{
    int caps = board->capabilities & UNIQUE_BIT;
    memset(board->cap2iface, 0, sizeof(board->cap2iface));
    for (size_t i = 0; i < board->interfaces.count; i++) {
        orb_board_interface *iface = interface_at(board, i);
        for (int bit = 0; bit < ORB_BOARD_CAP2IFACE_SLOTS; bit++) {
            if (iface->capabilities & (1 << bit))
                board->cap2iface[bit] = iface;
        }
        caps |= iface->capabilities;
    }
    board->capabilities = caps;
}

int notify(orb_monitor *monitor, orb_board *board, orb_monitor_event event)
{
    /* Walk by id rather than by index: callbacks may register or deregister callbacks. */
    int last_id = -1;
    for (;;) {
        _orb_monitor_callback entry;
        size_t i;
        for (i = 0; i < monitor->callbacks.count; i++) {
            entry = _kel_array_get(&monitor->callbacks, _orb_monitor_callback, i);
            if (entry.id > last_id)
                break;
        }
        if (i == monitor->callbacks.count)
            return 0;
        last_id = entry.id;

        int r = entry.f(board, event, entry.udata);
        if (r > 0)
            orb_monitor_deregister_callback(monitor, entry.id);
        else if (r < 0)
            return r;
    }
}

/* Wakes the threads that sleep on @p cond under @p mutex; they ask their predicate again.
 * Taking the lock orders the change before the predicate of any waiter that has not gone
 * to sleep yet; the broadcast follows the unlock, so that a woken waiter finds the lock
 * free rather than blocking on it at once. The caller keeps both alive. */
void wake_waiters(orb_mutex *mutex, orb_cond *cond)
{
    {
        _orb_mutex_locker locker(mutex);
    }
    orb_cond_broadcast(cond);
}

/* Wakes the threads waiting for this board; they ask their predicate again. */
void wake_board(orb_board *board)
{
    wake_waiters(&board->wait_mutex, &board->wait_cond);
}

/* Raises the event and, once the callbacks have seen it (a worker never runs ahead of
 * what the host shows of its board), wakes the board's waiters if the board gained a
 * capability since its last event. They wait for a capability to appear; the other ends
 * of their waits (a drop, a stopped monitor, a cancelled task) wake them on their own, so
 * an event that only takes capabilities away, such as the disappearance of a board on
 * its way to or from its bootloader, would wake them for nothing. */
int notify_and_wake(orb_monitor *monitor, orb_board *board, orb_monitor_event event)
{
    int r = notify(monitor, board, event);
    int capabilities = board->capabilities;
    bool gained = capabilities & ~board->notified_capabilities;
    board->notified_capabilities = capabilities;
    if (gained)
        wake_board(board);
    return r;
}

int change_board_status(orb_monitor *monitor, orb_board *board, orb_board_status status,
                        orb_monitor_event event)
{
    if (status == ORB_BOARD_STATUS_MISSING && board->status != ORB_BOARD_STATUS_MISSING) {
        board->status = ORB_BOARD_STATUS_MISSING;
        board->missing_since = orb_millis();

        if (!monitor->timer_running) {
            int delay = -1;
            if (monitor->drop_delay >= 0) {
                int64_t left =
                    (int64_t)(board->missing_since + monitor->drop_delay) - (int64_t)orb_millis();
                delay = left > 0 ? (int)left : 0;
            }
            int r = orb_timer_set(monitor->timer, delay, ORB_TIMER_ONESHOT);
            if (r < 0)
                return r;
            monitor->timer_running = true;
        }
    } else {
        board->status = status;
    }

    return notify_and_wake(monitor, board, event);
}

/* Takes every interface out of the board and makes it missing. */
int close_board(orb_monitor *monitor, orb_board *board)
{
    kel_array taken;
    {
        _orb_mutex_locker locker(&board->interfaces_lock);
        taken = board->interfaces;
        board->interfaces = kel_array{};
        recompute_capabilities(board);
    }

    int r = change_board_status(monitor, board, ORB_BOARD_STATUS_MISSING,
                                ORB_MONITOR_EVENT_DISAPPEARED);

    for (size_t i = 0; i < taken.count; i++) {
        orb_board_interface *iface = _kel_array_get(&taken, orb_board_interface *, i);
        if (iface->monitor_hnode.next) {
            _kel_htable_remove(&iface->monitor_hnode);
            orb_board_interface_unref(iface);
        }
        orb_board_interface_unref(iface);
    }
    _kel_array_release_(&taken);

    return r;
}

/* Drops the board from the list; the caller then releases the list's reference. */
void drop_board(orb_monitor *monitor, orb_board *board)
{
    board->status = ORB_BOARD_STATUS_DROPPED;
    notify(monitor, board, ORB_MONITOR_EVENT_DROPPED);
    board->monitor = nullptr;
    wake_board(board);

    for (size_t i = 0; i < monitor->boards.count; i++) {
        if (board_at(monitor, i) == board) {
            _kel_array_remove(&monitor->boards, orb_board *, i, 1);
            break;
        }
    }
}

/* Makes room for one more interface in the board's list, so that attaching cannot fail. */
int reserve_interface_slot(orb_board *board)
{
    _orb_mutex_locker locker(&board->interfaces_lock);
    int r = _kel_array_expand(&board->interfaces, orb_board_interface *, 1);
    return r < 0 ? orb_libkel_translate_error(r) : 0;
}

/* Makes the board ready to be listed: the class takes it for the interface, and there is
 * room for the interface and for the board in the monitor's list. 1 when ready, 0 when
 * the class declines, or a negative error. */
int prepare_board(orb_monitor *monitor, orb_board_interface *iface, orb_board *board)
{
    int r = iface->cls->update_board(iface, board, true);
    if (r <= 0)
        return r;
    r = reserve_interface_slot(board);
    if (r < 0)
        return r;
    r = _kel_array_expand(&monitor->boards, orb_board *, 1);
    return r < 0 ? orb_libkel_translate_error(r) : 1;
}

/* A new board for the interface; 1 when created (and listed), 0 when the class declines,
 * or a negative error. */
int create_board(orb_monitor *monitor, orb_board_interface *iface, orb_board **rboard)
{
    orb_board *board;
    int r = _orb_board_new(iface->dev, &board);
    if (r < 0)
        return r;
    r = prepare_board(monitor, iface, board);
    if (r <= 0) {
        orb_board_unref(board);
        return r;
    }

    _orb_board_store_string(board->tag, _orb_board_load_string(board->id));
    board->monitor = monitor;
    _kel_array_push(&monitor->boards, board);

    *rboard = board;
    return 1;
}

void attach_interface(orb_monitor *monitor, orb_board *board, orb_board_interface *iface)
{
    iface->board = board;

    _orb_mutex_locker locker(&board->interfaces_lock);
    orb_board_interface_ref(iface);
    /* Room was reserved before the board was changed. */
    _kel_array_push(&board->interfaces, iface);
    _kel_htable_add(&monitor->interfaces, device_key(iface->dev), &iface->monitor_hnode);
    for (int bit = 0; bit < ORB_BOARD_CAP2IFACE_SLOTS; bit++) {
        if (iface->capabilities & (1 << bit))
            board->cap2iface[bit] = iface;
    }
    board->capabilities |= iface->capabilities;
}

/* The interface of a matched device, loaded by its class: 1 with the interface, 0 when the
 * device has no class or the class declines it, or cannot use it (gone, no permission),
 * or a negative error. */
int load_interface(kel_device *dev, orb_board_interface **riface)
{
    const orb_class *cls = (const orb_class *)kel_device_get_match_udata(dev);
    if (!cls)
        return 0;

    orb_board_interface *iface;
    int r = _orb_board_interface_new(dev, &iface);
    if (r < 0)
        return r;

    orb_error_mask(ORB_ERROR_NOT_FOUND);
    r = cls->load_interface(iface);
    orb_error_unmask();
    if (r <= 0) {
        orb_board_interface_unref(iface);
        return r == ORB_ERROR_NOT_FOUND || r == ORB_ERROR_PERMISSION ? 0 : r;
    }

    *riface = iface;
    return 1;
}

/* The board known at @p location, or null. */
orb_board *find_board_at(orb_monitor *monitor, const char *location)
{
    for (size_t i = 0; location && i < monitor->boards.count; i++) {
        orb_board *board = board_at(monitor, i);
        if (board->location && strcmp(board->location, location) == 0)
            return board;
    }
    return nullptr;
}

/* Another board is on the port of @p *rboard now: that one is dropped and a new one is
 * created for the interface in its place. Results as create_board(). */
int replace_board(orb_monitor *monitor, orb_board **rboard, orb_board_interface *iface)
{
    orb_board *board = *rboard;
    if (board->status == ORB_BOARD_STATUS_ONLINE) {
        int r = close_board(monitor, board);
        if (r < 0)
            return r;
    }
    drop_board(monitor, board);
    orb_board_unref(board);
    *rboard = nullptr;
    return create_board(monitor, iface, rboard);
}

/* The board switched between its program and its bootloader (the device's USB ids
 * differ): the interfaces of the former mode go. */
int switch_board_mode(orb_monitor *monitor, orb_board *board, kel_device *dev)
{
    if (board->status == ORB_BOARD_STATUS_ONLINE) {
        int r = close_board(monitor, board);
        if (r < 0)
            return r;
        /* Closing took the list out of the board, with the room reserved for the interface. */
        r = reserve_interface_slot(board);
        if (r < 0)
            return r;
    }
    board->vid = kel_device_get_vid(dev);
    board->pid = kel_device_get_pid(dev);
    return 0;
}

/* The interface arrives at the location of the board @p *rboard: the board it joins (that
 * one, or a new one when another board is on the port now) goes to @p *rboard and its
 * event to @p revent. 1 when the interface can be attached, 0 when its class declines a
 * new board, or a negative error. */
int join_known_board(orb_monitor *monitor, orb_board **rboard, orb_board_interface *iface,
                     orb_monitor_event *revent)
{
    orb_board *board = *rboard;
    /* Reserve first: once the class has updated the board, attaching must not fail. */
    int r = reserve_interface_slot(board);
    if (r < 0)
        return r;

    /* A default tag follows a new id (_orb_board_replace_string()). */
    r = iface->cls->update_board(iface, board, false);
    if (r < 0)
        return r;
    if (r == 0) {
        *revent = ORB_MONITOR_EVENT_ADDED;
        return replace_board(monitor, rboard, iface);
    }

    if (kel_device_get_vid(iface->dev) != board->vid ||
        kel_device_get_pid(iface->dev) != board->pid) {
        r = switch_board_mode(monitor, board, iface->dev);
        if (r < 0)
            return r;
    }
    *revent = ORB_MONITOR_EVENT_CHANGED;
    return 1;
}

int add_interface(orb_monitor *monitor, kel_device *dev)
{
    orb_board_interface *iface;
    int r = load_interface(dev, &iface);
    if (r <= 0)
        return r;

    orb_board *board = find_board_at(monitor, kel_device_get_location(dev));
    orb_monitor_event event = ORB_MONITOR_EVENT_ADDED;
    if (board) {
        r = join_known_board(monitor, &board, iface, &event);
    } else {
        r = create_board(monitor, iface, &board);
    }
    if (r <= 0) {
        orb_board_interface_unref(iface);
        return r;
    }

    attach_interface(monitor, board, iface);
    /* The table's reference is the one the interface was created with. */
    return change_board_status(monitor, board, ORB_BOARD_STATUS_ONLINE, event);
}

int remove_interface(orb_monitor *monitor, kel_device *dev)
{
    orb_board_interface *iface = nullptr;
    kel_htable_head *sentinel = _kel_htable_get_head(&monitor->interfaces, device_key(dev));
    for (kel_htable_head *cur = sentinel->next; cur != sentinel; cur = cur->next) {
        orb_board_interface *candidate = _kel_container_of(cur, orb_board_interface, monitor_hnode);
        if (candidate->dev == dev) {
            iface = candidate;
            break;
        }
    }
    if (!iface)
        return 0;

    orb_board *board = iface->board;
    _kel_htable_remove(&iface->monitor_hnode);

    bool found = false;
    size_t remaining;
    {
        _orb_mutex_locker locker(&board->interfaces_lock);
        for (size_t i = 0; i < board->interfaces.count; i++) {
            if (interface_at(board, i) == iface) {
                _kel_array_remove(&board->interfaces, orb_board_interface *, i, 1);
                found = true;
                break;
            }
        }
        recompute_capabilities(board);
        remaining = board->interfaces.count;
    }
    /* The table's reference, then the list's; the last one closes the port. */
    orb_board_interface_unref(iface);
    if (found)
        orb_board_interface_unref(iface);

    if (!remaining)
        return close_board(monitor, board);
    return change_board_status(monitor, board, ORB_BOARD_STATUS_ONLINE, ORB_MONITOR_EVENT_CHANGED);
}

int device_callback(kel_device *dev, void *udata)
{
    orb_monitor *monitor = (orb_monitor *)udata;

    int r;
    if (kel_device_get_status(dev) == KEL_DEVICE_STATUS_ONLINE) {
        r = add_interface(monitor, dev);
    } else {
        r = remove_interface(monitor, dev);
    }
    monitor->callback_ret = r;
    return r < 0 ? r : 0;
}

/* The failure of a device-library pass over device_callback: the callback's own failure
 * when it stopped the pass (already reported), else the device library's, translated. */
int pass_failure(orb_monitor *monitor, int r)
{
    if (monitor->callback_ret < 0)
        r = monitor->callback_ret;
    else
        r = orb_libkel_translate_error(r);
    monitor->callback_ret = 0;
    return r;
}

/* Drops the missing boards whose time has run out and sets the timer for the next one. */
int drop_expired_boards(orb_monitor *monitor)
{
    uint64_t now = orb_millis();
    int64_t next = -1;

    for (size_t i = 0; i < monitor->boards.count;) {
        orb_board *board = board_at(monitor, i);
        if (board->status != ORB_BOARD_STATUS_MISSING || monitor->drop_delay < 0) {
            i++;
            continue;
        }

        int64_t left = (int64_t)(board->missing_since + monitor->drop_delay) - (int64_t)now;
        if (left < DROP_MARGIN) {
            /* The next board takes this index. */
            drop_board(monitor, board);
            orb_board_unref(board);
            continue;
        }
        if (next < 0 || left < next)
            next = left;
        i++;
    }

    int r = orb_timer_set(monitor->timer, next >= 0 ? (int)next : -1, ORB_TIMER_ONESHOT);
    monitor->timer_running = r >= 0 && next >= 0;
    return r;
}

/* ORBKIT_DROP_BOARD_DELAY in milliseconds when it is a whole number (negative: never
 * drop), else the default. A malformed value would otherwise read as 0 and drop every
 * board that reboots before it comes back. */
int drop_delay_from_environment()
{
    const char *env = getenv("ORBKIT_DROP_BOARD_DELAY");
    if (!env)
        return DEFAULT_DROP_DELAY;

    const char *digits = env + (*env == '-' || *env == '+');
    char *end = nullptr;
    long value = strtol(env, &end, 10);
    if (*digits < '0' || *digits > '9' || *end) {
        orb_log(ORB_LOG_WARNING,
                "Ignoring ORBKIT_DROP_BOARD_DELAY='%s': not a whole number of milliseconds", env);
        return DEFAULT_DROP_DELAY;
    }
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return (int)value;
}

/* Sets up the parts of a new monitor that can fail; release_monitor() frees what was set
 * up when one fails. */
int init_monitor(orb_monitor *monitor)
{
    int r = kel_monitor_new(_orb_class_match_specs, _orb_class_match_specs_count,
                            &monitor->device_monitor);
    if (r < 0)
        return orb_libkel_translate_error(r);
    r = orb_timer_new(&monitor->timer);
    if (r < 0)
        return r;
    r = orb_mutex_init(&monitor->refresh_mutex);
    if (r < 0)
        return r;
    r = orb_cond_init(&monitor->refresh_cond);
    if (r < 0)
        return r;
    r = orb_cond_init(&monitor->waiters_cond);
    if (r < 0)
        return r;
    r = _kel_htable_init(&monitor->interfaces, INTERFACE_BUCKETS);
    return r < 0 ? orb_libkel_translate_error(r) : 0;
}

void release_monitor(orb_monitor *monitor)
{
    _kel_array_release_(&monitor->callbacks);
    _kel_htable_release(&monitor->interfaces);
    orb_cond_release(&monitor->waiters_cond);
    orb_cond_release(&monitor->refresh_cond);
    orb_mutex_release(&monitor->refresh_mutex);
    kel_monitor_free(monitor->device_monitor);
    orb_timer_free(monitor->timer);
    delete monitor;
}

void enter_wait(orb_monitor *monitor)
{
    _orb_mutex_locker locker(&monitor->refresh_mutex);
    monitor->waiters++;
}

/* The last touch of the monitor by a waiter: orb_monitor_free() may go on once the lock
 * is dropped. */
void leave_wait(orb_monitor *monitor)
{
    _orb_mutex_locker locker(&monitor->refresh_mutex);
    if (!--monitor->waiters)
        orb_cond_broadcast(&monitor->waiters_cond);
}

/* The condition a wait on another thread sleeps on, and the lock it sleeps under: the
 * monitor's refresh_mutex and refresh_cond, or a board's wait_mutex and wait_cond. */
struct wait_target {
    orb_mutex *mutex;
    orb_cond *cond;
};

void wake_target(void *udata)
{
    auto target = static_cast<wait_target *>(udata);
    _orb_mutex_locker locker(target->mutex);
    orb_cond_broadcast(target->cond);
}

/* The wait of a thread other than the monitor's own: sleeps on the target (the refresh
 * condition, which the monitor's thread broadcasts after each refresh, or the condition
 * of one board, broadcast when that board changes). */
int wait_on_other_thread(orb_monitor *monitor, wait_target target, orb_monitor_wait_func *f,
                         void *udata, int timeout)
{
    uint64_t start = orb_millis();
    _orb_pool_wait pool_wait = {};
    pool_wait.wake = wake_target;
    pool_wait.udata = &target;
    bool pool_ended = !_orb_pool_wait_begin(&pool_wait);
    bool freed = false;

    int r = 0;
    if (!pool_ended) {
        _orb_mutex_locker locker(target.mutex);
        while (!(r = f(monitor, udata))) {
            pool_ended = _orb_pool_wait_ended(&pool_wait);
            freed = monitor->freeing;
            int left = orb_adjust_timeout(timeout, start);
            if (pool_ended || freed || left == 0)
                break;
            if (!orb_cond_wait(target.cond, target.mutex, left) &&
                orb_adjust_timeout(timeout, start) == 0)
                break;
        }
    }
    _orb_pool_wait_end(&pool_wait);

    if (pool_ended)
        return orb_error(ORB_ERROR_CANCELLED, "Wait ended: the thread pool is being freed");
    if (freed)
        return orb_error(ORB_ERROR_NOT_FOUND, "Wait ended: the board monitor is being freed");
    return r;
}

int wait_entered(orb_monitor *monitor, wait_target target, orb_monitor_wait_func *f, void *udata,
                 int timeout)
{
    uint64_t start = orb_millis();

    if (orb_thread_get_self_id() == monitor->main_thread) {
        orb_descriptor_set set = {};
        orb_monitor_get_descriptors(monitor, &set, 1);

        for (;;) {
            int r = orb_monitor_refresh(monitor);
            if (r < 0)
                return r;
            if (f) {
                r = f(monitor, udata);
                if (r)
                    return r;
            }
            r = orb_poll(&set, orb_adjust_timeout(timeout, start));
            if (r <= 0)
                return r;
        }
    }

    if (!f)
        return orb_error(ORB_ERROR_PARAMETER,
                         "A predicate is required to wait on a monitor from another thread");
    return wait_on_other_thread(monitor, target, f, udata, timeout);
}

} // namespace

/* ---------------------------------------------------------------------------------------- */

int orb_monitor_new(orb_monitor **rmonitor)
{
    orb_monitor *monitor = new (std::nothrow) orb_monitor();
    if (!monitor)
        return orb_error(ORB_ERROR_MEMORY, nullptr);

    monitor->drop_delay = drop_delay_from_environment();
    int r = init_monitor(monitor);
    if (r < 0) {
        release_monitor(monitor);
        return r;
    }
    monitor->main_thread = orb_thread_get_self_id();

    *rmonitor = monitor;
    return 0;
}

void orb_monitor_free(orb_monitor *monitor)
{
    if (!monitor)
        return;
    orb_monitor_stop(monitor);

    /* Stopping cleared the boards' monitor pointers: once a board wait that was entering
     * has counted itself, no other can start. Then wake the waiters and wait until the
     * last one has left, since each unlocks refresh_mutex on its way out. */
    {
        _orb_mutex_locker entry(&board_wait_lock);
    }
    {
        _orb_mutex_locker locker(&monitor->refresh_mutex);
        monitor->freeing = true;
        orb_cond_broadcast(&monitor->refresh_cond);
        while (monitor->waiters)
            orb_cond_wait(&monitor->waiters_cond, &monitor->refresh_mutex, -1);
    }
    release_monitor(monitor);
}

void orb_monitor_get_descriptors(orb_monitor *monitor, orb_descriptor_set *set, int id)
{
    orb_descriptor_set_add(set, kel_monitor_get_poll_handle(monitor->device_monitor), id);
    orb_timer_get_descriptors(monitor->timer, set, id);
}

int orb_monitor_start(orb_monitor *monitor)
{
    if (monitor->started)
        return 0;

    int r = kel_monitor_start(monitor->device_monitor);
    if (r < 0) {
        kel_monitor_stop(monitor->device_monitor);
        return orb_libkel_translate_error(r);
    }
    monitor->started = true;

    monitor->callback_ret = 0;
    r = kel_monitor_list(monitor->device_monitor, device_callback, monitor);
    if (r < 0) {
        r = pass_failure(monitor, r);
        orb_monitor_stop(monitor);
        return r;
    }
    return 0;
}

void orb_monitor_stop(orb_monitor *monitor)
{
    if (!monitor->started)
        return;

    kel_monitor_stop(monitor->device_monitor);
    orb_timer_set(monitor->timer, -1, 0);
    monitor->timer_running = false;

    _kel_htable_foreach(cur, &monitor->interfaces)
    {
        orb_board_interface *iface = _kel_container_of(cur, orb_board_interface, monitor_hnode);
        _kel_htable_remove(cur);
        orb_board_interface_unref(iface);
    }
    /* Workers waiting on one of these boards must see that it is no longer monitored, or a
     * wait without a time limit would never end (and the pool would never finish). */
    for (size_t i = 0; i < monitor->boards.count; i++) {
        orb_board *board = board_at(monitor, i);
        board->monitor = nullptr;
        wake_board(board);
    }
    wake_waiters(&monitor->refresh_mutex, &monitor->refresh_cond);
    for (size_t i = 0; i < monitor->boards.count; i++)
        orb_board_unref(board_at(monitor, i));
    _kel_array_release_(&monitor->boards);

    monitor->started = false;
}

void _orb_monitor_wake_board(orb_board *board)
{
    wake_board(board);
}

int orb_monitor_refresh(orb_monitor *monitor)
{
    if (orb_timer_rearm(monitor->timer)) {
        int r = drop_expired_boards(monitor);
        if (r < 0)
            return r;
    }

    monitor->callback_ret = 0;
    int r = kel_monitor_refresh(monitor->device_monitor, device_callback, monitor);
    r = r < 0 ? pass_failure(monitor, r) : 0;

    /* Waiters re-check their predicates after every batch of changes, also after a batch
     * that ended early: the changes made before the failure stand. */
    wake_waiters(&monitor->refresh_mutex, &monitor->refresh_cond);
    return r;
}

int orb_monitor_register_callback(orb_monitor *monitor, orb_monitor_callback_func *f, void *udata)
{
    _orb_monitor_callback entry = {.id = monitor->callback_id, .f = f, .udata = udata};
    int r = _kel_array_push(&monitor->callbacks, entry);
    if (r < 0)
        return orb_libkel_translate_error(r);
    monitor->callback_id++;
    return entry.id;
}

void orb_monitor_deregister_callback(orb_monitor *monitor, int id)
{
    for (size_t i = 0; i < monitor->callbacks.count; i++) {
        if (_kel_array_get(&monitor->callbacks, _orb_monitor_callback, i).id == id) {
            _kel_array_remove(&monitor->callbacks, _orb_monitor_callback, i, 1);
            return;
        }
    }
}

int orb_monitor_list(orb_monitor *monitor, orb_monitor_callback_func *f, void *udata)
{
    for (size_t i = 0; i < monitor->boards.count; i++) {
        orb_board *board = board_at(monitor, i);
        if (board->status != ORB_BOARD_STATUS_ONLINE)
            continue;
        int r = f(board, ORB_MONITOR_EVENT_ADDED, udata);
        if (r)
            return r;
    }
    return 0;
}

int orb_monitor_wait(orb_monitor *monitor, orb_monitor_wait_func *f, void *udata, int timeout)
{
    enter_wait(monitor);
    int r =
        wait_entered(monitor, {&monitor->refresh_mutex, &monitor->refresh_cond}, f, udata, timeout);
    leave_wait(monitor);
    return r;
}

orb_monitor *_orb_monitor_enter_board_wait(orb_board *board)
{
    _orb_mutex_locker entry(&board_wait_lock);
    orb_monitor *monitor = board->monitor;
    if (monitor)
        enter_wait(monitor);
    return monitor;
}

int _orb_monitor_wait_board_entered(orb_monitor *monitor, orb_board *board,
                                    orb_monitor_wait_func *f, void *udata, int timeout)
{
    int r = wait_entered(monitor, {&board->wait_mutex, &board->wait_cond}, f, udata, timeout);
    leave_wait(monitor);
    return r;
}
