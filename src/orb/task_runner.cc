// SPDX-License-Identifier: MIT
/* Board tasks on a pool, reported as they go. */

#include <algorithm>
#include <atomic>

#include "exit_codes.h"
#include "task_runner.h"
#include "udev_rules.h"

namespace orbcli
{

namespace
{

/* Progress lines of one board are at least this far apart, the last one excepted: at most 8
 * of them and the last fall into any second, within the 10 per second promised. */
const uint64_t PROGRESS_INTERVAL_MS = 125;

/* Tasks at once in an open run without --jobs. */
const size_t OPEN_RUN_PARALLEL = 64;

} // namespace

/* A copy of a task message, made on the emitting thread. */
struct TaskRunner::Event {
    orb_message_type type;
    orb_log_level level = ORB_LOG_INFO;
    int err = 0;
    std::string text;
    uint64_t value = 0;
    uint64_t max = 0;
    orb_task_status status = ORB_TASK_STATUS_READY;
    orb_task_phase phase = ORB_TASK_PHASE_NONE;
    /* The task the message is about (a job may run a restart after its task). */
    orb_task *task = nullptr;
};

namespace
{

int exit_code_for(const std::string &kind, int err)
{
    switch (err) {
    case 0:
        return EXIT_OK;
    case ORB_ERROR_PERMISSION:
        return EXIT_PERMISSION;
    case ORB_ERROR_UNSUPPORTED:
    case ORB_ERROR_RANGE:
        /* The firmware fits no model of the board, or not in its flash. */
        return kind == "upload" ? EXIT_FIRMWARE : EXIT_FAILURE_OTHER;
    case ORB_ERROR_IO:
    case ORB_ERROR_NOT_FOUND:
    case ORB_ERROR_MODE:
        return EXIT_TRANSFER;
    case ORB_ERROR_TIMEOUT:
        return EXIT_TIMEOUT;
    default:
        return EXIT_FAILURE_OTHER;
    }
}

} // namespace

struct TaskRunner::Job {
    TaskRunner *runner;
    BoardPtr board;
    std::string id;
    orb_task *task = nullptr;
    bool running = false;
    bool finished = false;
    /* The task has sent its last message (or never ran): the job may be freed once finished. */
    bool task_over = false;
    uint64_t begin_ms = 0;
    /* Last change of state or progress: the time limit counts from here. */
    uint64_t last_activity = 0;
    std::string state;
    /* The task's phase as its messages announced it, and the one before. */
    orb_task_phase phase = ORB_TASK_PHASE_NONE;
    orb_task_phase previous_phase = ORB_TASK_PHASE_NONE;
    uint64_t phase_started = 0;
    /* While waiting for the button: when the bar shows the next second. */
    uint64_t next_tick = 0;
    /* When the last progress line was let through, on the task's thread. */
    std::atomic<uint64_t> last_progress_ms{0};
    /* The last error message of the task and its code. */
    std::string error_message;
    int error_code = 0;
    /* Why orb cancelled the task: 0, EXIT_INTERRUPTED or EXIT_TIMEOUT. */
    int cancel_reason = 0;
    int exit_code = 0;
    /* Attempts made so far (--retries adds more after a transfer error); the next one
     * waits for the board to come back when it went away. */
    unsigned int attempt = 1;
    bool retry_pending = false;
    /* Whether this attempt rebooted a running board, and the reset that restarts the
     * board's program after its firmware was refused (null when none runs). */
    bool rebooted = false;
    orb_task *restart = nullptr;
    /* The task succeeded and the board's check is pending, until check_deadline (0: no
     * limit); check_exit is the exit code of a check that did not pass. */
    bool checking = false;
    uint64_t check_deadline = 0;
    int check_exit = 0;
};

namespace
{

void task_callback(const orb_message_data *msg, void *udata)
{
    auto job = static_cast<TaskRunner::Job *>(udata);
    TaskRunner::Event ev;
    ev.type = msg->type;
    ev.task = msg->task;
    switch (msg->type) {
    case ORB_MESSAGE_LOG:
        ev.level = msg->log.level;
        ev.err = msg->log.err;
        ev.text = msg->log.msg ? msg->log.msg : "";
        break;
    case ORB_MESSAGE_PROGRESS:
        /* Decided where the progress is made, so that the blocks between two lines cost
         * the loop no wake-up. */
        if (!job->runner->progress_due(job, msg->progress.value, msg->progress.max))
            return;
        ev.value = msg->progress.value;
        ev.max = msg->progress.max;
        break;
    case ORB_MESSAGE_STATUS:
        ev.status = msg->status.status;
        break;
    case ORB_MESSAGE_PHASE:
        ev.phase = msg->phase.phase;
        break;
    }
    job->runner->post_event(job, std::move(ev));
}

} // namespace

TaskRunner::TaskRunner(Session &session, TaskKind kind) : session_(session), kind_(std::move(kind))
{
    summary_.command = kind_.name;
}

TaskRunner::~TaskRunner()
{
    /* Every task has finished: the pool only has idle workers to join. */
    orb_pool_free(pool_);
    for (auto &job : jobs_) {
        orb_task_unref(job->task);
        orb_task_unref(job->restart);
    }
}

bool TaskRunner::progress_due(Job *job, uint64_t value, uint64_t max)
{
    uint64_t now = orb_millis();
    bool edge = value == 0 || value >= max;
    if (!edge && now - job->last_progress_ms.load(std::memory_order_relaxed) < PROGRESS_INTERVAL_MS)
        return false;
    job->last_progress_ms.store(now, std::memory_order_relaxed);
    return true;
}

void TaskRunner::post_event(Job *job, Event ev)
{
    session_.post([this, job, ev = std::move(ev)] { handle_event(job, ev); });
}

void TaskRunner::handle_event(Job *job, const Event &ev)
{
    Output &out = session_.output();
    switch (ev.type) {
    case ORB_MESSAGE_LOG:
        if (ev.level == ORB_LOG_ERROR && ev.err && ev.err != ORB_ERROR_CANCELLED && !job->restart) {
            job->error_message = ev.text;
            job->error_code = ev.err;
        }
        /* orb has already said why it cancelled the task. */
        if (ev.err == ORB_ERROR_CANCELLED)
            return;
        if (ev.err == ORB_ERROR_TIMEOUT && job->phase == ORB_TASK_PHASE_WAITING_PROGRAM) {
            /* The image is on the board: say so rather than that the reset failed. */
            job->error_message = program_wait_failure();
            out.log(ORB_LOG_ERROR, ev.err, job->id, job->error_message);
            return;
        }
        if (session_.options().shows(ev.level))
            out.log(ev.level, ev.err, job->id, ev.text);
        break;
    case ORB_MESSAGE_PROGRESS:
        job->last_activity = orb_millis();
        out.progress(job->id, ev.value, ev.max);
        break;
    case ORB_MESSAGE_STATUS:
        if (ev.status == ORB_TASK_STATUS_RUNNING) {
            begin(job);
        } else if (ev.status == ORB_TASK_STATUS_FINISHED && job->restart &&
                   ev.task == job->restart) {
            restart_done(job);
        } else if (ev.status == ORB_TASK_STATUS_FINISHED) {
            /* The task's last message: nothing refers to the job from the task now. */
            job->task_over = true;
            task_done(job);
        }
        break;
    case ORB_MESSAGE_PHASE:
        enter_phase(job, ev.phase);
        break;
    }
}

/*
 * Presents a phase of the task as the states orb reports: every phase reaches the text
 * output, and the JSON "state" events keep their names ("bootloader" when the bootloader
 * has been reached, "waiting" for the button), so a phase with no state of its own adds
 * none.
 */
void TaskRunner::enter_phase(Job *job, orb_task_phase phase)
{
    if (phase == job->phase)
        return;
    job->previous_phase = job->phase;
    job->phase = phase;
    job->phase_started = orb_millis();
    job->next_tick = job->phase_started + 1000;
    bool after_bootloader_wait = job->previous_phase == ORB_TASK_PHASE_WAITING_BOOTLOADER ||
                                 job->previous_phase == ORB_TASK_PHASE_WAITING_BUTTON;
    switch (phase) {
    case ORB_TASK_PHASE_REBOOTING:
        job->rebooted = true;
        set_state(job, "rebooting");
        break;
    case ORB_TASK_PHASE_WAITING_BUTTON:
        /* A hint, not progress: the time limit still counts from the reboot request. */
        set_state(job, "waiting", false);
        if (!(kind_.flags & ORB_UPLOAD_WAIT) && session_.options().shows(ORB_LOG_INFO))
            session_.output().log(ORB_LOG_INFO, 0, job->id,
                                  "The board has not answered the reboot request: press its "
                                  "button to start its bootloader");
        break;
    case ORB_TASK_PHASE_WRITING:
        set_state(job, "bootloader");
        set_state(job, "writing");
        break;
    case ORB_TASK_PHASE_RESETTING:
        if (after_bootloader_wait)
            set_state(job, "bootloader");
        set_state(job, "resetting");
        break;
    case ORB_TASK_PHASE_WAITING_BOOTLOADER:
    case ORB_TASK_PHASE_WAITING_PROGRAM:
        set_state(job, nullptr);
        break;
    case ORB_TASK_PHASE_NONE:
    case ORB_TASK_PHASE_DONE:
        break;
    }
}

/* The state a task that succeeded leaves the board in: running after a reset, in its
 * bootloader after a reboot. */
void TaskRunner::present_success(Job *job)
{
    orb_task_phase last = orb_task_get_last_phase(job->task);
    if (last == ORB_TASK_PHASE_WAITING_PROGRAM) {
        set_state(job, "running");
    } else if (orb_task_get_kind(job->task) == ORB_TASK_KIND_REBOOT) {
        set_state(job, "bootloader");
    }
}

std::string TaskRunner::program_wait_failure() const
{
    return std::string(kind_.name == "upload" ? "Firmware written; the board" : "The board") +
           " did not start its program within " + session_.options().timeout_text();
}

void TaskRunner::set_state(Job *job, const char *state, bool activity)
{
    if (activity)
        job->last_activity = orb_millis();
    const char *phase = orb_task_phase_name(job->phase);
    if (!state) {
        session_.output().state(job->id, {}, phase);
        return;
    }
    if (job->state == state)
        return;
    job->state = state;
    session_.output().state(job->id, state, phase);
}

void TaskRunner::begin(Job *job)
{
    bool first = !job->running;
    job->running = true;
    job->last_activity = orb_millis();
    job->state.clear();
    job->phase = job->previous_phase = ORB_TASK_PHASE_NONE;
    if (first) {
        job->begin_ms = job->last_activity;
        session_.output().task_begin(
            {job->id, kind_.name, orb_task_get_name(job->task), kind_.files});
    }
}

void TaskRunner::handle_board_event(orb_board *board)
{
    for (auto &job : jobs_) {
        if (job->board.get() != board || !job->running || job->finished)
            continue;
        if (job->retry_pending) {
            if (orb_board_get_status(board) == ORB_BOARD_STATUS_ONLINE)
                launch(job.get());
            continue;
        }
    }
}

void TaskRunner::task_done(Job *job)
{
    if (job->finished || job->checking)
        return;
    if (retry(job) || restart_refused(job))
        return;
    if (!job->cancel_reason && orb_task_get_return_value(job->task) >= 0)
        present_success(job);
    if (!kind_.check || job->cancel_reason || orb_task_get_return_value(job->task) < 0) {
        finish(job);
        return;
    }
    if (!job->running)
        begin(job);
    job->checking = true;
    int timeout = session_.options().timeout_ms();
    job->check_deadline = timeout < 0 ? 0 : orb_millis() + (uint64_t)timeout;
    set_state(job, "checking");
    update_checks();
}

void TaskRunner::update_checks()
{
    for (auto &job : jobs_) {
        if (job->checking && !job->finished && kind_.check->passed(job->board.get()))
            finish(job.get());
    }
}

void TaskRunner::finish(Job *job)
{
    if (job->finished)
        return;
    if (!job->running)
        begin(job);
    job->finished = true;
    int ret = orb_task_get_return_value(job->task);

    TaskEnd end;
    end.board = job->id;
    end.task = kind_.name;
    end.duration = (double)(orb_millis() - job->begin_ms) / 1000.0;
    end.status = board_status_name(job->board.get());
    end.serial = board_serial_path(job->board.get());
    /* A board that fails its check after the upload holds the firmware all the same. */
    auto fw = ret >= 0 ? static_cast<orb_firmware *>(orb_task_get_result(job->task)) : nullptr;
    if (kind_.name == "upload" && fw)
        end.firmware = fw->name;
    if (ret >= 0 && !job->check_exit) {
        end.result = "success";
        job->exit_code = EXIT_OK;
    } else {
        orb_task_phase last = orb_task_get_last_phase(job->task);
        bool written = kind_.name == "upload" &&
                       (last == ORB_TASK_PHASE_RESETTING || last == ORB_TASK_PHASE_WAITING_PROGRAM);
        if (job->cancel_reason == EXIT_INTERRUPTED && written) {
            /* The whole image is on the board: only its start was not seen. */
            end.result = "written";
            end.message = "Firmware written; interrupted before the board was seen running";
            job->exit_code = EXIT_INTERRUPTED;
        } else if (job->cancel_reason == EXIT_INTERRUPTED) {
            end.result = "interrupted";
            end.message = "Interrupted";
            job->exit_code = EXIT_INTERRUPTED;
        } else if (ret == ORB_ERROR_TIMEOUT && last == ORB_TASK_PHASE_WAITING_PROGRAM) {
            end.result = "timeout";
            end.message = job->error_message;
            job->exit_code = EXIT_TIMEOUT;
        } else if (job->cancel_reason == EXIT_TIMEOUT) {
            end.result = "timeout";
            end.message = job->error_message;
            job->exit_code = EXIT_TIMEOUT;
            ret = ORB_ERROR_TIMEOUT;
        } else if (job->check_exit) {
            end.result = "failure";
            end.message = job->error_message;
            job->exit_code = job->check_exit;
        } else {
            end.result = "failure";
            end.message = job->error_message;
            job->exit_code = exit_code_for(kind_.name, ret);
            if (job->exit_code == EXIT_PERMISSION)
                session_.output().log(ORB_LOG_INFO, 0, job->id, permission_hint());
        }
        end.error = ret < 0              ? error_code_name(ret)
                    : job->cancel_reason ? "cancelled"
                                         : "boot_check";
    }
    end.exit_code = job->exit_code;
    end.attempts = job->attempt;
    report_end(job, end);
}

void TaskRunner::report_end(Job *job, const TaskEnd &end)
{
    session_.output().task_end(end);
    if (on_end)
        on_end(job->board.get(), end);
}

void TaskRunner::cancel_all(int reason)
{
    for (auto &job : jobs_) {
        if (job->finished || job->cancel_reason)
            continue;
        job->cancel_reason = reason;
        if (job->checking || job->retry_pending) {
            /* The task itself is over: only the check, or the wait for the board to come
             * back for another attempt, is left, and it ends here. */
            job->check_exit = job->checking ? reason : 0;
            job->retry_pending = false;
            finish(job.get());
            continue;
        }
        orb_task_cancel(job->restart ? job->restart : job->task);
    }
}

/* Whether orb's own time limit watches the job now: not while the board library waits for
 * the program after the reset, a wait that orb bounds through the task itself, nor once
 * the task has said it is done (its status follows). */
bool TaskRunner::watched(const Job *job) const
{
    return job->running && !job->finished && !job->cancel_reason &&
           (job->checking ||
            (job->phase != ORB_TASK_PHASE_WAITING_PROGRAM && job->phase != ORB_TASK_PHASE_DONE));
}

uint64_t TaskRunner::next_deadline() const
{
    int timeout = session_.options().timeout_ms();
    uint64_t deadline = 0;
    /* A board waiting for its button shows how long it has waited, second by second. */
    for (const auto &job : jobs_) {
        if (job->running && !job->finished && job->phase == ORB_TASK_PHASE_WAITING_BUTTON)
            deadline = deadline ? std::min(deadline, job->next_tick) : job->next_tick;
    }
    if (timeout < 0)
        return deadline;
    for (const auto &job : jobs_) {
        if (!watched(job.get()))
            continue;
        if (job->checking && !job->check_deadline)
            continue;
        uint64_t at = job->checking ? job->check_deadline : job->last_activity + (uint64_t)timeout;
        if (!deadline || at < deadline)
            deadline = at;
    }
    return deadline;
}

/* Redraws the elapsed time of boards waiting for their button once their second is up. */
void TaskRunner::tick_button_waits()
{
    uint64_t now = orb_millis();
    bool due = false;
    for (auto &job : jobs_) {
        if (job->phase != ORB_TASK_PHASE_WAITING_BUTTON || job->next_tick > now)
            continue;
        due = true;
        while (job->next_tick <= now)
            job->next_tick += 1000;
    }
    if (due)
        session_.output().refresh();
}

/* What to do about a bootloader that did not come: a board that still runs its program
 * ignored the request (its button helps); one that went away and never showed its
 * bootloader most likely rebooted into one the user may not open. */
std::string TaskRunner::bootloader_wait_hint(const Job *job) const
{
    orb_board *board = job->board.get();
    switch (job->phase) {
    case ORB_TASK_PHASE_REBOOTING:
    case ORB_TASK_PHASE_WAITING_BOOTLOADER:
    case ORB_TASK_PHASE_WAITING_BUTTON:
        break;
    default:
        return {};
    }
    if (kind_.flags & ORB_UPLOAD_WAIT)
        return "; the board's button was not pressed";
    bool running = orb_board_get_status(board) == ORB_BOARD_STATUS_ONLINE &&
                   (orb_board_get_capabilities(board) & (1 << ORB_BOARD_CAPABILITY_RUN));
    if (running)
        return "; the board ignored the reboot request: press its button (or use --wait and "
               "press it)";
    return "; if the board did reboot, its bootloader may not be accessible: run 'orb doctor'";
}

void TaskRunner::expire_jobs()
{
    int timeout = session_.options().timeout_ms();
    uint64_t now = orb_millis();
    for (auto &job : jobs_) {
        if (job->checking && !job->finished && job->check_deadline && job->check_deadline <= now) {
            job->check_exit = kind_.check->exit_code();
            job->error_message = kind_.check->failure(job->board.get());
            session_.output().log(ORB_LOG_ERROR, 0, job->id, job->error_message);
            finish(job.get());
            continue;
        }
        if (!watched(job.get()) || job->checking || job->last_activity + (uint64_t)timeout > now)
            continue;
        if (job->retry_pending) {
            /* The board did not come back: the last attempt's failure is the board's. */
            job->retry_pending = false;
            finish(job.get());
            continue;
        }
        std::string message = "Timed out after " + session_.options().timeout_text() +
                              " without progress (" + orb_task_phase_name(job->phase) + ")" +
                              bootloader_wait_hint(job.get());
        job->error_message = message;
        session_.output().log(ORB_LOG_ERROR, ORB_ERROR_TIMEOUT, job->id, message);
        job->cancel_reason = EXIT_TIMEOUT;
        orb_task_cancel(job->restart ? job->restart : job->task);
    }
}

bool TaskRunner::prepare(size_t parallel)
{
    if (orb_pool_new(&pool_) < 0)
        return false;
    unsigned int jobs = session_.options().jobs;
    uint64_t wanted = jobs ? jobs : std::max<size_t>(1, parallel);
    orb_pool_set_max_threads(pool_, (unsigned int)std::min(wanted, session_.boards_at_once()));
    session_.warn_when_tasks_wait();
    /* A worker that finds the queue empty ends at once (a task started later gets a new
     * one), so the pool holds no idle workers that its free would wake and join one by
     * one when the run ends. */
    orb_pool_set_idle_timeout(pool_, 0);
    listener_ = session_.add_listener(
        [this](orb_board *board, orb_monitor_event) { handle_board_event(board); });
    return true;
}

/* Creates and starts the job's task; false after reporting the job's end when the library
 * refused it. */
bool TaskRunner::launch(Job *job)
{
    orb_task *task = nullptr;
    job->retry_pending = false;
    job->rebooted = false;
    int r = kind_.create(job->board.get(), &task);
    if (r >= 0 && (kind_.name == "upload" || kind_.name == "reset"))
        r = orb_board_task_set_program_timeout(task, session_.options().timeout_ms());
    if (r >= 0) {
        job->error_message.clear();
        job->error_code = 0;
        orb_task_unref(job->task);
        job->task = task;
        orb_task_set_pool(task, pool_);
        orb_task_set_callback(task, task_callback, job);
        job->task_over = false;
        r = orb_task_start(task);
    }
    if (r < 0) {
        /* The library reported the failure; the task never ran. */
        job->error_message = orb_error_last_message();
        if (!job->running) {
            job->running = true;
            job->begin_ms = orb_millis();
        }
        fail_unstarted(job, r);
        return false;
    }
    return true;
}

/* A transfer that failed (an I/O error, the board lost) is tried again with --retries, from
 * the bootloader where the failed attempt left the board; a refused firmware, a timeout or
 * a cancellation is not. */
bool TaskRunner::retry(Job *job)
{
    int ret = orb_task_get_return_value(job->task);
    if (ret >= 0 || job->cancel_reason || job->attempt > kind_.retries ||
        exit_code_for(kind_.name, ret) != EXIT_TRANSFER)
        return false;
    job->attempt++;
    session_.output().log(ORB_LOG_WARNING, 0, job->id,
                          "Attempt " + std::to_string(job->attempt - 1) + " failed (" +
                              job->error_message + "); trying again, attempt " +
                              std::to_string(job->attempt) + " of " +
                              std::to_string(kind_.retries + 1));
    job->last_activity = orb_millis();
    if (orb_board_get_status(job->board.get()) == ORB_BOARD_STATUS_ONLINE) {
        launch(job);
    } else {
        /* Unplugged or re-enumerating: the attempt starts when the board is back. */
        job->retry_pending = true;
    }
    return true;
}

/* An upload whose firmware was refused (it fits another model, or not in the flash) after
 * this attempt rebooted the running board leaves the board in its bootloader with its
 * program untouched: a reset starts that program again. Not with --noreset, which asks
 * for the bootloader. */
bool TaskRunner::restart_refused(Job *job)
{
    int ret = orb_task_get_return_value(job->task);
    orb_board *board = job->board.get();
    if (kind_.name != "upload" || (kind_.flags & ORB_UPLOAD_NORESET) || job->cancel_reason ||
        !job->rebooted || (ret != ORB_ERROR_UNSUPPORTED && ret != ORB_ERROR_RANGE) ||
        orb_board_get_status(board) != ORB_BOARD_STATUS_ONLINE ||
        !(orb_board_get_capabilities(board) & (1 << ORB_BOARD_CAPABILITY_RESET)))
        return false;
    orb_task *task = nullptr;
    int r = orb_reset(board, &task);
    if (r >= 0)
        r = orb_board_task_set_program_timeout(task, session_.options().timeout_ms());
    if (r >= 0) {
        orb_task_set_pool(task, pool_);
        orb_task_set_callback(task, task_callback, job);
        r = orb_task_start(task);
    }
    if (r < 0) {
        orb_task_unref(task);
        return false;
    }
    job->restart = task;
    return true;
}

void TaskRunner::restart_done(Job *job)
{
    orb_board *board = job->board.get();
    bool restarted = orb_task_get_return_value(job->restart) >= 0;
    orb_task_unref(job->restart);
    job->restart = nullptr;
    std::string what = std::string(restarted ? "; board " : "; the program of board ") +
                       orb_board_get_tag(board) + " (" +
                       orb_models[orb_board_get_model(board)].name + ")" +
                       (restarted ? " restarted its program" : " could not be restarted");
    job->error_message += what;
    if (restarted) {
        set_state(job, "running");
        if (session_.options().shows(ORB_LOG_INFO))
            session_.output().log(ORB_LOG_INFO, 0, job->id, what.substr(2));
    }
    finish(job);
}

void TaskRunner::start(orb_board *board)
{
    auto job = std::make_unique<Job>();
    job->runner = this;
    job->board = share_board(board);
    job->id = orb_board_get_tag(board);
    Job *raw = job.get();
    jobs_.push_back(std::move(job));
    launch(raw);
}

bool TaskRunner::busy(orb_board *board) const
{
    std::string id = orb_board_get_id(board);
    return std::any_of(jobs_.begin(), jobs_.end(), [&](const auto &job) {
        return !job->finished && id == orb_board_get_id(job->board.get());
    });
}

/* Runs the loop until every task has ended; an open run first waits for an interrupt.
 * Returns whether the run was interrupted. */
bool TaskRunner::drive(bool open)
{
    bool interrupted = false;
    auto done = [this, open, &interrupted] {
        if (kind_.check)
            update_checks();
        if (open)
            reap_finished();
        /* An open run ends when interrupted, or when the reader of its results has gone. */
        if (open && !interrupted && !session_.output_lost())
            return false;
        return std::all_of(jobs_.begin(), jobs_.end(),
                           [](const auto &job) { return job->finished; });
    };
    for (;;) {
        Session::Wake wake = session_.run(done, [this] { return next_deadline(); });
        if (wake == Session::Wake::DONE)
            break;
        if (wake == Session::Wake::INTERRUPTED && !interrupted) {
            interrupted = true;
            if (std::any_of(jobs_.begin(), jobs_.end(),
                            [](const auto &job) { return !job->finished; }))
                session_.output().log(ORB_LOG_WARNING, 0, {}, "Interrupted, stopping the tasks");
            cancel_all(EXIT_INTERRUPTED);
        } else if (wake == Session::Wake::DEADLINE) {
            expire_jobs();
            tick_button_waits();
        }
    }
    session_.remove_listener(listener_);
    listener_ = -1;
    return interrupted;
}

int TaskRunner::run(const std::vector<BoardPtr> &boards)
{
    if (!prepare(boards.size()))
        return EXIT_FAILURE_OTHER;
    for (const auto &board : boards)
        start(board.get());
    bool interrupted = drive(false);
    return summarize(interrupted, false);
}

int TaskRunner::run_open(const std::function<void()> &opened)
{
    /* Boards come one after another: as many at once as the machine's limit allows. */
    if (!prepare(OPEN_RUN_PARALLEL))
        return EXIT_FAILURE_OTHER;
    opened();
    drive(true);
    return summarize(true, true);
}

void TaskRunner::fail_unstarted(Job *job, int err)
{
    TaskEnd end;
    end.board = job->id;
    end.task = kind_.name;
    end.result = "failure";
    end.error = error_code_name(err);
    end.message = job->error_message;
    end.status = board_status_name(job->board.get());
    end.serial = board_serial_path(job->board.get());
    job->exit_code = exit_code_for(kind_.name, err);
    end.exit_code = job->exit_code;
    job->finished = true;
    job->task_over = true;
    report_end(job, end);
}

void TaskRunner::reap_finished()
{
    /* The outcome of a job that has ended is all the summary needs of it: a station that
     * runs for days keeps counters, not every job. */
    auto over = [](const std::unique_ptr<Job> &job) {
        return job->finished && job->task_over && !job->restart;
    };
    for (auto &job : jobs_) {
        if (over(job)) {
            count_outcome(&reaped_, job->id, job->exit_code);
            orb_task_unref(job->task);
            job->task = nullptr;
        }
    }
    jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(), over), jobs_.end());
}

