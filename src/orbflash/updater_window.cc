// SPDX-License-Identifier: MIT
#include "updater_window.h"

#include <limits>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDragEnterEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QInputDialog>
#include <QPushButton>
#include <QShortcut>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPixmap>
#include <QScrollBar>
#include <QTabWidget>
#include <QUrl>

#include <liborb/board.h>
#include <orbdeck/board.h>
#include <orbdeck/log_dialog.h>
#include <orbdeck/monitor.h>

#include "auto_uploader.h"
#include "command_tracker.h"
#include "multi_upload_panel.h"
#include "orbflash.h"
#include "orbflash_config.h"
#include "serial_monitor_window.h"
#include "settings_store.h"
#include "ui_updater_window.h"

namespace
{

// A pending upload counts as well as a running one, so confirmQuit() also asks about an upload
// that was accepted but has not begun. Resets and other kinds of task do not count.
bool isUploadTask(const TaskInterface &task)
{
    return (task.status() == ORB_TASK_STATUS_PENDING || task.status() == ORB_TASK_STATUS_RUNNING) &&
           task.kind() == ORB_TASK_KIND_UPLOAD;
}

/* Settings key of the window's size and place. */
const QString GEOMETRY_KEY = QStringLiteral("updaterWindow/geometry");

/* The size of the command buttons at the default font. */
constexpr int BUTTON_WIDTH = 64;
constexpr int BUTTON_HEIGHT = 60;
constexpr int BUTTON_ICON = 32;

/* What the board is doing, in a word, from its library status and capabilities. */
QString stateWord(const Board &board)
{
    // Only an online board goes on to the capability tests below; a missing or dropped one gets
    // its word here, whatever capabilities it still lists.
    switch (orb_board_get_status(board.orbBoard())) {
    case ORB_BOARD_STATUS_ONLINE:
        break;
    case ORB_BOARD_STATUS_MISSING:
    case ORB_BOARD_STATUS_DROPPED:
        return UpdaterWindow::tr("missing");
    }
    // The order decides when a board has both capabilities: it reads "running", not "bootloader".
    // A board with neither is just "available".
    if (board.hasCapability(ORB_BOARD_CAPABILITY_RUN))
        return UpdaterWindow::tr("running");
    if (board.hasCapability(ORB_BOARD_CAPABILITY_UPLOAD))
        return UpdaterWindow::tr("bootloader");
    return UpdaterWindow::tr("available");
}

} // namespace

UpdaterWindowModelFilter::UpdaterWindowModelFilter(QObject *parent) : QSortFilterProxyModel(parent)
{
    setDynamicSortFilter(true);
    // Dynamic sorting needs a sort column before it does anything. With column 0 set once here,
    // rows that arrive later are put in place through lessThan(); without it they would stay in
    // source order.
    sort(0);
}

// The text of a board's entry in the combo box. A board named "Lamp" that runs its program reads
// "Lamp · running", and the word after the dot follows the board's state.
QString UpdaterWindowModelFilter::entryText(const Board &board)
{
    return QStringLiteral("%1 \u00b7 %2").arg(board.displayName(), stateWord(board));
}

// Replaces the source text only for the visible and the accessible text of column 0, so a screen
// reader hears what is shown. The other roles and columns, and rows that yield no board, pass
// through unchanged.
QVariant UpdaterWindowModelFilter::data(const QModelIndex &index, int role) const
{
    if (index.column() == 0 && (role == Qt::DisplayRole || role == Qt::AccessibleTextRole)) {
        if (auto board = Monitor::boardFromModel(this, index))
            return entryText(*board);
    }
    return QSortFilterProxyModel::data(index, role);
}

bool UpdaterWindowModelFilter::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    // The USB location does not change while a board reboots or is flashed, so the list
    // keeps its order; the id orders boards of one location (a hub's port reused).
    auto a = Monitor::boardFromModel(sourceModel(), left);
    auto b = Monitor::boardFromModel(sourceModel(), right);
    // Rows without a board keep their source order, so the comparison still gives an answer for
    // them.
    if (!a || !b)
        return left.row() < right.row();
    // This is a plain text comparison, not a numeric one: of two locations that differ only in a
    // last part "10" or "2", the one with "10" comes first. What matters is that the order is
    // stable.
    const int by_location = QString::compare(a->location(), b->location());
    if (by_location)
        return by_location < 0;
    return QString::compare(a->id(), b->id()) < 0;
}

