// SPDX-License-Identifier: MIT
/* The updater window as a daily tool, on virtual boards: settings that survive a restart
   (and a settings file that cannot be used), Auto following its board across an unplug and
   saying when its file cannot be uploaded, board names, order and renaming, labels that
   fit a larger font, what the window says on a first run, and what screen readers get. */

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <kelsim/virtual_bus.h>
#include <libkel/libkel.h>
#include <orbdeck/board.h>
#include <orbdeck/monitor.h>

#include "auto_uploader.h"
#include "orbdeck/orbdeck_test_util.h"
#include "orbflash.h"
#include "settings_store.h"
#include "updater_window.h"
#include "window_test_util.h"

using namespace window_test;
using namespace std::chrono_literals;
using kel_virtual::TeensyShape;

namespace
{

// Truncates and rewrites the file in place, so a program that watches the path may see it empty or
// half written; cases that need a clean switch write another file and rename it. A short write
// counts as a failure.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

// Goes through a file in a temporary folder because the helper writes to a path; the folder is
// removed on return. The caller gets the bytes and can store them where and how it likes. An empty
// array means that writing or reading failed.
QByteArray ihex(const std::vector<uint8_t> &image)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("x.hex"));
    if (!orbdeck_test::write_ihex(path, image))
        return QByteArray();
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

/* What takes the place of the settings file in a case of a file that cannot be used. */
enum Replacement { GARBAGE, DIRECTORY, FIFO };

} // namespace

// The cases play successive runs of the program within one process: restart() makes the model read
// its settings file again, and a new UpdaterWindow stands for the new run's window. They all share
// the application, its settings file and the monitor, so cleanup() empties the board list, deletes
// the file and restarts after each case. Firmware images live in dir_, which lasts for the whole
// run.
class TestWindowDaily : public QObject
{
    Q_OBJECT

    QTemporaryDir dir_;

