// SPDX-License-Identifier: MIT
/*
 * Board operations: the board and interface records (allocation, references, identity
 * strings and their retirement), tag matching, opening the interface that serves a
 * capability, the direct serial, upload, reset and reboot operations, and waiting until a
 * board gains a capability.
 *
 * Lock order: a board's interfaces_lock before an interface's open_lock, never the
 * reverse. The monitor's thread changes a board's interface list and capability map under
 * interfaces_lock; everyone else takes an interface reference under it before using the
 * interface unlocked.
 */

#include <stdlib.h>
#include <string.h>
#include <string_view>
#include <new>
#include <sys/stat.h>

#include "board.h"
#include "board_priv.h"
#include "class_priv.h"
#include "common_priv.h"
#include "guard_priv.h"
#include "system_priv.h"

#include <libkel/common.h>
#include <libkel/device.h>

namespace
{

/* A part of an identity text: a view that is absent when empty. */
struct tag_parts {
    // The views point into the text given to split_tag(), so that text must outlive them.
    std::string_view serial;
    std::string_view family;
    std::string_view location;
};

/* Split "[serial][-family][@location]": a "-" starts the family only while neither a "-"
 * nor an "@" has been seen, and everything after the first "@" is the location. */
tag_parts split_tag(std::string_view text)
{
    // For "123-abc@usb-1-2", the "-" at index 3 gives the serial "123" and moves start to 4. The
    // "@" at index 7 ends the loop, so the family is the 3 characters from index 4, "abc", and the
    // location is "usb-1-2". "a-b-c" has no location and gives the serial "a" and the family
    // "b-c", because the second "-" no longer splits.
    tag_parts parts;
    size_t start = 0;
    bool family = false;
    // Declared outside the loop because its final value is used below: the index of the first "@",
    // or text.size() when there is none.
    size_t i;
    for (i = 0; i < text.size(); i++) {
        if (text[i] == '-' && !family) {
            parts.serial = text.substr(start, i - start);
            start = i + 1;
            family = true;
        } else if (text[i] == '@') {
            break;
        }
    }
    // What lies between the last split point and the "@" (or the end) is the family if a "-" was
    // seen, otherwise the serial.
    std::string_view last = text.substr(start, i - start);
    if (family) {
        parts.family = last;
    } else {
        parts.serial = last;
    }
    // A trailing "@" gives substr() a position equal to the size, which is allowed and yields an
    // empty view, so the location counts as absent.
    if (i < text.size())
        parts.location = text.substr(i + 1);
    return parts;
}

// An empty part on either side is no mismatch: "123" against "124" differs, but a text naming a
// family still passes for an id that has no family part.
bool part_differs(std::string_view a, std::string_view b)
{
    return !a.empty() && !b.empty() && a != b;
}

// Device and inode number together identify a file. stat() follows symbolic links, so a link and
// its target compare equal; a null path or a node that cannot be examined counts as different.
bool same_file(const char *path, const struct stat *st)
{
    struct stat st2;
    return path && stat(path, &st2) == 0 && st2.st_dev == st->st_dev && st2.st_ino == st->st_ino;
}

/* Open iface with its open_lock, counting the open and taking a reference for the caller.
 * The class opens the port on the first open. */
int open_interface_locked(orb_board_interface *iface)
{
    // Held over the test and the open, so that two threads cannot both find the port null and open
    // it twice.
    _orb_mutex_locker lock(&iface->open_lock);
    if (!iface->port) {
        int r = iface->cls->open_interface(iface);
        // Nothing has been counted or referenced yet, so a failed open needs no undoing here and
        // the caller must not close the interface.
        if (r < 0)
            return r;
    }
    // The count and the reference go up together, and orb_board_interface_close() gives both back.
    // The count decides when the port closes, the reference how long the record lives.
    iface->open_count++;
    orb_board_interface_ref(iface);
    return 0;
}

/* Open the interface for capability, or report msg (with the board's tag) as a mode error
 * when the board has none. */
int open_for(orb_board *board, int capability, const char *msg, orb_board_interface **riface)
{
    // The result has three cases: negative is an error already reported, 0 means that no interface
    // serves the capability, and 1 means opened. The last two become a mode error and 0, so
    // callers need a single r < 0 test before they use *riface.
    int r = orb_board_open_interface(board, capability, riface);
    if (r < 0)
        return r;
    if (!r)
        return orb_error(ORB_ERROR_MODE, msg, orb_board_get_tag(board));
    return 0;
}

struct wait_for_context {
    orb_board *board;
    int capability;
};

// Condition of orb_board_wait_for(): 0 means not yet, 1 means the capability is there, and a
// negative error gives up. The checks for a hopeless wait come before the capability test, so a
// dropped board or a cancelled task fails even if the capability bit is set.
int wait_for_callback(orb_monitor *, void *udata)
{
    auto ctx = static_cast<wait_for_context *>(udata);
    orb_board *board = ctx->board;

    // Tested before the monitor because a dropped board has no monitor either; in the other order,
    // it would be reported as unmonitored instead of disappeared.
    if (orb_board_get_status(board) == ORB_BOARD_STATUS_DROPPED)
        return orb_error(ORB_ERROR_NOT_FOUND, "Board '%s' has disappeared",
                         orb_board_get_tag(board));
    // The wait may also run outside a task, in which case there is no current task and nothing to
    // cancel.
    orb_task *task = orb_task_get_current();
    if (task && orb_task_is_cancelled(task))
        return orb_error(ORB_ERROR_CANCELLED, "Stopped waiting for board '%s': cancelled",
                         orb_board_get_tag(board));
    /* A stopped monitor never refreshes again: end the wait rather than sleep forever. */
    if (!orb_board_get_monitor(board))
        return orb_error(ORB_ERROR_NOT_FOUND, "Cannot wait on unmonitored board '%s'",
                         orb_board_get_tag(board));
    // Capability n is bit n: for capability 2 the mask is 4, so capabilities of 5 satisfy the wait
    // and capabilities of 3 do not.
    return (orb_board_get_capabilities(board) & (1 << ctx->capability)) ? 1 : 0;
}

} // namespace

