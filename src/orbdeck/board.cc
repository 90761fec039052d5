// SPDX-License-Identifier: MIT
/* Board: identity, status, settings and commands of one library board. The serial channel
 * and the serial log live in board_serial.cc. */

#include <algorithm>
#include <new>

#include <QFileInfo>
#include <QFont>
#include <QFontInfo>
#include <QPlainTextDocumentLayout>
#include <QSignalBlocker>

#include "board.h"
#include "deferred_task.h"
#include "file_upload_task.h"
#include "monitor.h"

namespace
{

// Wraps one library board for the GUI: it caches settings, creates tasks and turns library state
// into text, icons and signals. A command builds a task, watchTask() makes it the current one and
// connects its signals, and the start variants then launch it. When it ends, notifyFinished()
// records an uploaded firmware and makes the board idle again. Setters skip unchanged values, then
// apply, store and announce the new one, while loadSettings() fills the fields directly and
// announces once at the end. The serial codec, decoder and log size are shared with the serial
// thread and are written under serial_lock_ once that thread can run.
QString from_utf8(const char *s)
{
    return s ? QString::fromUtf8(s) : QString();
}

const int DEFAULT_SCROLL_BACK_LIMIT = 200000;
const int MAX_RECENT_FIRMWARES = 4;
const uint DEFAULT_SERIAL_RATE = 115200;

} // namespace

// The board takes its own reference, which the destructor gives back. The defaults set here make
// the object usable before loadSettings() replaces them.
Board::Board(orb_board *board, QObject *parent) : QObject(parent), board_(orb_board_ref(board))
{
    serial_codec_ = QTextCodec::codecForName("UTF-8");
    serial_decoder_.reset(serial_codec_->makeDecoder());

    // A plain text editor widget accepts only a document with this kind of layout.
    serial_document_.setDocumentLayout(new QPlainTextDocumentLayout(&serial_document_));
    serial_document_.setUndoRedoEnabled(false);
    // If the named family is absent and the substitute is not fixed pitch, the second style hint
    // gives the font matcher another way to find one.
    QFont font(QStringLiteral("monospace"), 9);
    font.setStyleHint(QFont::Monospace);
    if (!QFontInfo(font).fixedPitch())
        font.setStyleHint(QFont::TypeWriter);
    serial_document_.setDefaultFont(font);
    serial_document_.setMaximumBlockCount(DEFAULT_SCROLL_BACK_LIMIT);
    // The line store and the document get the same line limit; the byte limit of the store is
    // passed back unchanged.
    serial_lines_.setLimits(DEFAULT_SCROLL_BACK_LIMIT, serial_lines_.maxBytes());

    /* Direct: reading happens in the thread the notifier was moved to. */
    connect(&serial_notifier_, &DescriptorNotifier::activated, this, &Board::serialReceived,
            Qt::DirectConnection);

    error_timer_.setInterval(ERROR_DISPLAY_TIME);
    // Single shot: the error icon is shown for one interval after the last error, then
    // updateStatus() picks the normal icon again.
    error_timer_.setSingleShot(true);
    connect(&error_timer_, &QTimer::timeout, this, &Board::updateStatus);
}

Board::~Board()
{
    // The serial interface is closed while the board reference is still held.
    closeSerialInterface();
    orb_board_unref(board_);
}

/* ---- Identity ---- */

orb_model Board::model() const
{
    return orb_board_get_model(board_);
}

QString Board::modelName() const
{
    orb_model m = model();
    // The model indexes the library's table, so a value outside it gives an empty name instead of
    // a read past the end.
    if (m < 0 || (unsigned)m >= orb_models_count)
        return QString();
    return from_utf8(orb_models[m].name);
}

QString Board::tag() const
{
    return from_utf8(orb_board_get_tag(board_));
}

QString Board::id() const
{
    return from_utf8(orb_board_get_id(board_));
}

QString Board::location() const
{
    return from_utf8(orb_board_get_location(board_));
}

QString Board::serialNumber() const
{
    return from_utf8(orb_board_get_serial_number(board_));
}

QString Board::description() const
{
    return from_utf8(orb_board_get_description(board_));
}

QString Board::displayName() const
{
    QStringList parts;
    // The pointers are compared, not the text: the library returns the id itself as the tag when
    // none is set, so an untagged board does not show its id here.
    if (orb_board_get_tag(board_) != orb_board_get_id(board_))
        parts << tag();
    parts << (orb_model_is_real(model()) ? modelName() : description());
    const QString serial = serialNumber();
    if (!serial.isEmpty())
        parts << serial;
    // Removes empty parts as well as null ones, so no stray separator appears. A board tagged
    // "left" with serial number 1234 and no model name reads "left · 1234".
    parts.removeAll(QString());
    return parts.join(QStringLiteral(" \u00b7 "));
}