UpdaterWindow::UpdaterWindow(QWidget *parent)
    : QMainWindow(parent), ui(std::make_unique<Ui_UpdaterWindow>()),
      monitor_(Orbflash::instance()->monitor())
{
    ui->setupUi(this);
    setWindowTitle(QCoreApplication::applicationName());

    if (QFile::exists(QStringLiteral(":/logo")))
        ui->logoLabel->setPixmap(QPixmap(QStringLiteral(":/logo")));

    // Both builders must run before the combo box gets its model: the selection that follows
    // reaches changeCurrentBoard(), which uses the buttons, actions and auto uploader without
    // checking that they exist.
    buildExtras();
    buildMenus();

    // Qt bounds the size by the window's minimum, so this asks for the smallest window that fits.
    // It holds for a first run; a stored geometry replaces it just below.
    resize(0, 0);
    const QByteArray geometry = windowSettings().get(GEOMETRY_KEY).toByteArray();
    if (!geometry.isEmpty())
        restoreGeometry(geometry);

    Orbflash *app = Orbflash::instance();
    connect(ui->actionUpload, &QAction::triggered, this, &UpdaterWindow::uploadNewToCurrent);
    connect(ui->actionReset, &QAction::triggered, this, &UpdaterWindow::resetCurrent);
    connect(ui->actionQuit, &QAction::triggered, this, &UpdaterWindow::quitApplication);
    connect(ui->actionOpenLog, &QAction::triggered, app, &Orbflash::showLogWindow);
    connect(ui->actionWebsite, &QAction::triggered, this, &UpdaterWindow::openWebsite);
    connect(ui->actionReportBug, &QAction::triggered, this, &UpdaterWindow::openBugReports);
    connect(ui->boardComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &UpdaterWindow::currentChanged);

    // The combo box is connected already, so its automatic selection of the first row
    // makes that board current.
    monitor_model_.setSourceModel(monitor_);
    ui->boardComboBox->setModel(&monitor_model_);
    connect(&monitor_model_, &QAbstractItemModel::rowsInserted, this,
            &UpdaterWindow::refreshPopupWidth);
    // A state change alters the entry's text, for instance from "running" to the longer
    // "bootloader", so the popup is measured again on changed data and not only on new rows.
    connect(&monitor_model_, &QAbstractItemModel::dataChanged, this,
            &UpdaterWindow::refreshPopupWidth);
    connect(&monitor_model_, &QAbstractItemModel::rowsInserted, this, &UpdaterWindow::refreshHint);
    connect(&monitor_model_, &QAbstractItemModel::rowsRemoved, this, &UpdaterWindow::refreshHint);
    // Boards that were in the monitor before these connections were made give no rowsInserted
    // here, so the width and the hint are set once by hand.
    refreshPopupWidth();
    refreshHint();

    connect(ui->uploadButton, &QToolButton::clicked, this, &UpdaterWindow::uploadNewToCurrent);
    connect(ui->resetButton, &QToolButton::clicked, this, &UpdaterWindow::resetCurrent);
    connect(app, &Orbflash::globalError, this,
            [this](const QString &msg, const QString &) { showErrorMessage(msg); });

    // With a board selected, changeCurrentBoard() has refreshed the actions already. With an empty
    // list no selection happens, and the buttons would keep the state the form gave them.
    if (!current_board_)
        refreshActions();
}

UpdaterWindow::~UpdaterWindow()
{
    // Saved while the widgets still exist. The settings store is reached through
    // Orbflash::instance(), so that object must still be there when the window goes.
    windowSettings().put(GEOMETRY_KEY, saveGeometry());
    // The combo box reports its model going away; no board may become current then.
    ui->boardComboBox->disconnect(this);
    // The board is shared and can outlive the window. QObject would drop these connections only in
    // its own destructor, after the members that the slots use are gone.
    if (current_board_)
        current_board_->disconnect(this);
}