/* ---- Board references and identity ----------------------------------------------------- */

int _orb_board_interface_new(kel_device *dev, orb_board_interface **riface)
{
    orb_board_interface *iface = new (std::nothrow) orb_board_interface();
    if (!iface)
        return orb_error(ORB_ERROR_MEMORY, nullptr);
    // This first reference belongs to the caller.
    iface->refcount = 1;
    int r = orb_mutex_init(&iface->open_lock);
    if (r < 0) {
        delete iface;
        return r;
    }
    // The device reference is taken after the last step that can fail, so the error path above has
    // only the record to delete. orb_board_interface_unref() gives it back.
    iface->dev = kel_device_ref(dev);

    *riface = iface;
    return 0;
}

// Returns a record with one reference for the caller. The location, vid and pid are copied from
// the device; the id, tag and serial number are not set here.
int _orb_board_new(kel_device *dev, orb_board **rboard)
{
    orb_board *board = new (std::nothrow) orb_board();
    if (!board)
        return orb_error(ORB_ERROR_MEMORY, nullptr);
    board->refcount = 1;
    // Until this status changes, orb_board_wait_for() refuses the board as disappeared.
    board->status = ORB_BOARD_STATUS_DROPPED;

    const char *location = kel_device_get_location(dev);
    if (location && !(board->location = strdup(location))) {
        delete board;
        return orb_error(ORB_ERROR_MEMORY, nullptr);
    }
    // The mutexes and the condition are created in a fixed order, and each failure releases just
    // those already made. If orb_cond_init() fails, for example, wait_mutex is released first,
    // then strings_lock and interfaces_lock, and the last block frees the location and the record.
    int r = orb_mutex_init(&board->interfaces_lock);
    if (r >= 0) {
        r = orb_mutex_init(&board->strings_lock);
        if (r < 0)
            orb_mutex_release(&board->interfaces_lock);
    }
    if (r >= 0) {
        r = orb_mutex_init(&board->wait_mutex);
        if (r >= 0) {
            r = orb_cond_init(&board->wait_cond);
            if (r < 0)
                orb_mutex_release(&board->wait_mutex);
        }
        if (r < 0) {
            orb_mutex_release(&board->strings_lock);
            orb_mutex_release(&board->interfaces_lock);
        }
    }
    if (r < 0) {
        free(board->location);
        delete board;
        return r;
    }
    board->vid = kel_device_get_vid(dev);
    board->pid = kel_device_get_pid(dev);

    *rboard = board;
    return 0;
}

