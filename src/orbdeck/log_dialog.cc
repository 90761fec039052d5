// SPDX-License-Identifier: MIT
#include "log_dialog.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPlainTextEdit>
#include <QTextCursor>
#include <QTime>

#include "ui_log_dialog.h"

LogDialog::LogDialog(QWidget *parent, Qt::WindowFlags f)
    : QDialog(parent, f), ui(std::make_unique<Ui_LogDialog>())
{
    ui->setupUi(this);
    setWindowTitle(tr("%1 Log").arg(QCoreApplication::applicationName()));

    connect(ui->closeButton, &QPushButton::clicked, this, &LogDialog::close);
    connect(ui->clearButton, &QPushButton::clicked, this, &LogDialog::clearAll);
    connect(ui->errorLogText, &QPlainTextEdit::customContextMenuRequested, this,
            &LogDialog::showLogContextMenu);
    connect(ui->fullLogText, &QPlainTextEdit::customContextMenuRequested, this,
            &LogDialog::showLogContextMenu);
}

LogDialog::~LogDialog() = default;

QString LogDialog::formatLine(const QString &msg, const QString &ctx)
{
    if (ctx.isEmpty())
        return msg;
    // One multi-argument pass: markers inside ctx or msg are never substituted.
    return QStringLiteral("[%1] %2").arg(ctx, msg);
}

QString LogDialog::timedLine(const QString &msg, const QString &ctx)
{
    return QTime::currentTime().toString(QStringLiteral("HH:mm:ss ")) + formatLine(msg, ctx);
}

/* Appends one block. A view that has never been shown scrolls to its text cursor when it
   first appears: a hidden view keeps the cursor at the end, so it opens at the newest
   lines. A selection that the user made before the view was hidden (its tab left) stays. */
static void appendLine(QPlainTextEdit *edit, const QString &line)
{
    edit->appendPlainText(line);
    if (!edit->isVisible() && !edit->textCursor().hasSelection()) {
        QTextCursor cursor(edit->document());
        cursor.movePosition(QTextCursor::End);
        edit->setTextCursor(cursor);
    }
}

void LogDialog::appendError(const QString &msg, const QString &ctx)
{
    const QString line = timedLine(msg, ctx);
    appendLine(ui->errorLogText, line);
    appendLine(ui->fullLogText, line);
}

void LogDialog::appendDebug(const QString &msg, const QString &ctx)
{
    appendLine(ui->fullLogText, timedLine(msg, ctx));
}

void LogDialog::clearAll()
{
    ui->errorLogText->clear();
    ui->fullLogText->clear();
}

void LogDialog::keyPressEvent(QKeyEvent *ev)
{
    if (ev->key() == Qt::Key_Escape && ev->modifiers() == Qt::NoModifier)
        close();
    // Anything else is dropped on purpose: the base class would turn Return and Enter
    // into a click of the default button and Escape with modifiers into a reject.
}

void LogDialog::showLogContextMenu(const QPoint &pos)
{
    auto *edit = qobject_cast<QPlainTextEdit *>(sender());
    if (!edit)
        return;

    std::unique_ptr<QMenu> menu(edit->createStandardContextMenu());
    QAction *clear = menu->addAction(tr("Clear"));
    connect(clear, &QAction::triggered, edit, &QPlainTextEdit::clear);
    menu->exec(edit->viewport()->mapToGlobal(pos));
}