    static Orbflash *app() { return Orbflash::instance(); }
    static Monitor *monitor() { return app()->monitor(); }
    // Besides a task status of 0 this asks for an enabled Upload action, so the window has caught
    // up with its board. It is true before an upload as well as after it, which is why cases wait
    // for !idle() first and idle() second.
    static bool idle(UpdaterWindow &w)
    {
        return w.currentBoard() && w.currentBoard()->runningTask().status() == 0 &&
               child<QAction>(&w, "actionUpload")->isEnabled();
    }
    // The seed selects the content of the image, so that two versions can be told apart in a
    // board's flash. A null string is returned when the file could not be written.
    QString firmware(const char *name, uint32_t seed)
    {
        const QString path = dir_.filePath(QLatin1String(name));
        return writeFile(path, ihex(orbdeck_test::teensy32_image(6144, seed))) ? path : QString();
    }
    /* Starts the model again on a settings store read from the file, as a new run does. */
    static void restart()
    {
        // A failed QVERIFY leaves only this helper; the case that called it is marked as failed
        // but goes on. The second check makes sure that the store is backed by the file and not
        // just by memory.
        QVERIFY(app()->startMonitor());
        QVERIFY(app()->settings()->persistent());
    }
    static QString settingsFile() { return app()->settings()->fileName(); }

private slots:
    // When a check fails here, Qt Test runs none of the cases. That matters for XDG_CONFIG_HOME,
    // because cleanup() deletes the settings file: without a folder of its own, the test would
    // delete the user's settings.
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        // The settings file lives in this test's own folder (set by the test runner).
        QVERIFY(qEnvironmentVariableIsSet("XDG_CONFIG_HOME"));
        QVERIFY(app()->startMonitor());
    }

    void cleanup()
    {
        QTRY_COMPARE_WITH_TIMEOUT(monitor()->boardCount(), 0u, WAIT_MS);
        // What the last case wrote (or broke) goes: each case starts without settings.
        app()->settings()->sync();
        // One of these two calls does the work: the first removes a directory that a case put in
        // the file's place, the second a plain file or a FIFO. The sync before them writes out
        // pending changes, which could otherwise bring the file back after it was deleted.
        QDir(settingsFile()).removeRecursively();
        QFile::remove(settingsFile());
        restart();
    }

    void settingsSurviveARestart()
    {
        const QString fw = firmware("kept.hex", 7);
        QSize size;
        {
            UpdaterWindow w;
            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            // The size is changed relative to what the window chose itself, so a second window
            // that merely opens at its default size fails the comparison at the end.
            w.resize(w.width() + 40, w.height() + 30);
            auto vt = plug("teensy3.2", TeensyShape::BOOTLOADER, 61010);
            QVERIFY(vt);
            QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
            // Uploading is what gives the board its firmware and its recent list; both are
            // expected back after the restart.
            w.uploadFilesToCurrent({fw});
            QTRY_VERIFY_WITH_TIMEOUT(!idle(w), WAIT_MS);
            QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
            w.setAutoUpload(true);
            w.renameCurrent(QStringLiteral("bench"));
            w.currentBoard()->setSerialRate(57600);
            w.currentBoard()->setClearOnReset(true);
            size = w.size();
            vt->unplug();
            // The wait ends when the monitor has dropped the board, and the block ends the first
            // window. What the second half finds must therefore come from the settings and not
            // from objects that are still alive.
            QTRY_COMPARE_WITH_TIMEOUT(monitor()->boardCount(), 0u, WAIT_MS);
        }
        QVERIFY(QFileInfo(settingsFile()).isFile());

        restart();
        UpdaterWindow w;
        // The same model and serial number as before, so that the monitor can match the board with
        // its stored settings.
        auto vt = plug("teensy3.2", TeensyShape::BOOTLOADER, 61010);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        auto board = w.currentBoard();
        QCOMPARE(board->firmware(), fw);
        QCOMPARE(board->recentFirmwares(), QStringList{fw});
        QVERIFY(board->autoUpload());
        QVERIFY(child<QCheckBox>(&w, "autoCheckBox")->isChecked());
        QCOMPARE(board->tag(), QStringLiteral("bench"));
        QCOMPARE(board->serialRate(), 57600u);
        QVERIFY(board->clearOnReset());
        QCOMPARE(w.size(), size);
        QVERIFY(child<QComboBox>(&w, "boardComboBox")->itemText(0).startsWith("bench \u00b7 "));
    }

    // Each row names what takes the file's place, which of the two files is meant, and the bytes
    // to write, which only the GARBAGE rows use.
    void unusableSettingsFileGivesDefaults_data()
    {
        QTest::addColumn<int>("replacement");
        // The organisation's file, which is read too (as the fallback of the program's).
        QTest::addColumn<bool>("organisation");
        QTest::addColumn<QByteArray>("garbage");
        // The length is given because the data holds zero bytes, at which a plain C string would
        // end: 10 for the section line with its newline, 3 zeros and 2 more bytes make 15.
        QTest::newRow("binary data")
            << int(GARBAGE) << false << QByteArray("[General]\n\0\0\0\xff\xfe", 15);
        QTest::newRow("a section without its end")
            << int(GARBAGE) << false << QByteArray("[unclosed\nx=1\n");
        QTest::newRow("a directory in its place") << int(DIRECTORY) << false << QByteArray();
        QTest::newRow("a FIFO in its place") << int(FIFO) << false << QByteArray();
        QTest::newRow("a FIFO as the organisation's file") << int(FIFO) << true << QByteArray();
    }
    // Puts something unusable where a settings file belongs, starts the model, and expects three
    // things: the start succeeds with exactly one warning that names the path, settings work in
    // memory, and the thing in the file's place is still there at the end.
    void unusableSettingsFileGivesDefaults()
    {
        QFETCH(int, replacement);
        QFETCH(bool, organisation);
        QFETCH(QByteArray, garbage);
        // The organisation's file lies beside the folder of the program's file and shares its
        // name: for /c/org/app.conf this gives /c/org.conf.
        const QString path =
            organisation ? QFileInfo(settingsFile()).absolutePath() + ".conf" : settingsFile();
        // Flushes what the store still holds, so that a late write does not land on the
        // replacement. The folder is then created, since no settings may have been written yet.
        app()->settings()->sync();
        QVERIFY(QDir().mkpath(QFileInfo(settingsFile()).absolutePath()));
        QFile::remove(path);
        // Gone at the end whatever happens, so that the next start finds no FIFO.
        auto remove = qScopeGuard([&]() {
            QDir(path).removeRecursively();
            QFile::remove(path);
        });
        // The POSIX calls below take the path as bytes in the file system's encoding. The thread
        // uses this array by reference, so it has to live until the join.
        const QByteArray native = QFile::encodeName(path);
        switch (replacement) {
        case GARBAGE:
            QVERIFY(writeFile(path, garbage));
            break;
        case DIRECTORY:
            QVERIFY(QDir().mkpath(path));
            break;
        case FIFO:
            QCOMPARE(mkfifo(native.constData(), 0600), 0);
            break;
        }

        // Readers that wait on the FIFO for a writer are let go every few seconds, so that
        // a start that reads it fails here instead of hanging.
        std::mutex mutex;
        std::condition_variable started;
        bool done = false;
        // For other replacements the loop ends at once. For a FIFO, each 5 seconds without done
        // being set lead to one attempt to open the writing end. With O_NONBLOCK that fails at
        // once when nobody reads; when a reader is waiting it succeeds, and the close right after
        // it gives that reader an end of file.
        std::thread release([&]() {
            std::unique_lock lock(mutex);
            while (replacement == FIFO && !started.wait_for(lock, 5s, [&] { return done; })) {
                int fd = ::open(native.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0)
                    ::close(fd);
            }
        });
        // Connected before the start, because the warning may be emitted while startMonitor() is
        // still running.
        QSignalSpy warnings(app(), &Orbflash::globalError);
        // The result is only stored here. A QVERIFY that failed would return from the function
        // with the thread still joinable, and destroying a joinable std::thread ends the whole
        // program.
        const bool monitor_started = app()->startMonitor();
        {
            // Set under the mutex, so that the change cannot fall between the thread's test of
            // done and its going to sleep; otherwise the notification could be missed and the join
            // would last up to 5 seconds longer.
            std::lock_guard lock(mutex);
            done = true;
        }
        started.notify_all();
        release.join();
        QVERIFY(monitor_started);
        QVERIFY(!app()->settings()->persistent());
        QCOMPARE(warnings.count(), 1);
        QVERIFY2(warnings.at(0).at(0).toString().contains(path),
                 qPrintable(warnings.at(0).at(0).toString()));

        // Defaults, kept for this run only; the file is left as it was.
        UpdaterWindow w;
        auto vt = plug("teensylc", TeensyShape::BOOTLOADER, 61020);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        QVERIFY(!w.currentBoard()->autoUpload());
        w.renameCurrent(QStringLiteral("kept in memory"));
        QCOMPARE(w.currentBoard()->tag(), QStringLiteral("kept in memory"));
        // Gives the store the chance to write the new name, so that the checks below would notice
        // if it touched the file.
        app()->settings()->sync();
        struct stat st;
        // Looks at the entry itself without opening it; opening a FIFO for reading would block the
        // test.
        QCOMPARE(lstat(native.constData(), &st), 0);
        switch (replacement) {
        case GARBAGE: {
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), garbage);
        } break;
        case DIRECTORY:
            QVERIFY(S_ISDIR(st.st_mode));
            break;
        case FIFO:
            QVERIFY(S_ISFIFO(st.st_mode));
            break;
        }
        vt->unplug();
        QTRY_COMPARE_WITH_TIMEOUT(monitor()->boardCount(), 0u, WAIT_MS);
    }

    void autoFollowsTheBoardAcrossAnUnplug()
    {
        const QString fw = firmware("auto.hex", 11);
        UpdaterWindow w;
        auto vt = plug("teensy3.2", TeensyShape::BOOTLOADER, 61030);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        w.uploadFilesToCurrent({fw});
        QTRY_VERIFY_WITH_TIMEOUT(!idle(w), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        // Clicked like a user would, so the path from the check box to the board is tested too,
        // and not just the setter.
        child<QCheckBox>(&w, "autoCheckBox")->click();
        QVERIFY(w.currentBoard()->autoUpload());

        // Gone for longer than the drop delay: a new board object comes back.
        vt->unplug();
        QTRY_COMPARE_WITH_TIMEOUT(monitor()->boardCount(), 0u, WAIT_MS);
        // With no board in the list the box has nothing to show, so it must not keep the tick of
        // the board that left.
        QVERIFY(!child<QCheckBox>(&w, "autoCheckBox")->isChecked());
        QVERIFY(vt->plug());
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        QVERIFY(child<QCheckBox>(&w, "autoCheckBox")->isChecked());
        // "Upload again" needs a known firmware, so its being enabled shows that the new board
        // object has its file back without a new upload.
        QVERIFY(child<QAction>(&w, "actionUploadAgain")->isEnabled());
        QCOMPARE(w.currentBoard()->recentFirmwares(), QStringList{fw});
        QCOMPARE(w.autoUploader()->path(), fw);

        // And it still works: a new version goes to the board.
        const QString next = dir_.filePath(QStringLiteral("auto.next"));
        // Written under another name and then renamed over the old file, so that Auto meets either
        // the old version or the complete new one. The image has another seed, 12 instead of 11,
        // so the flash comparison can tell them apart.
        QVERIFY(writeFile(next, ihex(orbdeck_test::teensy32_image(6144, 12))));
        QVERIFY(::rename(QFile::encodeName(next), QFile::encodeName(fw)) == 0);
        // Nobody starts this upload by hand, and Auto needs a moment to notice the file. Waiting
        // for idle() alone would succeed before anything had happened.
        QTRY_VERIFY_WITH_TIMEOUT(!idle(w), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        QVERIFY(flashHolds(*vt, fw));
        vt->unplug();
    }

    void autoSaysWhyItCannotUpload_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("reason");
        QTest::newRow("removed") << "remove"
                                 << "is gone";
        QTest::newRow("replaced by a FIFO") << "fifo"
                                            << "is not a regular file";
        // Root may read a file whatever its mode, so as root the file would stay readable and the
        // row could not give the expected reason.
        if (geteuid() != 0)
            QTest::newRow("made unreadable") << "chmod"
                                             << "cannot be read";
    }
    void autoSaysWhyItCannotUpload()
    {
        QFETCH(QString, change);
        QFETCH(QString, reason);
        // The row's own name goes into the file name, as in "fifo.hex", so the rows do not meet
        // each other's files.
        const QString fw = firmware(qPrintable(change + ".hex"), 13);
        UpdaterWindow w;
        auto vt = plug("teensy3.2", TeensyShape::BOOTLOADER, 61040);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        w.uploadFilesToCurrent({fw});
        QTRY_VERIFY_WITH_TIMEOUT(!idle(w), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        w.setAutoUpload(true);
        QVERIFY(w.errorText().isEmpty());
        // Counted after the first, wanted upload. The same number at the end shows that Auto sent
        // nothing more to the board.
        const unsigned reports = vt->accepted_reports();

        const QByteArray path = QFile::encodeName(fw);
        if (change == "remove") {
            QVERIFY(QFile::remove(fw));
        } else if (change == "fifo") {
            QVERIFY(QFile::remove(fw));
            QVERIFY(mkfifo(path.constData(), 0600) == 0);
        } else {
            QVERIFY(::chmod(path.constData(), 0) == 0);
        }
        QTRY_VERIFY2_WITH_TIMEOUT(w.errorText().contains(reason), qPrintable(w.errorText()),
                                  WAIT_MS);
        QVERIFY(w.errorText().startsWith("Auto cannot upload: "));
        QVERIFY(idle(w));
        // The message alone would not rule out an upload that had begun; no task and an unchanged
        // report count do.
        QCOMPARE(vt->accepted_reports(), reports);

        // Ticking Auto again on the broken file says so at once.
        w.setAutoUpload(false);
        w.setAutoUpload(true);
        QVERIFY(w.errorText().contains("Auto cannot upload: "));
        ::chmod(path.constData(), 0600);
        QFile::remove(fw);
        vt->unplug();
    }

    void boardsAreNamedSortedAndRenamed()
    {
        UpdaterWindow w;
        // Plugged in the opposite order of their locations.
        kel_virtual::TeensyOptions second;
        second.model = kel_virtual::find_teensy_model("teensy3.6");
        second.shape = TeensyShape::BOOTLOADER;
        second.serial = 61060;
        second.location = "usb-1-7";
        auto late = kel_virtual::VirtualTeensy::create(second);
        // Copied for the defaults; model, shape, serial number and location are then all replaced.
        kel_virtual::TeensyOptions first = second;
        first.model = kel_virtual::find_teensy_model("teensylc");
        first.shape = TeensyShape::SERIAL;
        first.serial = 61050;
        first.location = "usb-1-6";
        auto early = kel_virtual::VirtualTeensy::create(first);
        // The board at usb-1-7 is plugged first, yet the one at usb-1-6 must come out in row 0. A
        // list kept in order of arrival would show them the other way round.
        QVERIFY(late && early && late->plug() && early->plug());

        auto *combo = child<QComboBox>(&w, "boardComboBox");
        QTRY_COMPARE_WITH_TIMEOUT(combo->count(), 2, WAIT_MS);
        // A running board of no known model yet goes by its description.
        QTRY_COMPARE_WITH_TIMEOUT(
            combo->itemText(0), QStringLiteral("USB Serial \u00b7 61050 \u00b7 running"), WAIT_MS);
        QCOMPARE(combo->itemText(1), QStringLiteral("Teensy 3.6 \u00b7 61060 \u00b7 bootloader"));
        // Screen readers get the same names, one item per board.
        QCOMPARE(combo->model()->index(1, 0).data(Qt::AccessibleTextRole).toString(),
                 combo->itemText(1));

        // renameCurrent() works on the selected board, so the second row is selected first, and
        // the wait gives the window time to switch to it.
        combo->setCurrentIndex(1);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        // The blanks around the name are dropped: "  left rig " is shown, and matched as a tag, as
        // "left rig". The board's own name stays behind it, and displayName() is the same text
        // without the state.
        w.renameCurrent(QStringLiteral("  left rig "));
        QCOMPARE(combo->itemText(1),
                 QStringLiteral("left rig \u00b7 Teensy 3.6 \u00b7 61060 \u00b7 bootloader"));
        QCOMPARE(w.currentBoard()->displayName(),
                 QStringLiteral("left rig \u00b7 Teensy 3.6 \u00b7 61060"));
        QVERIFY(w.currentBoard()->matchesTag(QStringLiteral("left rig")));
        // An empty name gives the board its own name back.
        w.renameCurrent(QString());
        QCOMPARE(combo->itemText(1), QStringLiteral("Teensy 3.6 \u00b7 61060 \u00b7 bootloader"));
        late->unplug();
        early->unplug();
    }

    void buttonLabelsFitALargerFont()
    {
        const QFont saved = QApplication::font();
        QFont large = saved;
        // A 10 point font becomes 25 points, for example, so buttons with a fixed size could not
        // hold their labels.
        large.setPointSizeF(saved.pointSizeF() * 2.5);
        QApplication::setFont(large);
        {
            // The window is built after the font is set and is gone before the old font comes
            // back, so it lives with the large font from start to end.
            UpdaterWindow w;
            w.show();
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            for (const char *name : {"uploadButton", "resetButton", "serialButton"}) {
                auto *button = child<QToolButton>(&w, name);
                const QFontMetrics metrics(button->font());
                // The ampersand only marks the shortcut letter and is not drawn, so it must not
                // count towards the width.
                const QString label = button->text().remove(QLatin1Char('&'));
                QVERIFY2(button->width() >= metrics.horizontalAdvance(label) + 4,
                         qPrintable(QStringLiteral("%1: %2 px for %3 px of text")
                                        .arg(name)
                                        .arg(button->width())
                                        .arg(metrics.horizontalAdvance(label))));
                // Icon and label are stacked, so the height has to hold both.
                QVERIFY2(button->height() >= button->iconSize().height() + metrics.height(),
                         qPrintable(QStringLiteral("%1: %2 px high for %3 + %4 px")
                                        .arg(name)
                                        .arg(button->height())
                                        .arg(button->iconSize().height())
                                        .arg(metrics.height())));
            }
        }
        QApplication::setFont(saved);
    }

    void firstRunSaysWhatToDo()
    {
        UpdaterWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // The hint is on show only while there is no board, so this case relies on the empty list
        // that cleanup() waited for.
        auto *hint = child<QLabel>(&w, "hintLabel");
        QVERIFY(hint->isVisible());
        QVERIFY(hint->text().startsWith(
            "Plug in a board, or press its button to start its bootloader"));
        // This build has the simulator beside the device library (or linked in).
        QVERIFY(Orbflash::simulatorAvailable());
        QVERIFY(hint->text().contains("ORBKIT_VIRTUAL_BOARDS"));

        auto vt = plug("teensylc", TeensyShape::BOOTLOADER, 61070);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        QVERIFY(!hint->isVisible());
        vt->unplug();
        // The hint returns only when the monitor drops the board, which is the drop delay after
        // the unplug and not at once.
        QTRY_VERIFY_WITH_TIMEOUT(hint->isVisible(), WAIT_MS);
    }

    void noVirtualBoardHintWithoutTheSimulator()
    {
#ifndef ORBFLASH_SIMULATOR_LINKED
        // A module folder without the simulator's module.
        QTemporaryDir empty;
        // Must be set before the window is built, since the hint's text is read straight after
        // that. It is taken back before the text is checked, so that a failed check there does not
        // leave later cases without the simulator. With the simulator linked in, the case has
        // nothing to test and passes empty.
        qputenv("ORBKIT_MODULE_DIR", QFile::encodeName(empty.path()));
        QVERIFY(!Orbflash::simulatorAvailable());
        UpdaterWindow w;
        const QString text = child<QLabel>(&w, "hintLabel")->text();
        qunsetenv("ORBKIT_MODULE_DIR");
        QVERIFY(text.startsWith("Plug in a board"));
        QVERIFY(!text.contains("ORBKIT_VIRTUAL_BOARDS"));
#endif
    }

    void autoCheckBoxReadsAsItsLabel()
    {
        UpdaterWindow w;
        auto *box = child<QCheckBox>(&w, "autoCheckBox");
        QCOMPARE(box->accessibleName(), QStringLiteral("Auto"));
        // A user who speaks the visible label to assistive software needs the accessible name to
        // be the same word, without the shortcut mark.
        QVERIFY(box->text().remove(QLatin1Char('&')) == box->accessibleName());
        QVERIFY(!box->accessibleDescription().isEmpty());
        QCOMPARE(box->toolTip(), box->accessibleDescription());
    }
};

// Environment, meta types and virtual bus come before the application object, so they are in place
// when initTestCase() starts the monitor. The test's helpers use Orbflash::instance(), so the
// application has to exist before the cases run and outlive them.
int main(int argc, char *argv[])
{
    kel_log_set_handler(orb_libkel_log_handler, nullptr);
    registerOrbflashMetaTypes();
    // Boards that leave the bus go from the list soon, but not while they re-enumerate.
    qputenv("ORBKIT_DROP_BOARD_DELAY", "1500");
    kel_virtual::Bus::get().enable();

    Orbflash app(argc, argv);
    TestWindowDaily test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_window_daily.moc"
