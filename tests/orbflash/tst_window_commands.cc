// SPDX-License-Identifier: MIT
/* The updater window following its commands through the phases that the board library
   reports, on virtual boards: the success report, the progress bar's text, Cancel (button
   and Esc), the hint for a board that ignores the reboot, the restart of a board that an
   upload refused, and "Upload to All" with boards of other models and boards that wait
   for their button. */

#include <QAction>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QtTest>

#include <kelsim/virtual_bus.h>
#include <libkel/libkel.h>
#include <orbdeck/board.h>
#include <orbdeck/monitor.h>

#include "multi_upload_panel.h"
#include "orbflash.h"
#include "updater_window.h"
#include "window_test_util.h"

using namespace window_test;
using kel_virtual::TeensyShape;

namespace
{

// The path is joined at compile time from ORBFLASH_SOURCE_DIR, so these tests need the source tree
// at the same place when they run. The two images are for different models, which lets a case pick
// one that fits its board or one that is refused.
const QString TEENSY32_HEX =
    QStringLiteral(ORBFLASH_SOURCE_DIR "/contrib/examples/teensy32_idle.hex");
const QString TEENSYLC_HEX =
    QStringLiteral(ORBFLASH_SOURCE_DIR "/contrib/examples/teensylc_idle.hex");

} // namespace

// Each case plugs virtual boards, waits until the window is idle on one, starts a command and
// polls with the QTRY macros, which keep the event loop running so that news from the monitor and
// the tasks reaches the window. The cases share one Orbflash instance and its monitor, so what a
// case changes there, such as the task limit or the list of boards, has to be undone before the
// next one starts.
class TestWindowCommands : public QObject
{
    Q_OBJECT

    static Monitor *monitor() { return Orbflash::instance()->monitor(); }
    // Needs a selected board, a task status of 0 and an enabled Upload action, so a wait on it
    // covers the window's own update as well as the end of the task. It also holds before an
    // upload begins: a later wait on it means "finished" only if the upload is known to have
    // started.
    static bool idle(UpdaterWindow &w)
    {
        return w.currentBoard() && w.currentBoard()->runningTask().status() == 0 &&
               child<QAction>(&w, "actionUpload")->isEnabled();
    }
    static QString barText(UpdaterWindow &w)
    {
        return child<QProgressBar>(&w, "taskProgress")->text();
    }
    static int rowOf(UpdaterWindow &w, uint32_t serial)
    {
        auto *combo = child<QComboBox>(&w, "boardComboBox");
        for (int row = 0; row < combo->count(); row++) {
            if (combo->itemText(row).contains(QStringLiteral(" %1 ").arg(serial)))
                return row;
        }
        return -1;
    }

private slots:
    void initTestCase() { QVERIFY(Orbflash::instance()->startMonitor()); }

    // Qt Test runs this after a failed case too, so the limit of one task set by the "Upload to
    // All" case cannot leak into another. The wait for zero boards also outlasts the drop delay
    // from main(), during which an unplugged board is still listed.
    void cleanup()
    {
        monitor()->setMaxTasks(0);
        QTRY_COMPARE_WITH_TIMEOUT(monitor()->boardCount(), 0u, WAIT_MS);
    }