uint16_t Board::capabilities() const
{
    return (uint16_t)orb_board_get_capabilities(board_);
}

bool Board::hasCapability(orb_board_capability cap) const
{
    // A capability is a bit position, not a mask: a capability of value 3 is tested with 8.
    return capabilities() & (1 << cap);
}

std::vector<BoardInterfaceInfo> Board::interfaces() const
{
    std::vector<BoardInterfaceInfo> infos;
    // The library takes a plain C callback, so the lambda can capture nothing and reaches the
    // vector through the user pointer.
    orb_board_list_interfaces(
        board_,
        [](orb_board_interface *iface, void *udata) {
            BoardInterfaceInfo info;
            info.name = from_utf8(orb_board_interface_get_name(iface));
            info.path = from_utf8(orb_board_interface_get_path(iface));
            info.capabilities = (uint16_t)orb_board_interface_get_capabilities(iface);
            info.number = orb_board_interface_get_interface_number(iface);
            info.open = orb_board_interface_get_handle(iface) != nullptr;
            static_cast<std::vector<BoardInterfaceInfo> *>(udata)->push_back(info);
            return 0;
        },
        &infos);
    return infos;
}

bool Board::matchesTag(const QString &id) const
{
    return orb_board_matches_tag(board_, id.toLocal8Bit().constData());
}

QStringList Board::makeCapabilityList(uint16_t capabilities)
{
    QStringList list;
    for (int i = 0; i < ORB_BOARD_CAPABILITY_COUNT; i++) {
        if (capabilities & (1 << i))
            list.append(QString::fromUtf8(orb_board_capability_get_name(i)));
    }
    return list;
}

QString Board::makeCapabilityString(uint16_t capabilities, QString empty)
{
    QStringList list = makeCapabilityList(capabilities);
    return list.isEmpty() ? empty : list.join(QStringLiteral(", "));
}

/* ---- Settings ---- */

bool Board::applyTag(const QString &tag)
{
    /* An empty tag on a board without one, or the current tag: nothing to do. */
    if (tag.isEmpty() && orb_board_get_tag(board_) == orb_board_get_id(board_))
        return false;
    if (tag == this->tag())
        return false;
    QByteArray bytes = tag.toLocal8Bit();
    // A null pointer removes the tag, which makes the board fall back to its id. A failure here is
    // treated as lack of memory and thrown to the caller.
    if (orb_board_set_tag(board_, tag.isEmpty() ? nullptr : bytes.constData()) < 0)
        throw std::bad_alloc();
    return true;
}

void Board::setTag(const QString &tag)
{
    if (!applyTag(tag))
        return;
    // The tag is stored after the library accepted it, so an exception leaves the old setting in
    // place. An empty tag is stored too and reads back as no tag.
    db_.put(QStringLiteral("tag"), tag);
    emit infoChanged();
}

void Board::setFirmware(const QString &firmware)
{
    if (firmware == firmware_)
        return;
    firmware_ = firmware;
    db_.put(QStringLiteral("firmware"), firmware);
    emit settingsChanged();
}

void Board::clearRecentFirmwares()
{
    if (recent_firmwares_.isEmpty())
        return;
    recent_firmwares_.clear();
    db_.remove(QStringLiteral("recentFirmwares"));
    emit settingsChanged();
}

void Board::setResetAfter(bool reset_after)
{
    if (reset_after == reset_after_)
        return;
    reset_after_ = reset_after;
    db_.put(QStringLiteral("resetAfter"), reset_after);
    emit settingsChanged();
}

void Board::setAutoUpload(bool enable)
{
    if (enable == auto_upload_)
        return;
    auto_upload_ = enable;
    db_.put(QStringLiteral("autoUpload"), enable);
    emit settingsChanged();
}

void Board::setCodec(QTextCodec *codec)
{
    // The codec and its decoder change together under the lock, so neither the serial thread nor
    // sendSerial() sees half a change. The new decoder starts empty: bytes of an unfinished
    // character held by the old one are dropped.
    std::lock_guard<std::mutex> locker(serial_lock_);
    serial_codec_ = codec;
    serial_decoder_.reset(codec->makeDecoder());
}

