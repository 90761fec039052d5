// SPDX-License-Identifier: MIT
/*
 * The serial monitor of one board: what the board prints, a line to send with a chosen
 * line ending, clear, follow (pause when scrolled up), time stamps and "Save As...".
 *
 * The monitor follows the board by its identity rather than by one Board object: through
 * uploads, resets and reboots (the same Board comes back to its running shape) and through
 * an unplug long enough for the board to be dropped (a new Board with the same id). The
 * text stays; a marker line shows each upload, reset and reboot and each disconnection,
 * and the output resumes by itself when the board runs again.
 *
 * While the monitor is open the board's serial channel is on; closing the monitor turns it
 * off again, so boards nobody watches keep their ports free.
 */

#ifndef ORBFLASH_SERIAL_MONITOR_WINDOW_H
#define ORBFLASH_SERIAL_MONITOR_WINDOW_H

#include <functional>
#include <memory>

#include <QWidget>

class Board;
class Monitor;
class Task;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

class SerialMonitorWindow : public QWidget
{
    Q_OBJECT

public:
    /* Line endings added to a sent line, in the order of the ending list. */
    enum LineEnding { ENDING_NONE, ENDING_LF, ENDING_CR, ENDING_CRLF };

    /* Asks for a file name to save to: (parent, title, proposed path) → path, or empty. */
    using SaveChooser =
        std::function<QString(QWidget *parent, const QString &title, const QString &path)>;

    /* Monitors @board now and any later board of @monitor with the same id. */
    SerialMonitorWindow(Monitor *monitor, const std::shared_ptr<Board> &board,
                        QWidget *parent = nullptr);
    ~SerialMonitorWindow() override;

    /* Id of the followed board. */
    QString boardId() const { return board_id_; }
    /* The Board followed now; null while the board is gone. */
    std::shared_ptr<Board> board() const { return board_; }
    /* The text shown (markers and time stamps included). */
    QString text() const;
    bool following() const { return follow_; }

    /* Replaces the save dialog (tests); an empty function restores it. */
    void setSaveChooser(SaveChooser chooser) { save_chooser_ = std::move(chooser); }

    /* Writes the text to @path (UTF-8); false, with the reason logged, when it cannot. */
    bool saveTo(const QString &path);

public slots:
    /* Sends the typed line with the chosen ending and empties the input. */
    void sendLine();
    void clear();
    void saveAs();
    /* Follow on: the view shows the newest text; off: it stays where it is. */
    void setFollow(bool follow);
    void setTimestamps(bool timestamps);

protected:
    void showEvent(QShowEvent *ev) override;
    void closeEvent(QCloseEvent *ev) override;

private:
    enum class BoardState { RUNNING, BOOTLOADER, MISSING };

    void buildForm();
    void attach(const std::shared_ptr<Board> &board);
    void detach();
    void boardAdded(Board *board);
    void refreshState();
    void refreshControls();
    void appendText(const QString &text);
    void appendMarker(const QString &what);
    void insertText(const QString &text);
    void scrollToEnd();

    Monitor *monitor_;
    QString board_id_;
    std::shared_ptr<Board> board_;
    std::weak_ptr<Task> last_task_;
    BoardState state_ = BoardState::RUNNING;

    /* Line rate picked in the monitor (0: none yet). */
    unsigned int chosen_rate_ = 0;
    bool follow_ = true;
    bool timestamps_ = false;
    bool at_line_start_ = true;
    bool scrolling_ = false;

    QPlainTextEdit *view_;
    QCheckBox *connected_box_;
    QLabel *rate_label_;
    QComboBox *rate_box_;
    QCheckBox *timestamps_box_;
    QCheckBox *follow_box_;
    QPushButton *clear_button_;
    QPushButton *save_button_;
    QLabel *state_label_;
    QLineEdit *input_;
    QComboBox *ending_box_;
    QPushButton *send_button_;

    SaveChooser save_chooser_;
};

#endif
