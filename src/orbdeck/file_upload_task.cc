/* An upload that loads its firmware files off the calling thread first. */

#include "file_upload_task.h"

#include "firmware_load_task.h"

FileUploadTask::FileUploadTask(orb_board *board, orb_pool *pool, int flags,
                               const QStringList &filenames, const QString &name)
    : board_(orb_board_ref(board)), pool_(pool), flags_(flags), filenames_(filenames)
{
    name_ = name;
}

FileUploadTask::~FileUploadTask()
{
    orb_board_unref(board_);
}

bool FileUploadTask::start()
{
    if (status() != ORB_TASK_STATUS_READY)
        return true;
    reportPending();
    std::shared_ptr<Task> self = shared_from_this();
    if (!FirmwareLoadTask::runDetached(
            [self]() { static_cast<FileUploadTask *>(self.get())->run(); }))
        fail();
    return true;
}

void FileUploadTask::fail()
{
    reportLog(ORB_LOG_ERROR, QString::fromUtf8(orb_error_last_message()));
    reportFinished(false, {});
}

void FileUploadTask::run()
{
    reportStarted();

    FirmwareList fws;
    if (!FirmwareLoadTask::loadAll(filenames_, &fws)) {
        fail();
        return;
    }
    std::vector<orb_firmware *> images;
    for (const auto &fw : fws)
        images.push_back(fw->fw());

    orb_task *task = nullptr;
    if (orb_upload(board_, images.data(), (unsigned int)images.size(), flags_, &task) < 0) {
        fail();
        return;
    }
    orb_task_set_pool(task, pool_);
    upload_ = make_task<OrbTask>(task);
    self_ = shared_from_this();
    setTask(&upload_);
    if (!upload_.start()) {
        setTask(nullptr);
        self_.reset();
        fail();
    }
}

void FileUploadTask::notifyLog(orb_log_level level, const QString &msg)
{
    reportLog(level, msg);
}

void FileUploadTask::notifyProgress(const QString &action, uint64_t value, uint64_t max)
{
    reportProgress(action, value, max);
}

void FileUploadTask::notifyFinished(bool success, std::shared_ptr<void> result)
{
    /* Whoever else holds this task, it may go once this call is over. */
    std::shared_ptr<Task> keep = std::move(self_);
    reportFinished(success, std::move(result));
}
