// SPDX-License-Identifier: MIT
/*
 * Watches one firmware file for a new version, as a build writes it: in place, in pieces,
 * or as a new file renamed over the old one. The file and its directory are both watched
 * (a rename replaces the inode that a file watch follows). Once the file has been quiet
 * for STABLE_MS and differs from the version seen last (device, inode, size, modification
 * time), ready() is emitted; whether it loads is for the receiver to find out. A version
 * that cannot be uploaded at all (the file is gone, is no regular file, cannot be read) is
 * reported once with unusable() instead.
 */

#ifndef ORBFLASH_AUTO_UPLOADER_H
#define ORBFLASH_AUTO_UPLOADER_H

#include <sys/types.h>

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QTimer>

class AutoUploader : public QObject
{
    Q_OBJECT

public:
    /* How long the file must stay unchanged before it counts as written. */
    static constexpr int STABLE_MS = 300;

    explicit AutoUploader(QObject *parent = nullptr);

    /* Watches @path (empty: nothing). Its present version counts as seen. */
    void setPath(const QString &path);
    QString path() const { return path_; }

    /* Why @path cannot be uploaded now (it is gone, is not a regular file or cannot be
       read), or an empty text when it can. */
    static QString problemOf(const QString &path);

signals:
    /* @path has a new version that has been stable for STABLE_MS. */
    void ready(const QString &path);
    /* @path changed into something that cannot be uploaded; @reason says why. */
    void unusable(const QString &path, const QString &reason);

private:
    struct Stamp {
        bool exists = false;
        mode_t mode = 0;
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        long long mtime_ns = 0;
        bool operator==(const Stamp &o) const
        {
            return exists == o.exists && mode == o.mode && dev == o.dev && ino == o.ino &&
                   size == o.size && mtime_ns == o.mtime_ns;
        }
        bool operator!=(const Stamp &o) const { return !(*this == o); }
    };
    static Stamp stampOf(const QString &path);

    void somethingChanged();
    void settled();

    QString path_;
    QFileSystemWatcher watcher_;
    QTimer settle_timer_;
    Stamp seen_;
};

#endif
