// SPDX-License-Identifier: MIT
#include "orbflash.h"

#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#include <QFileInfo>
#include <QMessageBox>
#include <QTimer>

#include <libkel/libkel.h>
#include <liborb/board.h>
#include <orbdeck/board.h>
#include <orbdeck/firmware_load_task.h>
#include <orbdeck/log_dialog.h>
#include <orbdeck/monitor.h>
#include <orbdeck/task.h>

#include "automation.h"
#include "settings_store.h"
#include "updater_window.h"

/* Q_INIT_RESOURCE must be used outside any namespace. Calling it also links the
   collection's object file out of the static library. */
static void initResources()
{
    Q_INIT_RESOURCE(resources);
}

void registerOrbflashMetaTypes()
{
    qRegisterMetaType<orb_log_level>("orb_log_level");
    qRegisterMetaType<std::shared_ptr<void>>("std::shared_ptr<void>");
    qRegisterMetaType<orb_descriptor>("orb_descriptor");
    qRegisterMetaType<uint64_t>("uint64_t");
}

Orbflash::Orbflash(int &argc, char *argv[]) : QApplication(argc, argv)
{
    initResources();

    setOrganizationName(QStringLiteral("orb"));
    setApplicationName(QStringLiteral("Orbflash"));
    setApplicationVersion(QString::fromUtf8(orb_version_string()));

    orb_message_redirect(routeMessage, nullptr);

    log_dialog_ = std::make_unique<LogDialog>();
    log_dialog_->setAttribute(Qt::WA_QuitOnClose, false);
    log_dialog_->setWindowIcon(QIcon(QStringLiteral(":/orbflash")));

    connect(this, &Orbflash::globalError, log_dialog_.get(), &LogDialog::appendError);
    connect(this, &Orbflash::globalDebug, log_dialog_.get(), &LogDialog::appendDebug);
}

Orbflash::~Orbflash()
{
    // Workers that finish while the model is deleted must not reach the dialog or this
    // object any more.
    orb_message_redirect(orb_message_default_handler, nullptr);
    log_dialog_.reset();
    monitor_.reset();
    // After the boards, which write to it until they go.
    settings_.reset();
}

int Orbflash::exec()
{
    return instance()->run();
}

bool Orbflash::startMonitor()
{
    // The boards write to the store until they go; the old store writes what is pending.
    monitor_.reset();
    settings_.reset();
    settings_ = std::make_unique<SettingsStore>();

    monitor_ = std::make_unique<Monitor>();
    DatabaseInterface db(settings_->database());
    monitor_->setDatabase(db);
    monitor_->setCache(db.subDatabase(QStringLiteral("cache")));
    monitor_->loadSettings();
    if (!db.get(QStringLiteral("ignoreGeneric")).isValid())
        monitor_->setIgnoreGeneric(true);
    monitor_->setSerialByDefault(false);
    monitor_->setSerialLogSize(0);
    return monitor_->start();
}

int Orbflash::run()
{
    if (!startMonitor()) {
        QMessageBox box(QMessageBox::Critical, tr("%1 (error)").arg(applicationName()),
                        QString::fromUtf8(orb_error_last_message()), QMessageBox::Ok);
        if (automationAutoCloseDialogs()) {
            QTimer::singleShot(0, &box, [&box]() {
                fprintf(stderr, "orbflash: critical box: %s: %s\n",
                        box.windowTitle().toLocal8Bit().constData(),
                        box.text().toLocal8Bit().constData());
                box.accept();
            });
        }
        box.exec();
        return 1;
    }

    UpdaterWindow window;
    installAutomation(&window);
    window.show();
    int code = QApplication::exec();

    if (commandsStillRunning()) {
        // The user chose to quit during an upload (or a load): tearing down would wait for
        // it, against a board monitor that has stopped. Leave now; the board stays in its
        // bootloader and takes the next upload.
        fprintf(stderr, "orbflash: quitting while a command runs\n");
        fflush(nullptr);
        _exit(code);
    }
    return code;
}

