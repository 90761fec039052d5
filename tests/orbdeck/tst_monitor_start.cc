// SPDX-License-Identifier: MIT
/* A board list model whose board monitor cannot be created: start fails cleanly. Its own
 * program, because the device library reads the virtual board description only once. */

#include <QtTest>

#include "monitor.h"
#include "orbdeck_test_util.h"

using namespace orbdeck_test;

class TestMonitorStart : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        setup_process();
        qputenv("ORBKIT_VIRTUAL_BOARDS", "no-such-board");
    }

    void startFails()
    {
        {
            Monitor monitor;
            QVERIFY(!monitor.start());
            QVERIFY(!monitor.isStarted());
            QVERIFY(!monitor.serialThread()->isRunning());
            QCOMPARE(monitor.rowCount(), 0);
            QVERIFY(!QString::fromUtf8(orb_error_last_message()).isEmpty());
            QVERIFY(!logs().isEmpty());
            /* A second try fails the same way, without hanging on the thread. */
            QVERIFY(!monitor.start());
            QVERIFY(!monitor.serialThread()->isRunning());
            monitor.stop();
        }
    }
};

QTEST_MAIN(TestMonitorStart)
#include "tst_monitor_start.moc"
