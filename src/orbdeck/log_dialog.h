// SPDX-License-Identifier: MIT
/*
 * The log window: a free-standing, non-modal dialog with two views of the messages of the
 * libraries and of the application, one with errors and warnings only ("Errors") and one
 * with every line ("Full Log"). Each view keeps its 1000 most recent lines. Closing the
 * dialog only hides it; lines keep arriving while it is hidden.
 */

#ifndef ORBDECK_LOG_DIALOG_H
#define ORBDECK_LOG_DIALOG_H

#include <QDialog>

#include <memory>

class QKeyEvent;
class QPoint;
class Ui_LogDialog;

class LogDialog : public QDialog
{
    Q_OBJECT

    /* The generated form; held through a pointer so that users of this header need not
       see the generated header. */
    std::unique_ptr<Ui_LogDialog> ui;

public:
    /* Builds the form and titles the window "<application name> Log". */
    explicit LogDialog(QWidget *parent = nullptr, Qt::WindowFlags f = Qt::WindowFlags());
    ~LogDialog() override;

    /* The line shown for a message: msg alone when ctx is empty, else "[ctx] msg". Neither
       text is scanned for place markers, so "%1" or "%2" inside them stays as it is. */
    static QString formatLine(const QString &msg, const QString &ctx);
    /* The formatted line after the time it arrives, "HH:mm:ss " (local time). */
    static QString timedLine(const QString &msg, const QString &ctx);

public slots:
    /* Appends the timed line to the error view, then to the full view. Long lines wrap. */
    void appendError(const QString &msg, const QString &ctx);
    /* Appends the timed line to the full view only. */
    void appendDebug(const QString &msg, const QString &ctx);
    /* Empties both views. */
    void clearAll();

protected:
    /* Escape without modifiers hides the dialog; every other key that reaches the dialog
       is dropped, so Return or Enter never triggers a default button. */
    void keyPressEvent(QKeyEvent *ev) override;

private slots:
    /* Context menu of the view that asked: its standard menu plus "Clear" for that view. */
    void showLogContextMenu(const QPoint &pos);
};

#endif