void TaskRunner::count_outcome(Summary *summary, const std::string &id, int exit_code)
{
    summary->boards++;
    if (exit_code == EXIT_OK) {
        summary->succeeded++;
        return;
    }
    if (exit_code == EXIT_INTERRUPTED) {
        summary->interrupted++;
    } else {
        summary->failed++;
    }
    auto &failed = summary->failed_boards;
    if (std::find(failed.begin(), failed.end(), id) == failed.end())
        failed.push_back(id);
}

/* One board's code is the run's; a firmware that fits none of several boards is a firmware
 * error all the same; any other failure among several boards is 10. */
int TaskRunner::run_exit_code() const
{
    if (jobs_.size() == 1)
        return jobs_[0]->exit_code;
    bool any_failed = std::any_of(jobs_.begin(), jobs_.end(),
                                  [](const auto &job) { return job->exit_code != EXIT_OK; });
    bool none_fits = std::all_of(jobs_.begin(), jobs_.end(),
                                 [](const auto &job) { return job->exit_code == EXIT_FIRMWARE; });
    return !any_failed ? EXIT_OK : none_fits ? EXIT_FIRMWARE : EXIT_SOME_FAILED;
}

int TaskRunner::summarize(bool interrupted, bool open)
{
    Summary summary = reaped_;
    summary.command = kind_.name;
    outcomes_.clear();
    for (auto &job : jobs_) {
        count_outcome(&summary, job->id, job->exit_code);
        outcomes_.push_back({share_board(job->board.get()), job->id, job->exit_code});
    }
    if (open) {
        summary.exit_code = summary.failed_boards.empty() ? EXIT_OK : EXIT_SOME_FAILED;
    } else if (interrupted) {
        summary.exit_code = EXIT_INTERRUPTED;
    } else {
        summary.exit_code = run_exit_code();
    }
    summary_ = summary;
    if (kind_.caller_reports_summary)
        session_.output().tasks_over();
    else
        session_.output().report_summary(summary);
    return summary.exit_code;
}

} // namespace orbcli
