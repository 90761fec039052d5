// SPDX-License-Identifier: MIT
/*
 * The session: the board monitor and the loop of the program's main thread. Board tasks
 * run on pool workers and wait for board changes that only this thread's refreshes
 * deliver, so whatever a command waits for, it waits inside run(), which refreshes the
 * monitor when its descriptors are readable, runs the work that other threads post, and
 * notices SIGINT, SIGTERM and SIGHUP through a self-pipe. Signals that come within
 * SIGNAL_GRACE_MS of the first are the same request (a terminal or `timeout` signals the
 * whole process group, and orb too); a signal after that ends the process at once with
 * exit code 130. SIGPIPE is ignored: a closed output is a failed write (see OutputWriter).
 *
 * The loop also notices that the reader of standard output has gone, even when nothing is
 * being written: a pipe on standard output is watched for its error condition.
 *
 * Library messages that belong to no task are printed here (filtered by verbosity); task
 * messages go to the task's own callback.
 */

#ifndef ORB_SESSION_H
#define ORB_SESSION_H

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <stdint.h>
#include <vector>

#include <liborb/board.h>

#include "open_files.h"
#include "options.h"
#include "output.h"

namespace orbcli
{

class Session
{
public:
    Session(const Options &options, Output &output);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    /* Creates and starts the board monitor. Returns 0 or an exit code (the failure has
     * been reported). */
    int start();

    orb_monitor *monitor() const { return monitor_; }
    /* How many boards board tasks may work on at once within the open-file limit (at
     * least 1). */
    uint64_t boards_at_once() const { return std::max<uint64_t>(1, open_files_.boards()); }
    /* Tells the user, once per run of board tasks, when more boards are present than
     * boards_at_once(): the others wait their turn. */
    void warn_when_tasks_wait();
    /* Whether the open-file limit leaves room for @followers serial followers at once;
     * false after reporting why not, before any board was touched. */
    bool can_follow(uint64_t followers);
    const Options &options() const { return options_; }
    Output &output() { return output_; }

    /* Board events, on this thread, after the monitor has handled them. */
    using BoardListener = std::function<void(orb_board *board, orb_monitor_event event)>;
    int add_listener(BoardListener listener);
    void remove_listener(int id);

    /* Runs fn on the session's thread inside run(); callable from any thread. */
    void post(std::function<void()> fn);

    /* Calls ready() on the session's thread, inside run(), each time a descriptor of set
     * is readable; ready() must read without waiting. Returns an id for unwatch(). */
    int watch(const orb_descriptor_set &set, std::function<void()> ready);
    /* Stops a watch; its ready() is not called again (callable from a ready()). */
    void unwatch(int id);

    enum class Wake { DONE, INTERRUPTED, DEADLINE };
    /*
     * Runs the loop until done() is true (checked after every batch of work), a new
     * SIGINT or SIGTERM arrives, or orb_millis() reaches deadline (0: none). Returns why
     * it stopped.
     */
    Wake run(const std::function<bool()> &done, uint64_t deadline = 0);
    /* The same with a deadline asked for again after every batch of work. */
    Wake run(const std::function<bool()> &done, const std::function<uint64_t()> &deadline);

    /* Whether a signal has asked the program to stop. */
    bool interrupted() const;

    /* Whether standard output has been lost (its reader has gone, or a write failed):
     * commands that run until interrupted end then. */
    bool output_lost() const;

    /* Ends the command: writes what output is held back and waits for the writer to
     * deliver it; a new signal ends that wait and the process (with _exit()). Returns the
     * exit code: code, or 1 when it was 0 and output has been lost. */
    int finish(int code);

    /* Whether the calling thread is the session's thread. */
    bool on_session_thread() const;

    /* Reports an error of orb itself (not of the library). */
    void error(const std::string &text);

private:
    const Options &options_;
    Output &output_;
    orb_monitor *monitor_ = nullptr;
    uint64_t thread_ = 0;
    /* The open-file limit in force after start() raised it. */
    OpenFileLimit open_files_;

    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;
    int queue_fd_ = -1;

    std::vector<std::pair<int, BoardListener>> listeners_;
    int next_listener_ = 0;

    struct Watch {
        int id;
        orb_descriptor_set set;
        std::function<void()> ready;
    };
    std::vector<Watch> watches_;
    int next_watch_ = 1;
    /* Standard output is a pipe, watched for its reader going away. */
    bool watch_stdout_ = false;
    void serve_watches();
    void add_watched_descriptors(orb_descriptor_set *set) const;
    /* Interrupts already returned by run(). */
    unsigned int interrupts_seen_ = 0;

    static int board_event(orb_board *board, orb_monitor_event event, void *udata);
    static void route_message(const orb_message_data *msg, void *udata);
    void drain_queue();
};

} // namespace orbcli

#endif
