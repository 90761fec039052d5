// SPDX-License-Identifier: MIT
/*
 * The serial follower: one board's serial interface, reopened across re-enumeration.
 *
 * The monitor's thread changes the link (in the follower's monitor callback); any one
 * thread reads and delivers (orb_serial_follower_process()); any thread writes. The link
 * state and the event queue are guarded by the follower's lock, which is taken before the
 * board's and the interface's own locks. Reads happen under the lock (they never wait),
 * so the interface cannot be closed under a read; a write takes an open of its own and
 * runs without the lock, since it may wait.
 *
 * One descriptor for the caller: an epoll instance that holds the wake-up eventfd (readable
 * while events are queued) and, while connected, the open port's descriptor, so the
 * caller never has to learn a new descriptor when the board comes back elsewhere.
 */

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <new>
#include <string>

#include <libkel/device.h>
#include <libkel/serial.h>

#include "board_priv.h"
#include "common_priv.h"
#include "serial_follower.h"

namespace
{

/* Reads per orb_serial_follower_process(), so that one chatty board cannot hold a loop. */
const int MAX_READS = 8;
const size_t READ_SIZE = 4096;
/* The rate of lines whose rate only carries requests (anything but 134 baud). */
const unsigned int VIRTUAL_LINE_RATE = 115200;

struct Event {
    orb_serial_event_type type;
    /* The path of a link event, the bytes of a data event. */
    std::string text;
};

/* Masks the failures of a board that is going away (a node gone, a read that fails, an
 * interface no longer there): they are expected, and the board's next change says what
 * happened. Other failures, a missing access right first, are still reported. */
class QuietGone
{
public:
    QuietGone()
    {
        orb_error_mask(ORB_ERROR_IO);
        orb_error_mask(ORB_ERROR_NOT_FOUND);
        orb_error_mask(ORB_ERROR_MODE);
    }
    ~QuietGone()
    {
        for (int i = 0; i < 3; i++)
            orb_error_unmask();
    }
    QuietGone(const QuietGone &) = delete;
    QuietGone &operator=(const QuietGone &) = delete;
};

bool has_capability(const orb_board *board, int capability)
{
    return orb_board_get_capabilities(board) & (1 << capability);
}

/* Whether @fd reports a hang-up or an error: a read then gives nothing, for ever. */
bool hung_up(int fd)
{
    struct pollfd pfd = {fd, POLLIN, 0};
    return poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLHUP | POLLERR | POLLNVAL));
}

} // namespace

struct orb_serial_follower {
    orb_monitor *monitor = nullptr;
    int callback_id = -1;
    int epoll_fd = -1;
    int wake_fd = -1;

    /* Monitor thread only. */
    orb_board *board = nullptr;
    std::string id;
    bool waiting_for_bootloader = false;

    /* Serialises orb_serial_follower_process() calls, so events keep their order. */
    std::mutex process_lock;

    /* Guards everything below. */
    std::mutex lock;
    unsigned int rate = ORB_SERIAL_FOLLOWER_DEFAULT_RATE;
    orb_serial_line_ending line_ending = ORB_SERIAL_LINE_ENDING_LF;
    /* The open interface (one open held), null while disconnected. */
    orb_board_interface *iface = nullptr;
    std::string path;
    /* The port descriptor in the epoll set, -1 when none. */
    int watched_fd = -1;
    std::deque<Event> queue;
};

