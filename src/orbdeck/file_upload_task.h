/*
 * FileUploadTask: an upload of firmware files that are loaded first, off the calling
 * thread. It is one task from start to end (pending → running → finished), so a board that
 * watches it stays busy without an idle moment between the load and the upload.
 *
 * The files are loaded on a thread of their own (FirmwareLoadTask::runDetached); then the
 * board library's upload task is created and started from there, and its log lines,
 * progress and end are passed on. The result is the library's: the firmware that was
 * written. A file that cannot be loaded, or an upload the library refuses, ends the task
 * with success false; the library has reported the failure once, and the listeners get its
 * text through notifyLog.
 */

#ifndef ORBDECK_FILE_UPLOAD_TASK_H
#define ORBDECK_FILE_UPLOAD_TASK_H

#include <memory>

#include <QStringList>

#include <liborb/board.h>

#include "task.h"

class FileUploadTask : public Task, public TaskListener
{
public:
    /* Uploads @filenames (candidates) to @board (a reference is taken) with the
       orb_upload() @flags, on @pool; @name names the task ("upload@<tag>"). */
    FileUploadTask(orb_board *board, orb_pool *pool, int flags, const QStringList &filenames,
                   const QString &name);
    ~FileUploadTask() override;

    bool start() override;

    void notifyLog(orb_log_level level, const QString &msg) override;
    void notifyProgress(const QString &action, uint64_t value, uint64_t max) override;
    void notifyFinished(bool success, std::shared_ptr<void> result) override;

private:
    void run();
    void fail();

    orb_board *board_;
    orb_pool *pool_;
    int flags_;
    QStringList filenames_;
    TaskInterface upload_;
    /* Keeps this task alive while the library task runs; dropped when it has finished. */
    std::shared_ptr<Task> self_;
};

#endif