void UpdaterWindow::buildExtras()
{
    serial_button_ = new QToolButton(this);
    serial_button_->setObjectName(QStringLiteral("serialButton"));
    serial_button_->setText(tr("Serial"));
    serial_button_->setIcon(QIcon(QStringLiteral(":/monitor")));
    serial_button_->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    ui->horizontalLayout->insertWidget(2, serial_button_);
    // Called after the serial button is created, so that all three command buttons get the same
    // treatment.
    fitCommandButtons();
    connect(serial_button_, &QToolButton::clicked, this, &UpdaterWindow::openSerialMonitor);

    auto_box_ = new QCheckBox(tr("Au&to"), this);
    auto_box_->setObjectName(QStringLiteral("autoCheckBox"));
    const QString auto_help =
        tr("Upload the board's last firmware again whenever its file changes on disk");
    auto_box_->setToolTip(auto_help);
    auto_box_->setAccessibleName(tr("Auto"));
    auto_box_->setAccessibleDescription(auto_help);
    connect(auto_box_, &QCheckBox::toggled, this, &UpdaterWindow::setAutoUpload);
    ui->verticalLayout->insertWidget(2, auto_box_);

    // The whole error, wrapped: the status bar cuts long texts at the window's edge.
    error_label_ = new QLabel(this);
    error_label_->setObjectName(QStringLiteral("errorLabel"));
    error_label_->setTextFormat(Qt::PlainText);
    error_label_->setWordWrap(true);
    error_label_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The form's red is for errors: the error line takes it, the status bar that now
    // reports what went well gets the usual colours.
    error_label_->setPalette(statusBar()->palette());
    // This must follow the line above: the label copies the status bar's palette first. In the
    // other order both would end up with the usual colours and errors would lose their red.
    statusBar()->setPalette(palette());
    error_label_->setToolTip(tr("Click to open the log"));
    error_label_->setAccessibleDescription(tr("Last error; click to open the log"));
    // QLabel has no clicked signal, so eventFilter() watches for the mouse release, and also for
    // resizes, which change the height that the wrapped text needs.
    error_label_->installEventFilter(this);
    error_label_->hide();
    ui->verticalLayout->insertWidget(3, error_label_);

    buildProgressPage();

    tracker_ = new CommandTracker(this);
    connect(tracker_, &CommandTracker::succeeded, this,
            [this](const QString &report) { statusBar()->showMessage(report); });
    connect(tracker_, &CommandTracker::refused, this,
            [](Board *, const QString &report) { Orbflash::instance()->reportError(report); });

    multi_panel_ = new MultiUploadPanel(this);
    ui->verticalLayout->insertWidget(4, multi_panel_);
    connect(multi_panel_, &MultiUploadPanel::finished, this, &UpdaterWindow::multiUploadFinished);

    drop_target_ = new QLabel(ui->centralwidget);
    drop_target_->setObjectName(QStringLiteral("dropTarget"));
    // It names the board (its tag, or what the device reports): shown as it is.
    drop_target_->setTextFormat(Qt::PlainText);
    drop_target_->setAlignment(Qt::AlignCenter);
    drop_target_->setWordWrap(true);
    drop_target_->setAutoFillBackground(true);
    drop_target_->setFrameStyle(QFrame::Box);
    drop_target_->setLineWidth(2);
    drop_target_->hide();
    setAcceptDrops(true);

    auto_uploader_ = new AutoUploader(this);
    connect(auto_uploader_, &AutoUploader::ready, this, &UpdaterWindow::autoFileReady);
    connect(auto_uploader_, &AutoUploader::unusable, this,
            [this](const QString &, const QString &reason) { showAutoProblem(reason); });

    // What to do when there is nothing to work on yet.
    hint_label_ = new QLabel(this);
    hint_label_->setObjectName(QStringLiteral("hintLabel"));
    hint_label_->setTextFormat(Qt::PlainText);
    hint_label_->setWordWrap(true);
    hint_label_->setText(firstRunHint());
    // Inserted last at position 2, the hint pushes the Auto box, the error line and the
    // multi-upload panel each one place down. Moving this insertion changes the order on screen.
    ui->verticalLayout->insertWidget(2, hint_label_);

    ui->boardComboBox->setAccessibleName(tr("Board"));
    ui->boardComboBox->view()->setTextElideMode(Qt::ElideNone);
    ui->uploadButton->setAccessibleName(tr("Upload"));
    ui->resetButton->setAccessibleName(tr("Reset"));
    serial_button_->setAccessibleName(tr("Serial monitor"));
    ui->taskProgress->setAccessibleName(tr("Progress"));
    // Each call places its second widget right after its first, so the calls form a chain and have
    // to stay in this order: board, Upload, Reset, Serial, Auto.
    setTabOrder(ui->boardComboBox, ui->uploadButton);
    setTabOrder(ui->uploadButton, ui->resetButton);
    setTabOrder(ui->resetButton, serial_button_);
    setTabOrder(serial_button_, auto_box_);
}

void UpdaterWindow::buildMenus()
{
    QMenu *menu = ui->menu_Actions;
    action_upload_again_ = new QAction(tr("Upload &Again"), this);
    action_upload_again_->setObjectName(QStringLiteral("actionUploadAgain"));
    action_upload_again_->setShortcut(QKeySequence(tr("Ctrl+Shift+U")));
    connect(action_upload_again_, &QAction::triggered, this, &UpdaterWindow::uploadAgainToCurrent);

    recent_menu_ = new QMenu(tr("Recent &Firmwares"), this);
    recent_menu_->setObjectName(QStringLiteral("menuRecentFirmwares"));

    action_upload_all_ = new QAction(tr("Upload to All &Compatible Boards..."), this);
    action_upload_all_->setObjectName(QStringLiteral("actionUploadAll"));
    connect(action_upload_all_, &QAction::triggered, this, &UpdaterWindow::uploadToAllCompatible);

    action_serial_ = new QAction(tr("&Serial Monitor"), this);
    action_serial_->setObjectName(QStringLiteral("actionSerialMonitor"));
    action_serial_->setShortcut(QKeySequence(tr("Ctrl+M")));
    connect(action_serial_, &QAction::triggered, this, &UpdaterWindow::openSerialMonitor);

    action_rename_ = new QAction(tr("Re&name Board..."), this);
    action_rename_->setObjectName(QStringLiteral("actionRenameBoard"));
    connect(action_rename_, &QAction::triggered, this, &UpdaterWindow::askRenameCurrent);

    action_other_devices_ = new QAction(tr("Show &Other Serial Devices"), this);
    action_other_devices_->setObjectName(QStringLiteral("actionShowOtherDevices"));
    action_other_devices_->setCheckable(true);
    // Set before toggled is connected, so that showing the monitor's present setting does not
    // write it back. The sense is inverted: a checked entry means that generic devices are not
    // ignored.
    action_other_devices_->setChecked(!monitor_->ignoreGeneric());
    connect(action_other_devices_, &QAction::toggled, this,
            [this](bool show) { monitor_->setIgnoreGeneric(!show); });

    // Actions: Upload, Upload Again, Recent, Upload to All, Reset, Serial, Rename, other
    // devices, Quit.
    menu->insertAction(ui->actionReset, action_upload_again_);
    menu->insertMenu(ui->actionReset, recent_menu_);
    menu->insertAction(ui->actionReset, action_upload_all_);
    menu->insertSeparator(ui->actionReset);
    QAction *quit_separator = nullptr;
    const QList<QAction *> actions = menu->actions();
    // Finds the entry just before Quit, so that the next insertions land above it. For a menu
    // ending in Reset, separator, Quit, that is the separator. The bound i + 1 keeps the
    // look-ahead inside the list. If Quit is absent or first, the pointer stays null and Qt
    // appends the entries at the end.
    for (int i = 0; i + 1 < actions.size(); i++) {
        if (actions[i + 1] == ui->actionQuit)
            quit_separator = actions[i];
    }
    menu->insertAction(quit_separator, action_serial_);
    menu->insertAction(quit_separator, action_rename_);
    menu->insertSeparator(quit_separator);
    menu->insertAction(quit_separator, action_other_devices_);
}

