// SPDX-License-Identifier: MIT
/*
 * Tasks of the Qt layer: one shape for every asynchronous operation.
 *
 * A Task has a status (0 ready, 1 pending, 2 running, 3 finished, the numbering of the
 * board library's orb_task_status), a progress value and maximum, a success flag and an
 * untyped result; a board task also has the kind and the phase that the board library
 * reports for it (orb_task_kind, orb_task_phase), so nobody reads them from its name. It is always
 * owned through std::shared_ptr and observed by TaskListeners, which it notifies in the order they
 * were added, on whichever thread causes the change (the GUI thread for an OrbTask's pending
 * status, a pool worker for the rest). TaskInterface is the copyable handle that callers keep;
 * TaskWatcher turns notifications into Qt signals that automatic connections queue to the
 * receiver's thread.
 *
 * Concrete tasks: OrbTask wraps a board-library task, ImmediateTask runs a function when
 * started, FailedTask fails the moment it is started (the form every failed command takes).
 *
 * The queued signals carry orb_log_level, std::shared_ptr<void> and uint64_t: the program
 * registers them with qRegisterMetaType under the names "orb_log_level",
 * "std::shared_ptr<void>" and "uint64_t" before any other thread exists.
 */

#ifndef ORBDECK_TASK_H
#define ORBDECK_TASK_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <QMetaType>
#include <QObject>
#include <QString>

#include <liborb/board.h>

class Task;
class TaskListener;

/*
 * A copyable handle that shares ownership of one task. A default handle holds a fresh
 * message-less FailedTask (status 0), so a handle never refers to nothing.
 */
class TaskInterface
{
public:
    TaskInterface();
    TaskInterface(std::shared_ptr<Task> task);

    /* Human-readable name, empty for tasks without one. */
    QString name() const;
    /* What the task does (ORB_TASK_KIND_OTHER for tasks that are no board task). */
    orb_task_kind kind() const;
    /* Phase of a board task (ORB_TASK_PHASE_NONE before its first phase and for other
       tasks), and when it started on the orb_millis() clock. */
    orb_task_phase phase() const;
    uint64_t phaseStarted() const;
    /* The last phase before ORB_TASK_PHASE_DONE: where a finished task stopped. */
    orb_task_phase lastPhase() const;
    /* The library's return value once finished (0 or a negative orb_error code). */
    int returnValue() const;
    /* Asks the task to stop (see Task::cancel()). */
    void cancel();
    /* 0 ready, 1 pending, 2 running, 3 finished. */
    int status() const;
    /* Last progress value and maximum reported (0 before the first report). */
    uint64_t progress() const;
    uint64_t progressMaximum() const;
    /* Outcome; meaningful once finished (false before). */
    bool success() const;
    /* Copy of the untyped result (empty until finished, and for tasks without result). */
    std::shared_ptr<void> result() const;
    /* Starts the task (see each task's start()); true when it is started or was already. */
    bool start();

    /* The shared task itself. */
    std::shared_ptr<Task> task() const { return task_; }

private:
    std::shared_ptr<Task> task_;
};

/*
 * Abstract task. Subclasses report changes with the report*() operations, which store the
 * new state first and then notify every listener with the listeners lock held. The lock is
 * recursive, so a listener may remove itself (or call TaskListener::setTask) from inside a
 * notification on the same thread; such a removal never makes the ongoing notification
 * skip a listener, reach one twice or reach the removed one afterwards.
 */
class Task : public std::enable_shared_from_this<Task>
{
public:
    Task();
    virtual ~Task();
    Task(const Task &) = delete;
    Task &operator=(const Task &) = delete;

    /* Starts the task. Returns true when it is started (or was already). */
    virtual bool start() = 0;
    /* Asks a board task to stop where it is (orb_task_cancel()); it then finishes with
       ORB_ERROR_CANCELLED. Nothing for a finished task or one that cannot be stopped.
       Any thread. */
    virtual void cancel() {}

    QString name() const { return name_; }
    orb_task_kind kind() const { return kind_; }
    orb_task_phase phase() const { return phase_.load(std::memory_order_acquire); }
    uint64_t phaseStarted() const { return phase_started_.load(std::memory_order_acquire); }
    orb_task_phase lastPhase() const { return last_phase_.load(std::memory_order_acquire); }
    int returnValue() const { return return_value_.load(std::memory_order_acquire); }
    int status() const { return status_.load(std::memory_order_acquire); }
    uint64_t progress() const { return progress_.load(std::memory_order_acquire); }
    uint64_t progressMaximum() const { return progress_max_.load(std::memory_order_acquire); }
    bool success() const { return success_.load(std::memory_order_acquire); }
    std::shared_ptr<void> result() const;

    /* Appends @listener (not owned) to the listener list. */
    void addListener(TaskListener *listener);
    /* Removes the first occurrence of @listener; nothing when it is absent. */
    void removeListener(TaskListener *listener);

protected:
    void reportLog(orb_log_level level, const QString &msg);
    void reportPending();
    void reportStarted();
    void reportFinished(bool success, std::shared_ptr<void> result);
    void reportProgress(const QString &action, uint64_t value, uint64_t max);
    void reportPhase(orb_task_phase phase, uint64_t started);
    /* Stores the return value that reportFinished() reports; before it. */
    void setReturnValue(int ret) { return_value_.store(ret, std::memory_order_release); }

    /* Calls @f on every listener under the listeners lock (used by the report*() calls). */
    void notifyListeners(const std::function<void(TaskListener *)> &f);