void Board::setSerialCodecName(QString codec_name)
{
    if (codec_name == serial_codec_name_)
        return;
    QTextCodec *codec = QTextCodec::codecForName(codec_name.toUtf8());
    // An unknown codec name is ignored: the current codec, its name and the stored setting stay as
    // they were.
    if (!codec)
        return;
    setCodec(codec);
    serial_codec_name_ = codec_name;
    db_.put(QStringLiteral("serialCodec"), codec_name);
    emit settingsChanged();
}

void Board::setClearOnReset(bool clear_on_reset)
{
    if (clear_on_reset == clear_on_reset_)
        return;
    clear_on_reset_ = clear_on_reset;
    db_.put(QStringLiteral("clearOnReset"), clear_on_reset);
    emit settingsChanged();
}

void Board::setScrollBackLimit(uint limit)
{
    if (limit == scrollBackLimit())
        return;
    serial_lines_.setLimits(limit, serial_lines_.maxBytes());
    serial_document_.setMaximumBlockCount((int)limit);
    db_.put(QStringLiteral("scrollBackLimit"), limit);
    emit settingsChanged();
}

void Board::setEnableSerial(bool enable, bool persist)
{
    if (enable == enable_serial_)
        return;
    enable_serial_ = enable;
    // Enabling a board that has no serial capability at the moment takes the closing branch, but
    // the wish stays set and can be stored. A failed opening instead turns the setting off again
    // and stores nothing.
    if (enable && hasCapability(ORB_BOARD_CAPABILITY_SERIAL)) {
        if (!openSerialInterface()) {
            enable_serial_ = false;
            updateStatus();
            emit settingsChanged();
            return;
        }
    } else {
        closeSerialInterface();
    }
    if (persist)
        db_.put(QStringLiteral("enableSerial"), enable);
    updateStatus();
    emit settingsChanged();
}

void Board::setSerialLogSize(size_t size)
{
    if (size == serial_log_size_)
        return;
    {
        /* The serial thread reads it while writing the log. */
        std::lock_guard<std::mutex> locker(serial_lock_);
        serial_log_size_ = size;
    }
    updateSerialLogState(false);
    db_.put(QStringLiteral("serialLogSize"), (qulonglong)size);
    emit settingsChanged();
}

void Board::setSerialRate(uint rate)
{
    // A rate of 0 is refused here, and loadSettings() replaces a stored 0 with the default, so
    // serial_rate_ does not become 0 through either.
    if (rate == serial_rate_ || !rate)
        return;
    serial_rate_ = rate;
    applySerialRate();
    db_.put(QStringLiteral("serialRate"), rate);
    emit settingsChanged();
}

void Board::loadSettings(Monitor *monitor)
{
    // Values go straight into the fields rather than through the setters, which would write each
    // one back to the database and emit a signal for each.
    applyTag(db_.get(QStringLiteral("tag"), QString()).toString());

    firmware_ = db_.get(QStringLiteral("firmware"), QString()).toString();
    // A file that is gone is dropped from memory but not from the database, so the setting comes
    // back at a later load if the file does.
    if (!firmware_.isEmpty() && !QFileInfo::exists(firmware_))
        firmware_.clear();

    QStringList recent = db_.get(QStringLiteral("recentFirmwares"), QStringList()).toStringList();
    recent_firmwares_.clear();
    for (const QString &path : recent) {
        // The limit counts files that still exist: with six stored paths of which two are missing,
        // the other four are kept.
        if (recent_firmwares_.size() >= MAX_RECENT_FIRMWARES)
            break;
        if (!path.isEmpty() && QFileInfo::exists(path))
            recent_firmwares_.append(path);
    }

    reset_after_ = db_.get(QStringLiteral("resetAfter"), true).toBool();
    auto_upload_ = db_.get(QStringLiteral("autoUpload"), false).toBool();

    QString codec_name = db_.get(QStringLiteral("serialCodec"), QStringLiteral("UTF-8")).toString();
    QTextCodec *codec = QTextCodec::codecForName(codec_name.toUtf8());
    // A stored name that Qt does not know falls back to UTF-8, and the name is replaced too so
    // that it matches the codec in use.
    if (!codec) {
        codec_name = QStringLiteral("UTF-8");
        codec = QTextCodec::codecForName("UTF-8");
    }
    setCodec(codec);
    serial_codec_name_ = codec_name;

    clear_on_reset_ = db_.get(QStringLiteral("clearOnReset"), false).toBool();
    const int scroll_back =
        db_.get(QStringLiteral("scrollBackLimit"), DEFAULT_SCROLL_BACK_LIMIT).toInt();
    serial_lines_.setLimits((size_t)std::max(scroll_back, 0), serial_lines_.maxBytes());
    serial_document_.setMaximumBlockCount(scroll_back);

    serial_rate_ = db_.get(QStringLiteral("serialRate"), DEFAULT_SERIAL_RATE).toUInt();
    if (!serial_rate_)
        serial_rate_ = DEFAULT_SERIAL_RATE;

    // The default is off without a monitor and for a generic model. It counts only when the board
    // has no stored choice of its own.
    bool serial_default = monitor && model() != ORB_MODEL_GENERIC && monitor->serialByDefault();
    enable_serial_ = db_.get(QStringLiteral("enableSerial"), serial_default).toBool();
    qulonglong log_size_default = monitor ? (qulonglong)monitor->serialLogSize() : 0;
    size_t log_size =
        (size_t)db_.get(QStringLiteral("serialLogSize"), log_size_default).toULongLong();
    {
        std::lock_guard<std::mutex> locker(serial_lock_);
        serial_log_size_ = log_size;
    }

    if (hasCapability(ORB_BOARD_CAPABILITY_UNIQUE)) {
        // refreshBoard() keeps the last real model under this key. It is given back so that a
        // board that does not reveal its model now still has one; an unknown or generic name is
        // skipped.
        QString model_name = cache_.get(QStringLiteral("model")).toString();
        if (!model_name.isEmpty()) {
            int m = orb_models_find(model_name.toUtf8().constData());
            if (m > ORB_MODEL_GENERIC)
                orb_board_set_model(board_, m);
        }
    }

    // The interface is updated after the rate, codec and enable flag are set, since opening it
    // earlier would work with the defaults.
    updateSerialInterface();
    updateSerialLogState(false);
    updateStatus();
    emit infoChanged();
    emit settingsChanged();
}

