// SPDX-License-Identifier: MIT
/*
 * The serial monitor of one board: what the board prints, a line to send with a chosen
 * line ending, clear, follow (pause when scrolled up), time stamps, find, a font size of
 * its own and "Save As...".
 *
 * A board may print thousands of lines a second: what arrives is gathered and added to the
 * scroll-back (a SerialLineStore drawn by a SerialTextView, bounded by lines and by size,
 * long lines cut) at most about 30 times a second.
 *
 * The monitor follows the board by its identity rather than by one Board object: through
 * uploads, resets and reboots (the same Board comes back to its running shape) and through
 * an unplug long enough for the board to be dropped (a new Board with the same id). The
 * text stays; a marker line shows each upload, reset and reboot and each disconnection,
 * and the output resumes by itself when the board runs again.
 *
 * While the monitor is open (and Connected is ticked) a serial follower of the board
 * library holds the board's serial interface: it follows the board by its identity through
 * re-enumeration and drops, and its descriptor wakes the GUI thread's event loop. Closing
 * the monitor frees the follower, so boards nobody watches keep their ports free.
 */

#ifndef ORBFLASH_SERIAL_MONITOR_WINDOW_H
#define ORBFLASH_SERIAL_MONITOR_WINDOW_H

#include <functional>
#include <memory>

#include <QTextDecoder>
#include <QTimer>
#include <QWidget>

#include <liborb/serial_follower.h>
#include <orbdeck/descriptor_notifier.h>
#include <orbdeck/serial_line_store.h>

class Board;
class Monitor;
class Task;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class SerialTextView;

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
    /* The monitor holds the board's serial interface open now. */
    bool connected() const { return connected_; }
    /* Point size of the text. */
    int fontSize() const;
    /* Time between two additions to the scroll-back. */
    static constexpr int APPEND_INTERVAL_MS = 33;
    /* Font sizes the zoom keys go between. */
    static constexpr int MIN_FONT_SIZE = 6;
    static constexpr int MAX_FONT_SIZE = 48;

    /* Replaces the save dialog (tests); an empty function restores it. */
    void setSaveChooser(SaveChooser chooser) { save_chooser_ = std::move(chooser); }

    /* Writes the text to @path (UTF-8), replacing a regular file but nothing else; false,
       with the reason logged and shown, when it cannot. */
    bool saveTo(const QString &path);

public slots:
    /* Sends the typed line with the chosen ending and empties the input. */
    void sendLine();
    void clear();
    void saveAs();
    /* Follow on: the view shows the newest text; off: it stays where it is. */
    void setFollow(bool follow);
    void setTimestamps(bool timestamps);
    /* Shows the find bar and puts the cursor in it. */
    void showFind();
    /* Selects the next (or previous) match of the find bar's text; false when none. */
    bool findNext(bool backward = false);
    /* Makes the text larger or smaller by @steps points (0: the system's size again). */
    void zoom(int steps);

protected:
    /* Esc in the find bar closes it; Shift+Return finds backwards. */
    bool eventFilter(QObject *watched, QEvent *ev) override;
    void showEvent(QShowEvent *ev) override;
    void closeEvent(QCloseEvent *ev) override;

private:
    enum class BoardState { RUNNING, BOOTLOADER, MISSING };

    void buildForm();
    void buildFindBar();
    void applyFont(int size);
    void refreshTitle();
    void attach(const std::shared_ptr<Board> &board);
    void detach();
    void boardAdded(Board *board);
    void refreshState();
    void refreshControls();
    void appendText(const QString &text);
    void appendMarker(const QString &what);
    void insertText(const QString &text);
    void flushPending();
    void startFollowing();
    void stopFollowing();
    /* Takes the follower's events: text, and the link opened or lost. */
    void processFollower();
    void showNotice(const QString &text);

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
    /* Connected is ticked: follow the board while the monitor is shown. */
    bool want_connected_ = true;
    bool connected_ = false;
    orb_serial_follower *follower_ = nullptr;
    DescriptorNotifier follower_notifier_;
    std::unique_ptr<QTextDecoder> decoder_;
    /* Point size chosen with the zoom keys (0: the system's fixed-width font size). */
    int font_size_ = 0;

    SerialLineStore lines_;
    /* Text received since the last addition to the scroll-back. */
    QString pending_;
    QTimer append_timer_;

    SerialTextView *view_;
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
    QLabel *notice_label_;
    QWidget *find_bar_;
    QLineEdit *find_input_;
    QLabel *find_state_;

    SaveChooser save_chooser_;
};

#endif
