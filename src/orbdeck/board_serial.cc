// SPDX-License-Identifier: MIT
/* Board serial channel: the serial interface read in the model's serial thread, the
 * lines it printed (with the serial document made from them on demand), and the ring log
 * file.
 *
 * The log files live in a shared directory (the system's temporary directory by default)
 * under predictable names, so they are opened without following a symbolic link, only
 * when the file is a regular file of our own, and created with mode 0600. */

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>

#include <libkel/serial.h>

#include "board.h"

namespace
{

/* Marks the current end of the ring: a newline, 60 '@' and a newline. */
const char LOG_SEPARATOR[] = "\n@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@@\n";
const qint64 LOG_SEPARATOR_SIZE = sizeof(LOG_SEPARATOR) - 1;
static_assert(sizeof(LOG_SEPARATOR) - 1 == 62, "separator is 62 bytes");

const int MAX_SERIAL_READS = 4;
const unsigned int LOG_FILE_COUNT = 4;

} // namespace

bool Board::openSerialInterface()
{
    if (serial_iface_)
        return true;

    orb_board_interface *iface = nullptr;
    int r = orb_board_open_interface(board_, ORB_BOARD_CAPABILITY_SERIAL, &iface);
    if (r < 0) {
        error_timer_.start();
        updateStatus();
        return false;
    }
    if (r == 0)
        return false;

    orb_descriptor_set set = {};
    orb_board_interface_get_descriptors(iface, &set, 1);
    serial_iface_ = iface;
    serial_notifier_.setDescriptorSet(&set);

    applySerialRate();
    return true;
}

void Board::applySerialRate()
{
    if (!serial_iface_)
        return;
    /* HID-based serial emulation has no line rate. */
    kel_device *dev = orb_board_interface_get_device(serial_iface_);
    if (dev && kel_device_get_type(dev) == KEL_DEVICE_SERIAL) {
        kel_serial_config config = {};
        config.baudrate = serial_rate_;
        kel_serial_set_config(orb_board_interface_get_handle(serial_iface_), &config);
    }
}

void Board::closeSerialInterface()
{
    if (!serial_iface_)
        return;
    serial_notifier_.clear();
    orb_board_interface_close(serial_iface_);
    serial_iface_ = nullptr;
}

bool Board::updateSerialInterface()
{
    if (enable_serial_ && hasCapability(ORB_BOARD_CAPABILITY_SERIAL)) {
        if (!openSerialInterface()) {
            enable_serial_ = false;
            return false;
        }
    } else {
        closeSerialInterface();
    }
    return true;
}

void Board::serialReceived(orb_descriptor)
{
    bool was_empty, has_bytes;
    {
        std::lock_guard<std::mutex> locker(serial_lock_);

        /* A board that goes away fails its reads; that is not worth a message. */
        orb_error_mask(ORB_ERROR_MODE);
        orb_error_mask(ORB_ERROR_IO);
        size_t start = serial_buf_len_;
        bool failed = false;
        for (int i = 0; i < MAX_SERIAL_READS && serial_buf_len_ < SERIAL_BUFFER_SIZE; i++) {
            ssize_t r = orb_board_serial_read(board_, serial_buf_ + serial_buf_len_,
                                              SERIAL_BUFFER_SIZE - serial_buf_len_, 0);
            if (r < 0) {
                failed = true;
                break;
            }
            if (r == 0)
                break;
            serial_buf_len_ += (size_t)r;
        }
        /* Already in the notifier's thread: these run at once. Reading resumes only after
           the interface is closed and opened again. */
        if (failed) {
            serial_notifier_.clear();
        } else if (serial_buf_len_ == SERIAL_BUFFER_SIZE && !serial_paused_) {
            /* The bytes wait in the system until the GUI thread has emptied the buffer;
               without this the still-readable descriptor would wake us in a loop. */
            serial_paused_ = true;
            serial_notifier_.setEnabled(false);
        }
        orb_error_unmask();
        orb_error_unmask();

        if (serial_log_file_.isOpen() && serial_buf_len_ > start)
            writeToSerialLog(serial_buf_ + start, serial_buf_len_ - start);

        was_empty = start == 0;
        has_bytes = serial_buf_len_ > 0;
    }

    /* At most one display call is pending: later batches only add to the buffer. */
    if (was_empty && has_bytes)
        QMetaObject::invokeMethod(this, "appendBufferToSerialDocument", Qt::QueuedConnection);
}

void Board::appendBufferToSerialDocument()
{
    QString text;
    bool resume;
    {
        std::lock_guard<std::mutex> locker(serial_lock_);
        text = serial_decoder_->toUnicode(serial_buf_, (int)serial_buf_len_);
        serial_buf_len_ = 0;
        resume = serial_paused_;
        serial_paused_ = false;
    }
    if (resume)
        serial_notifier_.setEnabled(true);

    appendSerialText(text);
}

void Board::appendSerialText(const QString &text)
{
    if (text.isEmpty())
        return;
    serial_lines_.append(text);
    serial_document_stale_ = true;
    emit serialTextAppended(text);
}

void Board::clearSerialText()
{
    serial_lines_.clear();
    serial_document_.clear();
    serial_document_stale_ = false;
}

