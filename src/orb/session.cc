// SPDX-License-Identifier: MIT
/* The session's loop, signals and message routing. */

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include <libkel/libkel.h>

#include "exit_codes.h"
#include "open_files.h"
#include "session.h"

namespace orbcli
{

namespace
{

enum { MONITOR_ID = 1, QUEUE_ID = 2, SIGNAL_ID = 3, WATCH_ID = 4, OUTPUT_ID = 5, STDOUT_ID = 6 };

/* Signals within this time of the first one are the same request to stop. */
const uint64_t SIGNAL_GRACE_MS = 500;

int signal_pipe[2] = {-1, -1};
std::atomic<unsigned int> signal_count{0};
/* CLOCK_MONOTONIC milliseconds of the first signal, 0 before it. */
std::atomic<uint64_t> first_signal_ms{0};

uint64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000 + 1;
}

/* Async-signal-safe only; may run on any thread, on two at once. */
void handle_signal(int)
{
    int saved = errno;
    uint64_t now = monotonic_ms();
    uint64_t first = 0;
    if (!first_signal_ms.compare_exchange_strong(first, now)) {
        if (now - first < SIGNAL_GRACE_MS) {
            errno = saved;
            return;
        }
        /* A terminal's "^C" may stand where the cursor was. */
        if (isatty(STDERR_FILENO) && write(STDERR_FILENO, "\n", 1) < 0) {
            /* Nothing else to do on the way out. */
        }
        _exit(EXIT_INTERRUPTED);
    }
    signal_count.fetch_add(1);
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
    sigaction(SIGHUP, &sa, nullptr);
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
}

/* Whether standard output is a pipe (its reader may go away while nothing is written). */
bool stdout_is_pipe()
{
    struct stat st;
    return fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode);
}

/* Holds the writer while the loop handles what woke it (OutputWriter::hold()), until
 * release() or the end of the scope. */
class HeldOutput
{
public:
    explicit HeldOutput(OutputWriter &writer) : writer_(writer) { writer_.hold(); }
    ~HeldOutput() { release(); }
    HeldOutput(const HeldOutput &) = delete;
    HeldOutput &operator=(const HeldOutput &) = delete;

    void release()
    {
        if (held_)
            writer_.release();
        held_ = false;
    }

private:
    OutputWriter &writer_;
    bool held_ = true;
};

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
    watch_stdout_ = stdout_is_pipe();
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
    if (queue_fd_ < 0 || signal_pipe[0] < 0 || !output_.writer().ready()) {
        error(std::string("Cannot set up the event loop: ") + strerror(errno));
        return EXIT_FAILURE_OTHER;
    }
    open_files_ = raise_open_file_limit();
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

void Session::warn_when_tasks_wait()
{
    uint64_t boards = 0;
    orb_monitor_list(
        monitor_,
        [](orb_board *, orb_monitor_event, void *udata) {
            (*static_cast<uint64_t *>(udata))++;
            return 0;
        },
        &boards);
    if (boards <= boards_at_once())
        return;
    output_.log(ORB_LOG_WARNING, 0, {},
                std::to_string(boards) + " boards are present, but the open-file limit of " +
                    std::to_string(open_files_.soft) + " allows " +
                    std::to_string(boards_at_once()) +
                    " at work at once: the others wait their turn; raise the hard limit "
                    "(ulimit -Hn, limits.conf) to run them all at once");
}

bool Session::can_follow(uint64_t followers)
{
    if (followers <= open_files_.followers())
        return true;
    error("Cannot follow the serial output of " + std::to_string(followers) +
          " boards at once: the open-file limit of " + std::to_string(open_files_.soft) +
          " allows " + std::to_string(open_files_.followers()) + " (each takes up to " +
          std::to_string(DESCRIPTORS_PER_FOLLOWER) +
          " descriptors); raise the hard limit (ulimit -Hn, limits.conf) or select fewer boards");
    return false;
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

bool Session::output_lost() const
{
    return output_.writer().lost(OutputWriter::STDOUT);
}

int Session::finish(int code)
{
    output_.finish();
    /* A signal already seen asked for what is being done: only a new one ends the wait. */
    if (signal_pipe[0] >= 0)
        drain_fd(signal_pipe[0]);
    if (!output_.writer().drain(signal_pipe[0])) {
        /* The writer may be stuck in a write to a reader that does not read. */
        _exit(code ? code : EXIT_INTERRUPTED);
    }
    if (code == EXIT_OK && output_.writer().incomplete())
        return EXIT_FAILURE_OTHER;
    return code;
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
    orb_descriptor_set_add(&base, output_.writer().event_descriptor(), OUTPUT_ID);

    for (;;) {
        /* The lines of what is handled now leave together once the loop waits again. */
        HeldOutput held(output_.writer());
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
            output_.interrupted();
            return Wake::INTERRUPTED;
        }
        uint64_t now = orb_millis();
        uint64_t refresh = output_.refresh_due();
        if (refresh && refresh <= now) {
            output_.refresh();
            refresh = output_.refresh_due();
        }
        uint64_t deadline = next_deadline();
        if (deadline && now >= deadline)
            return Wake::DEADLINE;
        uint64_t wake = deadline;
        if (refresh && (!wake || refresh < wake))
            wake = refresh;
        int timeout = wake ? (int)std::min<uint64_t>(wake > now ? wake - now : 0, INT32_MAX) : -1;
        orb_descriptor_set set = base;
        if (watch_stdout_)
            orb_descriptor_set_add(&set, STDOUT_FILENO, STDOUT_ID);
        add_watched_descriptors(&set);
        held.release();
        int ready = orb_poll(&set, timeout);
        if (ready == OUTPUT_ID) {
            output_.writer().clear_event();
        } else if (ready == STDOUT_ID) {
            /* Only an error condition: the pipe's reader has gone. */
            watch_stdout_ = false;
            output_.writer().lose(OutputWriter::STDOUT, EPIPE);
        }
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
