// SPDX-License-Identifier: MIT
/*
 * The updater's settings store: the QSettings file of the application (organisation "orb",
 * application "Orbflash") behind a SettingsDatabase, so that the settings of the boards,
 * the board list and the windows persist across runs.
 *
 * A file that cannot be read or parsed, or that is no regular file (a FIFO, which would
 * block the reading for ever; a device), is left as it is: a warning goes to the log and the
 * program runs on the defaults, keeping its changes in memory only. Writes go to the file
 * soon after they are made (a timer coalesces a burst of them); a file that cannot be
 * written gives one warning in the log, and the values stay in memory for this run.
 */

#ifndef ORBFLASH_SETTINGS_STORE_H
#define ORBFLASH_SETTINGS_STORE_H

#include <memory>

#include <QObject>
#include <QSettings>
#include <QTimer>

#include <orbdeck/database.h>

class SettingsStore : public QObject
{
    Q_OBJECT

public:
    /* Opens the application's settings file (names from QCoreApplication). */
    explicit SettingsStore(QObject *parent = nullptr);
    /* Writes what is still pending. */
    ~SettingsStore() override;

    /* The store to attach: on the settings file, or in memory when the file is unusable. */
    Database *database() { return database_.get(); }
    /* Path of the settings file. */
    QString fileName() const { return file_name_; }
    /* False when the file could not be used and the settings live in memory only. */
    bool persistent() const { return persistent_; }
    /* Writes pending changes to the file now; false (after one warning) when it cannot. */
    bool sync();

private:
    class FileDatabase;
    void changed();

    /* Null when a file in its place is no regular file. */
    std::unique_ptr<QSettings> settings_;
    QString file_name_;
    std::unique_ptr<Database> database_;
    QTimer sync_timer_;
    bool persistent_ = false;
    bool write_warned_ = false;
};

#endif
