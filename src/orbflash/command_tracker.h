// SPDX-License-Identifier: MIT
/*
 * Follows the commands that the window starts on boards to their end, from the kind, the
 * phases and the outcome that the board library reports for each task:
 *
 * - a successful upload or reset is reported with what it did and how long it took
 *   ("Uploaded blink.hex to Teensy 3.2 (1234560) in 5.3 s");
 * - an upload that rebooted a running board and was then refused before writing (the
 *   firmware does not fit the model that the bootloader reported, or is too big for it)
 *   leaves the board's program untouched: the board is reset straight back into it,
 *   unless the board is set to stay in its bootloader after an upload, and that is
 *   reported with the library's reason and the board's real model.
 */

#ifndef ORBFLASH_COMMAND_TRACKER_H
#define ORBFLASH_COMMAND_TRACKER_H

#include <list>
#include <memory>

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <orbdeck/task.h>

class Board;

class CommandTracker : public QObject
{
    Q_OBJECT

public:
    explicit CommandTracker(QObject *parent = nullptr);
    ~CommandTracker() override;

    /* Follows @task of @board until it finishes; @firmware names the file being uploaded
       when there is one candidate (empty otherwise). With @report_success false, a success
       is left to the caller to report (one summary for many boards). */
    void follow(const std::shared_ptr<Board> &board, TaskInterface task,
                const QString &firmware = QString(), bool report_success = true);
    /* The firmware label given to follow() for the running command of @board. */
    QString firmwareOf(const Board *board) const;

    /* @task is a finished upload that a board refused before anything was written: the
       firmware does not fit the board's model or is too big for it. */
    static bool refusedBeforeWriting(const TaskInterface &task);
    /* "Teensy 3.2 (1234560)": the model once known (else the description) and the serial
       number, with the user's name in front when it has one. */
    static QString boardTitle(const Board &board);

signals:
    /* A command ended well; @report says what it did. */
    void succeeded(const QString &report);
    /* An upload was refused and @board's program restarted (or left in the bootloader, as
       the board is set to); @report says so with the reason. */
    void refused(Board *board, const QString &report);

private:
    struct Followed;
    void finished(Followed *followed, bool success, std::shared_ptr<void> result);
    void restartProgram(const std::shared_ptr<Board> &board, const QString &reason);
    void forget(Followed *followed);

    std::list<std::unique_ptr<Followed>> followed_;
};

#endif
