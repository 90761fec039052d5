// SPDX-License-Identifier: MIT
#include "multi_upload_panel.h"

#include <algorithm>
#include <limits>

#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>
#include <QTextDocument>
#include <QPushButton>
#include <QVBoxLayout>

#include <orbdeck/board.h>

#include "command_tracker.h"

// Shows one grid line per board of a shared upload and carries each line from running to a single
// end state. addBoard() ties a task's watcher signals to its line, and these lead through
// rowFinished() to endRow(), while addFailure() and addSkipped() go to endRow() directly. Ending a
// line calls checkDone(), which emits finished() once no line is running. The expected order is
// reset(), the add calls, then finishAdding(), because nothing is reported while adding_ is set.
struct MultiUploadPanel::Row {
    QLabel *name = nullptr;
    QProgressBar *bar = nullptr;
    QLabel *state = nullptr;
    TaskInterface task;
    // Declared after task, whose address it is given, so that it is destroyed before the task.
    std::unique_ptr<TaskWatcher> watcher;
    // Weak, so that a line does not keep its board alive; rowFinished() copes with a board that is
    // gone.
    std::weak_ptr<Board> board;
    /* The task's last error line: the reason shown for a failure. */
    QString error;
    Outcome outcome = Outcome::RUNNING;
};

namespace
{

// Gives an empty string for a phase without a text, on which the caller leaves the label as it
// was.
QString phaseState(int phase)
{
    switch (phase) {
    case ORB_TASK_PHASE_REBOOTING:
        return MultiUploadPanel::tr("Rebooting");
    case ORB_TASK_PHASE_WAITING_BOOTLOADER:
        return MultiUploadPanel::tr("Waiting for the bootloader");
    case ORB_TASK_PHASE_WAITING_BUTTON:
        return MultiUploadPanel::tr("Press the button on the board");
    case ORB_TASK_PHASE_WRITING:
        return MultiUploadPanel::tr("Writing");
    case ORB_TASK_PHASE_RESETTING:
    case ORB_TASK_PHASE_WAITING_PROGRAM:
        return MultiUploadPanel::tr("Starting the program");
    }
    return QString();
}

} // namespace

MultiUploadPanel::MultiUploadPanel(QWidget *parent) : QGroupBox(parent)
{
    setObjectName(QStringLiteral("multiUploadPanel"));
    setTitle(tr("Upload to all compatible boards"));
    setAccessibleName(title());
    auto *layout = new QVBoxLayout(this);
    grid_ = new QGridLayout;
    grid_->setColumnStretch(1, 1);
    layout->addLayout(grid_);
    close_button_ = new QPushButton(tr("Close"), this);
    close_button_->setObjectName(QStringLiteral("multiUploadClose"));
    close_button_->setEnabled(false);
    layout->addWidget(close_button_, 0, Qt::AlignRight);
    connect(close_button_, &QPushButton::clicked, this, &QWidget::hide);
    hide();
}

MultiUploadPanel::~MultiUploadPanel() = default;

void MultiUploadPanel::reset()
{
    // The widgets are children of the panel and not owned by Row, so clearing rows_ alone would
    // leave them in the grid.
    for (auto &row : rows_) {
        delete row->name;
        delete row->bar;
        delete row->state;
    }
    rows_.clear();
    adding_ = true;
    reported_ = false;
    close_button_->setEnabled(false);
    hide();
}

MultiUploadPanel::Row *MultiUploadPanel::addRow(const QString &name)
{
    auto row = std::make_unique<Row>();
    // Taken before the new row is stored: with two rows present it is 2, which becomes the grid
    // line, the suffix of the object names and the index for stateText().
    const int line = (int)rows_.size();
    row->name = new QLabel(name, this);
    row->name->setTextFormat(Qt::PlainText);
    row->bar = new QProgressBar(this);
    row->bar->setObjectName(QStringLiteral("multiUploadProgress%1").arg(line));
    row->bar->setAccessibleName(tr("Progress of %1").arg(name));
    row->bar->setTextVisible(false);
    row->bar->setMaximumHeight(12);
    // Gives an empty bar. A range of 0 to 0 would show Qt's busy animation instead.
    row->bar->setRange(0, 1);
    row->bar->setValue(0);
    row->state = new QLabel(tr("Waiting"), this);
    row->state->setObjectName(QStringLiteral("multiUploadState%1").arg(line));
    row->state->setTextFormat(Qt::PlainText);
    grid_->addWidget(row->name, line, 0);
    grid_->addWidget(row->bar, line, 1);
    grid_->addWidget(row->state, line, 2);
    // Rows are held by pointer, so the address that the slots and the watcher keep stays the same
    // while rows_ grows.
    rows_.push_back(std::move(row));
    show();
    return rows_.back().get();
}

