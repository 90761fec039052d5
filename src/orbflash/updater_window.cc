#include "updater_window.h"

#include <limits>

#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QPixmap>
#include <QUrl>

#include <liborb/board.h>
#include <orbdeck/board.h>
#include <orbdeck/monitor.h>

#include "orbflash.h"
#include "orbflash_config.h"
#include "ui_updater_window.h"

QVariant UpdaterWindowModelFilter::data(const QModelIndex &index, int role) const
{
    if (index.column() == 0 && role == Qt::DisplayRole) {
        if (auto board = Monitor::boardFromModel(this, index)) {
            // Both texts come from the device: one pass, so a marker inside the
            // description is never filled with the serial number.
            return QStringLiteral("%1 %2").arg(board->description(), board->serialNumber());
        }
    }
    return QIdentityProxyModel::data(index, role);
}

UpdaterWindow::UpdaterWindow(QWidget *parent)
    : QMainWindow(parent), ui(std::make_unique<Ui_UpdaterWindow>()),
      monitor_(Orbflash::instance()->monitor())
{
    ui->setupUi(this);
    setWindowTitle(QCoreApplication::applicationName());

    if (QFile::exists(QStringLiteral(":/logo")))
        ui->logoLabel->setPixmap(QPixmap(QStringLiteral(":/logo")));

    resize(0, 0);

    Orbflash *app = Orbflash::instance();
    connect(ui->actionUpload, &QAction::triggered, this, &UpdaterWindow::uploadNewToCurrent);
    connect(ui->actionReset, &QAction::triggered, this, &UpdaterWindow::resetCurrent);
    connect(ui->actionQuit, &QAction::triggered, &QCoreApplication::quit);
    connect(ui->actionOpenLog, &QAction::triggered, app, &Orbflash::showLogWindow);
    connect(ui->actionWebsite, &QAction::triggered, this, &UpdaterWindow::openWebsite);
    connect(ui->actionReportBug, &QAction::triggered, this, &UpdaterWindow::openBugReports);
    connect(ui->boardComboBox, QOverload<int>::of(&QComboBox::currentIndexChanged), this,
            &UpdaterWindow::currentChanged);

    // The combo box is connected already, so its automatic selection of the first row
    // makes that board current.
    monitor_model_.setSourceModel(monitor_);
    ui->boardComboBox->setModel(&monitor_model_);

    connect(ui->uploadButton, &QToolButton::clicked, this, &UpdaterWindow::uploadNewToCurrent);
    connect(ui->resetButton, &QToolButton::clicked, this, &UpdaterWindow::resetCurrent);
    connect(app, &Orbflash::globalError, this,
            [this](const QString &msg, const QString &) { showErrorMessage(msg); });

    if (!current_board_)
        refreshActions();
}

UpdaterWindow::~UpdaterWindow()
{
    // The combo box reports its model going away; no board may become current then.
    ui->boardComboBox->disconnect(this);
    if (current_board_)
        current_board_->disconnect(this);
}

void UpdaterWindow::setFileChooser(FileChooser chooser)
{
    file_chooser_ = std::move(chooser);
}

void UpdaterWindow::showErrorMessage(const QString &msg)
{
    statusBar()->showMessage(msg, 5000);
}

void UpdaterWindow::uploadNewToCurrent()
{
    if (!current_board_)
        return;
    // The dialog runs an event loop: keep the board that it was opened for.
    std::shared_ptr<Board> board = current_board_;

    const QString title = tr("Select a firmware for this device");
    const QString filter = browseFirmwareFilter();
    QString filename;
    if (file_chooser_)
        filename = file_chooser_(this, title, board->firmware(), filter);
    else
        filename = QFileDialog::getOpenFileName(this, title, board->firmware(), filter);
    if (filename.isEmpty())
        return;

    board->upload(filename).start();
}

void UpdaterWindow::resetCurrent()
{
    if (!current_board_)
        return;
    current_board_->reset().start();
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
    if (ev->type() == QEvent::StatusTip)
        return true;
    return QMainWindow::event(ev);
}

void UpdaterWindow::currentChanged(int index)
{
    auto board = Monitor::boardFromModel(&monitor_model_, monitor_model_.index(index, 0));
    changeCurrentBoard(board.get());
}

void UpdaterWindow::changeCurrentBoard(Board *board)
{
    if (current_board_) {
        current_board_->disconnect(this);
        current_board_.reset();
    }
    if (!board) {
        refreshActions();
        return;
    }

    current_board_ = board->shared_from_this();
    connect(board, &Board::interfacesChanged, this, &UpdaterWindow::refreshActions);
    connect(board, &Board::statusChanged, this, &UpdaterWindow::refreshActions);
    connect(board, &Board::statusChanged, this, &UpdaterWindow::refreshProgress);
    connect(board, &Board::progressChanged, this, &UpdaterWindow::refreshProgress);

    refreshActions();
    // The page may still show the progress of the board selected before: show this
    // board's own state at once instead of waiting for its next status change.
    refreshProgress();
}

void UpdaterWindow::refreshActions()
{
    bool upload = false, reset = false;
    if (!current_board_) {
        ui->stackedWidget->setCurrentIndex(0);
    } else if (current_board_->runningTask().status() == 0) {
        upload = current_board_->hasCapability(ORB_BOARD_CAPABILITY_UPLOAD) ||
                 current_board_->hasCapability(ORB_BOARD_CAPABILITY_REBOOT);
        reset = current_board_->hasCapability(ORB_BOARD_CAPABILITY_RESET) ||
                current_board_->hasCapability(ORB_BOARD_CAPABILITY_REBOOT);
    }

    ui->uploadButton->setEnabled(upload);
    ui->actionUpload->setEnabled(upload);
    ui->resetButton->setEnabled(reset);
    ui->actionReset->setEnabled(reset);
}

void UpdaterWindow::refreshProgress()
{
    if (!current_board_)
        return;
    TaskInterface task = current_board_->runningTask();
    int status = task.status();
    if (status == 1 || status == 2) {
        // The bar counts in int; firmware images stay far below that limit anyway.
        const uint64_t limit = (uint64_t)std::numeric_limits<int>::max();
        ui->stackedWidget->setCurrentIndex(1);
        ui->taskProgress->setRange(0, (int)std::min(task.progressMaximum(), limit));
        ui->taskProgress->setValue((int)std::min(task.progress(), limit));
    } else {
        ui->stackedWidget->setCurrentIndex(0);
    }
}

QString UpdaterWindow::browseFirmwareFilter() const
{
    QString exts;
    for (unsigned int i = 0; i < orb_firmware_formats_count; i++)
        exts += QStringLiteral("*%1 ").arg(QString::fromUtf8(orb_firmware_formats[i].ext));
    exts.chop(1);
    return tr("Binary Files (%1);;All Files (*)").arg(exts);
}
