// SPDX-License-Identifier: MIT
/* The board serial channel on virtual boards: text shown in the serial document, sends,
 * clear on reset, and the ring log file with its rotating names and safe opening. */

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QThread>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest>

#include "board.h"
#include "monitor.h"
#include "orbdeck_test_util.h"

using namespace orbdeck_test;
using kel_virtual::TeensyShape;

namespace
{

// Milliseconds. This is an upper limit: the QTRY macros return as soon as their condition holds,
// so a large value only costs time when a test fails.
const int TIMEOUT = 30000;
// 62 bytes with its two newlines. ringLog() relies on that length: a separator that starts at
// offset 500 ends just before 562.
const QByteArray SEPARATOR = "\n" + QByteArray(60, '@') + "\n";

// Capital letters in steps of 7. As 7 and 26 have no common factor, 26 bytes in a row are all
// different, so a lost or shifted byte shows. Seed 0 starts "AHOVC", seed 5 "FMTAH". Neither a
// newline nor '@' occurs, so the data cannot be mistaken for SEPARATOR.
QByteArray pattern(int size, int seed)
{
    QByteArray out;
    for (int i = 0; i < size; i++)
        out.append((char)('A' + (i * 7 + seed) % 26));
    return out;
}

// A file that cannot be opened reads as empty, so callers that must tell a missing file from an
// empty one check existence or size as well.
QByteArray read_file(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// Replaces the whole file; a short write counts as failure.
bool write_file(const QString &path, const QByteArray &data)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(data) == data.size();
}

} // namespace

// Each test plugs its own virtual board, starts its own monitor and expects exactly one row, so a
// board left on the bus by another test would break it. Test slots run on the GUI thread: the
// serial document only changes while a QTRY macro or qWait() runs the event loop, or during a
// direct call.
class TestBoardSerial : public QObject
{
    Q_OBJECT

    /* A started model with serial channels on, logging into @log_dir. */
    std::unique_ptr<Monitor> startMonitor(const QString &log_dir, size_t log_size)
    {
        // The settings are made before start(), so they are in place when the first board is
        // found. A failed start gives a null pointer for the caller to check, since QVERIFY
        // returns without a value and cannot be used in this function.
        auto monitor = std::make_unique<Monitor>();
        monitor->setSerialByDefault(true);
        monitor->setSerialLogDir(log_dir);
        monitor->setSerialLogSize(log_size);
        if (!monitor->start())
            return nullptr;
        return monitor;
    }

    static QString logName(const QString &dir, uint32_t serial, int n)
    {
        // The first arg() fills %1 and %2 in one pass; the next two each fill the lowest
        // placeholder left, so serial and number must keep this order. Serial 6030 and number 1
        // end in "-6030-Teensy-1.txt", where "6030-Teensy" is the board's id.
        return QStringLiteral("%1/%2-%3-Teensy-%4.txt")
            .arg(dir, QCoreApplication::applicationName())
            .arg(serial)
            .arg(n);
    }

private slots:
    void initTestCase()
    {
        setup_process();
        kel_virtual::Bus::get().enable();
        // Set before any monitor is started, because changing the environment is not synchronized
        // with threads that read it.
        qputenv("ORBKIT_DROP_BOARD_DELAY", "3000");
    }
    // Qt Test runs this before every test function and every data row, so logs() in plantedNames()
    // holds the lines of the current row alone.
    void init() { clear_logs(); }