    QString name_;
    /* Set by the constructor of a subclass, never changed afterwards. */
    orb_task_kind kind_ = ORB_TASK_KIND_OTHER;

private:
    std::atomic<int> status_{0};
    std::atomic<uint64_t> progress_{0};
    std::atomic<uint64_t> progress_max_{0};
    std::atomic<bool> success_{false};
    std::atomic<int> return_value_{0};
    std::atomic<orb_task_phase> phase_{ORB_TASK_PHASE_NONE};
    std::atomic<orb_task_phase> last_phase_{ORB_TASK_PHASE_NONE};
    std::atomic<uint64_t> phase_started_{0};
    mutable std::mutex result_mutex_;
    std::shared_ptr<void> result_;

    /* Recursive, so a listener may leave the task from inside a notification. A standard
       mutex rather than a QMutex, so that thread checkers see it. */
    std::recursive_mutex listeners_lock_;
    /* Removed entries become null while a notification runs and are compacted after it. */
    std::vector<TaskListener *> listeners_;
    int notify_depth_ = 0;
};

/*
 * An observer of exactly one task. It starts on a default (message-less failed) task,
 * with which it is not registered. Notifications arrive on the thread that causes them.
 */
class TaskListener
{
public:
    TaskListener();
    virtual ~TaskListener();
    TaskListener(const TaskListener &) = delete;
    TaskListener &operator=(const TaskListener &) = delete;

    /*
     * Leaves the current task and, with @task, shares it and registers with it; with null,
     * parks on a fresh default task without registering. Nothing is replayed: a listener
     * attached to a finished task gets no notification.
     */
    void setTask(TaskInterface *task);
    /* A handle on the watched task. */
    TaskInterface task() const { return task_; }

    virtual void notifyLog(orb_log_level level, const QString &msg);
    virtual void notifyPending();
    virtual void notifyStarted();
    virtual void notifyFinished(bool success, std::shared_ptr<void> result);
    virtual void notifyProgress(const QString &action, uint64_t value, uint64_t max);
    /* The task entered @phase at @started (orb_millis()). */
    virtual void notifyPhase(orb_task_phase phase, uint64_t started);

private:
    TaskInterface task_;
};

/* A listener that emits one Qt signal per notification, on the notifying thread. */
class TaskWatcher : public QObject, public TaskListener
{
    Q_OBJECT

public:
    explicit TaskWatcher(QObject *parent = nullptr) : QObject(parent) {}
    /* Leaves the task before the QObject goes, so that no worker thread emits a signal of a
     * watcher being destroyed. */
    ~TaskWatcher() override { setTask(nullptr); }

    void notifyLog(orb_log_level level, const QString &msg) override;
    void notifyPending() override;
    void notifyStarted() override;
    void notifyFinished(bool success, std::shared_ptr<void> result) override;
    void notifyProgress(const QString &action, uint64_t value, uint64_t max) override;
    void notifyPhase(orb_task_phase phase, uint64_t started) override;

signals:
    void log(orb_log_level level, QString msg);
    void pending();
    void started();
    void finished(bool success, std::shared_ptr<void> result);
    void progress(QString action, uint64_t value, uint64_t max);
    /* @phase is an orb_task_phase. */
    void phaseChanged(int phase, uint64_t started);
};

/*
 * A board-library task (orb_task). The OrbTask takes over the reference it is given and
 * receives every message of the library task through its callback. On the first status
 * message (the pending status raised by orb_task_start) ownership is handed over: the
 * library task then holds a strong reference to the OrbTask, released by its cleanup hook
 * when the library task is freed, and the OrbTask gives up its own reference to the
 * library task. So an OrbTask still delivers its finished notification after every handle
 * to it is gone. Must be owned by a shared_ptr (make_task) before it is started.
 */
class OrbTask : public Task
{
public:
    explicit OrbTask(orb_task *task);
    ~OrbTask() override;

    /* Starts a ready library task (orb_task_start). True when the status is pending or later
     * afterwards; a failed start leaves the status at 0 (the library has logged why). */
    bool start() override;
    /* orb_task_cancel() on the library task while it has not finished. */
    void cancel() override;

private:
    static void handleMessage(const orb_message_data *msg, void *udata);
    void notifyMessage(const orb_message_data *msg);

    orb_task *task_;
    /* The library task until it finishes, for cancel(): the library keeps it alive while
       it runs, and the finished message clears this under the lock first. */
    std::mutex cancel_lock_;
    orb_task *cancellable_;
};

/* A task that runs a function when started: ready → running → finished with the
 * function's result as success and no result. An empty function raises
 * std::bad_function_call from start(). */
class ImmediateTask : public Task
{
public:
    explicit ImmediateTask(std::function<bool()> f) : f_(std::move(f)) {}

    /* Runs the function on the calling thread the first time; returns true in every case. */
    bool start() override;

private:
    std::function<bool()> f_;
};

/* A task that fails at once when started (ready → finished, success false). A non-empty
 * message is logged through the board library at error level and given to the listeners'
 * notifyLog before the finished notification. */
class FailedTask : public Task
{
public:
    FailedTask() = default;
    explicit FailedTask(const QString &msg) : msg_(msg) {}
    /* @msg is UTF-8 (null: no message). */
    explicit FailedTask(const char *msg) : msg_(QString::fromUtf8(msg)) {}

    /* Fails the first time; returns true in every case. */
    bool start() override;

    QString message() const { return msg_; }

private:
    QString msg_;
};

/* Creates a @T from @args under shared ownership and returns a handle on it. */
template <typename T, typename... Args> TaskInterface make_task(Args &&...args)
{
    return TaskInterface(std::make_shared<T>(std::forward<Args>(args)...));
}

Q_DECLARE_METATYPE(orb_log_level)
Q_DECLARE_METATYPE(std::shared_ptr<void>)

#endif
