// SPDX-License-Identifier: MIT
#include "automation.h"

#include <stdio.h>

#include <memory>

#include <QAction>
#include <QCoreApplication>
#include <QProgressBar>
#include <QTimer>

#include <orbdeck/board.h>

#include "updater_window.h"

bool automationAutoCloseDialogs()
{
    return qEnvironmentVariableIsSet("ORBFLASH_AUTOCLOSE_DIALOGS");
}

namespace
{

void finish(int code, const char *what)
{
    fprintf(stderr, "orbflash: automated upload %s\n", what);
    QCoreApplication::exit(code);
}

/* Closes the window once the selected board's upload reports progress, saying yes to the
   question asked then. */
void quitDuringUpload(UpdaterWindow *window)
{
    window->setConfirmation([](QWidget *, const QString &title, const QString &text) {
        fprintf(stderr, "orbflash: question: %s: %s\n", title.toLocal8Bit().constData(),
                text.toLocal8Bit().constData());
        return true;
    });
    auto *bar = window->findChild<QProgressBar *>(QStringLiteral("taskProgress"));
    if (!bar)
        return;
    auto closing = std::make_shared<bool>(false);
    QObject::connect(bar, &QProgressBar::valueChanged, window, [window, closing](int value) {
        if (*closing || value <= 0)
            return;
        *closing = true;
        QTimer::singleShot(0, window, [window]() { window->close(); });
    });
}

} // namespace

void installAutomation(UpdaterWindow *window)
{
    const QString file = qEnvironmentVariable("ORBFLASH_TEST_UPLOAD");
    if (file.isEmpty())
        return;

    window->setFileChooser(
        [file](QWidget *, const QString &, const QString &, const QString &) { return file; });

    bool ok = false;
    int timeout = qEnvironmentVariableIntValue("ORBFLASH_TEST_TIMEOUT", &ok);
    QTimer::singleShot(ok && timeout > 0 ? timeout : 120000, window,
                       []() { finish(4, "timed out"); });

    auto *action = window->findChild<QAction *>(QStringLiteral("actionUpload"));
    if (!action) {
        QTimer::singleShot(0, window, []() { finish(4, "found no upload action"); });
        return;
    }

    // The action is enabled when a board that can take an upload is selected and idle, and
    // disabled while its command runs: enabled → start, disabled → running, enabled → done.
    enum class Step { WAITING, RUNNING, DONE };
    auto step = std::make_shared<Step>(Step::WAITING);
    auto done = [window]() {
        // Queued: the board records the uploaded firmware in a handler of the same finished
        // notification that made it idle, which runs after this one.
        QTimer::singleShot(0, window, [window]() {
            auto board = window->currentBoard();
            if (board && !board->firmwareName().isEmpty())
                finish(0, "succeeded");
            else
                finish(3, "failed");
        });
    };
    auto follow = [window, action, step, done]() {
        if (*step == Step::WAITING && action->isEnabled()) {
            *step = Step::RUNNING;
            // Queued: the board is still being set up by the signal that got us here.
            QTimer::singleShot(0, window, [window, action, step, done]() {
                window->uploadNewToCurrent();
                // A command that failed at once never disabled the action.
                if (action->isEnabled()) {
                    *step = Step::DONE;
                    done();
                }
            });
        } else if (*step == Step::RUNNING && action->isEnabled() && window->currentBoard() &&
                   window->currentBoard()->runningTask().status() == 0) {
            *step = Step::DONE;
            done();
        }
    };
    QObject::connect(action, &QAction::changed, window, follow);
    QTimer::singleShot(0, window, follow);

    if (qEnvironmentVariableIsSet("ORBFLASH_TEST_QUIT_DURING_UPLOAD"))
        quitDuringUpload(window);
}