namespace
{

/* Queues an event and makes the descriptor readable. Caller holds the lock. */
void push_locked(orb_serial_follower *f, orb_serial_event_type type, std::string text)
{
    bool was_empty = f->queue.empty();
    f->queue.push_back({type, std::move(text)});
    if (was_empty) {
        uint64_t one = 1;
        (void)!write(f->wake_fd, &one, sizeof(one));
    }
}

/* Caller holds the lock. */
int configure_locked(orb_serial_follower *f)
{
    kel_port *port = orb_board_interface_get_handle(f->iface);
    if (kel_device_get_type(f->iface->dev) != KEL_DEVICE_SERIAL || !port)
        return 0;
    kel_serial_config config = {};
    config.baudrate = f->iface->model == ORB_MODEL_GENERIC ? f->rate : VIRTUAL_LINE_RATE;
    int r = kel_serial_set_config(port, &config);
    return r < 0 ? orb_libkel_translate_error(r) : 0;
}

/* Stops watching and forgets the interface; returns it for the caller to close after
 * unlocking. Caller holds the lock. */
orb_board_interface *detach_locked(orb_serial_follower *f)
{
    orb_board_interface *iface = f->iface;
    if (!iface)
        return nullptr;
    if (f->watched_fd >= 0)
        epoll_ctl(f->epoll_fd, EPOLL_CTL_DEL, f->watched_fd, nullptr);
    f->watched_fd = -1;
    f->iface = nullptr;
    push_locked(f, ORB_SERIAL_EVENT_DISCONNECTED, std::move(f->path));
    f->path.clear();
    return iface;
}

void detach(orb_serial_follower *f)
{
    orb_board_interface *iface;
    {
        std::lock_guard<std::mutex> guard(f->lock);
        iface = detach_locked(f);
    }
    orb_board_interface_close(iface);
}

/* Takes over @iface (opened, one open for the follower). */
void attach(orb_serial_follower *f, orb_board_interface *iface)
{
    orb_descriptor_set set = {};
    orb_board_interface_get_descriptors(iface, &set, 1);
    std::lock_guard<std::mutex> guard(f->lock);
    f->iface = iface;
    f->path = orb_board_interface_get_path(iface);
    {
        /* A line going away as it is set fails quietly; its removal follows. */
        QuietGone quiet;
        orb_error_mask(ORB_ERROR_SYSTEM);
        configure_locked(f);
        orb_error_unmask();
    }
    if (set.count) {
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = set.desc[0];
        if (epoll_ctl(f->epoll_fd, EPOLL_CTL_ADD, set.desc[0], &ev) == 0)
            f->watched_fd = set.desc[0];
        else
            orb_error(ORB_ERROR_SYSTEM, "Cannot watch serial interface '%s': %s", f->path.c_str(),
                      strerror(errno));
    }
    push_locked(f, ORB_SERIAL_EVENT_CONNECTED, f->path);
}

/* Brings the link in line with the board followed (monitor thread). */
void update(orb_serial_follower *f)
{
    orb_board *board = f->board;
    if (f->waiting_for_bootloader) {
        if (!has_capability(board, ORB_BOARD_CAPABILITY_UPLOAD))
            return;
        f->waiting_for_bootloader = false;
    }
    if (orb_board_get_status(board) != ORB_BOARD_STATUS_ONLINE ||
        !has_capability(board, ORB_BOARD_CAPABILITY_SERIAL)) {
        detach(f);
        return;
    }

    orb_board_interface *now = nullptr;
    int r;
    {
        /* An interface that is going away as we open it fails quietly: the board's next
         * change brings the one to open. */
        QuietGone quiet;
        r = orb_board_open_interface(board, ORB_BOARD_CAPABILITY_SERIAL, &now);
    }
    bool same;
    {
        std::lock_guard<std::mutex> guard(f->lock);
        same = r > 0 && now == f->iface;
    }
    if (same) {
        orb_board_interface_close(now);
        return;
    }
    detach(f);
    if (r > 0)
        attach(f, now);
}

int board_event(orb_board *board, orb_monitor_event event, void *udata)
{
    auto f = static_cast<orb_serial_follower *>(udata);
    if (board != f->board) {
        /* Another record of the same board: the monitor dropped ours and found it again,
         * or the board came back on another port before ours was dropped. While ours is
         * online, a record with the same id is another device (two adapters without a
         * serial number): ours stays. */
        if (event == ORB_MONITOR_EVENT_DISAPPEARED || event == ORB_MONITOR_EVENT_DROPPED ||
            orb_board_get_status(f->board) == ORB_BOARD_STATUS_ONLINE ||
            f->id != orb_board_get_id(board))
            return 0;
        detach(f);
        orb_board_unref(f->board);
        f->board = orb_board_ref(board);
    }
    update(f);
    return 0;
}

/* Reads what the open interface has now into the queue. Caller holds the lock; returns
 * the interface to close when the read found it gone. */
orb_board_interface *read_locked(orb_serial_follower *f)
{
    char buf[READ_SIZE];
    QuietGone quiet;
    for (int i = 0; i < MAX_READS && f->iface; i++) {
        ssize_t r = f->iface->cls->serial_read(f->iface, buf, sizeof(buf), 0);
        if (r < 0)
            return detach_locked(f);
        if (r == 0) {
            /* Some nodes keep answering "nothing yet" after an unplug: ask poll(). */
            if (i == 0 && f->watched_fd >= 0 && hung_up(f->watched_fd))
                return detach_locked(f);
            break;
        }
        push_locked(f, ORB_SERIAL_EVENT_DATA, std::string(buf, (size_t)r));
    }
    return nullptr;
}

/* Empties the wake-up counter once the queue is empty. Caller holds the lock. */
void drain_wake_locked(orb_serial_follower *f)
{
    uint64_t n;
    (void)!read(f->wake_fd, &n, sizeof(n));
}

int deliver(orb_serial_follower *f, std::deque<Event> &events, orb_serial_event_func *fn,
            void *udata)
{
    while (!events.empty()) {
        const Event &e = events.front();
        orb_serial_event event = {};
        event.type = e.type;
        if (e.type == ORB_SERIAL_EVENT_DATA) {
            event.data = e.text.data();
            event.size = e.text.size();
        } else {
            event.path = e.text.c_str();
        }
        int r = fn(f, &event, udata);
        events.pop_front();
        if (r)
            return r;
    }
    return 0;
}

/* Appends @text with each "\n" replaced by @ending. */
void translate(std::string &out, const char *text, size_t size, orb_serial_line_ending ending)
{
    static const char *const endings[] = {"\n", "", "\r", "\r\n"};
    const char *eol = endings[ending >= 0 && ending <= 3 ? ending : 0];
    for (size_t i = 0; i < size; i++) {
        if (text[i] == '\n')
            out += eol;
        else
            out += text[i];
    }
}

} // namespace