/* ---- Commands ---- */

TaskInterface Board::failedTask(const QString &msg)
{
    return watchTask(make_task<FailedTask>(msg));
}

TaskInterface Board::wrapLibraryTask(int r, orb_task *task)
{
    // An error becomes a task that fails with the library's message, so callers get a task in both
    // cases and the failure takes the same path as others. The message is read at once, before
    // another library call can replace it.
    if (r < 0)
        return failedTask(QString::fromUtf8(orb_error_last_message()));
    orb_task_set_pool(task, pool_);
    return watchTask(make_task<OrbTask>(task));
}

TaskInterface Board::upload(const QString &filename)
{
    QString path = filename;
    // An empty name means the board's configured firmware. The file is loaded here, in the
    // caller's thread, before the task exists.
    if (path.isEmpty()) {
        if (firmware_.isEmpty())
            return failedTask(tr("No firmware set for board '%1'").arg(tag()));
        path = firmware_;
    }
    std::shared_ptr<Firmware> fw = Firmware::load(path);
    if (!fw)
        return failedTask(QString::fromUtf8(orb_error_last_message()));
    return upload({fw}, reset_after_);
}

TaskInterface Board::upload(const std::vector<std::shared_ptr<Firmware>> &fws)
{
    return upload(fws, reset_after_);
}

TaskInterface Board::upload(const std::vector<std::shared_ptr<Firmware>> &fws, bool reset_after)
{
    std::vector<orb_firmware *> images;
    images.reserve(fws.size());
    for (const auto &fw : fws) {
        // Null entries are skipped, so the array given to the library can be shorter than the
        // list, or empty.
        if (fw)
            images.push_back(fw->fw());
    }

    orb_task *task = nullptr;
    int r = orb_upload(board_, images.data(), (unsigned int)images.size(),
                       reset_after ? 0 : ORB_UPLOAD_NORESET, &task);
    TaskInterface t = wrapLibraryTask(r, task);
    // wrapLibraryTask() has just cleared the record flag through watchTask(), so it is set
    // afterwards, and not at all for a task that could not be created.
    if (r >= 0)
        followUploadResult();
    return t;
}

TaskInterface Board::uploadFiles(const QStringList &filenames)
{
    // An empty list falls back to the configured firmware through the single file variant.
    if (filenames.isEmpty())
        return upload(QString());
    const QString name = tr("Upload to %1").arg(tag());
    TaskInterface t = watchTask(make_task<FileUploadTask>(
        board_, pool_, reset_after_ ? 0 : ORB_UPLOAD_NORESET, filenames, name));
    followUploadResult();
    return t;
}