QTextDocument *Board::serialDocument()
{
    if (serial_document_stale_) {
        serial_document_.setPlainText(serial_lines_.text());
        serial_document_stale_ = false;
    }
    return &serial_document_;
}

void Board::appendFakeSerialRead(const QString &text)
{
    {
        std::lock_guard<std::mutex> locker(serial_lock_);
        if (serial_log_file_.isOpen()) {
            QByteArray bytes = serial_codec_->fromUnicode(text);
            writeToSerialLog(bytes.constData(), (size_t)bytes.size());
        }
    }
    appendSerialText(text);
}

void Board::setSerialLogDir(const QString &dir)
{
    serial_log_dir_ = dir;
}

QString Board::serialLogFilename() const
{
    std::lock_guard<std::mutex> locker(serial_lock_);
    return serial_log_name_;
}

QString Board::findLogFilename(const QString &id, unsigned int count) const
{
    /* The id comes from the device's own strings: keep it to one path component. */
    QString safe_id = id;
    safe_id.replace(QLatin1Char('/'), QLatin1Char('_'));
    QString dir = serial_log_dir_.isEmpty() ? QDir::tempPath() : serial_log_dir_;
    QString prefix =
        QStringLiteral("%1/%2-%3").arg(dir, QCoreApplication::applicationName(), safe_id);

    QString oldest;
    QDateTime oldest_time;
    for (unsigned int n = 1; n <= count; n++) {
        /* One arg() call: a "%1" inside the prefix is part of the name, not a place. */
        QString candidate = QStringLiteral("%1-%2.txt").arg(prefix, QString::number(n));
        QFileInfo info(candidate);
        if (!info.exists() && !info.isSymLink())
            return candidate;
        QDateTime mtime = info.lastModified();
        if (oldest.isEmpty() || mtime < oldest_time) {
            oldest = candidate;
            oldest_time = mtime;
        }
    }
    return oldest;
}

bool Board::openSerialLogFile()
{
    QByteArray path = QFile::encodeName(serial_log_name_);
    /* No O_TRUNC here: nothing is emptied before we know the file is ours. O_NONBLOCK keeps
       a planted FIFO from blocking the open. */
    int fd = open(path.constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0)
        return false;

    struct stat st;
    if (fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
        ftruncate(fd, 0) < 0) {
        close(fd);
        return false;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    /* Unbuffered, so that pos() and size() agree for the ring arithmetic. */
    if (!serial_log_file_.open(fd, QIODevice::WriteOnly | QIODevice::Unbuffered,
                               QFileDevice::AutoCloseHandle)) {
        close(fd);
        return false;
    }
    return true;
}

void Board::updateSerialLogState(bool new_file)
{
    if (!hasCapability(ORB_BOARD_CAPABILITY_UNIQUE))
        return;

    std::lock_guard<std::mutex> locker(serial_lock_);

    if (new_file || serial_log_name_.isEmpty()) {
        serial_log_file_.close();
        serial_log_name_ = findLogFilename(id(), LOG_FILE_COUNT);
    }

    if (serial_log_size_) {
        if (!serial_log_file_.isOpen()) {
            if (!openSerialLogFile())
                orb_log(ORB_LOG_ERROR, "Cannot open board log '%s' for writing",
                        serial_log_name_.toUtf8().constData());
        } else if (serial_log_file_.size() > (qint64)serial_log_size_) {
            serial_log_file_.resize((qint64)serial_log_size_);
        }
    } else {
        serial_log_file_.close();
        /* unlink() removes a planted link itself, never its target. */
        if (!serial_log_name_.isEmpty())
            QFile::remove(serial_log_name_);
    }
}

void Board::writeToSerialLog(const char *buf, size_t len)
{
    QFile &file = serial_log_file_;
    file.unsetError();

    qint64 max = (qint64)serial_log_size_;
    qint64 pos = file.pos();
    qint64 size = (qint64)len;
    if (pos + size > max) {
        qint64 first = std::max<qint64>(max - pos, 0);
        file.write(buf, first);
        file.seek(0);
        buf += first;
        size -= first;
        /* A rest longer than the ring would outgrow it: only its newest max bytes stay. */
        if (size > max) {
            buf += size - max;
            size = max;
        }
    }
    file.write(buf, size);

    if (file.pos() < file.size()) {
        /* The ring has wrapped and older data follows: mark where the newest ends. */
        pos = file.pos();
        if (pos + LOG_SEPARATOR_SIZE + 1 < max) {
            file.write(LOG_SEPARATOR, LOG_SEPARATOR_SIZE);
            file.seek(pos);
        } else {
            file.resize(pos);
            file.seek(0);
        }
    }

    if (file.error() != QFileDevice::NoError) {
        QString text =
            QStringLiteral("Closed serial log file after error: %1").arg(file.errorString());
        orb_log(ORB_LOG_ERROR, "%s", text.toUtf8().constData());
        QMetaObject::invokeMethod(
            this, [this, text]() { notifyLog(ORB_LOG_ERROR, text); }, Qt::QueuedConnection);
        file.close();
        emit settingsChanged();
    }
}