// Replaces the file dialog in chooseFirmware(). The function gets the parent, title, start path
// and filter, and returns the chosen path, or an empty string to cancel. An empty function brings
// the normal dialog back.
void UpdaterWindow::setFileChooser(FileChooser chooser)
{
    file_chooser_ = std::move(chooser);
}

// Replaces the message box in confirmQuit(). It is asked only while an upload is pending or
// running, and returns true to let the program quit.
void UpdaterWindow::setConfirmation(Confirmation confirmation)
{
    confirmation_ = std::move(confirmation);
}

void UpdaterWindow::showErrorMessage(const QString &msg)
{
    // The error line shows it whole; the status bar would only repeat it cut off.
    error_label_->setText(msg);
    error_label_->setAccessibleName(msg);
    // Shown before it is fitted, because fitErrorLine() returns at once for a hidden label.
    error_label_->show();
    fitErrorLine();
}

void UpdaterWindow::fitErrorLine()
{
    // Box layouts in a main window give a wrapping label the height of its plain size hint,
    // not the height its text needs at the width it gets: ask for that height as its
    // minimum, so the window grows to show all of it (again at each new width).
    if (error_label_->isHidden())
        return;
    const int needed = error_label_->heightForWidth(error_label_->width());
    // heightForWidth() can return -1 when there is no such height, and that must not become a
    // minimum. The comparison also ends the cycle in which a new minimum resizes the label, and
    // the resize calls this method again through eventFilter().
    if (needed > 0 && needed != error_label_->minimumHeight())
        error_label_->setMinimumHeight(needed);
}

QString UpdaterWindow::errorText() const
{
    return error_label_->isHidden() ? QString() : error_label_->text();
}

void UpdaterWindow::clearError()
{
    error_label_->hide();
    error_label_->clear();
    error_label_->setAccessibleName(QString());
    // The minimum belonged to the text just removed. A short message after a long one should start
    // from its own height.
    error_label_->setMinimumHeight(0);
}

bool UpdaterWindow::eventFilter(QObject *obj, QEvent *ev)
{
    if (obj == error_label_ && ev->type() == QEvent::Resize)
        fitErrorLine();
    if (obj == error_label_ && ev->type() == QEvent::MouseButtonRelease) {
        Orbflash::instance()->showLogWindow();
        // The tab widget is looked up by its object name. If the log dialog has none of that name,
        // the dialog still opens on whatever tab it had.
        if (auto *tabs = Orbflash::instance()->logDialog()->findChild<QTabWidget *>(
                QStringLiteral("tabWidget")))
            tabs->setCurrentIndex(0);
        // The event is watched, not consumed: the label still gets the release, which it needs to
        // finish selecting text with the mouse.
        return false;
    }
    return QMainWindow::eventFilter(obj, ev);
}

// Returns an empty string when the user cancels. The callers pass the path of the board's last
// firmware as the start path; Qt's dialog then opens in its folder with that file selected.
QString UpdaterWindow::chooseFirmware(const QString &dir)
{
    const QString title = tr("Select a firmware for this device");
    const QString filter = browseFirmwareFilter();
    if (file_chooser_)
        return file_chooser_(this, title, dir, filter);
    return QFileDialog::getOpenFileName(this, title, dir, filter);
}

void UpdaterWindow::uploadNewToCurrent()
{
    if (!current_board_)
        return;
    // The dialog runs an event loop: keep the board that it was opened for.
    std::shared_ptr<Board> board = current_board_;

    QString filename = chooseFirmware(board->firmware());
    if (filename.isEmpty())
        return;
    // While the dialog was open the board may have been unplugged or another one selected. The
    // chosen file was meant for the old board, so it is dropped rather than sent to the new one.
    if (board == current_board_)
        uploadFilesToCurrent({filename});
}

// The common path of a new upload, Upload Again, a recent firmware and Auto. Old messages are
// cleared first, so what is shown afterwards belongs to this upload.
void UpdaterWindow::uploadFilesToCurrent(const QStringList &files)
{
    if (!current_board_ || files.isEmpty())
        return;
    clearError();
    statusBar()->clearMessage();
    TaskInterface task = current_board_->uploadFiles(files);
    tracker_->follow(current_board_, task,
                     files.size() == 1 ? QFileInfo(files.front()).fileName() : QString());
    // Started only after the tracker follows the task, so that the tracker is in place even for a
    // task that ends at once.
    task.start();
}

