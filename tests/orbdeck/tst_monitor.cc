// SPDX-License-Identifier: MIT
/* The board list model on the virtual bus: rows follow boards, the model's roles and
 * setters, an upload followed across the reboot, and failed commands. */

#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTemporaryDir>
#include <QtTest>

#include "board.h"
#include "monitor.h"
#include "orbdeck_test_util.h"

using namespace orbdeck_test;
using kel_virtual::TeensyShape;
using kel_virtual::VirtualTeensy;

namespace
{

// In milliseconds. The waiting macros return as soon as their condition holds, so a generous limit
// costs time only when a test fails.
const int TIMEOUT = 30000;

/* True when @needles appear in @haystack in this order (not necessarily adjacent). */
bool contains_in_order(const QStringList &haystack, const QStringList &needles)
{
    // Where the next search starts, always just past the previous match.
    int at = 0;
    for (const QString &n : needles) {
        at = haystack.indexOf(n, at);
        if (at < 0)
            return false;
        // Without this step a repeated needle would match the same entry twice. With haystack {a,
        // b} and needles {a, a}, the second search starts at 1, finds nothing and gives false.
        at++;
    }
    return true;
}

} // namespace

// Each test plugs virtual boards with serial numbers of its own, starts a fresh Monitor and waits
// for the rows with the QTRY macros, because boards reach the model while the event loop runs.
// Tests that look at the serial channel pass true to startMonitor; the others leave it off.
class TestMonitor : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    /* A started model without serial channels or logs. */
    std::unique_ptr<Monitor> startMonitor(bool serial = false)
    {
        auto monitor = std::make_unique<Monitor>();
        // The defaults are set before start(), so that they already hold for the boards found on
        // starting.
        monitor->setSerialByDefault(serial);
        monitor->setSerialLogSize(0);
        monitor->setSerialLogDir(dir.path());
        // Callers check the pointer with QVERIFY before they use it, since a failed start gives
        // null.
        if (!monitor->start())
            return nullptr;
        return monitor;
    }

