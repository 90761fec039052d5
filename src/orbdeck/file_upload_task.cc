// SPDX-License-Identifier: MIT
/* An upload that loads its firmware files off the calling thread first. */

#include "file_upload_task.h"

#include <memory>

#include "firmware_load_task.h"

// Gives DeferredOrbTask a creation function that loads the files with FirmwareLoadTask::loadAll()
// and then passes the images to orb_upload(). The function holds its own board reference, so the
// board stays valid however late the creation thread runs.
FileUploadTask::FileUploadTask(orb_board *board, orb_pool *pool, int flags,
                               const QStringList &filenames, const QString &name)
    : DeferredOrbTask(name, ORB_TASK_KIND_UPLOAD, pool,
                      [board = std::shared_ptr<orb_board>(orb_board_ref(board), orb_board_unref),
                       flags, filenames](orb_task **rtask) {
                          FirmwareList fws;
                          if (!FirmwareLoadTask::loadAll(filenames, &fws))
                              return -1;
                          // These are plain pointers: fws owns the handles and must live until
                          // orb_upload() has returned.
                          std::vector<orb_firmware *> images;
                          for (const auto &fw : fws)
                              images.push_back(fw->fw());
                          return orb_upload(board.get(), images.data(), (unsigned int)images.size(),
                                            flags, rtask);
                      })
{
}
