// SPDX-License-Identifier: MIT
/*
 * liborb internals: the board, board interface and board monitor records, shared by the
 * monitor (monitor.cc), the board operations (board.cc, board_tasks.cc) and the device
 * classes (class_*.cc). C++ only.
 *
 * Memory: boards and interfaces are allocated with new (value-initialised) by the helpers
 * below and freed with delete by orb_board_unref() / orb_board_interface_unref() on their
 * last reference. Every owned string of a board (id, tag when it is not id, serial_number,
 * description, location) is allocated with malloc() (strdup()) and freed with free().
 *
 * Threads: the monitor's main thread is the only writer of boards and interfaces while
 * they are in a monitor; pool workers read them. Fields that workers read while the main
 * thread may write them are std::atomic (status, model, capabilities, monitor,
 * current_task, and the string pointers id, tag, serial_number and description). The
 * string pointers are stored with release and loaded with acquire order
 * (_orb_board_store_string(), _orb_board_load_string()), so a reader that sees a new
 * pointer also sees the text behind it. id, serial_number and description are replaced
 * only on the main thread; tag may be set from any thread (orb_board_set_tag()). A
 * replaced string is kept alive until the board is freed (see _orb_board_replace_string()),
 * so a thread that read the old pointer can still use it. location, vid, pid and
 * missing_since are either fixed once the board is listed or read on the main thread only.
 */

#ifndef ORB_BOARD_PRIV_H
#define ORB_BOARD_PRIV_H

#include <atomic>
#include <stdint.h>

#include <libkel/array.h>
#include <libkel/htable.h>

#include "board.h"
#include "class_priv.h"
#include "model.h"
#include "monitor.h"
#include "system.h"

struct kel_device;
struct kel_port;
struct kel_monitor;

/** Number of slots of orb_board::cap2iface: one per capability bit 0 .. 15. */
#define ORB_BOARD_CAP2IFACE_SLOTS 16

struct orb_board {
    /** References; the monitor's board list holds one. */
    std::atomic<int32_t> refcount;

    /** Owning monitor; null once the board is dropped or the monitor stopped. */
    std::atomic<orb_monitor *> monitor;

    /** Dropped, missing or online. */
    std::atomic<orb_board_status> status;
    /** orb_millis() at which the board last became missing (main thread only). */
    uint64_t missing_since;

    /** Index into orb_models; written by the class's update_board (or orb_board_set_model). */
    std::atomic<orb_model> model;
    /** Identity "<serial>-<family>", owned; set by the class's update_board. */
    std::atomic<char *> id;
    /** User-visible name: the same pointer as id until a tag of its own is set. */
    std::atomic<char *> tag;

    /** USB vendor and product of the device that created or last re-identified the board. */
    uint16_t vid;
    uint16_t pid;

    /** Serial number text, owned, null when unknown; set by update_board. */
    std::atomic<char *> serial_number;
    /** Description, owned, null when none; set by update_board. */
    std::atomic<char *> description;
    /** Copy of the creating device's location: the key that groups interfaces. Set when
     * the board is made and never changed, so it needs no atomic access. */
    char *location;

    /** Guards interfaces, capabilities and cap2iface. Taken before an interface's open_lock. */
    orb_mutex interfaces_lock;
    /** Present interfaces (orb_board_interface *); each entry holds one interface reference. */
    kel_array interfaces;
    /**
     * OR of the present interfaces' capabilities, plus ORB_BOARD_CAPABILITY_UNIQUE, which
     * once set stays set. Written under interfaces_lock; read anywhere.
     */
    std::atomic<int> capabilities;
    /** For each capability bit, the interface that serves it (no reference held). */
    orb_board_interface *cap2iface[ORB_BOARD_CAP2IFACE_SLOTS];

    /** The board task that holds the board, with one task reference (board tasks). */
    std::atomic<orb_task *> current_task;

    /** Paired with wait_cond; taken around changes that end board waits. */
    orb_mutex wait_mutex;
    /**
     * Board waits on other threads (orb_board_wait_for()) sleep on this condition under
     * wait_mutex, a lock of the board's own so that a rack's waits do not contend for the
     * monitor's. It is broadcast only when this board gained a
     * capability, was dropped, lost its monitor or had its task cancelled, which is all
     * that such a wait waits for, so a change of one board wakes only the threads waiting
     * for that board, and only when their wait may be over.
     */
    orb_cond wait_cond;
    /** The capabilities as of the board's last event (the monitor's thread only). */
    int notified_capabilities;

    /**
     * Guards retired_strings and every store to tag, so that a tag set on one thread and
     * an id replaced on the monitor's thread (which the default tag follows) cannot
     * interleave. Readers load the string pointers without it.
     */
    orb_mutex strings_lock;
    /**
     * Strings that were replaced (char *, owned): the identity strings replaced by
     * update_board and the tags replaced by orb_board_set_tag(). Kept until the board is
     * freed so that readers on other threads never see a freed string. Released by
     * _orb_board_release_retired().
     */
    kel_array retired_strings;
};

struct orb_board_interface {
    /** Operation table, set by the class's load_interface ("class" in C terms). */
    const orb_class *cls;

    /**
     * References: one for the monitor's interface table, one for the board's interfaces
     * list, one per open handle, one per caller that took one.
     */
    std::atomic<int32_t> refcount;

    /** Link in the monitor's interface table. */
    kel_htable_head monitor_hnode;

    /** Owning board (no reference held). */
    orb_board *board;

