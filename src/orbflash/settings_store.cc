// SPDX-License-Identifier: MIT
#include "settings_store.h"

#include <QCoreApplication>
#include <QFile>

#include <liborb/common.h>

namespace
{

/* Changes within this time are written together. */
constexpr int SYNC_DELAY_MS = 500;

QString statusText(QSettings::Status status)
{
    return status == QSettings::FormatError ? SettingsStore::tr("it is not a settings file")
                                            : SettingsStore::tr("it cannot be read");
}

/* QSettings reads almost anything as keys: a file with NUL bytes (blocks that a crash left
   unwritten, a binary file in its place) is no settings file. */
bool holdsBinaryData(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    constexpr qint64 CHUNK = 65536;
    while (!file.atEnd()) {
        const QByteArray data = file.read(CHUNK);
        if (data.isEmpty())
            break;
        if (data.contains('\0'))
            return true;
    }
    return false;
}

} // namespace

/* A SettingsDatabase that tells the store about every change. */
class SettingsStore::FileDatabase : public SettingsDatabase
{
public:
    FileDatabase(QSettings *settings, SettingsStore *store)
        : SettingsDatabase(settings), store_(store)
    {
    }

    void put(const QString &key, const QVariant &value) override
    {
        SettingsDatabase::put(key, value);
        store_->changed();
    }
    void remove(const QString &key) override
    {
        SettingsDatabase::remove(key);
        store_->changed();
    }
    void clear() override
    {
        SettingsDatabase::clear();
        store_->changed();
    }

private:
    SettingsStore *store_;
};

SettingsStore::SettingsStore(QObject *parent)
    : QObject(parent),
      settings_(QCoreApplication::organizationName(), QCoreApplication::applicationName())
{
    sync_timer_.setSingleShot(true);
    sync_timer_.setInterval(SYNC_DELAY_MS);
    connect(&sync_timer_, &QTimer::timeout, this, &SettingsStore::sync);

    // QSettings reads the file on first use: read it now to learn whether it is usable.
    settings_.allKeys();
    QSettings::Status status = settings_.status();
    if (status == QSettings::NoError && holdsBinaryData(settings_.fileName()))
        status = QSettings::FormatError;
    if (status != QSettings::NoError) {
        // Writing would replace the user's file with our defaults: leave it alone.
        orb_log(ORB_LOG_WARNING,
                "Settings file '%s' is not used (%s): starting with the defaults, and changes "
                "are kept until the program ends",
                settings_.fileName().toUtf8().constData(), statusText(status).toUtf8().constData());
        database_ = std::make_unique<MemoryDatabase>();
        return;
    }
    database_ = std::make_unique<FileDatabase>(&settings_, this);
    persistent_ = true;
}

SettingsStore::~SettingsStore()
{
    if (persistent_ && sync_timer_.isActive())
        sync();
}

void SettingsStore::changed()
{
    if (!sync_timer_.isActive())
        sync_timer_.start();
}

bool SettingsStore::sync()
{
    sync_timer_.stop();
    if (!persistent_)
        return false;
    settings_.sync();
    if (settings_.status() == QSettings::NoError) {
        write_warned_ = false;
        return true;
    }
    if (!write_warned_) {
        write_warned_ = true;
        orb_log(ORB_LOG_WARNING,
                "Settings file '%s' cannot be written: changes are kept until the program ends",
                settings_.fileName().toUtf8().constData());
    }
    return false;
}