    void successIsReported()
    {
        UpdaterWindow w;
        w.show();
        auto vt = plug("teensy3.2", TeensyShape::BOOTLOADER, 71010);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        // Slow enough to see the bar while it writes.
        vt->set_erase_time(std::chrono::milliseconds(800));
        const QString large = QDir(dir_.path()).filePath(QStringLiteral("large.hex"));
        QVERIFY(writeLargeImage(TEENSY32_HEX, large));
        w.uploadFilesToCurrent({large});
        // The text is polled, so the write has to last longer than the gap between two polls; the
        // erase time and the large image see to that. Seeing the text also proves that the upload
        // has started, which gives the next wait on idle() its meaning.
        QTRY_VERIFY2_WITH_TIMEOUT(QRegularExpression(QStringLiteral("^Writing large\\.hex: \\d+%$"))
                                      .match(barText(w))
                                      .hasMatch(),
                                  qPrintable(barText(w)), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        // The duration may be any number with one decimal, such as "3.4 s"; file name, model and
        // serial number must match exactly.
        const QRegularExpression uploaded(
            QStringLiteral("^Uploaded large\\.hex to Teensy 3\\.2 \\(71010\\) in \\d+\\.\\d s$"));
        QVERIFY2(uploaded.match(w.statusBar()->currentMessage()).hasMatch(),
                 qPrintable(w.statusBar()->currentMessage()));
        QVERIFY(w.errorText().isEmpty());

        w.resetCurrent();
        // The upload's message may still stand in the status bar, so the new prefix is awaited
        // before the whole text is checked.
        QTRY_VERIFY_WITH_TIMEOUT(w.statusBar()->currentMessage().startsWith("Reset "), WAIT_MS);
        QVERIFY(
            QRegularExpression(QStringLiteral("^Reset Teensy 3\\.2 \\(71010\\) in \\d+\\.\\d s$"))
                .match(w.statusBar()->currentMessage())
                .hasMatch());
        vt->unplug();
    }

    void cancelStopsABoardThatIgnoresTheReboot()
    {
        UpdaterWindow w;
        w.show();
        // Esc is sent to the window as a key press below, and shortcuts react only in an active
        // window, so being shown is not enough.
        QVERIFY(QTest::qWaitForWindowActive(&w));
        auto vt = plug("teensy3.2", TeensyShape::SERIAL, 71020);
        QVERIFY(vt);
        // Set before the upload asks for the reboot: the board then stays a serial device, and the
        // upload can only wait for its button.
        vt->set_ignore_reboot(true);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        auto *cancel = child<QPushButton>(&w, "cancelButton");
        QVERIFY(!cancel->isEnabled());

        w.uploadFilesToCurrent({TEENSY32_HEX});
        // The hint shows in the window, with the time since the reboot request.
        QTRY_VERIFY2_WITH_TIMEOUT(
            QRegularExpression(QStringLiteral("^Press the button on the board \\(\\d+ s\\)$"))
                .match(barText(w))
                .hasMatch(),
            qPrintable(barText(w)), WAIT_MS);
        QVERIFY(cancel->isEnabled());
        QTest::keyClick(&w, Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        QVERIFY2(w.errorText().contains("cancel", Qt::CaseInsensitive), qPrintable(w.errorText()));
        QVERIFY(!cancel->isEnabled());
        // Zero accepted reports show that the cancel came before any of the firmware was sent.
        QCOMPARE(vt->accepted_reports(), 0u);
        vt->unplug();
    }

    void cancelledWriteLeavesABoardToFlashAgain()
    {
        UpdaterWindow w;
        auto vt = plug("teensy3.2", TeensyShape::BOOTLOADER, 71030);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        // Holds the write open for long enough that the click on Cancel lands in the middle of it
        // and not after its end.
        vt->set_erase_time(std::chrono::milliseconds(1500));
        const QString large = QDir(dir_.path()).filePath(QStringLiteral("cancelled.hex"));
        QVERIFY(writeLargeImage(TEENSY32_HEX, large));
        w.uploadFilesToCurrent({large});
        QTRY_VERIFY_WITH_TIMEOUT(w.currentBoard()->runningTask().phase() == ORB_TASK_PHASE_WRITING,
                                 WAIT_MS);
        child<QPushButton>(&w, "cancelButton")->click();
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        // Shown as a board in its bootloader, and it takes the next upload.
        QVERIFY(child<QComboBox>(&w, "boardComboBox")->itemText(0).endsWith(" bootloader"));
        // The delay is only needed for the cancelled write. The second upload then has to show as
        // busy and as idle again before the flash is compared, since idle() alone is already true
        // here.
        vt->set_erase_time(std::chrono::milliseconds(0));
        w.uploadFilesToCurrent({TEENSY32_HEX});
        QTRY_VERIFY_WITH_TIMEOUT(!idle(w), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        QVERIFY(flashHolds(*vt, TEENSY32_HEX));
        vt->unplug();
    }

    void refusedUploadRestartsTheProgram()
    {
        UpdaterWindow w;
        // A running board: its model is only known once its bootloader shows.
        auto vt = plug("teensy3.2", TeensyShape::SERIAL, 1234560);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        // A copy of the flash from before the upload, to show afterwards that the refusal left
        // each byte as it was.
        const std::vector<uint8_t> before = vt->flash();
        w.uploadFilesToCurrent({TEENSYLC_HEX});
        // The upload has to reboot the board to learn its model, finds that the image is for
        // another one, and starts the program again. Waiting for the end of the message means that
        // the restart is over before the full text, which by now names the model, is compared.
        QTRY_VERIFY2_WITH_TIMEOUT(w.errorText().endsWith("restarted its program"),
                                  qPrintable(w.errorText()), WAIT_MS);
        QCOMPARE(w.errorText(),
                 QStringLiteral("Firmware 'teensylc_idle.hex' is only compatible with Teensy LC; "
                                "board Teensy 3.2 (1234560) restarted its program"));
        QTRY_VERIFY_WITH_TIMEOUT(idle(w) && vt->shape() == TeensyShape::SERIAL, WAIT_MS);
        QVERIFY(vt->flash() == before);
        QVERIFY(child<QComboBox>(&w, "boardComboBox")->itemText(0).endsWith(" running"));
        vt->unplug();
    }

    void uploadToAllIsNotStalledAndLeavesOtherModelsAlone()
    {
        // One worker: a board that waits for its button must not hold it.
        monitor()->setMaxTasks(1);
        UpdaterWindow w;
        auto deaf = plug("teensy3.2", TeensyShape::SERIAL, 72010);
        auto ready = plug("teensy3.2", TeensyShape::BOOTLOADER, 72020);
        auto lc = plug("teensylc", TeensyShape::SERIAL, 72030);
        // The four boards differ in what is known at the start: two fit the image, one of them
        // deaf to the reboot and one already in its bootloader; two do not, one recognisable at
        // once and one only after a reboot.
        auto known_lc = plug("teensylc", TeensyShape::BOOTLOADER, 72040);
        QVERIFY(deaf && ready && lc && known_lc);
        deaf->set_ignore_reboot(true);
        QTRY_COMPARE_WITH_TIMEOUT(monitor()->boardCount(), 4u, WAIT_MS);
        // The running board is tried first: the list is in location order.
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);

        w.setFileChooser([&](QWidget *, const QString &, const QString &, const QString &) {
            return TEENSY32_HEX;
        });
        child<QAction>(&w, "actionUploadAll")->trigger();
        MultiUploadPanel *panel = w.multiUploadPanel();
        QTRY_COMPARE_WITH_TIMEOUT(panel->boardCount(), 4, WAIT_MS);
        // A line's state, found by the board's serial number in its name.
        auto state = [&](uint32_t serial) {
            // Rows are looked up by serial number, so the checks do not depend on the order in
            // which the panel lists the boards. Until a matching row exists the result is an empty
            // string, which lets the QTRY comparisons go on polling.
            for (int row = 0; row < panel->boardCount(); row++) {
                auto *bar = panel->findChild<QProgressBar *>(
                    QStringLiteral("multiUploadProgress%1").arg(row));
                if (bar && bar->accessibleName().contains(QString::number(serial)))
                    return panel->stateText(row);
            }
            return QString();
        };
        // The others finish while the deaf board waits; the panel says which one waits.
        QTRY_COMPARE_WITH_TIMEOUT(state(72020), QStringLiteral("Updated"), 2 * WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(state(72010), QStringLiteral("Press the button on the board"),
                                  WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(state(72030), QStringLiteral("Skipped (Teensy LC)"), WAIT_MS);
        QCOMPARE(state(72040), QStringLiteral("Skipped (Teensy LC)"));
        // Three of the four boards are settled, and the panel must still count the waiting one as
        // open.
        QVERIFY(!panel->done());
        // The running LC is back in its untouched program.
        QTRY_VERIFY_WITH_TIMEOUT(lc->shape() == TeensyShape::SERIAL, WAIT_MS);
        QVERIFY(!flashHolds(*lc, TEENSY32_HEX));
        QVERIFY(!flashHolds(*known_lc, TEENSY32_HEX));

        deaf->press_button();
        QTRY_VERIFY_WITH_TIMEOUT(panel->done(), 2 * WAIT_MS);
        // The deaf and the ready board make 2 updated; the two Teensy LC boards make 2 skipped,
        // not failed.
        QCOMPARE(panel->succeeded(), 2);
        QCOMPARE(panel->failed(), 0);
        QCOMPARE(panel->skipped(), 2);
        QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("2 boards updated, 2 skipped"));
        QVERIFY(flashHolds(*deaf, TEENSY32_HEX));
        QVERIFY(flashHolds(*ready, TEENSY32_HEX));
        // Its worker is given back.
        QTRY_COMPARE_WITH_TIMEOUT(orb_pool_get_max_threads(monitor()->pool()), 1u, WAIT_MS);
        auto *close = child<QPushButton>(panel, "multiUploadClose");
        QVERIFY(close->isEnabled());
        close->click();
        QVERIFY(!panel->isVisible());
        for (auto &vt : {deaf, ready, lc, known_lc})
            vt->unplug();
    }

private:
    QTemporaryDir dir_;
};

// The delay and the virtual bus are set up before Orbflash exists, so they are in place when
// initTestCase() starts the monitor. The application object must also outlive the test, whose
// helpers reach it through Orbflash::instance().
int main(int argc, char *argv[])
{
    kel_log_set_handler(orb_libkel_log_handler, nullptr);
    registerOrbflashMetaTypes();
    qputenv("ORBKIT_DROP_BOARD_DELAY", "1500");
    kel_virtual::Bus::get().enable();

    Orbflash app(argc, argv);
    TestWindowCommands test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_window_commands.moc"
