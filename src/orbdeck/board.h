// SPDX-License-Identifier: MIT
/*
 * Board: the Qt object of one board of the board library (orb_board).
 *
 * It holds one reference on the library board, exposes its identity as Qt strings, turns
 * the board status and the state of its running command into a status text and icon,
 * keeps the board's settings (read from and written to its settings group), runs the board
 * commands (upload, reset, reboot, serial send) as tasks on the model's thread pool and
 * remembers the last one as the running task. It also owns the board's serial channel:
 * the open serial interface, read in the model's serial thread into a fixed buffer, kept
 * as lines (a bounded SerialLineStore, also offered as a text document) and copied into a
 * size-limited ring log file.
 *
 * Boards are always owned through std::shared_ptr (created by the board list model, which
 * also configures their groups, pool and serial thread); shared_from_this turns a raw
 * pointer back into a shared one. A board lives in the GUI thread; only its serial reading
 * runs in the serial thread, under the serial lock.
 *
 * Library failures never become exceptions: every failed command is a FailedTask carrying
 * the library's message. Only running out of memory raises (std::bad_alloc).
 */

#ifndef ORBDECK_BOARD_H
#define ORBDECK_BOARD_H

#include <memory>
#include <mutex>
#include <vector>

#include <QFile>
#include <QIcon>
#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTextCodec>
#include <QTextDecoder>
#include <QTextDocument>
#include <QTimer>

#include <liborb/board.h>

#include "database.h"
#include "descriptor_notifier.h"
#include "firmware.h"
#include "serial_line_store.h"
#include "task.h"

class Monitor;

/* One interface of a board, as returned by Board::interfaces(). */
struct BoardInterfaceInfo {
    /* Label of the interface ("Serial", "HalfKay", "Seremu", "RawHID"). */
    QString name;
    /* Device node path. */
    QString path;
    /* Capability mask of the interface. */
    uint16_t capabilities;
    /* USB interface number. */
    uint8_t number;
    /* The interface has an open handle now. */
    bool open;
};

class Board : public QObject, public std::enable_shared_from_this<Board>
{
    Q_OBJECT

public:
    /* Size of the buffer that holds received serial bytes until the GUI thread shows them. */
    static constexpr size_t SERIAL_BUFFER_SIZE = 262144;
    /* How long the status icon shows an error. */
    static constexpr int ERROR_DISPLAY_TIME = 5000;

    /* Takes a reference on @board. Settings are read by loadSettings(), not here. */
    explicit Board(orb_board *board, QObject *parent = nullptr);
    /* Closes the serial interface if open and releases the library board. */
    ~Board() override;

    /* ---- Settings groups, pool, serial thread (configured by the model) ---- */

    DatabaseInterface database() const { return db_; }
    void setDatabase(DatabaseInterface db) { db_ = db; }
    DatabaseInterface cache() const { return cache_; }
    void setCache(DatabaseInterface cache) { cache_ = cache; }
    orb_pool *pool() const { return pool_; }
    void setPool(orb_pool *pool) { pool_ = pool; }
    /* The notifier of the serial interface; the model moves it into its serial thread. */
    DescriptorNotifier *serialNotifier() { return &serial_notifier_; }

    /* Reads every setting (defaults from @monitor when given), opens or closes the serial
     * interface, re-evaluates the log file, updates the status; emits infoChanged and
     * settingsChanged. */
    void loadSettings(Monitor *monitor);

    /* ---- Identity and capabilities (read from the library board each time) ---- */

    orb_board *orbBoard() const { return board_; }
    orb_model model() const;
    QString modelName() const;
    QString tag() const;
    QString id() const;
    QString location() const;
    QString serialNumber() const;
    QString description() const;
    /* What the window calls the board: its model once known ("Teensy 3.2"), else its
     * description, then its serial number, with a user tag in front ("desk · Teensy 3.2 ·
     * 1234560"). */
    QString displayName() const;
    uint16_t capabilities() const;
    bool hasCapability(orb_board_capability cap) const;
    std::vector<BoardInterfaceInfo> interfaces() const;
    /* orb_board_matches_tag with @id in the local 8-bit encoding. */
    bool matchesTag(const QString &id) const;