// Takes ownership of value, which must come from malloc() or strdup() because it is later released
// with free(). The lock serialises writers; readers load the pointer without it.
void _orb_board_replace_string(orb_board *board, std::atomic<char *> *field, char *value)
{
    _orb_mutex_locker locker(&board->strings_lock);
    char *old = _orb_board_load_string(*field);
    // Storing the same pointer again must not retire it, or the string in use would also sit in
    // the retired list and be freed twice.
    if (old == value)
        return;
    _orb_board_store_string(*field, value);
    // A board without a tag of its own shares the id's pointer, so the tag has to follow the new
    // id. Left behind, it would look like an own tag, and orb_board_unref() would free it once as
    // the tag and once as a retired string.
    if (field == &board->id && _orb_board_load_string(board->tag) == old)
        _orb_board_store_string(board->tag, value);
    if (!old)
        return;

    kel_error_mask(KEL_ERROR_MEMORY);
    int r = _kel_array_push(&board->retired_strings, old);
    kel_error_unmask();
    if (r < 0)
        free(old);
}

// Last step of freeing a board: it also releases strings_lock, so no string may be replaced
// afterwards.
void _orb_board_release_retired(orb_board *board)
{
    for (size_t i = 0; i < board->retired_strings.count; i++)
        free(_kel_array_get(&board->retired_strings, char *, i));
    _kel_array_release_(&board->retired_strings);
    orb_mutex_release(&board->strings_lock);
}

orb_board *orb_board_ref(orb_board *board)
{
    _orb_refcount_increase(&board->refcount);
    return board;
}

void orb_board_unref(orb_board *board)
{
    // A non-zero result means that other references remain. Below this point the caller is the
    // last holder, which is why no lock is taken.
    if (!board || _orb_refcount_decrease(&board->refcount))
        return;

    char *id = _orb_board_load_string(board->id);
    char *tag = _orb_board_load_string(board->tag);
    // Without an own tag both fields hold the same pointer, which must be freed once.
    if (tag != id)
        free(tag);
    free(id);
    free(_orb_board_load_string(board->serial_number));
    free(_orb_board_load_string(board->description));
    free(board->location);
    orb_mutex_release(&board->interfaces_lock);
    orb_cond_release(&board->wait_cond);
    orb_mutex_release(&board->wait_mutex);
    // Each list entry owns one reference. An interface that someone still has open survives this
    // and is freed by its last close.
    for (size_t i = 0; i < board->interfaces.count; i++)
        orb_board_interface_unref(_kel_array_get(&board->interfaces, orb_board_interface *, i));
    _kel_array_release_(&board->interfaces);
    _orb_board_release_retired(board);
    delete board;
}

orb_monitor *orb_board_get_monitor(const orb_board *board)
{
    return board->monitor;
}

orb_board_status orb_board_get_status(const orb_board *board)
{
    return board->status;
}

const char *orb_board_get_id(const orb_board *board)
{
    return _orb_board_load_string(board->id);
}

