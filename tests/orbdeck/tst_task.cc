// SPDX-License-Identifier: MIT
/* Task bridge and descriptor notifier: statuses, listeners changed during notifications,
 * the wrapped library task and its ownership hand-over, results, and notifier changes
 * carried out in the notifier's own thread. */

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

#include <QSemaphore>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QThread>
#include <QtTest>

#include <liborb/task_priv.h>

#include "descriptor_notifier.h"
#include "orbdeck_test_util.h"
#include "task.h"

using namespace orbdeck_test;

namespace
{

/* A task whose reports the test fires by hand. */
class ManualTask : public Task
{
public:
    // Starts nothing and reports nothing, so the status of a ManualTask moves only when a test
    // calls one of the report functions made public below.
    bool start() override { return true; }
    using Task::reportFinished;
    using Task::reportLog;
    using Task::reportPending;
    using Task::reportProgress;
    using Task::reportStarted;
};

/* Records every notification; an optional hook runs inside notifyLog. */
class Recorder : public TaskListener
{
public:
    // One string per notification, in order of arrival. The tests compare the whole list, so a
    // missing, repeated or misplaced notification fails them.
    QStringList events;
    // Both hooks run after their event is recorded, so a hook that detaches the recorder does not
    // lose the event that triggered it.
    std::function<void()> on_log;
    std::function<void()> on_finished;

    void notifyLog(orb_log_level level, const QString &msg) override
    {
        // The level is written as its number: reportLog(ORB_LOG_WARNING, "w") gives "log:1:w". The
        // message is substituted last, so a percent sequence inside it is left as it is.
        events << QStringLiteral("log:%1:%2").arg(level).arg(msg);
        if (on_log)
            on_log();
    }
    void notifyPending() override { events << "pending"; }
    void notifyStarted() override { events << "started"; }
    void notifyFinished(bool success, std::shared_ptr<void> result) override
    {
        // The flag is written as 1 or 0, and the result only as present or absent: a failure
        // without a result gives "finished:0:none".
        events << QStringLiteral("finished:%1:%2").arg(success).arg(result ? "result" : "none");
        if (on_finished)
            on_finished();
    }
    void notifyProgress(const QString &action, uint64_t value, uint64_t max) override
    {
        events << QStringLiteral("progress:%1:%2/%3").arg(action).arg(value).arg(max);
    }
};

/* What the run function of the library tasks below does; one task at a time. */
struct RunControl {
    // Held for every access to the other fields, since the test thread sets them and a pool worker
    // reads them.
    std::mutex mutex;
    // Used in both directions: the worker announces running, and the test announces that block was
    // cleared.
    std::condition_variable cv;
    // While true, the worker waits inside the run function, which keeps the library task
    // unfinished for as long as a test needs.
    bool block = false;
    bool running = false;
    int ret = 0;
    /* Result to hand back (with or without a release function). */
    int *result = nullptr;
    // When false, the task gets a result without a release function, so the result must be
    // something nobody has to free, such as a static variable.
    bool with_cleanup = true;
};
RunControl control;
// Atomic because the last holder of a result can let go of it in any thread, without holding
// control.mutex.
std::atomic<int> result_releases{0};

// Expects a pointer made by new int. It counts after deleting, so a test that sees the counter
// move knows that the memory is already released.
void release_result(void *p)
{
    delete static_cast<int *>(p);
    result_releases++;
}

// Runs in a pool worker. Its two messages go out before the lock is taken, so they arrive even if
// the task is then held by control.block.
int run_test_task(orb_task *task)
{
    orb_log(ORB_LOG_INFO, "working");
    orb_progress("Testing", 5, 10);
    std::unique_lock<std::mutex> lock(control.mutex);
    control.running = true;
    // Sent with the mutex held. The woken test can go on only once the wait below releases it, so
    // the worker is either waiting or past the wait by then.
    control.cv.notify_all();
    // The condition is tested before sleeping, so with block false the worker passes straight
    // through and needs no wake-up.
    control.cv.wait(lock, [] { return !control.block; });
    if (control.result) {
        // The result is set whatever ret is, which lets the -1 row of orbTaskRun check that a
        // failed task still delivers it. Clearing control.result afterwards keeps a second run
        // from handing out the same pointer.
        task->result = control.result;
        task->result_cleanup = control.with_cleanup ? release_result : nullptr;
        control.result = nullptr;
    }
    return control.ret;
}

// Returns a task that is not started yet, or null if it could not be made, which callers check.
// They give it to an OrbTask and do not release it themselves.
orb_task *new_library_task(orb_pool *pool)
{
    orb_task *task = nullptr;
    if (orb_task_new("test@board", run_test_task, &task) < 0)
        return nullptr;
    orb_task_set_pool(task, pool);
    return task;
}

} // namespace

