// SPDX-License-Identifier: MIT
#include "auto_uploader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFileInfo>

// Reduces bursts of file system notifications to one report per settled version. Both watcher
// signals lead to somethingChanged(), which starts the single-shot timer only while the file's
// stamp differs from seen_. When the timer runs out, settled() takes a fresh stamp, stores it in
// seen_ and emits one of the two signals. setPath() resets all of this for another file.
AutoUploader::AutoUploader(QObject *parent) : QObject(parent)
{
    settle_timer_.setSingleShot(true);
    settle_timer_.setInterval(STABLE_MS);
    connect(&settle_timer_, &QTimer::timeout, this, &AutoUploader::settled);
    connect(&watcher_, &QFileSystemWatcher::fileChanged, this, &AutoUploader::somethingChanged);
    connect(&watcher_, &QFileSystemWatcher::directoryChanged, this,
            &AutoUploader::somethingChanged);
}

AutoUploader::Stamp AutoUploader::stampOf(const QString &path)
{
    Stamp stamp;
    struct stat st;
    // A file that cannot be examined gives the default stamp, so two absent states compare equal.
    if (path.isEmpty() || stat(QFile::encodeName(path).constData(), &st) < 0)
        return stamp;
    stamp.exists = true;
    stamp.mode = st.st_mode;
    stamp.dev = st.st_dev;
    stamp.ino = st.st_ino;
    stamp.size = st.st_size;
    stamp.mtime_ns = (long long)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
    return stamp;
}

void AutoUploader::setPath(const QString &path)
{
    if (path == path_)
        return;
    if (!watcher_.files().isEmpty())
        watcher_.removePaths(watcher_.files());
    if (!watcher_.directories().isEmpty())
        watcher_.removePaths(watcher_.directories());
    // A wait begun for the old path must not end in a report about the new one.
    settle_timer_.stop();

    path_ = path;
    seen_ = stampOf(path);
    if (path.isEmpty())
        return;
    watcher_.addPath(QFileInfo(path).absolutePath());
    if (seen_.exists)
        watcher_.addPath(path);
}

void AutoUploader::somethingChanged()
{
    // A file renamed over ours is a new inode: watch it again.
    if (!watcher_.files().contains(path_) && QFileInfo::exists(path_))
        watcher_.addPath(path_);
    // Other files of the directory (a build's objects) change too: only ours counts.
    if (stampOf(path_) == seen_)
        return;
    // Starting a running timer restarts it: changes at 0 and 200 ms settle at 500 ms.
    settle_timer_.start();
}

QString AutoUploader::problemOf(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    struct stat st;
    if (path.isEmpty() || stat(name.constData(), &st) < 0)
        return tr("'%1' is gone").arg(path);
    if (!S_ISREG(st.st_mode))
        return tr("'%1' is not a regular file").arg(path);
    if (access(name.constData(), R_OK) < 0)
        return tr("'%1' cannot be read").arg(path);
    return QString();
}

void AutoUploader::settled()
{
    Stamp now = stampOf(path_);
    if (now == seen_)
        return;
    const bool was_there = seen_.exists;
    // Stored before emitting, so further notifications about this same version stop at the
    // comparison with seen_.
    seen_ = now;
    const QString problem = problemOf(path_);
    if (problem.isEmpty()) {
        emit ready(path_);
    } else if (now.exists || was_there) {
        emit unusable(path_, problem);
    }
}
