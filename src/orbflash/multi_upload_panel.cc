// SPDX-License-Identifier: MIT
#include "multi_upload_panel.h"

#include <algorithm>
#include <limits>

#include <QGridLayout>
#include <QLabel>
#include <QProgressBar>

#include <orbdeck/board.h>

struct MultiUploadPanel::Row {
    QLabel *name = nullptr;
    QProgressBar *bar = nullptr;
    QLabel *state = nullptr;
    TaskInterface task;
    std::unique_ptr<TaskWatcher> watcher;
    bool finished = false;
    bool success = false;
};

MultiUploadPanel::MultiUploadPanel(QWidget *parent) : QGroupBox(parent)
{
    setObjectName(QStringLiteral("multiUploadPanel"));
    setTitle(tr("Upload to all compatible boards"));
    setAccessibleName(title());
    grid_ = new QGridLayout(this);
    grid_->setColumnStretch(1, 1);
    hide();
}

MultiUploadPanel::~MultiUploadPanel() = default;

void MultiUploadPanel::reset()
{
    for (auto &row : rows_) {
        delete row->name;
        delete row->bar;
        delete row->state;
    }
    rows_.clear();
    adding_ = true;
    reported_ = false;
    hide();
}

MultiUploadPanel::Row *MultiUploadPanel::addRow(const QString &name)
{
    auto row = std::make_unique<Row>();
    const int line = (int)rows_.size();
    row->name = new QLabel(name, this);
    row->bar = new QProgressBar(this);
    row->bar->setObjectName(QStringLiteral("multiUploadProgress%1").arg(line));
    row->bar->setAccessibleName(tr("Progress of %1").arg(name));
    row->bar->setTextVisible(false);
    row->bar->setMaximumHeight(12);
    row->bar->setRange(0, 1);
    row->bar->setValue(0);
    row->state = new QLabel(tr("Waiting"), this);
    row->state->setObjectName(QStringLiteral("multiUploadState%1").arg(line));
    grid_->addWidget(row->name, line, 0);
    grid_->addWidget(row->bar, line, 1);
    grid_->addWidget(row->state, line, 2);
    rows_.push_back(std::move(row));
    show();
    return rows_.back().get();
}

void MultiUploadPanel::addBoard(const std::shared_ptr<Board> &board, TaskInterface task)
{
    Row *row = addRow(QStringLiteral("%1 %2").arg(board->description(), board->serialNumber()));
    row->task = task;
    row->watcher = std::make_unique<TaskWatcher>();

    // The watcher reports from pool workers: queued into this panel's thread.
    connect(row->watcher.get(), &TaskWatcher::started, this,
            [row]() { row->state->setText(tr("Uploading")); });
    connect(row->watcher.get(), &TaskWatcher::progress, this,
            [row](const QString &action, uint64_t value, uint64_t max) {
                const uint64_t limit = (uint64_t)std::numeric_limits<int>::max();
                row->bar->setRange(0, (int)std::min(std::max<uint64_t>(max, 1), limit));
                row->bar->setValue((int)std::min(value, limit));
                if (!action.isEmpty())
                    row->state->setText(action);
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
    Row *row = addRow(name);
    row->state->setToolTip(reason);
    rowFinished(row, false);
}

void MultiUploadPanel::rowFinished(Row *row, bool success)
{
    if (row->finished)
        return;
    row->finished = true;
    row->success = success;
    row->state->setText(success ? tr("Updated") : tr("Failed"));
    if (success)
        row->bar->setValue(row->bar->maximum());
    checkDone();
}

void MultiUploadPanel::finishAdding()
{
    adding_ = false;
    checkDone();
}

void MultiUploadPanel::checkDone()
{
    if (adding_ || reported_ || !done())
        return;
    reported_ = true;
    emit finished(succeeded(), failed());
}

int MultiUploadPanel::succeeded() const
{
    return (int)std::count_if(rows_.begin(), rows_.end(),
                              [](const auto &row) { return row->finished && row->success; });
}

int MultiUploadPanel::failed() const
{
    return (int)std::count_if(rows_.begin(), rows_.end(),
                              [](const auto &row) { return row->finished && !row->success; });
}

bool MultiUploadPanel::done() const
{
    return !rows_.empty() &&
           std::all_of(rows_.begin(), rows_.end(), [](const auto &row) { return row->finished; });
}

QString MultiUploadPanel::stateText(int row) const
{
    if (row < 0 || row >= (int)rows_.size())
        return QString();
    return rows_[(size_t)row]->state->text();
}
