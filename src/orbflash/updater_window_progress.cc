// SPDX-License-Identifier: MIT
/* The updater window's progress page: what the selected board's running command does, in
   the phases that the board library reports, its progress, the hint for a board that waits
   for its button, and Cancel. */

#include <algorithm>
#include <limits>

#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>

#include <liborb/board.h>
#include <liborb/system.h>
#include <orbdeck/board.h>

#include "command_tracker.h"
#include "ui_updater_window.h"
#include "updater_window.h"

void UpdaterWindow::refreshProgress()
{
    if (!current_board_)
        return;
    TaskInterface task = current_board_->runningTask();
    int status = task.status();
    const bool busy = status == ORB_TASK_STATUS_PENDING || status == ORB_TASK_STATUS_RUNNING;
    cancel_button_->setEnabled(busy);
    cancel_shortcut_->setEnabled(busy);
    if (!busy) {
        ui->stackedWidget->setCurrentIndex(0);
        button_clock_.stop();
        return;
    }
    ui->stackedWidget->setCurrentIndex(1);
    ui->taskProgress->setTextVisible(true);
    const QString text = phaseText(task, tracker_->firmwareOf(current_board_.get()));
    ui->taskProgress->setFormat(text);
    // Room for the whole text on one line, at any font (the window grows for it).
    const int needed = ui->taskProgress->fontMetrics().horizontalAdvance(
                           QString(text).replace(QLatin1String("%p"), QLatin1String("100"))) +
                       4 * ui->taskProgress->fontMetrics().averageCharWidth();
    if (needed > ui->taskProgress->minimumWidth())
        ui->taskProgress->setMinimumWidth(needed);
    const orb_task_phase phase = task.phase();
    if (phase == ORB_TASK_PHASE_WRITING && task.progressMaximum()) {
        // The bar counts in int; firmware images stay far below that limit anyway.
        const uint64_t limit = (uint64_t)std::numeric_limits<int>::max();
        ui->taskProgress->setRange(0, (int)std::min(task.progressMaximum(), limit));
        ui->taskProgress->setValue((int)std::min(task.progress(), limit));
    } else {
        ui->taskProgress->setRange(0, 1);
        ui->taskProgress->setValue(phase >= ORB_TASK_PHASE_RESETTING ? 1 : 0);
    }
    ui->taskProgress->setAccessibleDescription(ui->taskProgress->text());
    if (phase == ORB_TASK_PHASE_WAITING_BUTTON) {
        if (!button_clock_.isActive())
            button_clock_.start();
    } else {
        button_clock_.stop();
    }
}

QString UpdaterWindow::phaseText(const TaskInterface &task, const QString &firmware)
{
    switch (task.phase()) {
    case ORB_TASK_PHASE_REBOOTING:
        return tr("Rebooting the board...");
    case ORB_TASK_PHASE_WAITING_BOOTLOADER:
        return tr("Waiting for the bootloader...");
    case ORB_TASK_PHASE_WAITING_BUTTON: {
        // Counted from the reboot request, which went unanswered for the hint's delay.
        const uint64_t now = orb_millis();
        const uint64_t since =
            task.phaseStarted() - std::min<uint64_t>(task.phaseStarted(), ORB_BUTTON_HINT_DELAY);
        return tr("Press the button on the board (%1 s)").arg((now - since) / 1000);
    }
    case ORB_TASK_PHASE_WRITING:
        return firmware.isEmpty() ? tr("Writing %p%") : tr("Writing %1: %p%").arg(firmware);
    case ORB_TASK_PHASE_RESETTING:
        return tr("Resetting...");
    case ORB_TASK_PHASE_WAITING_PROGRAM:
        return tr("Waiting for the program to start...");
    case ORB_TASK_PHASE_NONE:
    case ORB_TASK_PHASE_DONE:
        break;
    }
    return tr("Starting...");
}

void UpdaterWindow::cancelCurrent()
{
    if (current_board_)
        current_board_->runningTask().cancel();
}

void UpdaterWindow::buildProgressPage()
{
    // Cancel beside the bar: the bar's page is the one shown while a command runs.
    auto *page = ui->taskProgress->parentWidget();
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    ui->verticalLayout_2->removeWidget(ui->taskProgress);
    row->addWidget(ui->taskProgress, 1);
    cancel_button_ = new QPushButton(tr("Cancel"), page);
    cancel_button_->setObjectName(QStringLiteral("cancelButton"));
    cancel_button_->setToolTip(tr("Stop the command (Esc); a board stopped in its bootloader "
                                  "takes the next upload"));
    row->addWidget(cancel_button_);
    ui->verticalLayout_2->insertLayout(0, row);
    connect(cancel_button_, &QPushButton::clicked, this, &UpdaterWindow::cancelCurrent);
    cancel_shortcut_ = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    cancel_shortcut_->setEnabled(false);
    connect(cancel_shortcut_, &QShortcut::activated, this, &UpdaterWindow::cancelCurrent);

    // The time shown with the button hint goes on while the board waits.
    button_clock_.setInterval(1000);
    connect(&button_clock_, &QTimer::timeout, this, &UpdaterWindow::refreshProgress);
}
