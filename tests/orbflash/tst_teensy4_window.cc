// SPDX-License-Identifier: MIT
/* A Teensy 4.1 in the updater window on the virtual bus: listed as "Teensy" while it runs,
   with its model once the upload has rebooted it, and the window-linked example written at
   the flash offsets. */

#include <QAction>
#include <QComboBox>
#include <QtTest>

#include <kelsim/virtual_bus.h>
#include <libkel/libkel.h>
#include <orbdeck/board.h>
#include <orbdeck/monitor.h>

#include "orbflash.h"
#include "updater_window.h"
#include "window_test_util.h"

using namespace window_test;
using kel_virtual::TeensyShape;

class TestTeensy4Window : public QObject
{
    Q_OBJECT

    static Monitor *monitor() { return Orbflash::instance()->monitor(); }

private slots:
    void initTestCase() { QVERIFY(Orbflash::instance()->startMonitor()); }

    void uploadToARunningTeensy41()
    {
        const QString fw = QStringLiteral(ORBFLASH_SOURCE_DIR "/contrib/examples/teensy4_idle.hex");
        UpdaterWindow w;
        w.show();
        auto vt = plug("teensy4.1", TeensyShape::SERIAL, 61010);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(w.currentBoard(), WAIT_MS);
        auto board = w.currentBoard();
        QCOMPARE(board->modelName(), QStringLiteral("Teensy"));

        w.uploadFilesToCurrent({fw});
        QTRY_COMPARE_WITH_TIMEOUT(vt->reset_count(), 1u, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(board->runningTask().status() == 0 &&
                                     child<QAction>(&w, "actionUpload")->isEnabled(),
                                 WAIT_MS);
        QVERIFY(flashHolds(*vt, fw));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(vt->flash().data()), 4),
                 QByteArray("FCFB"));

        // Back to its program, the board keeps the model its bootloader told.
        QCOMPARE(vt->shape(), TeensyShape::SERIAL);
        QCOMPARE(board->modelName(), QStringLiteral("Teensy 4.1"));
        const QModelIndex row = monitor()->index(0, 1);
        QCOMPARE(monitor()->data(row, Qt::DisplayRole).toString(), QStringLiteral("Teensy 4.1"));
    }
};

int main(int argc, char *argv[])
{
    kel_log_set_handler(orb_libkel_log_handler, nullptr);
    registerOrbflashMetaTypes();
    kel_virtual::Bus::get().enable();

    Orbflash app(argc, argv);
    TestTeensy4Window test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_teensy4_window.moc"