private slots:
    void initTestCase()
    {
        setup_process();
        kel_virtual::Bus::get().enable();
        // How long a board that has gone stays listed as missing. It is set here, before the first
        // monitor is made.
        qputenv("ORBKIT_DROP_BOARD_DELAY", "1500");
        QVERIFY(dir.isValid());
    }
    // The captured log is shared by the whole program, so it is emptied before each test.
    void init() { clear_logs(); }

    void rowsFollowBoards()
    {
        // This board is there before the monitor starts, the second one arrives while it runs.
        // Both ways must lead to a row.
        auto first = plug_teensy("teensy3.2", TeensyShape::SERIAL, 1230);
        QVERIFY(first);
        auto monitor = startMonitor();
        QVERIFY(monitor);
        QTRY_COMPARE_WITH_TIMEOUT(monitor->rowCount(), 1, TIMEOUT);

        // The spies are made after the first row has appeared, so they count the second board
        // only.
        QSignalSpy inserted(monitor.get(), &QAbstractItemModel::rowsInserted);
        QSignalSpy added(monitor.get(), &Monitor::boardAdded);
        auto second = plug_teensy("teensylc", TeensyShape::SEREMU, 4560);
        QVERIFY(second);
        QTRY_COMPARE_WITH_TIMEOUT(monitor->rowCount(), 2, TIMEOUT);
        QCOMPARE(inserted.count(), 1);
        // The arguments of rowsInserted are parent, first and last; the new board goes below the
        // existing one, in row 1.
        QCOMPARE(inserted[0][1].toInt(), 1);
        QCOMPARE(added.count(), 1);
        QCOMPARE(added[0][0].value<Board *>(), monitor->board(1).get());

        // Holding the shared pointer keeps the object valid when its row goes, and the checks on
        // the missing board need it even as the model changes.
        std::shared_ptr<Board> board = monitor->board(0);
        QCOMPARE(board->location(), QString::fromStdString(first->location()));
        QCOMPARE(monitor->columnCount(), 7);
        QModelIndex row0 = monitor->index(0, 0);
        QCOMPARE(row0.data().toString(), board->tag());
        QCOMPARE(monitor->index(0, 1).data().toString(), board->modelName());
        QCOMPARE(monitor->index(0, 2).data().toString(), QString("(running)"));
        QCOMPARE(monitor->index(0, 3).data().toString(), board->id());
        QCOMPARE(monitor->index(0, 4).data().toString(), board->location());
        QCOMPARE(monitor->index(0, 5).data().toString(), QString("1230"));
        QCOMPARE(monitor->index(0, 6).data().toString(), board->description());
        QCOMPARE(row0.data(Qt::EditRole).toString(), board->tag());
        QCOMPARE(row0.data(Qt::ToolTipRole).toString(),
                 QStringLiteral("%1\n+ Location: %2\n+ Serial Number: 1230\n+ Status: "
                                "(running)\n+ Capabilities: %3")
                     .arg(board->modelName(), board->location(),
                          Board::makeCapabilityString(board->capabilities())));
        QCOMPARE(monitor->headerData(5, Qt::Horizontal).toString(), QString("Serial Number"));
        QVERIFY(!monitor->headerData(1, Qt::Horizontal).isValid());
        QVERIFY(!monitor->headerData(0, Qt::Vertical).isValid());

        /* Boards through a proxy, and past the end. */
        QSortFilterProxyModel proxy;
        proxy.setSourceModel(monitor.get());
        // The proxy neither sorts nor filters, so its row 1 is the model's row 1. Column 3 shows
        // that a board can be found from any cell, not just the first column.
        QCOMPARE(Monitor::boardFromModel(&proxy, proxy.index(1, 3)), monitor->board(1));
        QVERIFY(!Monitor::boardFromModel(&proxy, QModelIndex()));
        // The count itself is the first index past the end and must give null.
        QVERIFY(!monitor->board(monitor->boardCount()));
        QCOMPARE(monitor->find([](Board &b) { return b.serialNumber() == "4560"; }).size(), 1u);

        /* The edit role sets the tag; other roles do not. */
        QSignalSpy changed(monitor.get(), &QAbstractItemModel::dataChanged);
        QVERIFY(monitor->setData(row0, "bench", Qt::EditRole));
        QCOMPARE(board->tag(), QString("bench"));
        QCOMPARE(row0.data().toString(), QString("bench"));
        QVERIFY(changed.count() >= 1);
        QVERIFY(!monitor->setData(row0, "other", Qt::DisplayRole));
        // There are two rows, so row 5 does not exist and the call must fail without touching any
        // tag.
        QVERIFY(!monitor->setData(monitor->index(5, 0), "x", Qt::EditRole));
        QCOMPARE(board->tag(), QString("bench"));

        /* A board that goes stays as missing for the drop delay, then leaves its row. */
        QSignalSpy removed(monitor.get(), &QAbstractItemModel::rowsRemoved);
        first->unplug();
        // This state lasts only for the drop delay. A much shorter delay in initTestCase could let
        // it pass between two polls.
        QTRY_COMPARE_WITH_TIMEOUT(board->statusText(), QString("(missing)"), TIMEOUT);
        QCOMPARE(board->statusIconName(), QString(":/board_other"));
        QTRY_COMPARE_WITH_TIMEOUT(monitor->rowCount(), 1, TIMEOUT);
        QCOMPARE(removed.count(), 1);
        // Row 0 goes, and the board with serial number 4560 moves up from row 1 to take its place.
        QCOMPARE(removed[0][1].toInt(), 0);
        QCOMPARE(monitor->board(0)->serialNumber(), QString("4560"));

        /* Stopping announces the removal of every row at once. */
        auto third = plug_teensy("teensy3.6", TeensyShape::SERIAL, 7890);
        QTRY_COMPARE_WITH_TIMEOUT(monitor->rowCount(), 2, TIMEOUT);
        QSignalSpy about(monitor.get(), &QAbstractItemModel::rowsAboutToBeRemoved);
        monitor->stop();
        // One signal covers rows 0 to 1, rather than one signal for each row.
        QCOMPARE(about.count(), 1);
        QCOMPARE(about[0][1].toInt(), 0);
        QCOMPARE(about[0][2].toInt(), 1);
        QCOMPARE(monitor->rowCount(), 0);
        QVERIFY(!monitor->isStarted());

        /* And it can start again. */
        QVERIFY(monitor->start());
        // The first board was unplugged, but the second and third are still on the bus, so a new
        // start finds two.
        QTRY_COMPARE_WITH_TIMEOUT(monitor->rowCount(), 2, TIMEOUT);
    }

    void ignoreGeneric()
    {
        auto teensy = plug_teensy("teensy3.2", TeensyShape::SERIAL, 2220);
        QVERIFY(teensy);
        GenericDevice generic;
        QVERIFY(generic.plug("usb-2-7"));
        // Serial is on by default here, so that the generic board left without it stands out from
        // the Teensy that has it open.
        auto monitor = startMonitor(true);
        QVERIFY(monitor);
        QTRY_COMPARE_WITH_TIMEOUT(monitor->rowCount(), 2, TIMEOUT);
        auto generic_board = monitor->find([](Board &b) { return b.model() == ORB_MODEL_GENERIC; });
        QCOMPARE(generic_board.size(), 1u);
        /* The serial default applies to boards of a known model only. */
        QVERIFY(!generic_board[0]->enableSerial());
        QVERIFY(monitor->find([](Board &b) { return b.model() != ORB_MODEL_GENERIC; })[0]
                    ->serialOpen());
        // Drops the test's own references, so that they do not keep the board alive while the
        // model ignores it.
        generic_board.clear();

        monitor->setIgnoreGeneric(true);
        // The row goes within the call itself, so there is no wait here, nor after switching it
        // back.
        QCOMPARE(monitor->rowCount(), 1);
        QVERIFY(monitor->board(0)->model() != ORB_MODEL_GENERIC);

        /* Switching it off lists the ignored board again, and no board twice. */
        monitor->setIgnoreGeneric(false);
        QCOMPARE(monitor->rowCount(), 2);
        // The listed-again board comes after the one that stayed, in row 1.
        QCOMPARE(monitor->board(1)->model(), ORB_MODEL_GENERIC);
        QCOMPARE(monitor->board(1)->serialNumber(), QString("42"));
    }

    /* Status text and icon follow an upload across the reboot into the bootloader and back. */
    void uploadFollowsBoard()
    {
        auto vt = plug_teensy("teensy3.2", TeensyShape::SERIAL, 3330);
        QVERIFY(vt);
        auto monitor = startMonitor(true);
        QVERIFY(monitor);
        QTRY_COMPARE_WITH_TIMEOUT(monitor->rowCount(), 1, TIMEOUT);
        std::shared_ptr<Board> board = monitor->board(0);
        // Attached goes with an open serial channel; failedCommands starts without serial and
        // expects the detached icon for the same kind of board.
        QCOMPARE(board->statusIconName(), QString(":/board_attached"));

        QString path = dir.filePath("blink.hex");
        std::vector<uint8_t> image = teensy32_image(6000, 7);
        QVERIFY(write_ihex(path, image));

        QStringList statuses;
        /* The board's firmware each time the board turns idle: whoever sees the upload
           over sees what it wrote, in the same step. */
        QStringList firmware_when_idle;
        bool busy = false;
        // Each change is recorded as "text|icon", because the intermediate states are too brief to
        // catch by polling afterwards.
        connect(board.get(), &Board::statusChanged, this, [&]() {
            statuses << board->statusText() + "|" + board->statusIconName();
            // A status of 0 means that no task is running. Going from busy to idle is the moment
            // of interest: the firmware recorded there must already be the uploaded file.
            const bool now_busy = board->runningTask().status() != 0;
            if (busy && !now_busy)
                firmware_when_idle << board->firmware();
            busy = now_busy;
        });
        QSignalSpy progress(board.get(), &Board::progressChanged);

        TaskInterface task = board->startUpload(path);
        QCOMPARE(task.name(), "upload@" + board->tag());
        // The task may have moved on by the time it is looked at, so any started state is
        // accepted.
        QVERIFY(task.status() >= 1);
        QCOMPARE(board->runningTask().task(), task.task());
        // Status 3 means finished, not successful: the failed tasks in failedCommands reach it
        // too, hence the separate success check. The limit is twice the usual one, as the upload
        // includes two reboots.
        QTRY_COMPARE_WITH_TIMEOUT(task.status(), 3, 60000);
        QVERIFY(task.success());
        QTRY_COMPARE_WITH_TIMEOUT(board->firmwareName(), QString("blink.hex"), TIMEOUT);

        // Other states may come in between, so only the order is checked: still running with the
        // upload pending, then working in the bootloader, then back and attached under the file's
        // name.
        QVERIFY2(contains_in_order(statuses,
                                   {"(running)|:/board_pending", "(bootloader)|:/board_working",
                                    "blink.hex|:/board_attached"}),
                 qPrintable(statuses.join(", ")));
        QVERIFY(progress.count() > 0);
        QCOMPARE(board->runningTask().status(), 0);
        // A single entry also shows that the board turned idle exactly once, not once for each
        // reboot.
        QCOMPARE(firmware_when_idle, QStringList{path});
        QCOMPARE(board->statusText(), QString("blink.hex"));
        QCOMPARE(board->recentFirmwares(), QStringList{path});
        QCOMPARE(board->firmware(), path);
        QVERIFY(board->serialOpen());

        std::vector<uint8_t> flash = vt->flash();
        // Must come before std::equal, which reads as many bytes from the flash as the image has.
        // Flash beyond the image is not compared.
        QVERIFY(flash.size() >= image.size());
        QVERIFY(std::equal(image.begin(), image.end(), flash.begin()));
        QCOMPARE(vt->shape(), TeensyShape::SERIAL);
        // The reboot must keep the board in its row, not add a second one.
        QCOMPARE(monitor->rowCount(), 1);
    }

    /* Failed commands are failed tasks that carry the library's message, and the error icon
       shows for a while. */
    void failedCommands()
    {
        auto vt = plug_teensy("teensy3.2", TeensyShape::SERIAL, 4440);
        QVERIFY(vt);
        auto monitor = startMonitor();
        QVERIFY(monitor);
        QTRY_COMPARE_WITH_TIMEOUT(monitor->rowCount(), 1, TIMEOUT);
        std::shared_ptr<Board> board = monitor->board(0);
        QCOMPARE(board->statusIconName(), QString(":/board_detached"));

        TaskWatcher watcher;
        QSignalSpy log(&watcher, &TaskWatcher::log);
        QSignalSpy finished(&watcher, &TaskWatcher::finished);

        /* No firmware set. */
        TaskInterface task = board->upload();
        watcher.setTask(&task);
        // start() gives true even for a task that then fails. The outcome shows in success(), and
        // it is there at once, without running the event loop.
        QVERIFY(task.start());
        QCOMPARE(task.status(), 3);
        QVERIFY(!task.success());
        QCOMPARE(log.count(), 1);
        // The message is the second argument of the log signal.
        QCOMPARE(log[0][1].toString(),
                 QStringLiteral("No firmware set for board '%1'").arg(board->tag()));
        QCOMPARE(finished.count(), 1);
        QCOMPARE(board->statusIconName(), QString(":/board_error"));
        QCOMPARE(board->runningTask().status(), 0);

        /* A file that cannot be loaded: the loader's message, logged once more on start. */
        clear_logs();
        log.clear();
        QString missing = dir.filePath("missing.hex");
        task = board->startUpload(missing);
        QCOMPARE(task.status(), 3);
        QVERIFY(!task.success());
        QStringList errors = logs();
        // One message comes from the failed load and an equal one from starting the failed task.
        QCOMPARE(errors.size(), 2);
        QCOMPARE(errors[0], errors[1]);
        QVERIFY(errors[0].contains("missing.hex"));
        // A file that failed to load must not enter the recent list.
        QVERIFY(board->recentFirmwares().isEmpty());

        /* A board that refuses: a reset of a running board is fine, a send while another
           task holds the board is not. */
        QString path = dir.filePath("ok.hex");
        QVERIFY(write_ihex(path, teensy32_image(4096, 3)));
        // This task is never started: making it is enough to hold the board. The variable has to
        // stay alive until the send has been refused.
        TaskInterface upload = board->upload(path);
        TaskInterface busy = board->sendSerial(QByteArray("x"));
        // The type tells the two kinds apart: an OrbTask wraps a task of the library, while a
        // FailedTask carries just the message of a command that could not be set up.
        QVERIFY(!std::dynamic_pointer_cast<OrbTask>(busy.task()));
        auto failed = std::dynamic_pointer_cast<FailedTask>(busy.task());
        QVERIFY(failed);
        QVERIFY(failed->message().contains("busy"));
        QCOMPARE(failed->message(), QString::fromUtf8(orb_error_last_message()));
        // The refused task takes over as the board's running task, even though the upload was made
        // first.
        QCOMPARE(board->runningTask().task(), busy.task());
        busy.start();
        QVERIFY(!busy.success());
        // Lets go of the unstarted upload, so that it no longer holds the board.
        upload = TaskInterface();

        /* The error icon goes after its five seconds. */
        QCOMPARE(board->statusIconName(), QString(":/board_error"));
        QTRY_COMPARE_WITH_TIMEOUT(board->statusIconName(), QString(":/board_detached"), TIMEOUT);
        QVERIFY(!board->errorActive());
    }
};

QTEST_MAIN(TestMonitor)
#include "tst_monitor.moc"
