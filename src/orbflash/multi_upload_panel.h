// SPDX-License-Identifier: MIT
/*
 * The panel of an upload to several boards: one line per board with its name, a progress
 * bar and its state, following each board's upload task. When every task has finished it
 * emits finished() with the counts, from which the window writes its summary.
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
    /* Adds a line for a board that was not tried, with the reason. */
    void addFailure(const QString &name, const QString &reason);
    /* No more lines follow: finished() comes once every line has finished (at once when
       they all have already). */
    void finishAdding();

    int boardCount() const { return (int)rows_.size(); }
    int succeeded() const;
    int failed() const;
    bool done() const;
    /* State text of line @row ("Updated", "Failed", a progress action...). */
    QString stateText(int row) const;

signals:
    void finished(int succeeded, int failed);

private:
    struct Row;
    Row *addRow(const QString &name);
    void rowFinished(Row *row, bool success);
    void checkDone();

    QGridLayout *grid_;
    std::vector<std::unique_ptr<Row>> rows_;
    bool adding_ = true;
    bool reported_ = false;
};

#endif
