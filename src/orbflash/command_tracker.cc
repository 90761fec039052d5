// SPDX-License-Identifier: MIT
#include "command_tracker.h"

#include <liborb/firmware.h>
#include <orbdeck/board.h>

// Keeps an entry for each command under way and turns its end into a report. follow() attaches a
// watcher whose log and phase signals fill in the entry; its finished signal, or a task that has
// already finished, leads to finished(), which drops the entry and then picks the report. A
// refused upload passes on to restartProgram(), which follows the reset as a new entry that
// carries the reason, so the refusal is reported when that reset ends.
struct CommandTracker::Followed {
    std::weak_ptr<Board> board;
    const Board *key = nullptr;
    TaskInterface task;
    std::unique_ptr<TaskWatcher> watcher = std::make_unique<TaskWatcher>();
    QString firmware;
    QElapsedTimer timer;
    /* The last error line of the task: the reason of a refusal. */
    QString error;
    bool report_success = true;
    /* The task asked a running board to reboot. */
    bool rebooted = false;
    /* This is the reset after a refusal; report it as such. */
    QString refusal;
};

CommandTracker::CommandTracker(QObject *parent) : QObject(parent) {}

CommandTracker::~CommandTracker() = default;

QString CommandTracker::boardTitle(const Board &board)
{
    const QString what = orb_model_is_real(board.model()) ? board.modelName() : board.description();
    QString title = board.serialNumber().isEmpty()
                        ? what
                        : QStringLiteral("%1 (%2)").arg(what, board.serialNumber());
    // A tag equal to the id adds nothing; a tag "bench" on a board with serial number 42 gives
    // "bench · Model (42)".
    if (board.tag() != board.id())
        title = QStringLiteral("%1 \u00b7 %2").arg(board.tag(), title);
    return title;
}

bool CommandTracker::refusedBeforeWriting(const TaskInterface &task)
{
    // Any reported progress counts as writing begun: a range error after progress 512 is no
    // refusal.
    if (task.kind() != ORB_TASK_KIND_UPLOAD || task.status() != ORB_TASK_STATUS_FINISHED ||
        task.success() || task.progress() > 0)
        return false;
    const int ret = task.returnValue();
    return ret == ORB_ERROR_UNSUPPORTED || ret == ORB_ERROR_RANGE;
}

void CommandTracker::follow(const std::shared_ptr<Board> &board, TaskInterface task,
                            const QString &firmware, bool report_success)
{
    auto followed = std::make_unique<Followed>();
    Followed *f = followed.get();
    f->board = board;
    f->key = board.get();
    f->task = task;
    f->firmware = firmware;
    f->report_success = report_success;
    f->timer.start();
    // The watcher reports from pool workers: queued into this object's thread.
    connect(f->watcher.get(), &TaskWatcher::log, this,
            [f](orb_log_level level, const QString &msg) {
                if (level == ORB_LOG_ERROR)
                    f->error = msg;
            });
    connect(f->watcher.get(), &TaskWatcher::phaseChanged, this, [f](int phase, uint64_t) {
        if (phase == ORB_TASK_PHASE_REBOOTING)
            f->rebooted = true;
    });
    connect(
        f->watcher.get(), &TaskWatcher::finished, this,
        [this, f](bool success, std::shared_ptr<void> result) { finished(f, success, result); });
    // Registered after the connections are made, because a task does not replay earlier
    // notifications.
    f->watcher->setTask(&f->task);
    followed_.push_back(std::move(followed));
    // A command that failed at once never reports again.
    if (task.status() == ORB_TASK_STATUS_FINISHED)
        finished(f, task.success(), task.result());
}

QString CommandTracker::firmwareOf(const Board *board) const
{
    // Searched from the newest entry, so the latest command wins when a board has several.
    for (auto it = followed_.rbegin(); it != followed_.rend(); ++it) {
        if ((*it)->key == board)
            return (*it)->firmware;
    }
    return QString();
}

void CommandTracker::forget(Followed *followed)
{
    // Leaves the task first, so that it no longer holds a pointer to the watcher awaiting
    // deletion.
    followed->watcher->setTask(nullptr);
    followed->watcher->disconnect(this);
    // Not deleted from inside its own signal, which may be what called this.
    followed->watcher.release()->deleteLater();
    // Destroys the entry, so the caller's pointer is invalid from here on.
    followed_.remove_if([followed](const auto &f) { return f.get() == followed; });
}

void CommandTracker::finished(Followed *f, bool success, std::shared_ptr<void> result)
{
    // The entry holds the board weakly; this keeps it alive while reporting. If it is already
    // gone, the entry is still dropped, without a report.
    std::shared_ptr<Board> board = f->board.lock();
    const double seconds = double(f->timer.elapsed()) / 1000.0;
    // Copied out because forget() destroys the entry.
    const TaskInterface task = f->task;
    const QString refusal = f->refusal;
    const QString error = f->error;
    const bool rebooted = f->rebooted;
    const QString firmware = f->firmware;
    const bool report_success = f->report_success;
    forget(f);
    if (!board)
        return;

    const QString title = boardTitle(*board);
    if (!refusal.isEmpty()) {
        // A failed reset after a refusal emits nothing.
        if (success)
            emit refused(board.get(), tr("%1; board %2 restarted its program").arg(refusal, title));
        return;
    }
    if (success && !report_success)
        return;
    if (success && task.kind() == ORB_TASK_KIND_UPLOAD) {
        // The untyped result is read as orb_firmware for uploads only; without one, the label
        // given to follow() is used.
        const auto *fw = static_cast<const orb_firmware *>(result.get());
        const QString name = fw ? QString::fromUtf8(fw->name) : firmware;
        emit succeeded(tr("Uploaded %1 to %2 in %3 s").arg(name, title).arg(seconds, 0, 'f', 1));
    } else if (success && task.kind() == ORB_TASK_KIND_RESET) {
        emit succeeded(tr("Reset %1 in %2 s").arg(title).arg(seconds, 0, 'f', 1));
    } else if (rebooted && refusedBeforeWriting(task)) {
        restartProgram(board, error);
    }
}

void CommandTracker::restartProgram(const std::shared_ptr<Board> &board, const QString &reason)
{
    if (!board->resetAfter()) {
        emit refused(board.get(), tr("%1; board %2 stays in its bootloader, as it is set to")
                                      .arg(reason, boardTitle(*board)));
        return;
    }
    TaskInterface reset = board->reset();
    follow(board, reset);
    // Set before the reset starts, so that its end is reported as a refusal and not as an ordinary
    // reset.
    followed_.back()->refusal = reason;
    reset.start();
}