const char *orb_board_get_tag(const orb_board *board)
{
    return _orb_board_load_string(board->tag);
}

const char *orb_board_get_location(const orb_board *board)
{
    return board->location;
}

const char *orb_board_get_serial_number(const orb_board *board)
{
    return _orb_board_load_string(board->serial_number);
}

const char *orb_board_get_description(const orb_board *board)
{
    return _orb_board_load_string(board->description);
}

orb_model orb_board_get_model(const orb_board *board)
{
    return board->model;
}

void orb_board_set_model(orb_board *board, orb_model model)
{
    board->model = model;
}

int orb_board_get_capabilities(const orb_board *board)
{
    return board->capabilities;
}

int orb_board_set_tag(orb_board *board, const char *tag)
{
    char *new_tag = nullptr;
    // The copy is made before the lock is taken, so a failure here leaves the board untouched.
    if (tag && !(new_tag = strdup(tag)))
        return orb_error(ORB_ERROR_MEMORY, nullptr);

    /* Other threads may be formatting a message with the old tag: an own tag is retired
     * rather than freed, and room for it is made before anything changes. */
    _orb_mutex_locker lock(&board->strings_lock);
    // The id is read and perhaps stored as the tag under one hold of strings_lock. Otherwise
    // _orb_board_replace_string() could retire this id in between and leave the tag pointing at
    // the old one.
    char *id = _orb_board_load_string(board->id);
    char *old = _orb_board_load_string(board->tag);
    // Equal pointers mean that the tag is just the id, which stays in use and must not be retired.
    if (old != id) {
        int r = _kel_array_expand(&board->retired_strings, char *, 1);
        if (r < 0) {
            free(new_tag);
            return orb_libkel_translate_error(r);
        }
    }
    _orb_board_store_string(board->tag, new_tag ? new_tag : id);
    // The result can be ignored because the expansion above has already made room for this entry.
    if (old != id)
        _kel_array_push(&board->retired_strings, old);
    return 0;
}

// An own tag is tried first as a whole, then the text is matched part by part: serial and family
// against the id, and finally the location, cheapest test first. The caller must hold a board
// reference, which keeps the loaded strings valid.
static bool matches_tag(orb_board *board, const char *tag)
{
    if (!tag)
        return true;
    /* One load of each: the monitor's thread may replace them meanwhile. */
    const char *board_id = _orb_board_load_string(board->id);
    const char *board_tag = _orb_board_load_string(board->tag);
    // The pointer comparison asks whether the board has an own tag. If it does not match, the text
    // may still match through the id or the location.
    if (board_tag && board_tag != board_id && strcmp(board_tag, tag) == 0)
        return true;

    tag_parts text = split_tag(tag);
    // A string_view must not be built from a null pointer, so a board without an id gets empty
    // parts, which part_differs() lets pass.
    std::string_view id = board_id ? board_id : "";
    std::string_view id_serial = id, id_family;
    // Splits at the first "-" like split_tag(), so "123-abc-x" gives "123" and "abc-x" on both
    // sides. An "@" has no special meaning in an id.
    if (size_t dash = id.find('-'); dash != std::string_view::npos) {
        id_serial = id.substr(0, dash);
        id_family = id.substr(dash + 1);
    }

    if (part_differs(text.serial, id_serial) || part_differs(text.family, id_family))
        return false;
    if (text.location.empty())
        return true;
    if (board->location && text.location == board->location)
        return true;

    // stat() needs a terminated string, which a string_view does not promise. This allocation can
    // throw, hence the guard in orb_board_matches_tag().
    std::string location(text.location);
    struct stat st;
    // The typed path is examined once, before the lock and the loop. It may well name no file, for
    // example when it is a USB location; then only the path text is compared.
    bool can_stat = stat(location.c_str(), &st) == 0;

    // Keeps the monitor's thread from changing the list, and so from dropping an interface, during
    // the walk.
    _orb_mutex_locker lock(&board->interfaces_lock);
    for (size_t i = 0; i < board->interfaces.count; i++) {
        orb_board_interface *iface = _kel_array_get(&board->interfaces, orb_board_interface *, i);
        const char *path = kel_device_get_path(iface->dev);
        if (path && location == path)
            return true;
        if (can_stat && same_file(path, &st))
            return true;
    }
    return false;
}

