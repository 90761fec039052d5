// SPDX-License-Identifier: MIT
/* The session's loop, signals and message routing. */

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <libkel/libkel.h>

#include "exit_codes.h"
#include "session.h"

namespace orbcli
{

namespace
{

enum { MONITOR_ID = 1, QUEUE_ID = 2, SIGNAL_ID = 3, WATCH_ID = 4 };

int signal_pipe[2] = {-1, -1};
std::atomic<unsigned int> signal_count{0};

void handle_signal(int)
{
    if (signal_count.fetch_add(1) >= 1)
        _exit(EXIT_INTERRUPTED);
    int saved = errno;
    char byte = 1;
    if (write(signal_pipe[1], &byte, 1) < 0) {
        /* The pipe is full: a wake-up is pending anyway. */
    }
    errno = saved;
}

void install_signal_handlers()
{
    if (signal_pipe[0] < 0 && pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) < 0)
        return;
    struct sigaction sa = {};
    sa.sa_handler = handle_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void drain_fd(int fd)
{
    char buf[64];
    while (read(fd, buf, sizeof(buf)) > 0) {
    }
}

} // namespace

Session::Session(const Options &options, Output &output) : options_(options), output_(output)
{
    thread_ = orb_thread_get_self_id();
    queue_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    install_signal_handlers();
    kel_log_set_handler(orb_libkel_log_handler, nullptr);
    orb_message_redirect(route_message, this);
}

Session::~Session()
{
    orb_monitor_free(monitor_);
    orb_message_redirect(orb_message_default_handler, nullptr);
    if (queue_fd_ >= 0)
        close(queue_fd_);
}

int Session::start()
{
    if (queue_fd_ < 0 || signal_pipe[0] < 0) {
        error(std::string("Cannot set up the event loop: ") + strerror(errno));
        return EXIT_FAILURE_OTHER;
    }
    int r = orb_monitor_new(&monitor_);
    if (r >= 0) {
        r = orb_monitor_register_callback(monitor_, board_event, this);
        if (r >= 0)
            r = orb_monitor_start(monitor_);
    }
    if (r < 0)
        return r == ORB_ERROR_PERMISSION ? EXIT_PERMISSION : EXIT_FAILURE_OTHER;
    return 0;
}

int Session::add_listener(BoardListener listener)
{
    int id = next_listener_++;
    listeners_.emplace_back(id, std::move(listener));
    return id;
}

void Session::remove_listener(int id)
{
    for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
        if (it->first == id) {
            listeners_.erase(it);
            return;
        }
    }
}

int Session::board_event(orb_board *board, orb_monitor_event event, void *udata)
{
    auto self = static_cast<Session *>(udata);
    /* A listener may remove itself or others (whose owners may be gone then) or add
     * another: walk the ids of a snapshot and call those still registered. */
    std::vector<int> ids;
    for (const auto &entry : self->listeners_)
        ids.push_back(entry.first);
    for (int id : ids) {
        auto it = std::find_if(self->listeners_.begin(), self->listeners_.end(),
                               [id](const auto &entry) { return entry.first == id; });
        if (it == self->listeners_.end())
            continue;
        auto listener = it->second;
        listener(board, event);
    }
    return 0;
}

void Session::post(std::function<void()> fn)
{
    {
        std::lock_guard<std::mutex> lock(queue_mutex_);
        queue_.push_back(std::move(fn));
        /* A queue that held work already has its wake-up pending: drain_queue() clears the
         * descriptor before it takes the queue, so it takes this work too. One wake-up per
         * batch spares the loop a system call and a wake-up per message of every board. */
        if (queue_.size() > 1)
            return;
    }
    uint64_t one = 1;
    if (write(queue_fd_, &one, sizeof(one)) < 0) {
        /* The counter is saturated: the loop has a wake-up pending. */
    }
}

void Session::drain_queue()
{
    uint64_t count;
    if (read(queue_fd_, &count, sizeof(count)) < 0) {
        /* Nothing was signalled; the queue may still hold work posted meanwhile. */
    }
    for (;;) {
        std::deque<std::function<void()>> work;
        {
            std::lock_guard<std::mutex> lock(queue_mutex_);
            work.swap(queue_);
        }
        if (work.empty())
            return;
        for (auto &fn : work)
            fn();
    }
}