    void textAndSends()
    {
        // Locals are destroyed in reverse order: the monitor goes before the virtual board it
        // reads and the directory it logs to. The other tests keep the same order.
        QTemporaryDir dir;
        auto vt = plug_teensy("teensy3.2", TeensyShape::SERIAL, 6010);
        QVERIFY(vt);
        auto monitor = startMonitor(dir.path(), 0);
        QVERIFY(monitor);
        // Boards are found asynchronously; board(0) may only be asked for once the row exists.
        QTRY_COMPARE_WITH_TIMEOUT(monitor->rowCount(), 1, TIMEOUT);
        std::shared_ptr<Board> board = monitor->board(0);
        QVERIFY(board->serialOpen());
        QCOMPARE(board->statusIconName(), QString(":/board_attached"));
        // The notifier lives on the serial thread, so incoming data is picked up even while the
        // GUI thread is busy. fullBuffer() depends on this.
        QVERIFY(board->serialNotifier()->thread() == monitor->serialThread());

        QVERIFY(vt->print("hello\nworld\n"));
        QTRY_COMPARE_WITH_TIMEOUT(board->serialDocument()->toPlainText(), QString("hello\nworld\n"),
                                  TIMEOUT);

        /* Bytes are decoded with the board's codec. */
        board->setSerialCodecName("ISO-8859-1");
        // The single byte 0xE9 is é in ISO-8859-1 but not a valid sequence in UTF-8, so the
        // expected text only appears if the chosen codec is used.
        QVERIFY(vt->print("caf\xe9\n"));
        QTRY_VERIFY_WITH_TIMEOUT(board->serialDocument()->toPlainText().endsWith("caf\u00e9\n"),
                                 TIMEOUT);

        // Sends are encoded with the same codec: é becomes one byte and the text five, where UTF-8
        // would make six.
        TaskInterface send = board->startSendSerial(QString("ping\u00e9"));
        QTRY_COMPARE_WITH_TIMEOUT(send.status(), 3, TIMEOUT);
        QVERIFY(send.success());
        // The end of the task is seen on the host side; the device may get the bytes later, so its
        // output is awaited before it is compared.
        QVERIFY(vt->wait_host_output(5, std::chrono::milliseconds(TIMEOUT)));
        QCOMPARE(QByteArray::fromStdString(vt->host_output()), QByteArray("ping\xe9"));

        /* Turning the wish off closes the interface; text then waits in the line. */
        board->setEnableSerial(false);
        // Checked without waiting: setEnableSerial() has to close, and below reopen, the interface
        // before it returns.
        QVERIFY(!board->serialOpen());
        QCOMPARE(board->statusIconName(), QString(":/board_detached"));
        board->setEnableSerial(true);
        QVERIFY(board->serialOpen());
        QVERIFY(vt->print("again\n"));
        QTRY_VERIFY_WITH_TIMEOUT(board->serialDocument()->toPlainText().endsWith("again\n"),
                                 TIMEOUT);
    }

    /* Sending a file opens it off the GUI thread: the refusal of a FIFO (which would block
       the open) is found, and reported, on another thread. A regular file is sent. */
    void sendFile()
    {
        /* Where the task's end is reported: on the thread that found it. */
        struct EndThread : TaskListener {
            // Taken when the listener is constructed, which happens on the test's own thread.
            const QThread *caller = QThread::currentThread();
            std::atomic<bool> finished{false};
            std::atomic<bool> on_caller{false};
            void notifyFinished(bool, std::shared_ptr<void>) override
            {
                // Stored before finished, so that once the test sees finished set, on_caller
                // already has its final value. Both are atomic because another thread writes them.
                on_caller = QThread::currentThread() == caller;
                finished = true;
            }
        } end;
        QTemporaryDir dir;
        auto vt = plug_teensy("teensy3.2", TeensyShape::SERIAL, 6012);
        QVERIFY(vt);
        auto monitor = startMonitor(dir.path(), 0);
        QVERIFY(monitor);
        QTRY_COMPARE_WITH_TIMEOUT(monitor->rowCount(), 1, TIMEOUT);
        std::shared_ptr<Board> board = monitor->board(0);

        QString fifo = dir.filePath("fifo.txt");
        // Nobody opens the writing end, so a plain blocking open for reading would hang here.
        QVERIFY(mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0);
        // sendFile() returns a task that still has to be started, which leaves room to attach the
        // listener. startSendFile() below returns one already under way.
        TaskInterface refused = board->sendFile(fifo);
        // Attached before start(), or a quick refusal could end the task unheard. The listener is
        // declared before the task and so outlives it.
        end.setTask(&refused);
        QVERIFY(refused.start());
        QTRY_VERIFY_WITH_TIMEOUT(end.finished, TIMEOUT);
        QVERIFY(!end.on_caller);
        QCOMPARE(refused.status(), 3);
        QVERIFY(!refused.success());

        QByteArray data = pattern(2500, 3);
        QString path = dir.filePath("data.txt");
        QVERIFY(write_file(path, data));
        TaskInterface send = board->startSendFile(path);
        QCOMPARE(send.kind(), ORB_TASK_KIND_SEND);
        QTRY_COMPARE_WITH_TIMEOUT(send.status(), 3, TIMEOUT);
        QVERIFY(send.success());
        QVERIFY(vt->wait_host_output(2500, std::chrono::milliseconds(TIMEOUT)));
        QCOMPARE(QByteArray::fromStdString(vt->host_output()), data);
    }