// Keeps C++ exceptions from crossing the C interface: a match that cannot be completed counts as
// no match.
bool orb_board_matches_tag(orb_board *board, const char *tag)
{
    return _orb_guard_or(false, [&] { return matches_tag(board, tag); });
}

/* ---- Interfaces ------------------------------------------------------------------------ */

int orb_board_list_interfaces(orb_board *board, orb_board_list_interfaces_func *f, void *udata)
{
    _orb_mutex_locker lock(&board->interfaces_lock);
    for (size_t i = 0; i < board->interfaces.count; i++) {
        // The walk passes the interface without taking a reference for f; to keep it after the
        // walk, f must take one with orb_board_interface_ref().
        int r = f(_kel_array_get(&board->interfaces, orb_board_interface *, i), udata);
        if (r)
            return r;
    }
    return 0;
}

int orb_board_open_interface(orb_board *board, int capability, orb_board_interface **riface)
{
    // Keeps the table lookup in bounds. An unknown capability is treated like one that no
    // interface serves, so the direct operations report it as a mode error.
    if (capability < 0 || capability >= ORB_BOARD_CAP2IFACE_SLOTS)
        return 0;

    // Held until open_interface_locked() has taken its reference; before that, the monitor's
    // thread could remove the interface and free it. Taking open_lock inside follows the lock
    // order.
    _orb_mutex_locker lock(&board->interfaces_lock);
    orb_board_interface *iface = board->cap2iface[capability];
    if (!iface)
        return 0;
    int r = open_interface_locked(iface);
    if (r < 0)
        return r;
    *riface = iface;
    return 1;
}

orb_board_interface *orb_board_interface_ref(orb_board_interface *iface)
{
    _orb_refcount_increase(&iface->refcount);
    return iface;
}

void orb_board_interface_unref(orb_board_interface *iface)
{
    if (!iface || _orb_refcount_decrease(&iface->refcount))
        return;

    /* Every open handle holds a reference, so the port is normally closed by now; an
     * interface released with its port still set closes it here. */
    if (iface->port)
        iface->cls->close_interface(iface);
    kel_device_unref(iface->dev);
    orb_mutex_release(&iface->open_lock);
    delete iface;
}

// Takes just open_lock, not the board's interfaces_lock, so the caller must already hold a
// reference that keeps iface alive during the call.
int orb_board_interface_open(orb_board_interface *iface)
{
    return open_interface_locked(iface);
}

void orb_board_interface_close(orb_board_interface *iface)
{
    if (!iface)
        return;
    {
        // The inner block ends the lock before the unref below, which may destroy this very mutex
        // along with the record.
        _orb_mutex_locker lock(&iface->open_lock);
        // The first test keeps a surplus close from wrapping the counter. With two opens, the
        // first close takes the count from 2 to 1 and leaves the port alone; the second reaches 0
        // and closes it.
        if (iface->open_count && !--iface->open_count)
            iface->cls->close_interface(iface);
    }
    orb_board_interface_unref(iface);
}

const char *orb_board_interface_get_name(const orb_board_interface *iface)
{
    return iface->name;
}

int orb_board_interface_get_capabilities(const orb_board_interface *iface)
{
    return iface->capabilities;
}

kel_device *orb_board_interface_get_device(const orb_board_interface *iface)
{
    return iface->dev;
}

const char *orb_board_interface_get_path(const orb_board_interface *iface)
{
    return kel_device_get_path(iface->dev);
}

uint8_t orb_board_interface_get_interface_number(const orb_board_interface *iface)
{
    return kel_device_get_iface(iface->dev);
}