// Qt Test runs the private slots as tests, in the order of their declaration. A slot ending in
// _data supplies the rows for the slot of the same name, and the pool is shared by the tests that
// do not make their own.
class TestTask : public QObject
{
    Q_OBJECT

    orb_pool *pool = nullptr;

private slots:
    void initTestCase()
    {
        setup_process();
        QVERIFY(orb_pool_new(&pool) == 0);
    }
    void cleanupTestCase() { orb_pool_free(pool); }
    // Qt Test calls this before each test function and again before each data row, so the return
    // value, result, release count and logs of one row cannot reach the next.
    void init()
    {
        std::lock_guard<std::mutex> lock(control.mutex);
        control.block = false;
        control.running = false;
        control.ret = 0;
        control.result = nullptr;
        control.with_cleanup = true;
        result_releases = 0;
        clear_logs();
    }

    // A handle without a task can still be used: start() returns true, but the handle then
    // finishes as failed, going from status 0 to 3 without logging anything.
    void defaultInterface()
    {
        TaskInterface task;
        QCOMPARE(task.status(), 0);
        QVERIFY(task.name().isEmpty());
        QVERIFY(!task.success());
        QVERIFY(!task.result());

        Recorder rec;
        rec.setTask(&task);
        QVERIFY(task.start());
        QCOMPARE(task.status(), 3);
        QVERIFY(!task.success());
        QCOMPARE(rec.events, QStringList{"finished:0:none"});
        QVERIFY(logs(ORB_LOG_DEBUG).isEmpty());
    }

    // The message reaches both the listener and the global log. The second start() also returns
    // true but adds nothing to either, so starting again is harmless to whoever counts the
    // reports.
    void failedTaskLogsOnce()
    {
        TaskInterface task = make_task<FailedTask>("Board 'x' is busy");
        Recorder rec;
        rec.setTask(&task);
        QVERIFY(task.start());
        QVERIFY(task.start());
        QCOMPARE(rec.events,
                 (QStringList{QStringLiteral("log:0:Board 'x' is busy"), "finished:0:none"}));
        QCOMPARE(logs(), QStringList{"Board 'x' is busy"});
    }

    void immediateTask_data()
    {
        QTest::addColumn<bool>("result");
        QTest::newRow("success") << true;
        QTest::newRow("failure") << false;
    }
    void immediateTask()
    {
        QFETCH(bool, result);
        int calls = 0;
        // The function runs inside start(), so capturing the locals by reference is fine and calls
        // can be read without waiting. The second start() must not run it again.
        TaskInterface task = make_task<ImmediateTask>([&]() {
            calls++;
            return result;
        });
        Recorder rec;
        rec.setTask(&task);
        QVERIFY(task.start());
        QVERIFY(task.start());
        QCOMPARE(calls, 1);
        QCOMPARE(task.success(), result);
        // There is no "pending" here: the task goes directly from "started" to "finished", with %1
        // replaced by 1 or 0.
        QCOMPARE(rec.events,
                 (QStringList{"started", QStringLiteral("finished:%1:none").arg(result)}));

        // An empty function is not turned into a failed task: the exception passes through start()
        // to the caller.
        TaskInterface empty = make_task<ImmediateTask>(std::function<bool()>());
        QVERIFY_EXCEPTION_THROWN(empty.start(), std::bad_function_call);
    }

    void reportsUpdateStateBeforeListeners()
    {
        auto task = std::make_shared<ManualTask>();
        TaskInterface handle(task);
        Recorder rec;
        int seen_status = -1;
        uint64_t seen_progress = 0;
        // Reads the status from inside the notification. Had the task told its listeners before
        // updating itself, this would not see the 1 left by reportPending().
        rec.on_log = [&]() { seen_status = handle.status(); };
        rec.setTask(&handle);

        task->reportPending();
        task->reportLog(ORB_LOG_WARNING, "w");
        QCOMPARE(seen_status, 1);
        task->reportStarted();
        task->reportProgress("Uploading", 3, 9);
        seen_progress = handle.progress();
        QCOMPARE(seen_progress, 3u);
        QCOMPARE(handle.progressMaximum(), 9u);
        // The result travels as shared_ptr<void>, which still destroys an int properly; the reader
        // has to know the type to cast it back.
        task->reportFinished(true, std::make_shared<int>(5));
        QCOMPARE(handle.status(), 3);
        QVERIFY(handle.success());
        QCOMPARE(*std::static_pointer_cast<int>(handle.result()), 5);
        QCOMPARE(rec.events, (QStringList{"pending", "log:1:w", "started", "progress:Uploading:3/9",
                                          "finished:1:result"}));
    }