    /* More than the serial buffer holds while the GUI thread is not looking: reading pauses
       when it is full and goes on once it has been shown, without losing a byte. */
    void fullBuffer()
    {
        QTemporaryDir dir;
        auto vt = plug_teensy("teensy3.2", TeensyShape::SERIAL, 6015);
        QVERIFY(vt);
        auto monitor = startMonitor(dir.path(), 0);
        QVERIFY(monitor);
        QTRY_COMPARE_WITH_TIMEOUT(monitor->rowCount(), 1, TIMEOUT);
        std::shared_ptr<Board> board = monitor->board(0);

        QByteArray data;
        // Lines of 100 bytes with their newline, short enough not to be cut as in
        // endlessLineIsCut(). The seed changes per line, so a dropped or swapped neighbour is
        // noticed. The total passes the buffer size by at least 3000 bytes.
        for (int i = 0; data.size() < (int)Board::SERIAL_BUFFER_SIZE + 3000; i++)
            data += pattern(99, i) + "\n";
        // The endpoint is used directly because its print() tells how many bytes the line took,
        // which push() needs to advance.
        std::shared_ptr<kel_virtual::SerialEndpoint> line;
        for (const auto &obj : vt->usb_device()->objects()) {
            if (obj->serial())
                line = obj->serial();
        }
        QVERIFY(line);
        // A view into data, which must stay unchanged while rest is in use.
        std::string_view rest(data.constData(), (size_t)data.size());
        // Offers all that is left and drops what was accepted from the front; when nothing is
        // taken, rest stays as it is and the same bytes are offered again.
        auto push = [&]() {
            ssize_t n = line->print(rest);
            if (n > 0)
                rest.remove_prefix((size_t)n);
            return n;
        };
        /* No events run: the buffer fills and the rest stays in the line, until the line
           has taken nothing for a long while. */
        QElapsedTimer idle;
        idle.start();
        // The timer restarts on every accepted byte, so the loop ends after two seconds without
        // progress, not two seconds in total. msleep() is used because qWait() would run events,
        // and the GUI thread would then empty the buffer.
        while (!rest.empty() && idle.elapsed() < 2000) {
            if (push() > 0)
                idle.restart();
            else
                QThread::msleep(1);
        }
        // More was taken than the buffer holds, so it can have filled up, while the document is
        // still empty because no event has run.
        QVERIFY((size_t)(data.size() - rest.size()) > Board::SERIAL_BUFFER_SIZE);
        QVERIFY(board->serialDocument()->isEmpty());
        /* Now the GUI thread shows what is buffered and reading goes on. */
        QDeadlineTimer deadline(TIMEOUT);
        while (!rest.empty() && !deadline.hasExpired()) {
            // qWait() runs the event loop, which lets the document take the buffered text and
            // makes room for further reading.
            if (push() == 0)
                QTest::qWait(1);
        }
        QVERIFY(rest.empty());
        // The size is polled first and the content compared once. The data is ASCII, so its byte
        // count equals the count of characters in the document.
        QTRY_COMPARE_WITH_TIMEOUT(board->serialDocument()->toPlainText().size(), data.size(),
                                  TIMEOUT);
        QCOMPARE(board->serialDocument()->toPlainText().toLatin1(), data);
    }

    /* A line without an end is kept in pieces of the longest line, in the board's lines and
       in its document alike. */
    void endlessLineIsCut()
    {
        QTemporaryDir dir;
        auto vt = plug_teensy("teensy3.2", TeensyShape::SERIAL, 6017);
        QVERIFY(vt);
        auto monitor = startMonitor(dir.path(), 0);
        QVERIFY(monitor);
        QTRY_COMPARE_WITH_TIMEOUT(monitor->rowCount(), 1, TIMEOUT);
        std::shared_ptr<Board> board = monitor->board(0);
        QTRY_VERIFY_WITH_TIMEOUT(board->serialOpen(), TIMEOUT);

        QVERIFY(vt->print(std::string(10000, 'x')));
        // The count has to be exactly 10000, so the cuts must not be counted as extra bytes.
        QTRY_COMPARE_WITH_TIMEOUT(board->serialLines().byteCount(), size_t(10000), TIMEOUT);
        // Two full pieces and a rest. Three pieces come out as long as MAX_LINE lies between 3334
        // and 4999; another value needs another length here.
        QCOMPARE(board->serialLines().lineCount(), 3u);
        QTextDocument *doc = board->serialDocument();
        QCOMPARE(doc->blockCount(), 3);
        QCOMPARE(doc->firstBlock().text(), QString(SerialLineStore::MAX_LINE, QLatin1Char('x')));
        QCOMPARE(doc->lastBlock().text().size(), 10000 - 2 * SerialLineStore::MAX_LINE);
    }