// Loads the files in a task and calls the given function only if that succeeds; on failure the
// function is not called at all. The call comes later, after this method has returned, so it must
// not capture references to the caller's locals.
void UpdaterWindow::loadFirmwares(const QStringList &files,
                                  std::function<void(const FirmwareList &)> then)
{
    clearError();
    TaskInterface load = make_task<FirmwareLoadTask>(files);
    // Reports from the loading thread, queued here; gone with the window.
    auto *watcher = new TaskWatcher(this);
    connect(watcher, &TaskWatcher::finished, this,
            [watcher, load, then](bool success, std::shared_ptr<void>) {
                if (success)
                    then(FirmwareLoadTask::firmwares(load));
                // Done on success and on failure, so no watcher piles up for each load. It has to
                // be deferred, because this runs inside a signal of the watcher itself.
                watcher->deleteLater();
            });
    watcher->setTask(&load);
    load.start();
}

// Any task status other than ready counts as busy. Without a board the answer is false, so callers
// must test current_board_ themselves before they act on it.
bool UpdaterWindow::currentBoardBusy() const
{
    return current_board_ && current_board_->runningTask().status() != ORB_TASK_STATUS_READY;
}

void UpdaterWindow::uploadAgainToCurrent()
{
    if (!current_board_ || current_board_->firmware().isEmpty())
        return;
    uploadFilesToCurrent({current_board_->firmware()});
}

void UpdaterWindow::resetCurrent()
{
    if (!current_board_)
        return;
    clearError();
    statusBar()->clearMessage();
    TaskInterface task = current_board_->reset();
    tracker_->follow(current_board_, task);
    task.start();
}

// Rebuilds the menu from nothing for the current board. It runs from refreshActions() and on each
// settingsChanged of that board; clear() deletes the old entries, so no pointer to one may be
// kept.
void UpdaterWindow::refreshRecentMenu()
{
    recent_menu_->clear();
    const QStringList recent = current_board_ ? current_board_->recentFirmwares() : QStringList();
    // The entries take over the state of the Upload action, so refreshActions() must set that
    // action before it calls this method, as it does.
    const bool enabled = ui->actionUpload->isEnabled();
    for (int i = 0; i < recent.size(); i++) {
        const QString path = recent[i];
        // The entry shows only the file name, while the tip and the upload use the whole path:
        // "/work/blink.hex" in third place reads "3 blink.hex" with 3 as its key. Passing both
        // strings in one arg() call keeps a "%1" or "%2" in a file name from being replaced.
        QAction *action = recent_menu_->addAction(
            QStringLiteral("&%1 %2").arg(QString::number(i + 1), QFileInfo(path).fileName()));
        action->setObjectName(QStringLiteral("actionRecentFirmware%1").arg(i + 1));
        action->setToolTip(path);
        action->setStatusTip(path);
        action->setEnabled(enabled);
        connect(action, &QAction::triggered, this,
                [this, path]() { uploadFilesToCurrent({path}); });
    }
    if (!recent.isEmpty()) {
        recent_menu_->addSeparator();
        QAction *clear = recent_menu_->addAction(tr("&Clear List"));
        clear->setObjectName(QStringLiteral("actionClearRecentFirmwares"));
        // The entry lives until the menu is next rebuilt. A weak pointer keeps it from holding an
        // unplugged board alive, and the click does nothing once the board is gone.
        std::weak_ptr<Board> weak = current_board_;
        connect(clear, &QAction::triggered, this, [weak]() {
            if (auto board = weak.lock())
                board->clearRecentFirmwares();
        });
    }
    recent_menu_->setEnabled(!recent.isEmpty());
}

void UpdaterWindow::setAutoUpload(bool enable)
{
    // A change of the switch, either way, drops an upload that was still waiting for the board to
    // become free.
    pending_auto_path_.clear();
    if (current_board_)
        current_board_->setAutoUpload(enable);
    // A board's settingsChanged has refreshed the watch; without a board, nothing is on.
    refreshAutoWatch();
}

void UpdaterWindow::refreshAutoWatch()
{
    const bool on = current_board_ && current_board_->autoUpload();
    {
        // Only the user's own click may reach setAutoUpload(). Without the blocker, selecting a
        // board with a different setting would emit toggled and run that method from within the
        // refresh.
        QSignalBlocker blocker(auto_box_);
        auto_box_->setChecked(on);
    }
    auto_box_->setEnabled(current_board_ != nullptr);
    const QString path = on ? current_board_->firmware() : QString();
    // Must be compared before setPath() takes over the new path. This method runs on each
    // settingsChanged, and the reports below are made only when the watched path differs, so they
    // are not repeated each time.
    const bool changed = path != auto_uploader_->path();
    auto_uploader_->setPath(path);
    if (!on || !changed)
        return;
    if (path.isEmpty()) {
        showAutoProblem(tr("board %1 has no firmware file to watch: upload one first")
                            .arg(current_board_->displayName()));
        return;
    }
    const QString problem = AutoUploader::problemOf(path);
    if (!problem.isEmpty())
        showAutoProblem(problem);
}

void UpdaterWindow::showAutoProblem(const QString &reason)
{
    Orbflash::instance()->reportError(tr("Auto cannot upload: %1").arg(reason));
}

