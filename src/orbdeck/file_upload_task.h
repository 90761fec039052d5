// SPDX-License-Identifier: MIT
/*
 * FileUploadTask: an upload of firmware files that are loaded first, off the calling
 * thread (a DeferredOrbTask whose creation loads the files and then creates the library's
 * upload task). The result is the library's: the firmware that was written. A file that
 * cannot be loaded, or an upload the library refuses, ends the task with success false.
 */

#ifndef ORBDECK_FILE_UPLOAD_TASK_H
#define ORBDECK_FILE_UPLOAD_TASK_H

#include <QStringList>

#include <liborb/board.h>

#include "deferred_task.h"

class FileUploadTask : public DeferredOrbTask
{
public:
    /* Uploads @filenames (candidates) to @board (a reference is taken) with the
       orb_upload() @flags, on @pool; @name names the task for people. */
    FileUploadTask(orb_board *board, orb_pool *pool, int flags, const QStringList &filenames,
                   const QString &name);
};

#endif