    void clearOnReset()
    {
        QTemporaryDir dir;
        auto vt = plug_teensy("teensy3.2", TeensyShape::SERIAL, 6020);
        QVERIFY(vt);
        auto monitor = startMonitor(dir.path(), 0);
        QVERIFY(monitor);
        QTRY_COMPARE_WITH_TIMEOUT(monitor->rowCount(), 1, TIMEOUT);
        std::shared_ptr<Board> board = monitor->board(0);
        board->setClearOnReset(true);
        QVERIFY(vt->print("before\n"));
        QTRY_COMPARE_WITH_TIMEOUT(board->serialDocument()->toPlainText(), QString("before\n"),
                                  TIMEOUT);

        TaskInterface reboot = board->startReboot();
        QTRY_COMPARE_WITH_TIMEOUT(reboot.status(), 3, TIMEOUT);
        QVERIFY(reboot.success());
        QTRY_COMPARE_WITH_TIMEOUT(board->statusText(), QString("(bootloader)"), TIMEOUT);
        QVERIFY(!board->serialOpen());
        // Entering the bootloader closes the interface but keeps the text; the clearing belongs to
        // the return of the serial interface after the reset.
        QCOMPARE(board->serialDocument()->toPlainText(), QString("before\n"));

        TaskInterface reset = board->startReset();
        QTRY_COMPARE_WITH_TIMEOUT(reset.status(), 3, TIMEOUT);
        QVERIFY(reset.success());
        QTRY_VERIFY_WITH_TIMEOUT(board->serialOpen(), TIMEOUT);
        // Checked as soon as the interface is open, so the old text must be gone by then, before
        // new output can arrive.
        QVERIFY(board->serialDocument()->toPlainText().isEmpty());
        QVERIFY(vt->print("after\n"));
        QTRY_COMPARE_WITH_TIMEOUT(board->serialDocument()->toPlainText(), QString("after\n"),
                                  TIMEOUT);
    }

    /* 1500 bytes into a ring of 1000: the newest 500 first, then the separator, then the
       older rest; the next bytes go where the separator starts. A size of 0 deletes it. */
    void ringLog()
    {
        QTemporaryDir dir;
        auto vt = plug_teensy("teensy3.2", TeensyShape::SERIAL, 6030);
        QVERIFY(vt);
        auto monitor = startMonitor(dir.path(), 1000);
        QVERIFY(monitor);
        QTRY_COMPARE_WITH_TIMEOUT(monitor->rowCount(), 1, TIMEOUT);
        std::shared_ptr<Board> board = monitor->board(0);
        QString path = board->serialLogFilename();
        QCOMPARE(path, logName(dir.path(), 6030, 1));
        QVERIFY(QFile::exists(path));
        struct stat st;
        QVERIFY(stat(QFile::encodeName(path).constData(), &st) == 0);
        // The log may only be readable and writable by its owner.
        QCOMPARE(st.st_mode & 0777, 0600u);

        QByteArray data = pattern(1500, 0);
        QVERIFY(vt->print(data.toStdString()));
        QTRY_COMPARE_WITH_TIMEOUT(board->serialDocument()->toPlainText().size(), 1500, TIMEOUT);
        // Read once the document shows all the text; the test relies on the log being written by
        // that time.
        QByteArray log = read_file(path);
        QCOMPARE(log.size(), 1000);
        QCOMPARE(log.left(500), data.mid(1000));
        QCOMPARE(log.mid(500, 62), SEPARATOR);
        // Bytes 0 to 999 fill the file, then 1000 to 1499 overwrite offsets 0 to 499. The
        // separator covers 500 to 561, so of the older data only 562 to 999 remain, 438 bytes.
        QCOMPARE(log.mid(562), data.mid(562, 438));

        QByteArray more = pattern(10, 5);
        QVERIFY(vt->print(more.toStdString()));
        QTRY_COMPARE_WITH_TIMEOUT(board->serialDocument()->toPlainText().size(), 1510, TIMEOUT);
        log = read_file(path);
        QCOMPARE(log.size(), 1000);
        // The ten bytes land on the start of the old separator, and a new one follows at 510 to
        // 571, over ten more of the oldest bytes.
        QCOMPARE(log.mid(500, 10), more);
        QCOMPARE(log.mid(510, 62), SEPARATOR);

        /* A smaller size cuts the file. */
        board->setSerialLogSize(300);
        QCOMPARE(QFileInfo(path).size(), 300);

        // Set on the monitor this time: the change has to reach a board that already exists.
        monitor->setSerialLogSize(0);
        QCOMPARE(board->serialLogSize(), (size_t)0);
        QVERIFY(!QFile::exists(path));
    }