int Session::watch(const orb_descriptor_set &set, std::function<void()> ready)
{
    int id = next_watch_++;
    watches_.push_back({id, set, std::move(ready)});
    /* orb_poll() tells a readable entry by its id, 0 meaning none: whatever ids the
     * caller chose, each entry gets one that counts. */
    orb_descriptor_set &own = watches_.back().set;
    for (unsigned int i = 0; i < own.count; i++)
        own.id[i] = 1;
    return id;
}

void Session::unwatch(int id)
{
    for (auto it = watches_.begin(); it != watches_.end(); ++it) {
        if (it->id == id) {
            watches_.erase(it);
            return;
        }
    }
}

void Session::serve_watches()
{
    /* A ready() may add or remove watches: go by id over a snapshot. */
    std::vector<int> ids;
    for (const auto &w : watches_)
        ids.push_back(w.id);
    for (int id : ids) {
        auto it = std::find_if(watches_.begin(), watches_.end(),
                               [id](const Watch &w) { return w.id == id; });
        if (it == watches_.end() || orb_poll(&it->set, 0) <= 0)
            continue;
        auto ready = it->ready;
        ready();
    }
}

void Session::add_watched_descriptors(orb_descriptor_set *set) const
{
    for (const auto &w : watches_) {
        for (unsigned int i = 0; i < w.set.count && set->count < ORB_DESCRIPTOR_SET_MAX; i++)
            orb_descriptor_set_add(set, w.set.desc[i], WATCH_ID);
    }
}

bool Session::interrupted() const
{
    return signal_count.load() > 0;
}

bool Session::on_session_thread() const
{
    return orb_thread_get_self_id() == thread_;
}

Session::Wake Session::run(const std::function<bool()> &done, uint64_t deadline)
{
    return run(done, [deadline] { return deadline; });
}

Session::Wake Session::run(const std::function<bool()> &done,
                           const std::function<uint64_t()> &next_deadline)
{
    orb_descriptor_set base = {};
    orb_monitor_get_descriptors(monitor_, &base, MONITOR_ID);
    orb_descriptor_set_add(&base, queue_fd_, QUEUE_ID);
    orb_descriptor_set_add(&base, signal_pipe[0], SIGNAL_ID);

    for (;;) {
        /* Posted work first: a task's message was posted before the board change that
         * followed it, so handling the queue before the monitor keeps them in order. */
        drain_queue();
        orb_monitor_refresh(monitor_);
        drain_queue();
        serve_watches();
        if (done && done())
            return Wake::DONE;
        if (signal_count.load() > interrupts_seen_) {
            drain_fd(signal_pipe[0]);
            interrupts_seen_ = signal_count.load();
            return Wake::INTERRUPTED;
        }
        int timeout = -1;
        uint64_t deadline = next_deadline();
        if (deadline) {
            uint64_t now = orb_millis();
            if (now >= deadline)
                return Wake::DEADLINE;
            timeout = (int)std::min<uint64_t>(deadline - now, INT32_MAX);
        }
        orb_descriptor_set set = base;
        add_watched_descriptors(&set);
        orb_poll(&set, timeout);
    }
}

void Session::error(const std::string &text)
{
    output_.log(ORB_LOG_ERROR, 0, {}, text);
}

void Session::route_message(const orb_message_data *msg, void *udata)
{
    auto self = static_cast<Session *>(udata);
    /* Task messages reach their task's callback. */
    if (msg->task || msg->type != ORB_MESSAGE_LOG)
        return;
    if (!self->options_.shows(msg->log.level))
        return;
    orb_log_level level = msg->log.level;
    int err = msg->log.err;
    std::string text = msg->log.msg ? msg->log.msg : "";
    if (self->on_session_thread()) {
        self->output_.log(level, err, {}, text);
    } else {
        self->post([self, level, err, text] { self->output_.log(level, err, {}, text); });
    }
}

} // namespace orbcli
