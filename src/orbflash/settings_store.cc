// SPDX-License-Identifier: MIT
#include "settings_store.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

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

/* The files that QSettings reads for the user, in the user's configuration folder: the
   application's own and, as its fallback, the organisation's. */
QStringList userSettingsFiles()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    const QString org = QCoreApplication::organizationName();
    return {QStringLiteral("%1/%2/%3.conf").arg(dir, org, QCoreApplication::applicationName()),
            QStringLiteral("%1/%2.conf").arg(dir, org)};
}

/* The first of @paths that is there but is no regular file, or an empty string: QSettings
   would wait on a FIFO for a writer for ever, or read a device without end. */
QString firstNotRegular(const QStringList &paths)
{
    for (const QString &path : paths) {
        const QFileInfo info(path);
        if ((info.exists() || info.isSymLink()) && !info.isFile())
            return path;
    }
    return QString();
}

void warnUnused(const QString &path, const QString &why)
{
    orb_log(ORB_LOG_WARNING,
            "Settings file '%s' is not used (%s): starting with the defaults, and changes are "
            "kept until the program ends",
            path.toUtf8().constData(), why.toUtf8().constData());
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

SettingsStore::SettingsStore(QObject *parent) : QObject(parent)
{
    sync_timer_.setSingleShot(true);
    sync_timer_.setInterval(SYNC_DELAY_MS);
    connect(&sync_timer_, &QTimer::timeout, this, &SettingsStore::sync);

    // QSettings reads its files once it is used: look at what is in their place first.
    const QStringList files = userSettingsFiles();
    file_name_ = files.front();
    const QString odd = firstNotRegular(files);
    if (!odd.isEmpty()) {
        warnUnused(odd, tr("it is not a regular file"));
        database_ = std::make_unique<MemoryDatabase>();
        return;
    }

    settings_ = std::make_unique<QSettings>(QCoreApplication::organizationName(),
                                            QCoreApplication::applicationName());
    file_name_ = settings_->fileName();
    // Read the files now, to learn whether they are usable.
    settings_->allKeys();
    QSettings::Status status = settings_->status();
    if (status == QSettings::NoError && holdsBinaryData(file_name_))
        status = QSettings::FormatError;
    if (status != QSettings::NoError) {
        // Writing would replace the user's file with our defaults: leave it alone.
        warnUnused(file_name_, statusText(status));
        database_ = std::make_unique<MemoryDatabase>();
        return;
    }
    database_ = std::make_unique<FileDatabase>(settings_.get(), this);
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
    settings_->sync();
    if (settings_->status() == QSettings::NoError) {
        write_warned_ = false;
        return true;
    }
    if (!write_warned_) {
        write_warned_ = true;
        orb_log(ORB_LOG_WARNING,
                "Settings file '%s' cannot be written: changes are kept until the program ends",
                file_name_.toUtf8().constData());
    }
    return false;
}