    /* Bursts longer than the ring: the file never grows past its size and holds the newest
       bytes of the burst. */
    void ringLogBursts()
    {
        QTemporaryDir dir;
        auto vt = plug_teensy("teensy3.2", TeensyShape::SERIAL, 6031);
        QVERIFY(vt);
        auto monitor = startMonitor(dir.path(), 1000);
        QVERIFY(monitor);
        QTRY_COMPARE_WITH_TIMEOUT(monitor->rowCount(), 1, TIMEOUT);
        std::shared_ptr<Board> board = monitor->board(0);
        QString path = board->serialLogFilename();

        int shift = 0;
        // Sizes well above the ring, exactly equal to it and one byte over. Each burst has its own
        // seed, so content left from the previous one cannot pass.
        for (int size : {2500, 9000, 1000, 1001}) {
            QByteArray burst = pattern(size, shift++);
            // Feeds the text in without the device, and the log is read right after the call. A
            // burst that fills the ring leaves the file in plain order without a separator: of
            // 1001 bytes, just the first is missing.
            board->appendFakeSerialRead(QString::fromLatin1(burst));
            QByteArray log = read_file(path);
            QCOMPARE(log.size(), 1000);
            QCOMPARE(log, burst.right(1000));
        }
    }

    void rotatingNames_data()
    {
        QTest::addColumn<QList<int>>("existing");
        // Seconds before now, paired by index with the numbers in existing.
        QTest::addColumn<QList<int>>("ages");
        QTest::addColumn<int>("expected");
        QTest::newRow("none") << QList<int>{} << QList<int>{} << 1;
        // A free number wins over any existing file, however old: 2 is taken although 3 and 4 are
        // older than 1.
        QTest::newRow("second missing") << QList<int>{1, 3, 4} << QList<int>{10, 30, 40} << 2;
        QTest::newRow("all four, third oldest")
            << QList<int>{1, 2, 3, 4} << QList<int>{10, 20, 90, 40} << 3;
        // With equal times the lowest number is chosen.
        QTest::newRow("all four, equal times")
            << QList<int>{1, 2, 3, 4} << QList<int>{50, 50, 50, 50} << 1;
    }
    void rotatingNames()
    {
        QFETCH(QList<int>, existing);
        QFETCH(QList<int>, ages);
        QFETCH(int, expected);

        QTemporaryDir dir;
        auto vt = plug_teensy("teensy3.2", TeensyShape::SERIAL, 6040);
        QVERIFY(vt);
        auto monitor = startMonitor(dir.path(), 0);
        QVERIFY(monitor);
        QTRY_COMPARE_WITH_TIMEOUT(monitor->rowCount(), 1, TIMEOUT);
        std::shared_ptr<Board> board = monitor->board(0);

        // One common time for all files, so that equal ages give exactly equal times. The log size
        // is 0, so the board adds no file of its own that would change the choice.
        QDateTime now = QDateTime::currentDateTime();
        for (int i = 0; i < existing.size(); i++) {
            QString name = logName(dir.path(), 6040, existing[i]);
            QFile f(name);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QVERIFY(f.setFileTime(now.addSecs(-ages[i]), QFileDevice::FileModificationTime));
        }
        QCOMPARE(board->findLogFilename(board->id(), 4), logName(dir.path(), 6040, expected));
        // With no names allowed the result is empty.
        QVERIFY(board->findLogFilename(board->id(), 0).isEmpty());

        /* Without a directory the names go to the temporary directory. */
        board->setSerialLogDir(QString());
        // Only the start is compared, as the number depends on what the shared temporary directory
        // already holds.
        QVERIFY(board->findLogFilename(board->id(), 4)
                    .startsWith(QDir::tempPath() + "/" + QCoreApplication::applicationName() +
                                "-6040-Teensy-"));
        /* An id never leaves the directory. */
        board->setSerialLogDir(dir.path());
        // A slash kept from the id would make the parent directory differ from dir.
        QCOMPARE(QFileInfo(board->findLogFilename("../x/y", 4)).absolutePath(), dir.path());
        /* A directory or id that holds a placeholder is used as it stands. */
        QString odd = dir.filePath("log%1");
        QVERIFY(QDir().mkpath(odd));
        board->setSerialLogDir(odd);
        // The expected path is joined with +, because arg() would replace the %1 inside the
        // directory name.
        QCOMPARE(board->findLogFilename("id%1", 4),
                 odd + "/" + QCoreApplication::applicationName() + "-id%1-1.txt");
    }