    /** Display name, static: "Serial", "HalfKay", "Seremu" or "RawHID". */
    const char *name;
    /** Set by load_interface; update_board may add ORB_BOARD_CAPABILITY_UNIQUE. */
    int capabilities;
    /** Set by load_interface. */
    orb_model model;

    /** The device, with one device reference. */
    kel_device *dev;

    /** Guards open_count and port. */
    orb_mutex open_lock;
    /** Open handles. */
    unsigned int open_count;
    /** The open port, null while closed; set and cleared by open/close_interface. */
    kel_port *port;

    /**
     * Serial text of the last Seremu input report that did not fit the reader's buffer:
     * bytes serial_pending_off .. serial_pending_len - 1 are returned by the next serial
     * reads before another report is read. Emptied when the port opens or closes. Used by
     * one reader at a time, with the port open.
     */
    char serial_pending[64];
    unsigned int serial_pending_off;
    unsigned int serial_pending_len;
};

/** One registered monitor callback. */
struct _orb_monitor_callback {
    int id;
    orb_monitor_callback_func *f;
    void *udata;
};

struct orb_monitor {
    /** Milliseconds before a missing board is dropped; negative: never. */
    int drop_delay;
    /** Monitoring is on. */
    bool started;

    /** The device library's monitor. */
    kel_monitor *device_monitor;

    /** The drop timer. */
    orb_timer *timer;
    /** The drop timer has been set since it last fired. */
    bool timer_running;

    /** Registered callbacks (_orb_monitor_callback), in registration order. */
    kel_array callbacks;
    /** Id of the next registered callback, from 0. */
    int callback_id;

    /** Paired with refresh_cond and waiters_cond; guards waiters. */
    orb_mutex refresh_mutex;
    /** Broadcast after every successful refresh. */
    orb_cond refresh_cond;
    /** Threads inside orb_monitor_wait() or a board wait on this monitor. */
    unsigned int waiters;
    /** Broadcast when waiters falls to 0. */
    orb_cond waiters_cond;
    /** orb_monitor_free() runs: waits on other threads end. Set under refresh_mutex. */
    std::atomic<bool> freeing;

    /** Failure recorded by the device callback during a refresh, 0 when none. */
    int callback_ret;

    /** Missing and online boards (orb_board *), in creation order, one reference each. */
    kel_array boards;
    /** Every present interface, 64 buckets, keyed by its device's address / 8. */
    kel_htable interfaces;

    /** orb_thread_get_self_id() of the thread that created the monitor. */
    uint64_t main_thread;
};

/**
 * Allocate an interface for @p dev: reference count 1, open_lock initialised, one
 * reference on @p dev, everything else zero. Returns 0 or ORB_ERROR_MEMORY /
 * ORB_ERROR_SYSTEM (nothing left allocated). Free it with orb_board_interface_unref().
 */
int _orb_board_interface_new(kel_device *dev, orb_board_interface **riface);

/**
 * Allocate a board for @p dev: status dropped, reference count 1, a copy of the device's
 * location, interfaces_lock and strings_lock initialised, vid and pid from the device, everything
 * else zero (no id, no tag, model 0, no monitor). Returns 0 or ORB_ERROR_MEMORY / ORB_ERROR_SYSTEM
 * (nothing left allocated). Free it with orb_board_unref().
 */
int _orb_board_new(kel_device *dev, orb_board **rboard);

/**
 * Store @p value (owned by the caller until now, may be null) in the string field @p field
 * of @p board (&board->id, &board->serial_number or &board->description). The previous
 * string is kept among the board's retired strings until the board is freed (freed at once
 * only if there is no memory to remember it). Nothing happens to the old string when it is
 * @p value itself. A default tag (the same pointer as the id) follows a new id, so that
 * the tag never points at a retired string. Main thread only.
 */
void _orb_board_replace_string(orb_board *board, std::atomic<char *> *field, char *value);

/** Read a board string field (acquire: the text written before the pointer is visible). */
inline char *_orb_board_load_string(const std::atomic<char *> &field)
{
    return field.load(std::memory_order_acquire);
}

/** Publish a board string field (release: pairs with _orb_board_load_string()). */
inline void _orb_board_store_string(std::atomic<char *> &field, char *value)
{
    field.store(value, std::memory_order_release);
}

/**
 * Enter a wait on the monitor of @p board: the monitor, which then cannot be freed before
 * _orb_monitor_wait_board_entered() returns, or null for a board without monitor (nothing
 * reported). Any thread.
 */
orb_monitor *_orb_monitor_enter_board_wait(orb_board *board);

/**
 * orb_monitor_wait() for a wait on @p board entered with _orb_monitor_enter_board_wait(),
 * which it leaves before returning. On a thread other than the monitor's, the predicate
 * is asked again only when the board changed (its wait_cond), when the wait is woken by
 * _orb_monitor_wake_board(), or when the monitor or the calling worker's pool is freed.
 */
int _orb_monitor_wait_board_entered(orb_monitor *monitor, orb_board *board,
                                    orb_monitor_wait_func *f, void *udata, int timeout);

/**
 * Wake the threads waiting for @p board so that they ask their predicate again (a
 * cancelled task notices its cancellation there). Any thread; the caller keeps the board
 * alive over the call.
 */
void _orb_monitor_wake_board(orb_board *board);

/**
 * Free the board's retired strings and release strings_lock. orb_board_unref() calls it
 * on the last reference, before freeing the record.
 */
void _orb_board_release_retired(orb_board *board);

#endif
