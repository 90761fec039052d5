// SPDX-License-Identifier: MIT
/*
 * The updater's main window: a drop-down list of boards, Upload and Reset commands for the
 * selected board, the progress of its running command, and error messages shown for a few
 * seconds in the status bar.
 */

#ifndef ORBFLASH_UPDATER_WINDOW_H
#define ORBFLASH_UPDATER_WINDOW_H

#include <QHash>
#include <QMainWindow>
#include <QPointer>
#include <QSortFilterProxyModel>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>

#include <orbdeck/database.h>
#include <orbdeck/firmware_load_task.h>

class AutoUploader;
class Board;
class CommandTracker;
class Monitor;
class MultiUploadPanel;
class SerialMonitorWindow;
class Ui_UpdaterWindow;
class QAction;
class QCheckBox;
class QLabel;
class QMenu;
class QMimeData;
class QPushButton;
class QShortcut;
class QToolButton;

/* Shows each board of the list by its name and state ("Teensy 3.2 · 1234560 · running"),
   also to screen readers, sorted by USB location; every other column and role comes from
   the board list model unchanged. */
class UpdaterWindowModelFilter : public QSortFilterProxyModel
{
public:
    explicit UpdaterWindowModelFilter(QObject *parent = nullptr);

    /* The list entry of @board. */
    static QString entryText(const Board &board);

    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

protected:
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;
};

class UpdaterWindow : public QMainWindow
{
    Q_OBJECT

    std::unique_ptr<Ui_UpdaterWindow> ui;
    Monitor *monitor_;
    UpdaterWindowModelFilter monitor_model_;
    std::shared_ptr<Board> current_board_;

public:
    /* Asks for a firmware file: (parent, title, start directory, filter) → chosen path, or
       an empty text when the user cancelled. */
    using FileChooser = std::function<QString(QWidget *parent, const QString &title,
                                              const QString &dir, const QString &filter)>;
    /* Asks a yes/no question: (parent, title, text) → true for yes. */
    using Confirmation =
        std::function<bool(QWidget *parent, const QString &title, const QString &text)>;

    /* Takes the board list model from the application object, which must have started it. */
    explicit UpdaterWindow(QWidget *parent = nullptr);
    ~UpdaterWindow() override;

    /* Replaces the open-file dialog used by uploadNewToCurrent() (tests, automation); an
       empty function restores the standard dialog. */
    void setFileChooser(FileChooser chooser);
    /* Replaces the question asked before quitting during an upload (tests, automation); an
       empty function restores the standard message box. */
    void setConfirmation(Confirmation confirmation);
    /* The selected board, or null. */
    std::shared_ptr<Board> currentBoard() const { return current_board_; }

    /* Uploads @files (candidates for the board's model) to the selected board, loading
       them off the GUI thread. */
    void uploadFilesToCurrent(const QStringList &files);
    /* The serial monitor of the board with id @id, if one was opened. */
    SerialMonitorWindow *serialMonitor(const QString &id) const;
    MultiUploadPanel *multiUploadPanel() const { return multi_panel_; }
    AutoUploader *autoUploader() const { return auto_uploader_; }
    /* The text of the error line under the buttons (empty when hidden). */
    QString errorText() const;
    /* True when nothing would be lost by quitting now, or the user agrees to quit while
       an upload runs. */
    bool confirmQuit();

public slots:
    /* Shows msg whole in the error line under the buttons (also its accessible name). */
    void showErrorMessage(const QString &msg);
    /* Asks for a firmware file and uploads it to the selected board. */
    void uploadNewToCurrent();
    /* Resets the selected board. */
    void resetCurrent();
    /* Stops the selected board's running command (the library task's cancellation). */
    void cancelCurrent();
    void openWebsite();
    void openBugReports();
    /* Uploads the selected board's last firmware again, read again from disk. */
    void uploadAgainToCurrent();
    /* Asks for a firmware file and uploads it to every board present that it fits. */
    void uploadToAllCompatible();
    /* Shows the serial monitor of the selected board (one window per board). */
    void openSerialMonitor();
    /* The selected board's Auto setting: while on, a new version of its last firmware is
       uploaded at once. */
    void setAutoUpload(bool enable);
    /* Gives the selected board the name @name (its tag, kept in its settings); an empty
       name removes it. */
    void renameCurrent(const QString &name);
    /* Asks for a new name of the selected board. */
    void askRenameCurrent();
    /* Quits, after confirmQuit(). */
    void quitApplication();

protected:
    /* Drops status-tip events, so that hovering menu entries never hides an error. */
    bool event(QEvent *ev) override;
    bool eventFilter(QObject *obj, QEvent *ev) override;
    void closeEvent(QCloseEvent *ev) override;
    void dragEnterEvent(QDragEnterEvent *ev) override;
    void dragLeaveEvent(QDragLeaveEvent *ev) override;
    void dropEvent(QDropEvent *ev) override;

private slots:
    void currentChanged(int index);

private:
    void buildExtras();
    void buildMenus();
    void changeCurrentBoard(Board *board);
    void refreshActions();
    void refreshProgress();
    void refreshRecentMenu();
    void refreshAutoWatch();
    void refreshPopupWidth();
    void refreshHint();
    void buildProgressPage();
    /* What the bar says in the task's phase (@firmware: the file being written, if known). */
    static QString phaseText(const TaskInterface &task, const QString &firmware);
    void fitCommandButtons();
    void showAutoProblem(const QString &reason);
    static QString firstRunHint();
    /* The store of the window's own settings (none before the model was started). */
    DatabaseInterface windowSettings() const;
    QString browseFirmwareFilter() const;
    QString chooseFirmware(const QString &dir);
    bool isFirmwareFile(const QString &path) const;
    /* The dropped files, or empty with the reason for refusing them in @refusal. */
    QStringList droppedFirmwares(const QMimeData *mime, QString *refusal) const;
    void showDropTarget(const QString &text);
    void hideDropTarget();
    void clearError();
    void fitErrorLine();
    /* Loads @files off the GUI thread; @then runs on the GUI thread with the images. */
    void loadFirmwares(const QStringList &files, std::function<void(const FirmwareList &)> then);
    /* The selected board runs a command or loads a file for one. */
    bool currentBoardBusy() const;
    void autoFileReady(const QString &path);
    void startPendingAutoUpload();
    void uploadToAll(const FirmwareList &fws);
    void multiUploadFinished(int succeeded, int failed, int skipped);

    FileChooser file_chooser_;
    Confirmation confirmation_;

    QToolButton *serial_button_ = nullptr;
    QCheckBox *auto_box_ = nullptr;
    QLabel *error_label_ = nullptr;
    QLabel *hint_label_ = nullptr;
    QLabel *drop_target_ = nullptr;
    MultiUploadPanel *multi_panel_ = nullptr;
    QAction *action_upload_again_ = nullptr;
    QAction *action_upload_all_ = nullptr;
    QAction *action_serial_ = nullptr;
    QAction *action_other_devices_ = nullptr;
    QAction *action_rename_ = nullptr;
    QMenu *recent_menu_ = nullptr;
    AutoUploader *auto_uploader_ = nullptr;
    CommandTracker *tracker_ = nullptr;
    QPushButton *cancel_button_ = nullptr;
    QShortcut *cancel_shortcut_ = nullptr;
    QTimer button_clock_;
    /* A new version seen while the board was busy; uploaded once it is idle. */
    QString pending_auto_path_;
    QHash<QString, QPointer<SerialMonitorWindow>> serial_monitors_;
};

#endif