void MultiUploadPanel::addBoard(const std::shared_ptr<Board> &board, TaskInterface task)
{
    Row *row = addRow(board->displayName());
    row->task = task;
    row->board = board;
    row->watcher = std::make_unique<TaskWatcher>();

    // The watcher reports from pool workers: queued into this panel's thread.
    connect(row->watcher.get(), &TaskWatcher::started, this,
            [row]() { row->state->setText(tr("Uploading")); });
    connect(row->watcher.get(), &TaskWatcher::phaseChanged, this, [row](int phase, uint64_t) {
        const QString text = phaseState(phase);
        if (!text.isEmpty())
            row->state->setText(text);
    });
    connect(row->watcher.get(), &TaskWatcher::log, this,
            [row](orb_log_level level, const QString &msg) {
                if (level == ORB_LOG_ERROR)
                    row->error = msg;
            });
    connect(row->watcher.get(), &TaskWatcher::progress, this,
            [row](const QString &, uint64_t value, uint64_t max) {
                // QProgressBar counts in int, so larger values are cut to its maximum: a total of
                // 3000000000 becomes 2147483647. A total of 0 becomes 1, which avoids the busy
                // animation.
                const uint64_t limit = (uint64_t)std::numeric_limits<int>::max();
                row->bar->setRange(0, (int)std::min(std::max<uint64_t>(max, 1), limit));
                row->bar->setValue((int)std::min(value, limit));
            });
    connect(row->watcher.get(), &TaskWatcher::finished, this,
            [this, row](bool success, std::shared_ptr<void>) { rowFinished(row, success); });
    row->watcher->setTask(&row->task);

    // A task that failed at once never reports again.
    if (task.status() == ORB_TASK_STATUS_FINISHED)
        rowFinished(row, task.success());
}

void MultiUploadPanel::addFailure(const QString &name, const QString &reason)
{
    endRow(addRow(name), Outcome::FAILED, tr("Failed: %1").arg(reason), reason);
}

void MultiUploadPanel::addSkipped(const QString &name, const QString &model)
{
    endRow(addRow(name), Outcome::SKIPPED, tr("Skipped (%1)").arg(model),
           tr("The firmware does not fit a %1").arg(model));
}

void MultiUploadPanel::rowFinished(Row *row, bool success)
{
    // The first end wins: addBoard() may already have ended the line of a task that failed at
    // once.
    if (row->outcome != Outcome::RUNNING)
        return;
    if (success) {
        row->bar->setValue(row->bar->maximum());
        endRow(row, Outcome::UPDATED, tr("Updated"), QString());
        return;
    }
    auto board = row->board.lock();
    if (board && CommandTracker::refusedBeforeWriting(row->task)) {
        // The board is another model: left alone (its program is restarted), not failed.
        endRow(row, Outcome::SKIPPED, tr("Skipped (%1)").arg(board->modelName()), row->error);
        return;
    }
    const QString reason = row->error.isEmpty() ? tr("see the log") : row->error;
    endRow(row, Outcome::FAILED, tr("Failed: %1").arg(reason), reason);
}

void MultiUploadPanel::endRow(Row *row, Outcome outcome, const QString &text, const QString &reason)
{
    // Set before checkDone(), which counts the outcomes stored in the rows.
    row->outcome = outcome;
    row->state->setText(text);
    // Tool tips read markup in what looks like it: the reason (file names, device
    // strings) is given as text escaped for it.
    row->state->setToolTip(
        reason.isEmpty() ? QString() : Qt::convertFromPlainText(reason, Qt::WhiteSpaceNormal));
    checkDone();
}

void MultiUploadPanel::finishAdding()
{
    adding_ = false;
    checkDone();
}

void MultiUploadPanel::checkDone()
{
    // Without the adding_ test, a first board that fails at once would give finished(0, 1, 0)
    // before the second board had a line.
    if (adding_ || reported_ || !done())
        return;
    // Set before the signal, so that a slot calling finishAdding() does not cause a second report.
    reported_ = true;
    close_button_->setEnabled(true);
    emit finished(succeeded(), failed(), skipped());
}

int MultiUploadPanel::count(Outcome outcome) const
{
    return (int)std::count_if(rows_.begin(), rows_.end(),
                              [outcome](const auto &row) { return row->outcome == outcome; });
}

int MultiUploadPanel::triedCount() const
{
    return boardCount() - count(Outcome::SKIPPED);
}

int MultiUploadPanel::succeeded() const
{
    return count(Outcome::UPDATED);
}

int MultiUploadPanel::failed() const
{
    return count(Outcome::FAILED);
}

int MultiUploadPanel::skipped() const
{
    return count(Outcome::SKIPPED);
}

bool MultiUploadPanel::done() const
{
    // An empty panel is not done, so finishAdding() without lines emits nothing and leaves Close
    // disabled.
    return !rows_.empty() && count(Outcome::RUNNING) == 0;
}

QString MultiUploadPanel::stateText(int row) const
{
    if (row < 0 || row >= (int)rows_.size())
        return QString();
    return rows_[(size_t)row]->state->text();
}
