// SPDX-License-Identifier: MIT
/*
 * The panel of an upload to several boards: one line per board with its name, a progress
 * bar and its state, following each board's upload task through the phases that the board
 * library reports (a board waiting for its button says so), and a line for each board left
 * alone. Every board ends updated, failed (with the reason) or skipped (with the reason: a
 * board of another model, also one that an upload found to be one and whose program was
 * restarted). When every task has finished it emits finished() with the counts, from which
 * the window writes its summary. The panel can be closed once it is done.
 */

#ifndef ORBFLASH_MULTI_UPLOAD_PANEL_H
#define ORBFLASH_MULTI_UPLOAD_PANEL_H

#include <memory>
#include <vector>

#include <QGroupBox>

#include <orbdeck/task.h>

class Board;
class QGridLayout;
class QLabel;
class QProgressBar;
class QPushButton;

class MultiUploadPanel : public QGroupBox
{
    Q_OBJECT

public:
    explicit MultiUploadPanel(QWidget *parent = nullptr);
    ~MultiUploadPanel() override;

    /* Forgets every line (the panel is hidden until the next addBoard()). */
    void reset();
    /* Adds a line for @board, which runs (or has failed at once) @task. */
    void addBoard(const std::shared_ptr<Board> &board, TaskInterface task);
    /* Adds a line for a board that was not tried, with the reason: a failure. */
    void addFailure(const QString &name, const QString &reason);
    /* Adds a line for a board of model @model that the firmware does not fit. */
    void addSkipped(const QString &name, const QString &model);
    /* No more lines follow: finished() comes once every line has finished (at once when
       they all have already). */
    void finishAdding();

    int boardCount() const { return (int)rows_.size(); }
    /* Lines of boards that were tried (or found busy), not skipped. */
    int triedCount() const;
    int succeeded() const;
    int failed() const;
    int skipped() const;
    bool done() const;
    /* State text of line @row ("Updated", "Failed", a progress action...). */
    QString stateText(int row) const;

signals:
    void finished(int succeeded, int failed, int skipped);

private:
    enum class Outcome { RUNNING, UPDATED, FAILED, SKIPPED };
    struct Row;
    Row *addRow(const QString &name);
    void rowFinished(Row *row, bool success);
    void endRow(Row *row, Outcome outcome, const QString &text, const QString &reason);
    void checkDone();
    int count(Outcome outcome) const;

    QGridLayout *grid_;
    QPushButton *close_button_;
    std::vector<std::unique_ptr<Row>> rows_;
    bool adding_ = true;
    bool reported_ = false;
};

#endif