void Board::followUploadResult()
{
    /* After watchTask(), which clears it for every new task. */
    record_upload_result_ = true;
}

TaskInterface Board::reset()
{
    orb_task *task = nullptr;
    int r = orb_reset(board_, &task);
    return wrapLibraryTask(r, task);
}

TaskInterface Board::reboot()
{
    orb_task *task = nullptr;
    int r = orb_reboot(board_, &task);
    return wrapLibraryTask(r, task);
}

TaskInterface Board::sendSerial(const QByteArray &buf)
{
    orb_task *task = nullptr;
    int r = orb_send(board_, buf.constData(), (size_t)buf.size(), &task);
    return wrapLibraryTask(r, task);
}

TaskInterface Board::sendSerial(const QString &s)
{
    QByteArray buf;
    {
        // The lock covers the conversion alone, because setCodec() may replace the codec; the task
        // is created after its release.
        std::lock_guard<std::mutex> locker(serial_lock_);
        buf = serial_codec_->fromUnicode(s);
    }
    return sendSerial(buf);
}

TaskInterface Board::sendFile(const QString &filename)
{
    /* Opening the file may block (a file on a stalled network share): the library task is
     * created off the GUI thread. */
    QByteArray path = filename.toLocal8Bit();
    // The task may run after this object is gone, so the closure holds its own reference to the
    // library board and a copy of the path bytes.
    std::shared_ptr<orb_board> board(orb_board_ref(board_), orb_board_unref);
    return watchTask(make_task<DeferredOrbTask>(
        tr("Send to %1").arg(tag()), ORB_TASK_KIND_SEND, pool_, [board, path](orb_task **rtask) {
            return orb_send_file(board.get(), path.constData(), rtask);
        }));
}

TaskInterface Board::startUpload(const QString &filename)
{
    TaskInterface task = upload(filename);
    // Starting comes after upload() has connected the watcher, so the first signals of the task
    // are not missed. The other start variants keep the same order.
    task.start();
    return task;
}

TaskInterface Board::startUpload(const std::vector<std::shared_ptr<Firmware>> &fws)
{
    TaskInterface task = upload(fws);
    task.start();
    return task;
}

TaskInterface Board::startUpload(const std::vector<std::shared_ptr<Firmware>> &fws,
                                 bool reset_after)
{
    TaskInterface task = upload(fws, reset_after);
    task.start();
    return task;
}

TaskInterface Board::startReset()
{
    TaskInterface task = reset();
    task.start();
    return task;
}

TaskInterface Board::startReboot()
{
    TaskInterface task = reboot();
    task.start();
    return task;
}

TaskInterface Board::startSendSerial(const QByteArray &buf)
{
    TaskInterface task = sendSerial(buf);
    task.start();
    return task;
}

TaskInterface Board::startSendSerial(const QString &s)
{
    TaskInterface task = sendSerial(s);
    task.start();
    return task;
}

TaskInterface Board::startSendFile(const QString &filename)
{
    TaskInterface task = sendFile(filename);
    task.start();
    return task;
}

TaskInterface Board::watchTask(TaskInterface task)
{
    // The new task replaces the current one, so status and signals follow the latest command. A
    // task that was still current is no longer watched, and its result is not recorded.
    running_task_ = task;
    record_upload_result_ = false;

    // Removes the connections of the previous task first; without this each command would add
    // another set and every slot would run several times.
    disconnect(&task_watcher_, nullptr, nullptr, nullptr);
    connect(&task_watcher_, &TaskWatcher::log, this, &Board::notifyLog);
    connect(&task_watcher_, &TaskWatcher::pending, this, &Board::updateStatus);
    connect(&task_watcher_, &TaskWatcher::started, this, &Board::updateStatus);
    connect(&task_watcher_, &TaskWatcher::finished, this, &Board::notifyFinished);
    connect(&task_watcher_, &TaskWatcher::progress, this, &Board::progressChanged);
    connect(&task_watcher_, &TaskWatcher::phaseChanged, this, &Board::phaseChanged);

    // The watcher is given the address of the member, not of the parameter, which ends with this
    // call.
    task_watcher_.setTask(&running_task_);
    return running_task_;
}

void Board::notifyLog(orb_log_level level, const QString &)
{
    if (level != ORB_LOG_ERROR)
        return;
    // Each further error restarts the timer, so the error icon lasts for a full interval after the
    // newest one.
    error_timer_.start();
    updateStatus();
}