int orb_serial_follower_new(orb_board *board, int flags, unsigned int rate,
                            orb_serial_follower **rfollower)
{
    orb_monitor *monitor = orb_board_get_monitor(board);
    if (!monitor)
        return orb_error(ORB_ERROR_NOT_FOUND, "Cannot follow unmonitored board '%s'",
                         orb_board_get_tag(board));
    if (rate && !kel_serial_is_supported_rate(rate))
        return orb_error(ORB_ERROR_PARAMETER, "Unsupported serial line rate %u", rate);

    auto f = new (std::nothrow) orb_serial_follower;
    if (!f)
        return orb_error(ORB_ERROR_MEMORY, nullptr);
    int r = 0;
    try {
        f->id = orb_board_get_id(board);
    } catch (const std::bad_alloc &) {
        r = orb_error(ORB_ERROR_MEMORY, nullptr);
    }
    f->epoll_fd = r ? -1 : epoll_create1(EPOLL_CLOEXEC);
    f->wake_fd = f->epoll_fd < 0 ? -1 : eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (!r && f->wake_fd >= 0) {
        struct epoll_event ev = {};
        ev.events = EPOLLIN;
        ev.data.fd = f->wake_fd;
        if (epoll_ctl(f->epoll_fd, EPOLL_CTL_ADD, f->wake_fd, &ev) < 0)
            r = orb_error(ORB_ERROR_SYSTEM, "epoll_ctl() failed: %s", strerror(errno));
    } else if (!r) {
        r = orb_error(ORB_ERROR_SYSTEM, "Cannot create the serial follower's descriptors: %s",
                      strerror(errno));
    }
    if (!r) {
        f->monitor = monitor;
        f->callback_id = orb_monitor_register_callback(monitor, board_event, f);
        if (f->callback_id < 0)
            r = f->callback_id;
    }
    if (r) {
        orb_serial_follower_free(f);
        return r;
    }

    f->board = orb_board_ref(board);
    f->rate = rate ? rate : ORB_SERIAL_FOLLOWER_DEFAULT_RATE;
    f->waiting_for_bootloader = flags & ORB_SERIAL_FOLLOWER_AFTER_BOOTLOADER;
    update(f);
    *rfollower = f;
    return 0;
}