    /* Names of the set capability bits, lowest first. */
    static QStringList makeCapabilityList(uint16_t capabilities);
    /* The names joined with ", ", or @empty when no bit is set. */
    static QString makeCapabilityString(uint16_t capabilities, QString empty = QString());

    /* ---- State and settings ---- */

    QString statusText() const { return status_text_; }
    QString statusIconName() const { return status_icon_name_; }
    QIcon statusIcon() const { return status_icon_; }
    /* True while the error timer runs (the icon shows the error). */
    bool errorActive() const { return error_timer_.isActive(); }

    QString firmware() const { return firmware_; }
    /* Name of the firmware last uploaded successfully (empty until then). */
    QString firmwareName() const { return firmware_name_; }
    QStringList recentFirmwares() const { return recent_firmwares_; }
    bool resetAfter() const { return reset_after_; }
    /* Upload the firmware again whenever its file changes ("autoUpload", false). */
    bool autoUpload() const { return auto_upload_; }
    QString serialCodecName() const { return serial_codec_name_; }
    QTextCodec *serialCodec() const { return serial_codec_; }
    bool clearOnReset() const { return clear_on_reset_; }
    uint scrollBackLimit() const { return (uint)serial_lines_.maxLines(); }
    bool enableSerial() const { return enable_serial_; }
    /* Line rate set on a serial port when it is opened ("serialRate", 115200). USB serial
     * boards ignore it; a generic serial device (a UART bridge) needs it. */
    uint serialRate() const { return serial_rate_; }
    size_t serialLogSize() const { return serial_log_size_; }
    QString serialLogDir() const { return serial_log_dir_; }
    /* Path of the current serial log file (empty before the first log evaluation). */
    QString serialLogFilename() const;
    /* What the board printed, as lines: at most scrollBackLimit() of them, lines longer than
     * SerialLineStore::MAX_LINE cut, the whole bounded by size too. */
    const SerialLineStore &serialLines() const { return serial_lines_; }
    /* The same text as a plain-text document (maximum block count: the scroll-back limit),
     * brought up to date when asked for, so that nobody pays for a document per line
     * unless they use it. */
    QTextDocument *serialDocument();
    /* The serial interface is open. */
    bool serialOpen() const { return serial_iface_ != nullptr; }

    /* The last command started or being watched; a default task (status 0) when idle. */
    TaskInterface runningTask() const { return running_task_; }

    /* ---- Commands: each returns a task that is not started yet, already watched ---- */

    /* Uploads @filename, or the "firmware" setting when empty. */
    TaskInterface upload(const QString &filename = QString());
    TaskInterface upload(const std::vector<std::shared_ptr<Firmware>> &fws);
    TaskInterface upload(const std::vector<std::shared_ptr<Firmware>> &fws, bool reset_after);
    /* Loads @filenames (candidates) off the calling thread, then uploads them: one task
     * for both steps, which fails with the load error when a file does not load. */
    TaskInterface uploadFiles(const QStringList &filenames);
    TaskInterface reset();
    TaskInterface reboot();
    TaskInterface sendSerial(const QByteArray &buf);
    /* Encodes @s with the serial codec. */
    TaskInterface sendSerial(const QString &s);
    TaskInterface sendFile(const QString &filename);

    /* Makes @task the running task and follows it with the task watcher. */
    TaskInterface watchTask(TaskInterface task);

    /* Records @firmware (the uploaded image) as the firmware name, first recent file and
     * "firmware" setting. */
    void addUploadedFirmware(orb_firmware *firmware);

    /* Follows a change of the library board (called by the model for every change event). */
    void refreshBoard();

    /* ---- Serial channel ---- */

    /* Opens the serial interface; false when it cannot (the error icon shows a failure). */
    bool openSerialInterface();
    void closeSerialInterface();
    /* Opens or closes the serial interface as the wish and the capability say; false when
     * an opening failed (the wish is then off). */
    bool updateSerialInterface();
    /* Log directory (empty: the system's temporary directory). */
    void setSerialLogDir(const QString &dir);
    /* Names, opens, cuts or deletes the log file as the log size says; @new_file starts a
     * new file name. */
    void updateSerialLogState(bool new_file);
    /* The first of @count rotating log names of board @id that does not exist, else the
     * least recently modified one; empty for @count 0. */
    QString findLogFilename(const QString &id, unsigned int count) const;
    /* Shows @text as if the board had sent it, and logs it. */
    void appendFakeSerialRead(const QString &text);

public slots:
    void setTag(const QString &tag);
    void setFirmware(const QString &firmware);
    void clearRecentFirmwares();
    void setResetAfter(bool reset_after);
    void setAutoUpload(bool enable);
    void setSerialCodecName(QString codec_name);
    void setClearOnReset(bool clear_on_reset);
    void setScrollBackLimit(uint limit);
    void setEnableSerial(bool enable, bool persist = true);
    void setSerialLogSize(size_t size);
    /* Stores the line rate and applies it at once to an open serial port. */
    void setSerialRate(uint rate);