void UpdaterWindow::autoFileReady(const QString &path)
{
    // The file may have been reported for a board that is no longer selected, or for a firmware
    // that has since been replaced.
    if (!current_board_ || path != current_board_->firmware())
        return;
    // Remembered rather than uploaded directly, as the board may be busy. startPendingAutoUpload()
    // tries at once and again on each status change. There is room for one path, so a file saved
    // three times during an upload leads to one more upload, not three.
    pending_auto_path_ = path;
    startPendingAutoUpload();
}

void UpdaterWindow::startPendingAutoUpload()
{
    if (pending_auto_path_.isEmpty() || !current_board_ || currentBoardBusy())
        return;
    const QString path = pending_auto_path_;
    // Cleared before the upload starts: starting it changes the board's status, which calls this
    // method again, and a path still set could be sent twice.
    pending_auto_path_.clear();
    uploadFilesToCurrent({path});
}

void UpdaterWindow::uploadToAllCompatible()
{
    // The current board only supplies the place where the dialog opens; the upload itself goes
    // through the monitor's boards, and works without a selection.
    const QString dir = current_board_ ? current_board_->firmware() : QString();
    const QString filename = chooseFirmware(dir);
    if (filename.isEmpty())
        return;
    multi_panel_->reset();
    loadFirmwares({filename}, [this](const FirmwareList &fws) { uploadToAll(fws); });
}

void UpdaterWindow::uploadToAll(const FirmwareList &fws)
{
    if (fws.empty())
        return;
    const orb_firmware *fw = fws.front()->fw();
    int models[ORB_FIRMWARE_MAX_MODELS];
    // Only the first firmware in the list decides which models fit. A count of zero means that its
    // models cannot be told, and then no board is touched.
    unsigned int count = orb_firmware_identify(fw, models, ORB_FIRMWARE_MAX_MODELS);
    if (!count) {
        Orbflash::instance()->reportError(
            tr("Cannot tell which boards firmware '%1' fits: upload it to one board at a time")
                .arg(fws.front()->name()));
        return;
    }
    auto fits = [&](const Board &board) {
        // A running board whose model is not known yet is tried: the upload checks the
        // model itself once the bootloader has told it.
        if (!orb_model_is_real(board.model()))
            return true;
        return std::find(models, models + count, (int)board.model()) != models + count;
    };

    multi_panel_->reset();
    for (const auto &board : monitor_->boards()) {
        // A board that can neither upload nor reboot is passed over without a line in the panel.
        // The tests run in order, so a busy board of the wrong model is reported as skipped, not
        // as failed.
        if (!board->hasCapability(ORB_BOARD_CAPABILITY_UPLOAD) &&
            !board->hasCapability(ORB_BOARD_CAPABILITY_REBOOT))
            continue;
        if (!fits(*board)) {
            // Left alone, and accounted for.
            multi_panel_->addSkipped(board->displayName(), board->modelName());
            continue;
        }
        if (board->runningTask().status() != ORB_TASK_STATUS_READY) {
            // Its command goes on; a second one would only be refused by the library.
            const QString reason = tr("Board '%1' is busy").arg(board->tag());
            orb_log(ORB_LOG_ERROR, "%s", reason.toUtf8().constData());
            multi_panel_->addFailure(board->displayName(), reason);
            continue;
        }
        TaskInterface task = board->upload(fws);
        // Panel and tracker both get the task before it starts, so neither depends on how fast it
        // runs. Each board has its own task, and the loop does not wait for one before starting
        // the next.
        multi_panel_->addBoard(board, task);
        tracker_->follow(board, task, fws.front()->name(), false);
        task.start();
    }
    // When the panel counts no board as tried, its lines are removed again and a single error
    // takes their place.
    if (!multi_panel_->triedCount()) {
        multi_panel_->reset();
        Orbflash::instance()->reportError(
            tr("No board present fits firmware '%1'").arg(fws.front()->name()));
        return;
    }
    // Called only once the loop is over and no further board can be added.
    multi_panel_->finishAdding();
}

// Builds the summary and leaves out zero counts other than the first: 3, 1 and 0 give "3 boards
// updated, 1 failed", while 0, 2 and 1 give "0 boards updated, 2 failed, 1 skipped".
void UpdaterWindow::multiUploadFinished(int succeeded, int failed, int skipped)
{
    QStringList parts;
    parts << (succeeded == 1 ? tr("1 board updated") : tr("%1 boards updated").arg(succeeded));
    if (failed)
        parts << tr("%1 failed").arg(failed);
    if (skipped)
        parts << tr("%1 skipped").arg(skipped);
    // The panel's lines give each board's reason.
    statusBar()->showMessage(parts.join(QStringLiteral(", ")));
}

void UpdaterWindow::openSerialMonitor()
{
    if (!current_board_)
        return;
    const QString id = current_board_->id();
    // There is one window for each board id. value() gives null for an id without one, and only
    // then is a window made; a second request brings the first window back.
    SerialMonitorWindow *window = serial_monitors_.value(id);
    if (!window) {
        window = new SerialMonitorWindow(monitor_, current_board_, this);
        serial_monitors_.insert(id, window);
    }
    window->show();
    // show() does nothing for a window that is already visible, perhaps behind others: raise()
    // puts it on top and activateWindow() asks for the keyboard focus.
    window->raise();
    window->activateWindow();
}