void orb_serial_follower_free(orb_serial_follower *follower)
{
    if (!follower)
        return;
    if (follower->callback_id >= 0 && follower->monitor)
        orb_monitor_deregister_callback(follower->monitor, follower->callback_id);
    orb_board_interface *iface;
    {
        std::lock_guard<std::mutex> guard(follower->lock);
        iface = detach_locked(follower);
    }
    orb_board_interface_close(iface);
    orb_board_unref(follower->board);
    if (follower->wake_fd >= 0)
        close(follower->wake_fd);
    if (follower->epoll_fd >= 0)
        close(follower->epoll_fd);
    delete follower;
}

void orb_serial_follower_get_descriptors(const orb_serial_follower *follower,
                                         orb_descriptor_set *set, int id)
{
    orb_descriptor_set_add(set, follower->epoll_fd, id);
}

int orb_serial_follower_process(orb_serial_follower *follower, orb_serial_event_func *f,
                                void *udata)
{
    std::lock_guard<std::mutex> process_guard(follower->process_lock);
    std::deque<Event> events;
    orb_board_interface *gone = nullptr;
    try {
        std::lock_guard<std::mutex> guard(follower->lock);
        if (follower->queue.empty())
            gone = read_locked(follower);
        events.swap(follower->queue);
        drain_wake_locked(follower);
    } catch (const std::bad_alloc &) {
        return orb_error(ORB_ERROR_MEMORY, nullptr);
    }
    orb_board_interface_close(gone);

    int r = deliver(follower, events, f, udata);
    if (!events.empty()) {
        /* Stopped early: what is left goes back in front of anything queued since. */
        std::lock_guard<std::mutex> guard(follower->lock);
        bool was_empty = follower->queue.empty();
        follower->queue.insert(follower->queue.begin(), std::make_move_iterator(events.begin()),
                               std::make_move_iterator(events.end()));
        if (was_empty) {
            uint64_t one = 1;
            (void)!write(follower->wake_fd, &one, sizeof(one));
        }
    }
    return r;
}

ssize_t orb_serial_follower_write(orb_serial_follower *follower, const char *buf, size_t size)
{
    orb_board_interface *iface;
    std::string text, path;
    try {
        std::lock_guard<std::mutex> guard(follower->lock);
        if (!follower->iface)
            return 0;
        translate(text, buf, size, follower->line_ending);
        path = follower->path;
        iface = follower->iface;
        int r = orb_board_interface_open(iface);
        if (r < 0)
            return r;
    } catch (const std::bad_alloc &) {
        return orb_error(ORB_ERROR_MEMORY, nullptr);
    }

    /* The open taken above keeps the port while the follower may let it go. */
    ssize_t r = 0;
    size_t done = 0;
    while (done < text.size()) {
        r = iface->cls->serial_write(iface, text.data() + done, text.size() - done);
        if (r <= 0)
            break;
        done += (size_t)r;
    }
    orb_board_interface_close(iface);
    if (done < text.size())
        return r < 0 ? r : orb_error(ORB_ERROR_IO, "Cannot write to '%s'", path.c_str());
    return (ssize_t)size;
}

void orb_serial_follower_set_line_ending(orb_serial_follower *follower,
                                         orb_serial_line_ending ending)
{
    std::lock_guard<std::mutex> guard(follower->lock);
    follower->line_ending = ending;
}

int orb_serial_follower_set_rate(orb_serial_follower *follower, unsigned int rate)
{
    if (rate && !kel_serial_is_supported_rate(rate))
        return orb_error(ORB_ERROR_PARAMETER, "Unsupported serial line rate %u", rate);
    std::lock_guard<std::mutex> guard(follower->lock);
    follower->rate = rate ? rate : ORB_SERIAL_FOLLOWER_DEFAULT_RATE;
    return follower->iface ? configure_locked(follower) : 0;
}

bool orb_serial_follower_is_connected(orb_serial_follower *follower)
{
    std::lock_guard<std::mutex> guard(follower->lock);
    return follower->iface != nullptr;
}

orb_board *orb_serial_follower_get_board(const orb_serial_follower *follower)
{
    return follower->board;
}