// The pointer is read without open_lock, so the caller should hold an open of its own; otherwise
// another thread's last close can close the port while it is in use.
kel_port *orb_board_interface_get_handle(const orb_board_interface *iface)
{
    return iface->port;
}

void orb_board_interface_get_descriptors(const orb_board_interface *iface, orb_descriptor_set *set,
                                         int id)
{
    if (iface->port)
        orb_descriptor_set_add(set, kel_port_get_poll_handle(iface->port), id);
}

/* ---- Direct operations ------------------------------------------------------------------ */

ssize_t orb_board_serial_read(orb_board *board, char *buf, size_t size, int timeout)
{
    orb_board_interface *iface;
    int r = open_for(board, ORB_BOARD_CAPABILITY_SERIAL,
                     "Board '%s' is not available for serial I/O", &iface);
    if (r < 0)
        return r;
    // No lock is held during the transfer. The open count keeps the port open and the reference
    // keeps the record alive, even if the monitor removes the interface meanwhile.
    ssize_t ret = iface->cls->serial_read(iface, buf, size, timeout);
    orb_board_interface_close(iface);
    return ret;
}

ssize_t orb_board_serial_write(orb_board *board, const char *buf, size_t size)
{
    orb_board_interface *iface;
    int r = open_for(board, ORB_BOARD_CAPABILITY_SERIAL,
                     "Board '%s' is not available for serial I/O", &iface);
    if (r < 0)
        return r;
    // The result is kept in a variable so that the interface is closed on success and failure
    // alike.
    ssize_t ret = iface->cls->serial_write(iface, buf, size);
    orb_board_interface_close(iface);
    return ret;
}

int orb_board_upload(orb_board *board, orb_firmware *fw, orb_upload_progress_func *f, void *udata)
{
    orb_board_interface *iface;
    int r = open_for(board, ORB_BOARD_CAPABILITY_UPLOAD, "Cannot upload to board '%s'", &iface);
    if (r < 0)
        return r;
    // The same r now carries the class's result, which is returned as it is after the close.
    r = iface->cls->upload(iface, fw, f, udata);
    orb_board_interface_close(iface);
    return r;
}

int orb_board_reset(orb_board *board)
{
    orb_board_interface *iface;
    int r = open_for(board, ORB_BOARD_CAPABILITY_RESET, "Cannot reset board '%s'", &iface);
    if (r < 0)
        return r;
    r = iface->cls->reset(iface);
    orb_board_interface_close(iface);
    return r;
}

int orb_board_reboot(orb_board *board)
{
    orb_board_interface *iface;
    int r = open_for(board, ORB_BOARD_CAPABILITY_REBOOT, "Cannot reboot board '%s'", &iface);
    if (r < 0)
        return r;
    r = iface->cls->reboot(iface);
    orb_board_interface_close(iface);
    return r;
}

int orb_board_wait_for(orb_board *board, int capability, int timeout)
{
    // Checked before the monitor is asked for, so that a dropped board gets the more precise
    // message.
    if (orb_board_get_status(board) == ORB_BOARD_STATUS_DROPPED)
        return orb_error(ORB_ERROR_NOT_FOUND, "Board '%s' has disappeared",
                         orb_board_get_tag(board));
    // The wait below uses the monitor returned here instead of reading board->monitor again, which
    // may turn null once the board is dropped or the monitor stops.
    orb_monitor *monitor = _orb_monitor_enter_board_wait(board);
    if (!monitor)
        return orb_error(ORB_ERROR_NOT_FOUND, "Cannot wait on unmonitored board '%s'",
                         orb_board_get_tag(board));

    // Lives on this stack frame, which is enough because the callback uses it during the wait
    // below.
    wait_for_context ctx = {board, capability};
    return _orb_monitor_wait_board_entered(monitor, board, wait_for_callback, &ctx, timeout);
}
