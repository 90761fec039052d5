// SPDX-License-Identifier: MIT
/*
 * Runs one board task per selected board on a thread pool and reports it: task_begin,
 * states, progress (at most 10 per second per board), logs, task_end per board and the
 * summary. The time limit applies to every wait: a task that shows no change of state and
 * no progress for --timeout is cancelled and fails with a timeout. SIGINT or SIGTERM
 * cancel every task; the runner still waits for each to end, so that every board is
 * reported and none stays attached to a task.
 */

#ifndef ORB_TASK_RUNNER_H
#define ORB_TASK_RUNNER_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "board_info.h"
#include "session.h"

namespace orbcli
{

/* A check that a board must pass once its task has succeeded (the boot check of upload
 * --check): the board's task ends only when the check passes, or fails when --timeout
 * (counted from the task's own end) runs out first. Session's thread only. */
class BoardCheck
{
public:
    virtual ~BoardCheck() = default;
    virtual bool passed(orb_board *board) = 0;
    /* Why the board did not pass in time. */
    virtual std::string failure(orb_board *board) = 0;
    /* The exit code of a board that did not pass. */
    virtual int exit_code() const = 0;
};

struct TaskKind {
    /* "upload", "reset" or "reboot". */
    std::string name;
    /* Creates the task for a board: 0 or a library error (already reported). */
    std::function<int(orb_board *board, orb_task **rtask)> create;
    /* Candidate firmware files, for reports. */
    std::vector<std::string> files;
    /* Upload flags (ORB_UPLOAD_*), to know which states to expect. */
    int flags = 0;
    /* Checked after each task that succeeded; null for none. */
    BoardCheck *check = nullptr;
    /* --retries: further attempts for a board whose task failed in its transfer. */
    unsigned int retries = 0;
    /* The command goes on after the tasks (upload --monitor) and reports the summary
     * itself, last: the runner only tells the output that the tasks are over and keeps
     * the summary (TaskRunner::summary()). */
    bool caller_reports_summary = false;
};

/* The result of one board's task. */
struct TaskOutcome {
    BoardPtr board;
    std::string id;
    int exit_code = 0;
};

class TaskRunner
{
public:
    TaskRunner(Session &session, TaskKind kind);
    ~TaskRunner();
    TaskRunner(const TaskRunner &) = delete;
    TaskRunner &operator=(const TaskRunner &) = delete;

    /* Runs the task on every board (at most --jobs at once) and reports the summary.
     * Returns the exit code of the run: the board's own code for one board, 6 when the
     * firmware fits none of several, 10 when some of several failed, 130 when
     * interrupted. */
    int run(const std::vector<BoardPtr> &boards);
    /* The summary of the last run. */
    const Summary &summary() const { return summary_; }

    /*
     * An open run, for station mode: once the run is set up, opened() is called, and from
     * then on start() adds a task for a board at any time (a board may get several in
     * turn) while the loop runs until interrupted; then the tasks in progress are
     * cancelled and awaited and the summary is reported. Returns 0 when every task
     * succeeded, else 10.
     */
    int run_open(const std::function<void()> &opened);
    void start(orb_board *board);
    /* Whether a task of this run holds the board (by id) now. */
    bool busy(orb_board *board) const;
    /* Called at the end of each board's task, after its report. */
    std::function<void(orb_board *board, const TaskEnd &end)> on_end;

    /* The outcome of each board of the last run, in board order. */
    const std::vector<TaskOutcome> &outcomes() const { return outcomes_; }

    struct Job;
    struct Event;
    /* Hands a copy of a task message to the session's thread; any thread. */
    void post_event(Job *job, Event ev);
    /* Whether a progress message of @p job (@p value of @p max) is shown: the first and
     * the last, and otherwise one at most every so often. Any thread. */
    bool progress_due(Job *job, uint64_t value, uint64_t max);

private:
    Session &session_;
    TaskKind kind_;
    std::vector<std::unique_ptr<Job>> jobs_;
    std::vector<TaskOutcome> outcomes_;
    orb_pool *pool_ = nullptr;
    int listener_ = -1;

    void handle_event(Job *job, const Event &ev);
    void handle_board_event(orb_board *board);
    void begin(Job *job);
    bool retry(Job *job);
    bool restart_refused(Job *job);
    void restart_done(Job *job);
    bool launch(Job *job);
    bool prepare(size_t parallel);
    bool drive(bool open);
    void task_done(Job *job);
    void update_checks();
    void finish(Job *job);
    void report_end(Job *job, const TaskEnd &end);
    void fail_unstarted(Job *job, int err);
    /* Reports a state (null: the phase alone); activity restarts the time limit. */
    void set_state(Job *job, const char *state, bool activity = true);
    void enter_phase(Job *job, orb_task_phase phase);
    void present_success(Job *job);
    std::string program_wait_failure() const;
    void cancel_all(int reason);
    /* Open runs: what is known of the jobs already freed, and the freeing of those over. */
    /* The summary of the last run, as reported (or kept for the caller). */
    Summary summary_;
    Summary reaped_;
    void reap_finished();
    static void count_outcome(Summary *summary, const std::string &id, int exit_code);
    bool watched(const Job *job) const;
    uint64_t next_deadline() const;
    void expire_jobs();
    void tick_button_waits();
    std::string bootloader_wait_hint(const Job *job) const;
    int run_exit_code() const;
    int summarize(bool interrupted, bool open);
};

} // namespace orbcli

#endif