SerialMonitorWindow *UpdaterWindow::serialMonitor(const QString &id) const
{
    return serial_monitors_.value(id);
}

// True when the program may quit. All boards of the monitor are looked at, not just the selected
// one, since uploads to several boards can run at once. Without an upload there is no question.
bool UpdaterWindow::confirmQuit()
{
    QStringList uploading;
    for (const auto &board : monitor_->boards()) {
        if (isUploadTask(board->runningTask()))
            uploading << board->displayName();
    }
    if (uploading.isEmpty())
        return true;

    const QString title = tr("Quit %1?").arg(QCoreApplication::applicationName());
    const QString text =
        tr("An upload to %1 is still running.\n\nQuitting now stops it where it is and may "
           "leave the board in its bootloader. A board in its bootloader is not lost: it can "
           "be flashed again with the next upload.\n\nQuit anyway?")
            .arg(uploading.join(QStringLiteral(", ")));
    if (confirmation_)
        return confirmation_(this, title, text);
    QMessageBox box(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, this);
    // Pressing Enter without reading the question keeps the upload going. Whatever closes the box
    // other than Yes counts as No.
    box.setDefaultButton(QMessageBox::No);
    // Board names are shown as they are, never read as markup.
    box.setTextFormat(Qt::PlainText);
    return box.exec() == QMessageBox::Yes;
}

void UpdaterWindow::quitApplication()
{
    if (confirmQuit())
        QCoreApplication::quit();
}

void UpdaterWindow::closeEvent(QCloseEvent *ev)
{
    if (!confirmQuit()) {
        // Ignoring the event is what keeps the window open; returning alone would not, because a
        // close event arrives accepted.
        ev->ignore();
        return;
    }
    QMainWindow::closeEvent(ev);
}

DatabaseInterface UpdaterWindow::windowSettings() const
{
    SettingsStore *store = Orbflash::instance()->settings();
    return DatabaseInterface(store ? store->database() : nullptr);
}

void UpdaterWindow::fitCommandButtons()
{
    // The described 64 x 60 at the default font; larger when a larger font needs more for
    // the label. The icon is in logical pixels: the screen's scale factor grows it and the
    // button with it.
    for (QToolButton *button : {ui->uploadButton, ui->resetButton, serial_button_}) {
        if (!button)
            continue;
        // The icon size goes in before the size hint is read, because the hint includes the icon.
        // expandedTo() then takes the larger value for each side: a hint of 58 x 70 gives a
        // minimum of 64 x 70.
        button->setIconSize(QSize(BUTTON_ICON, BUTTON_ICON));
        // Lifts any maximum set earlier, so that a minimum grown by a large font is not held
        // against a smaller limit.
        button->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
        button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
        // As a minimum: the row of buttons and progress is only as high as its lowest
        // maximum otherwise.
        button->setMinimumSize(button->sizeHint().expandedTo(QSize(BUTTON_WIDTH, BUTTON_HEIGHT)));
    }
}

QString UpdaterWindow::firstRunHint()
{
    QString hint = tr("Plug in a board, or press its button to start its bootloader.");
    if (Orbflash::simulatorAvailable())
        hint += QLatin1Char('\n') +
                tr("No board at hand? Start %1 with ORBKIT_VIRTUAL_BOARDS=teensy3.2 to try it "
                   "on a virtual board.")
                    .arg(QCoreApplication::applicationName().toLower());
    return hint;
}

void UpdaterWindow::refreshHint()
{
    // Counts the rows of the filtered model, the same ones the combo box offers, so the hint
    // appears exactly when there is nothing to select.
    hint_label_->setVisible(monitor_model_.rowCount() == 0);
}

void UpdaterWindow::renameCurrent(const QString &name)
{
    // A name of spaces only becomes empty, which the rename dialog offers as the way to have no
    // name.
    if (current_board_)
        current_board_->setTag(name.trimmed());
}

void UpdaterWindow::askRenameCurrent()
{
    if (!current_board_)
        return;
    std::shared_ptr<Board> board = current_board_;
    // A tag equal to the id is taken as no name given, so the field starts empty instead of
    // offering the id as a name to keep.
    const QString current = board->tag() == board->id() ? QString() : board->tag();
    bool ok = false;
    const QString name = QInputDialog::getText(
        this, tr("Rename Board"), tr("Name of %1 (empty: none):").arg(board->displayName()),
        QLineEdit::Normal, current, &ok);
    // An empty answer is valid here, so cancelling is told apart by the flag and not by the text.
    // The board is compared again because the dialog ran an event loop in which the selection may
    // have changed.
    if (ok && board == current_board_)
        renameCurrent(name);
}

void UpdaterWindow::refreshPopupWidth()
{
    // Long entries are shown whole in the open list, however narrow the box is.
    QAbstractItemView *view = ui->boardComboBox->view();
    int width = view->sizeHintForColumn(0);
    // Without a usable width the earlier minimum stays as it is.
    if (width <= 0)
        return;
    // The column's hint covers the text only. With a column of 200 pixels, a frame of 1 and a
    // scroll bar of 15, the view gets 200 + 2 + 15 = 217, so the scroll bar does not cover the end
    // of an entry.
    width += 2 * view->frameWidth() + view->verticalScrollBar()->sizeHint().width();
    view->setMinimumWidth(width);
}