    /* Listeners changed from inside a notification: nobody is skipped, reached twice, or
       reached after its removal; listeners added meanwhile join from the next report. */
    void listenersChangedDuringNotification_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QStringList>("first");
        QTest::addColumn<QStringList>("second");
        // The expected lists are for two reports, and b makes its change during the first.
        // Removing itself, b is still in the first list and gone from the second, while c keeps
        // its turn.
        QTest::newRow("remove self")
            << "self" << QStringList{"a", "b", "c"} << QStringList{"a", "c"};
        // c is removed before its turn in the running report, so it is already missing from the
        // first list.
        QTest::newRow("remove later") << "later" << QStringList{"a", "b"} << QStringList{"a", "b"};
        // a was reached before b removed it, so it stays in the first list. The list closing up
        // behind it must not make c lose its turn.
        QTest::newRow("remove earlier")
            << "earlier" << QStringList{"a", "b", "c"} << QStringList{"b", "c"};
        // d joins while the report is running and must wait for the next one, where it comes last.
        QTest::newRow("add") << "add" << QStringList{"a", "b", "c"}
                             << QStringList{"a", "b", "c", "d"};
        // Attaching again moves b to the end, hence a, c, b in the second report. In the first, b
        // must not be called again at its new place.
        QTest::newRow("re-attach same task")
            << "reattach" << QStringList{"a", "b", "c"} << QStringList{"a", "c", "b"};
    }
    void listenersChangedDuringNotification()
    {
        QFETCH(QString, action);
        QFETCH(QStringList, first);
        QFETCH(QStringList, second);

        auto task = std::make_shared<ManualTask>();
        TaskInterface handle(task);
        QStringList order;
        Recorder a, b, c, d;
        // The hook keeps a reference to order but a copy of name, because name is a parameter that
        // is gone once tagged() returns.
        auto tagged = [&](Recorder &r, const char *name) {
            r.on_log = [&order, name]() { order << name; };
        };
        tagged(a, "a");
        tagged(c, "c");
        tagged(d, "d");
        bool done = false;
        b.on_log = [&]() {
            order << "b";
            if (done)
                return;
            // Limits the change to the first report, so the second one shows the listeners as that
            // change left them.
            done = true;
            if (action == "self")
                b.setTask(nullptr);
            else if (action == "later")
                task->removeListener(&c);
            else if (action == "earlier")
                task->removeListener(&a);
            else if (action == "add")
                d.setTask(&handle);
            else if (action == "reattach")
                b.setTask(&handle);
        };
        // Listeners are notified in the order they were attached, so these three calls fix the a,
        // b, c that the rows expect.
        a.setTask(&handle);
        b.setTask(&handle);
        c.setTask(&handle);

        task->reportLog(ORB_LOG_INFO, "1");
        QCOMPARE(order, first);
        order.clear();
        task->reportLog(ORB_LOG_INFO, "2");
        QCOMPARE(order, second);
    }

    /* The only owner of a task drops it from inside the task's own notification. */
    void lastOwnerLeavesDuringNotification()
    {
        Recorder rec;
        ManualTask *raw;
        {
            auto task = std::make_shared<ManualTask>();
            raw = task.get();
            TaskInterface handle(task);
            rec.setTask(&handle);
        }
        // Once the block above has ended, the recorder holds the last reference, and this hook
        // drops it while reportFinished() is still running on the task. The task has to keep
        // itself alive until that call returns.
        rec.on_finished = [&]() { rec.setTask(nullptr); };
        raw->reportFinished(false, nullptr);
        // From here on raw may dangle, so the checks go through the recorder, whose handle is back
        // to the status 0 of one without a task.
        QCOMPARE(rec.events, QStringList{"finished:0:none"});
        QCOMPARE(rec.task().status(), 0);
    }

    void watcherSignals()
    {
        auto task = std::make_shared<ManualTask>();
        TaskInterface handle(task);
        TaskWatcher watcher;
        QSignalSpy log(&watcher, &TaskWatcher::log);
        QSignalSpy progress(&watcher, &TaskWatcher::progress);
        QSignalSpy finished(&watcher, &TaskWatcher::finished);
        // Everything happens in one thread, so the spies have their signals as soon as each report
        // returns and no event loop is needed.
        watcher.setTask(&handle);
        task->reportLog(ORB_LOG_ERROR, "bad");
        task->reportProgress("Uploading", 1, 2);
        task->reportFinished(true, nullptr);
        QCOMPARE(log.count(), 1);
        QCOMPARE(log[0][1].toString(), QString("bad"));
        QCOMPARE(progress.count(), 1);
        // The first index is the emission and the second the argument: argument 2 is the maximum,
        // 2 in the report above.
        QCOMPARE(progress[0][2].value<uint64_t>(), 2u);
        QCOMPARE(finished.count(), 1);
        QCOMPARE(finished[0][0].toBool(), true);

        /* Nothing is replayed to a late listener. */
        TaskWatcher late;
        QSignalSpy late_finished(&late, &TaskWatcher::finished);
        late.setTask(&handle);
        QCOMPARE(late_finished.count(), 0);
    }

    /* Messages of a library task arrive as notifications, in order, from the worker. */
    void orbTaskRun_data()
    {
        QTest::addColumn<int>("ret");
        QTest::addColumn<bool>("with_result");
        QTest::addColumn<bool>("with_cleanup");
        QTest::addColumn<bool>("success");
        QTest::newRow("0, result released") << 0 << true << true << true;
        QTest::newRow("-1, result still delivered") << -1 << true << true << false;
        QTest::newRow("no release function") << 0 << true << false << true;
        // A positive return value is a success as well: of these rows, only the one returning -1
        // expects a failure.
        QTest::newRow("no result") << 3 << false << false << true;
    }
    void orbTaskRun()
    {
        QFETCH(int, ret);
        QFETCH(bool, with_result);
        QFETCH(bool, with_cleanup);
        QFETCH(bool, success);

        // Static because the task gets its address without a release function, and the address
        // must stay valid however long the result is held.
        static int unowned = 7;
        {
            std::lock_guard<std::mutex> lock(control.mutex);
            control.ret = ret;
            control.result = with_result ? (with_cleanup ? new int(42) : &unowned) : nullptr;
            control.with_cleanup = with_cleanup;
        }

        TaskWatcher watcher;
        /* Queued to this thread, as a board receives them. */
        QList<std::pair<bool, std::shared_ptr<void>>> finished;
        connect(&watcher, &TaskWatcher::finished, this, [&](bool ok, std::shared_ptr<void> r) {
            finished.append({ok, r});
        });
        // Filled without a lock: with this as the receiver, signals emitted in the worker are
        // queued and their handlers run in the test's thread.
        QStringList events;
        connect(&watcher, &TaskWatcher::pending, this, [&]() { events << "pending"; });
        connect(&watcher, &TaskWatcher::started, this, [&]() { events << "started"; });
        connect(&watcher, &TaskWatcher::log, this,
                [&](orb_log_level, QString msg) { events << "log:" + msg; });
        connect(&watcher, &TaskWatcher::progress, this,
                [&](QString action, uint64_t v, uint64_t m) {
                    events << QStringLiteral("progress:%1:%2/%3").arg(action).arg(v).arg(m);
                });

        orb_task *lib = new_library_task(pool);
        QVERIFY(lib);
        TaskInterface task = make_task<OrbTask>(lib);
        QCOMPARE(task.name(), QString("test@board"));
        watcher.setTask(&task);
        QVERIFY(task.start());
        // The worker may have got anywhere by now, so the only sure thing is that the task has
        // left status 0.
        QVERIFY(task.status() >= 1);
        // Waiting also runs the event loop, which delivers the queued signals.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 20000);
        QCOMPARE(finished[0].first, success);

        // Queued calls arrive in the order they were sent, so once the finish is here the earlier
        // notifications are too, and one comparison is enough.
        QCOMPARE(events,
                 (QStringList{"pending", "started", "log:working", "progress:Testing:5/10"}));
        QCOMPARE(task.status(), 3);
        QCOMPARE(task.success(), success);
        QCOMPARE(task.progress(), 5u);
        std::shared_ptr<void> result = finished[0].second;
        QCOMPARE((bool)result, with_result);
        if (with_result)
            QCOMPARE(*static_cast<int *>(result.get()), with_cleanup ? 42 : 7);

        /* The result is released with its last holder, by its own release function. */
        finished.clear();
        // The list above, this copy, the watcher and the handle can each keep the result alive, so
        // all of them let go before the release is counted.
        result.reset();
        watcher.setTask(nullptr);
        task = TaskInterface();
        // Polled because the last reference may go in the worker a little later. The first two
        // rows expect 1 release; the rows without a release function or without a result expect 0.
        QTRY_COMPARE_WITH_TIMEOUT(result_releases.load(), with_result && with_cleanup ? 1 : 0,
                                  10000);
        QCOMPARE(unowned, 7);
    }

    /* Once started, the library task keeps its OrbTask alive, and only until it is freed. */
    void orbTaskOwnershipHandOver()
    {
        {
            std::lock_guard<std::mutex> lock(control.mutex);
            // Set before the task starts, so the worker is sure to stop inside the run function.
            control.block = true;
        }
        orb_task *lib = new_library_task(pool);
        QVERIFY(lib);
        std::weak_ptr<Task> weak;
        {
            // This handle is the test's only owner of the OrbTask and ends with the block, which
            // leaves the weak pointer to show whether something else holds it.
            TaskInterface task = make_task<OrbTask>(lib);
            weak = task.task();
            QVERIFY(task.start());
        }
        {
            std::unique_lock<std::mutex> lock(control.mutex);
            // The condition covers a worker that was faster: if running is already true, this
            // returns at once instead of missing the wake-up.
            QVERIFY(control.cv.wait_for(lock, std::chrono::seconds(20),
                                        [] { return control.running; }));
        }
        // The worker is still held in the run function, so the library task is unfinished and has
        // to be what keeps the OrbTask alive.
        QVERIFY(!weak.expired());
        {
            std::lock_guard<std::mutex> lock(control.mutex);
            control.block = false;
            control.cv.notify_all();
        }
        /* A reference cycle between the two would keep it forever. */
        QTRY_VERIFY_WITH_TIMEOUT(weak.expired(), 20000);
    }

    void orbTaskStartFailureRetries()
    {
        orb_pool *stalled = nullptr;
        QVERIFY(orb_pool_new(&stalled) == 0);
        // The pool may use no thread at all, so the task started below stays unfinished while the
        // wrapper makes its two attempts.
        QVERIFY(orb_pool_set_max_threads(stalled, 0) == 0);
        orb_task *lib = new_library_task(stalled);
        QVERIFY(lib);
        /* Started behind the wrapper's back: the wrapper's own start is refused. */
        QCOMPARE(orb_task_start(lib), 0);
        TaskInterface task = make_task<OrbTask>(lib);
        QVERIFY(!task.start());
        QCOMPARE(task.status(), 0);
        // A refused start leaves the status at 0 and can be tried again. Each attempt logs one
        // message, which makes the 2 checked below.
        QVERIFY(!task.start());
        QCOMPARE(logs().size(), 2);
        // The wrapper lets go of the task before the pool that the task belongs to is freed.
        task = TaskInterface();
        orb_pool_free(stalled);
    }

    void orbTaskNeedsSharedOwnership()
    {
        orb_task *lib = new_library_task(pool);
        QVERIFY(lib);
        // Lives on the stack, so no shared_ptr owns it and start() cannot get the shared reference
        // to itself that it needs. It throws before changing the status.
        OrbTask unowned(lib);
        QVERIFY_EXCEPTION_THROWN(unowned.start(), std::bad_weak_ptr);
        QCOMPARE(unowned.status(), 0);
    }

    /* Changes asked from another thread happen in the notifier's thread. */
    void notifierAcrossThreads()
    {
        QThread thread;
        thread.start();
        // An eventfd starting at 0 is not readable until something is written to it, so nothing
        // fires before the test wants it to.
        int fd1 = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        int fd2 = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        QVERIFY(fd1 >= 0 && fd2 >= 0);
        {
            // The block ends the notifier while its thread still runs an event loop, ahead of
            // thread.quit().
            DescriptorNotifier notifier;
            notifier.moveToThread(&thread);

            std::atomic<QThread *> activated_in{nullptr};
            std::atomic<int> activated_fd{-1};
            QSemaphore activated;
            // A direct connection runs the handler in whichever thread emits the signal, so
            // currentThread() shows where the notifier really works. A queued one would hide an
            // emission from the wrong thread.
            connect(
                &notifier, &DescriptorNotifier::activated, &notifier,
                [&](orb_descriptor desc) {
                    // Reading resets the counter to 0. Otherwise the descriptor would stay
                    // readable and the notifier would keep firing.
                    uint64_t n;
                    (void)!read(desc, &n, sizeof(n));
                    activated_in = QThread::currentThread();
                    activated_fd = desc;
                    // Released last, so both values are stored by the time the test gets past
                    // tryAcquire().
                    activated.release();
                },
                Qt::DirectConnection);

            orb_descriptor_set set = {};
            orb_descriptor_set_add(&set, fd1, 1);
            orb_descriptor_set_add(&set, fd2, 7);
            notifier.setDescriptorSet(&set);
            // Checked without waiting: the change must be complete in the other thread by the time
            // setDescriptorSet() returns.
            QCOMPARE(notifier.descriptorCount(), 2u);
            // Qt allows a socket notifier to be switched only from the thread it lives in, so each
            // one has to belong to the notifier's thread.
            for (QSocketNotifier *sn : notifier.findChildren<QSocketNotifier *>()) {
                QCOMPARE(sn->thread(), &thread);
                QVERIFY(sn->isEnabled());
            }

            uint64_t one = 1;
            QVERIFY(write(fd2, &one, sizeof(one)) == sizeof(one));
            QVERIFY(activated.tryAcquire(1, 20000));
            QCOMPARE(activated_in.load(), &thread);
            QCOMPARE(activated_fd.load(), fd2);

            /* Replacing the set clears first, in that thread too. */
            orb_descriptor_set single = {};
            orb_descriptor_set_add(&single, fd1, 1);
            notifier.setDescriptorSet(&single);
            QCOMPARE(notifier.findChildren<QSocketNotifier *>().size(), 1);

            notifier.setEnabled(false);
            // Added after disabling: the state applies to later descriptors as well as to those
            // already watched.
            notifier.addDescriptor(fd2);
            auto children = notifier.findChildren<QSocketNotifier *>();
            QCOMPARE(children.size(), 2);
            for (QSocketNotifier *sn : children)
                QVERIFY(!sn->isEnabled());

            // A plain bool is enough because execute() returns only after the function has run in
            // the other thread.
            bool ran_in_thread = false;
            notifier.execute([&]() { ran_in_thread = QThread::currentThread() == &thread; });
            QVERIFY(ran_in_thread);
            // The exception has to come out here, in the calling thread, and not in the event loop
            // of the other one.
            QVERIFY_EXCEPTION_THROWN(notifier.execute(std_function_void_void()),
                                     std::bad_function_call);

            notifier.clear();
            QCOMPARE(notifier.descriptorCount(), 0u);
            // Clearing drops the descriptors but keeps the disabled state set earlier.
            QVERIFY(!notifier.isEnabled());
        }
        thread.quit();
        thread.wait();
        // Closed last, when the notifier is gone and its thread has ended, so no closed descriptor
        // is still being watched.
        close(fd1);
        close(fd2);
    }

    void notifierInOwnThread()
    {
        DescriptorNotifier empty_set;
        orb_descriptor_set set = {};
        empty_set.addDescriptorSet(&set);
        QCOMPARE(empty_set.descriptorCount(), 0u);

        int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        DescriptorNotifier notifier(fd);
        QSignalSpy spy(&notifier, &DescriptorNotifier::activated);
        uint64_t one = 1;
        QVERIFY(write(fd, &one, sizeof(one)) == sizeof(one));
        // Nothing reads the eventfd here, so it stays readable and may fire more than once; the
        // check below looks at the first signal only.
        QVERIFY(spy.wait(20000));
        QCOMPARE(spy[0][0].value<orb_descriptor>(), fd);
        QVERIFY_EXCEPTION_THROWN(notifier.execute(std_function_void_void()),
                                 std::bad_function_call);
        // Stops watching before the descriptor is closed, since its number could then be given to
        // another file.
        notifier.clear();
        close(fd);
    }
};

// Supplies main() with the application object that the event loops need. The moc output is
// included after it because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestTask)
#include "tst_task.moc"