void Board::notifyFinished(bool success, std::shared_ptr<void> result)
{
    /* In the same step as the end of the task: whoever sees the board idle again sees
       the new firmware recorded. */
    if (record_upload_result_ && success && result)
        addUploadedFirmware(static_cast<orb_firmware *>(result.get()));
    record_upload_result_ = false;
    // The task is cleared before updateStatus() so that the pending or working icon goes away.
    running_task_ = TaskInterface();
    task_watcher_.setTask(nullptr);
    updateStatus();
}

void Board::addUploadedFirmware(orb_firmware *firmware)
{
    firmware_name_ = from_utf8(firmware->name);
    QString filename = firmware->filename ? QString::fromLocal8Bit(firmware->filename) : QString();

    // Removing the path before putting it in front avoids duplicates: with A, B, C, D stored,
    // uploading C gives C, A, B, D. A new file E gives E, A, B, C and drops D.
    recent_firmwares_.removeAll(filename);
    recent_firmwares_.prepend(filename);
    while (recent_firmwares_.size() > MAX_RECENT_FIRMWARES)
        recent_firmwares_.removeLast();
    db_.put(QStringLiteral("recentFirmwares"), recent_firmwares_);

    {
        // setFirmware() would emit settingsChanged itself; blocking it leaves the single signal at
        // the end, sent when both the list and the firmware are up to date.
        QSignalBlocker blocker(this);
        setFirmware(filename);
    }
    updateStatus();
    emit settingsChanged();
}

/* ---- Status ---- */

void Board::updateStatus()
{
    QString icon;
    QString base_connected =
        serial_iface_ ? QStringLiteral(":/board_attached") : QStringLiteral(":/board_detached");

    switch (orb_board_get_status(board_)) {
    case ORB_BOARD_STATUS_DROPPED:
    case ORB_BOARD_STATUS_MISSING:
        status_text_ = tr("(missing)");
        icon = QStringLiteral(":/board_other");
        break;
    case ORB_BOARD_STATUS_ONLINE:
        // Running is tested before uploading, so a board that can do both counts as running. The
        // name of the last uploaded firmware replaces the "(running)" text once one is known.
        if (hasCapability(ORB_BOARD_CAPABILITY_RUN)) {
            status_text_ = firmware_name_.isEmpty() ? tr("(running)") : firmware_name_;
            icon = base_connected;
        } else if (hasCapability(ORB_BOARD_CAPABILITY_UPLOAD)) {
            status_text_ = tr("(bootloader)");
            icon = QStringLiteral(":/board_bootloader");
        } else {
            status_text_ = tr("(available)");
            icon = base_connected;
        }
        break;
    }

    // The connection icon chosen above is overridden by the task state, and a recent error hides
    // both: a running task shows the error icon until the timer ends. The text is not affected.
    if (error_timer_.isActive()) {
        icon = QStringLiteral(":/board_error");
    } else if (running_task_.status() == ORB_TASK_STATUS_PENDING) {
        icon = QStringLiteral(":/board_pending");
    } else if (running_task_.status() == ORB_TASK_STATUS_RUNNING) {
        icon = QStringLiteral(":/board_working");
    }

    // The icon is built again only when its name changes, since this method runs on many signals.
    if (icon != status_icon_name_) {
        status_icon_name_ = icon;
        status_icon_ = QIcon(icon);
    }

    emit statusChanged();
}

void Board::refreshBoard()
{
    /* Before the drop test, so a board that goes away releases its serial interface. */
    updateSerialInterface();

    // A dropped board sends this one signal and returns, so its cached model and status are not
    // touched.
    if (orb_board_get_status(board_) == ORB_BOARD_STATUS_DROPPED) {
        emit dropped();
        return;
    }

    if (clear_on_reset_) {
        if (hasCapability(ORB_BOARD_CAPABILITY_SERIAL)) {
            // Clearing takes two steps. Losing the serial capability, as in a reset through the
            // bootloader, sets the flag; the refresh that sees it return clears the text once and
            // resets the flag. Later refreshes with serial still present leave the new output
            // alone.
            if (clear_on_next_serial_) {
                clearSerialText();
                emit serialCleared();
                updateSerialLogState(true);
                clear_on_next_serial_ = false;
            }
        } else {
            clear_on_next_serial_ = true;
        }
    }

    // A generic or unknown model is not cached, so it cannot overwrite the real one that
    // loadSettings() restores.
    if (orb_model_is_real(model()))
        cache_.put(QStringLiteral("model"), modelName());

    updateStatus();
    emit infoChanged();
    emit interfacesChanged();
}