void UpdaterWindow::openWebsite()
{
    QDesktopServices::openUrl(QUrl(QString::fromUtf8(ORBFLASH_WEBSITE_URL)));
}

void UpdaterWindow::openBugReports()
{
    QDesktopServices::openUrl(QUrl(QString::fromUtf8(ORBFLASH_BUGREPORT_URL)));
}

bool UpdaterWindow::event(QEvent *ev)
{
    // QMainWindow answers this event by writing the tip into the status bar, and an empty tip,
    // sent when the pointer leaves a menu entry, wipes it. Stopping the event here keeps the last
    // result readable.
    if (ev->type() == QEvent::StatusTip)
        return true;
    return QMainWindow::event(ev);
}

void UpdaterWindow::currentChanged(int index)
{
    // The index is -1 when nothing is selected. A row that yields no board clears the current one.
    // The local shared pointer keeps the board alive until changeCurrentBoard() has taken its own.
    auto board = Monitor::boardFromModel(&monitor_model_, monitor_model_.index(index, 0));
    changeCurrentBoard(board.get());
}

// Switches the window to another board, or to none for null. The old board is let go first, then
// the new one is connected, and last the actions, progress page and Auto watch are refreshed from
// its present state. The board must be owned by a shared pointer, as shared_from_this() requires.
void UpdaterWindow::changeCurrentBoard(Board *board)
{
    if (current_board_) {
        // Otherwise the old board would go on refreshing this window, and selecting it again later
        // would connect each slot a second time.
        current_board_->disconnect(this);
        current_board_.reset();
    }
    // The waiting file was meant for the board just left and must not go to the next one.
    pending_auto_path_.clear();
    if (!board) {
        refreshActions();
        refreshAutoWatch();
        return;
    }

    current_board_ = board->shared_from_this();
    connect(board, &Board::interfacesChanged, this, &UpdaterWindow::refreshActions);
    connect(board, &Board::statusChanged, this, &UpdaterWindow::refreshActions);
    connect(board, &Board::statusChanged, this, &UpdaterWindow::refreshProgress);
    connect(board, &Board::progressChanged, this, &UpdaterWindow::refreshProgress);
    connect(board, &Board::phaseChanged, this, &UpdaterWindow::refreshProgress);
    connect(board, &Board::settingsChanged, this, &UpdaterWindow::refreshRecentMenu);
    connect(board, &Board::settingsChanged, this, &UpdaterWindow::refreshAutoWatch);
    // Qt calls slots in the order they were connected. Being the last one on statusChanged, this
    // starts a waiting upload only after the actions and the progress page have taken in the new
    // status.
    connect(board, &Board::statusChanged, this, &UpdaterWindow::startPendingAutoUpload);

    refreshActions();
    // The page may still show the progress of the board selected before: show this
    // board's own state at once instead of waiting for its next status change.
    refreshProgress();
    refreshAutoWatch();
}

void UpdaterWindow::refreshActions()
{
    // Both stay false without a board and while one is busy, which disables the commands in either
    // case.
    bool upload = false, reset = false;
    if (!current_board_) {
        ui->stackedWidget->setCurrentIndex(0);
    } else if (!currentBoardBusy()) {
        // The ability to reboot is enough for both commands, so a board that is running its
        // program can be flashed without its button being pressed first.
        upload = current_board_->hasCapability(ORB_BOARD_CAPABILITY_UPLOAD) ||
                 current_board_->hasCapability(ORB_BOARD_CAPABILITY_REBOOT);
        reset = current_board_->hasCapability(ORB_BOARD_CAPABILITY_RESET) ||
                current_board_->hasCapability(ORB_BOARD_CAPABILITY_REBOOT);
    }

    ui->uploadButton->setEnabled(upload);
    ui->actionUpload->setEnabled(upload);
    ui->resetButton->setEnabled(reset);
    ui->actionReset->setEnabled(reset);
    // The upload flag is true only when there is a board, so the test on its left keeps a null
    // current_board_ from being dereferenced.
    action_upload_again_->setEnabled(upload && !current_board_->firmware().isEmpty());
    serial_button_->setEnabled(current_board_ != nullptr);
    action_serial_->setEnabled(current_board_ != nullptr);
    action_rename_->setEnabled(current_board_ != nullptr);
    // With a board selected the cancel controls are left as they are here; only the loss of the
    // board switches them off.
    if (!current_board_) {
        cancel_button_->setEnabled(false);
        cancel_shortcut_->setEnabled(false);
    }
    // Comes last, because the recent entries copy the state that the Upload action was given
    // above.
    refreshRecentMenu();
}

// Builds the dialog's filter from the formats the library knows. Extensions .elf and .hex give
// "*.elf *.hex " with a trailing space, which chop() removes, and the result is "Binary Files
// (*.elf *.hex);;All Files (*)".
QString UpdaterWindow::browseFirmwareFilter() const
{
    QString exts;
    for (unsigned int i = 0; i < orb_firmware_formats_count; i++)
        exts += QStringLiteral("*%1 ").arg(QString::fromUtf8(orb_firmware_formats[i].ext));
    exts.chop(1);
    return tr("Binary Files (%1);;All Files (*)").arg(exts);
}