    /* What another local user can plant at the predictable names is never written through. */
    void plantedNames_data()
    {
        QTest::addColumn<QString>("plant");
        // The number of the log the board should end up using; 0 means that none can be opened and
        // an error is logged.
        QTest::addColumn<int>("used");
        QTest::newRow("dangling link") << "dangling" << 2;
        QTest::newRow("links everywhere") << "links" << 0;
        QTest::newRow("file of another owner") << "foreign" << 0;
    }
    void plantedNames()
    {
        QFETCH(QString, plant);
        QFETCH(int, used);

        QTemporaryDir dir, elsewhere;
        const uint32_t serial = 6050;
        // Lies in a second directory, so a write that followed a link would show up there.
        QString victim = elsewhere.filePath("victim");
        QDateTime now = QDateTime::currentDateTime();
        if (plant == "dangling") {
            // The link has no target, so an open that follows it would create the victim. All
            // planting is done before the monitor starts, since the board opens its log once
            // found.
            QVERIFY(QFile::link(victim, logName(dir.path(), serial, 1)));
        } else if (plant == "links") {
            QVERIFY(write_file(victim, "keep"));
            for (int n = 1; n <= 4; n++)
                QVERIFY(QFile::link(victim, logName(dir.path(), serial, n)));
        } else {
            // Only root may give a file to another user.
            if (geteuid() != 0)
                QSKIP("needs to create a file of another owner");
            victim = logName(dir.path(), serial, 1);
            QVERIFY(write_file(victim, "keep"));
            QVERIFY(chown(QFile::encodeName(victim).constData(), 65534, 65534) == 0);
            // Writable for everyone, so that the owner and not the mode is the reason to refuse
            // the file.
            QVERIFY(chmod(QFile::encodeName(victim).constData(), 0666) == 0);
            QFile f(victim);
            QVERIFY(f.open(QIODevice::ReadWrite));
            // Together with the three newer files below, this makes number 1 the oldest of a full
            // set, the one the rotation picks. ReadWrite does not truncate, so "keep" survives the
            // open.
            QVERIFY(f.setFileTime(now.addSecs(-100), QFileDevice::FileModificationTime));
            for (int n = 2; n <= 4; n++)
                QVERIFY(write_file(logName(dir.path(), serial, n), "newer"));
        }

        auto vt = plug_teensy("teensy3.2", TeensyShape::SERIAL, serial);
        QVERIFY(vt);
        auto monitor = startMonitor(dir.path(), 1000);
        QVERIFY(monitor);
        QTRY_COMPARE_WITH_TIMEOUT(monitor->rowCount(), 1, TIMEOUT);
        std::shared_ptr<Board> board = monitor->board(0);
        QVERIFY(vt->print("secret\n"));
        // The text must reach the document even when no log can be opened.
        QTRY_COMPARE_WITH_TIMEOUT(board->serialDocument()->toPlainText(), QString("secret\n"),
                                  TIMEOUT);

        if (plant == "dangling") {
            QVERIFY(!QFile::exists(victim));
        } else {
            QCOMPARE(read_file(victim), QByteArray("keep"));
        }
        if (used) {
            QCOMPARE(board->serialLogFilename(), logName(dir.path(), serial, used));
            QCOMPARE(read_file(board->serialLogFilename()), QByteArray("secret\n"));
            QVERIFY(logs().isEmpty());
        } else {
            // Exactly one error is expected, not one for each name tried.
            QCOMPARE(logs(), QStringList{QStringLiteral("Cannot open board log '%1' for writing")
                                             .arg(board->serialLogFilename())});
        }
    }
};

// The class is defined in a .cc file, so the generated meta-object code by which Qt Test finds the
// slots is included after it.
QTEST_MAIN(TestBoardSerial)
#include "tst_board_serial.moc"