    TaskInterface startUpload(const QString &filename = QString());
    TaskInterface startUpload(const std::vector<std::shared_ptr<Firmware>> &fws);
    TaskInterface startUpload(const std::vector<std::shared_ptr<Firmware>> &fws, bool reset_after);
    TaskInterface startReset();
    TaskInterface startReboot();
    TaskInterface startSendSerial(const QByteArray &buf);
    TaskInterface startSendSerial(const QString &s);
    TaskInterface startSendFile(const QString &filename);

    /* An error-level line of the running task shows the error icon for 5 s. */
    void notifyLog(orb_log_level level, const QString &msg);

signals:
    void infoChanged();
    void settingsChanged();
    void interfacesChanged();
    void statusChanged();
    void progressChanged();
    /* The running task entered a new phase (runningTask().phase()). */
    void phaseChanged();
    void dropped();
    /* Text was added at the end of the serial document (what the board printed, decoded,
     * or a fake read). */
    void serialTextAppended(const QString &text);
    /* The serial document was emptied because the board came back after a reset. */
    void serialCleared();

private slots:
    void updateStatus();
    void serialReceived(orb_descriptor desc);
    void appendBufferToSerialDocument();
    void notifyFinished(bool success, std::shared_ptr<void> result);

private:
    TaskInterface failedTask(const QString &msg);
    TaskInterface wrapLibraryTask(int r, orb_task *task);
    /* Records the firmware of the running upload task when it succeeds. */
    void followUploadResult();
    /* Sets the library board's tag (null for an empty one); false when nothing changes. */
    bool applyTag(const QString &tag);
    void setCodec(QTextCodec *codec);
    void applySerialRate();
    void appendSerialText(const QString &text);
    void clearSerialText();
    void writeToSerialLog(const char *buf, size_t len);
    bool openSerialLogFile();

    DatabaseInterface db_;
    DatabaseInterface cache_;

    orb_board *board_;

    orb_board_interface *serial_iface_ = nullptr;
    DescriptorNotifier serial_notifier_;
    QTextCodec *serial_codec_ = nullptr;
    std::unique_ptr<QTextDecoder> serial_decoder_;
    /* A std::mutex rather than a QMutex, so that thread checkers see it. */
    mutable std::mutex serial_lock_;
    char serial_buf_[SERIAL_BUFFER_SIZE];
    size_t serial_buf_len_ = 0;
    /* The buffer filled up: the notifier is disabled until the GUI thread empties it. */
    bool serial_paused_ = false;
    SerialLineStore serial_lines_;
    QTextDocument serial_document_;
    /* Lines arrived since the document was last brought up to date. */
    bool serial_document_stale_ = false;
    QFile serial_log_file_;
    /* Path of the log file; kept apart because the file is opened from a descriptor. */
    QString serial_log_name_;
    bool clear_on_next_serial_ = false;

    QTimer error_timer_;

    QString firmware_;
    bool reset_after_ = true;
    bool auto_upload_ = false;
    QString serial_codec_name_ = QStringLiteral("UTF-8");
    bool clear_on_reset_ = false;
    bool enable_serial_ = false;
    uint serial_rate_ = 115200;
    QString serial_log_dir_;
    size_t serial_log_size_ = 0;

    QString status_text_;
    QString status_icon_name_;
    QIcon status_icon_;
    QString firmware_name_;
    QStringList recent_firmwares_;

    orb_pool *pool_ = nullptr;
    TaskInterface running_task_;
    /* The running task is an upload whose written firmware becomes the board's. */
    bool record_upload_result_ = false;
    TaskWatcher task_watcher_;
};

#endif
