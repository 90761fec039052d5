// SPDX-License-Identifier: MIT
/*
 * The application object of the updater: names the program, routes every board-library
 * message into two Qt signals that feed the log window, owns the log window and the board
 * list model, and runs the updater window.
 */

#ifndef ORBFLASH_ORBFLASH_H
#define ORBFLASH_ORBFLASH_H

#include <QApplication>
#include <QString>

#include <memory>

#include <liborb/common.h>

class LogDialog;
class Monitor;
class SettingsStore;

/* Registers the value types that travel through queued signals, under the names that the
   signals use: "orb_log_level", "std::shared_ptr<void>", "orb_descriptor", "uint64_t".
   Called by main() before the application object exists. */
void registerOrbflashMetaTypes();

class Orbflash : public QApplication
{
    Q_OBJECT

    std::unique_ptr<SettingsStore> settings_;
    std::unique_ptr<Monitor> monitor_;
    std::unique_ptr<LogDialog> log_dialog_;

public:
    /* Names the program ("orb", "Orbflash", the library version), sends every board-library
       message to the router and creates the hidden log window. */
    Orbflash(int &argc, char *argv[]);
    /* Restores the library's default message handler first, so that messages raised while
       tearing down reach no destroyed object; then deletes the log window and the model. */
    ~Orbflash() override;

    /* The application object of this process (the current QCoreApplication instance). */
    static Orbflash *instance() { return static_cast<Orbflash *>(QCoreApplication::instance()); }

    /* Runs the application object and returns the process exit code. */
    static int exec();
    /* Starts the board list model, shows the updater window and runs the event loop until
       the window closes. A model that cannot start gives one critical box and code 1. */
    int run();

    /* Opens the settings file (again: what a restart would read), creates the board list
       model on it (replacing a previous one), applies the updater's fixed settings (no
       serial channels, no serial logs; generic serial devices hidden unless the user chose
       to show them) and starts it. False when it cannot start; the reason is the library's
       last error message. */
    bool startMonitor();

    /* A board command or a firmware load still runs. */
    bool commandsStillRunning() const;

    /* The board list model; null before startMonitor(). Not owned by the caller. */
    Monitor *monitor() const { return monitor_.get(); }
    /* The settings store: the board list's and the boards' settings live in it (group ""),
       the windows' under their own names. Null before startMonitor(). */
    SettingsStore *settings() const { return settings_.get(); }
    /* The log window (always present). */
    LogDialog *logDialog() const { return log_dialog_.get(); }

    /* The virtual boards of the simulator can be used: it is linked into the program, or
       its backend module lies in the device library's module folder. */
    static bool simulatorAvailable();

    /* Text added after a refused device access: how to install the udev rules file that
       gives the logged-in user access to the boards. */
    static QString permissionHint();

    /* The message router handed to orb_message_redirect(): prints through the default
       handler, then emits globalError (errors, warnings) or globalDebug (information, debug)
       for log messages. Runs on whichever thread raised the message. */
    static void routeMessage(const orb_message_data *msg, void *udata);

signals:
    void globalError(const QString &msg, const QString &ctx);
    void globalDebug(const QString &msg, const QString &ctx);

public slots:
    /* Shows the log window (no raise, no activation). */
    void showLogWindow();
    void reportError(const QString &msg, const QString &ctx = QString());
    void reportDebug(const QString &msg, const QString &ctx = QString());
};

#endif