bool Orbflash::commandsStillRunning() const
{
    if (FirmwareLoadTask::runningCount() > 0)
        return true;
    if (!monitor_)
        return false;
    for (const auto &board : monitor_->boards()) {
        int status = board->runningTask().status();
        if (status == ORB_TASK_STATUS_PENDING || status == ORB_TASK_STATUS_RUNNING)
            return true;
    }
    return false;
}

void Orbflash::showLogWindow()
{
    log_dialog_->show();
}

void Orbflash::reportError(const QString &msg, const QString &ctx)
{
    emit globalError(msg, ctx);
}

void Orbflash::reportDebug(const QString &msg, const QString &ctx)
{
    emit globalDebug(msg, ctx);
}

bool Orbflash::simulatorAvailable()
{
#ifdef ORBFLASH_SIMULATOR_LINKED
    return true;
#else
    // Where the device library looks for its modules: ORBKIT_MODULE_DIR, else
    // orbkit/modules beside the library itself.
    QString dir = qEnvironmentVariable("ORBKIT_MODULE_DIR");
    if (dir.isEmpty()) {
        Dl_info info;
        if (!dladdr(reinterpret_cast<void *>(&kel_log_set_handler), &info) || !info.dli_fname)
            return false;
        dir = QFileInfo(QFile::decodeName(info.dli_fname)).absolutePath() +
              QStringLiteral("/orbkit/modules");
    }
    return QFileInfo(dir + QStringLiteral("/kelsim.so")).isFile();
#endif
}

QString Orbflash::permissionHint()
{
    // The installed copy is already active when it sits in a directory that udev reads.
    const QString installed = QString::fromUtf8(ORBFLASH_UDEV_RULES_INSTALLED);
    const bool active = installed.startsWith(QLatin1String("/usr/lib/udev/")) ||
                        installed.startsWith(QLatin1String("/lib/udev/"));
    if (active && QFileInfo::exists(installed))
        return tr("The board refused access. The udev rules '%1' are installed: unplug the "
                  "board and plug it in again, or log in again, so that they apply.")
            .arg(installed);

    QString rules = QStringLiteral("60-orbflash.rules");
    for (const QString &candidate : {installed, QString::fromUtf8(ORBFLASH_UDEV_RULES_SOURCE)}) {
        if (QFileInfo::exists(candidate)) {
            rules = candidate;
            break;
        }
    }
    return tr("The board refused access: install the udev rules that give the logged-in "
              "user access to the boards with 'sudo cp %1 /etc/udev/rules.d/ && sudo "
              "udevadm control --reload-rules && sudo udevadm trigger', then unplug the "
              "board and plug it in again.")
        .arg(rules);
}

void Orbflash::routeMessage(const orb_message_data *msg, void *udata)
{
    if (msg->type == ORB_MESSAGE_LOG && !msg->log.msg) {
        orb_message_data copy = *msg;
        copy.log.msg = "";
        orb_message_default_handler(&copy, udata);
    } else {
        orb_message_default_handler(msg, udata);
    }
    if (msg->type != ORB_MESSAGE_LOG)
        return;

    Orbflash *app = instance();
    if (!app)
        return;
    const QString text = QString::fromUtf8(msg->log.msg);
    const QString ctx = QString::fromUtf8(msg->ctx);
    if (msg->log.level == ORB_LOG_ERROR || msg->log.level == ORB_LOG_WARNING) {
        emit app->globalError(text, ctx);
        // A device node that the user may not open: say how to get access, as the last
        // message, so that it is the one left in the status bar.
        if (msg->log.err == ORB_ERROR_PERMISSION &&
            text.startsWith(QLatin1String("Permission denied for device ")))
            emit app->globalError(permissionHint(), ctx);
    } else {
        emit app->globalDebug(text, ctx);
    }
}
