// SPDX-License-Identifier: MIT
/* The updater window's ways to upload on virtual boards: drag and drop, recent firmwares
   and "Upload again", Auto on a rebuilt file, upload to all compatible boards, errors
   shown whole, quitting during an upload, and the window without a mouse. */

#include <QAbstractItemView>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDragEnterEvent>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QMimeData>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <kelsim/virtual_bus.h>
#include <libkel/libkel.h>
#include <orbdeck/board.h>
#include <orbdeck/monitor.h>

#include "auto_uploader.h"
#include "multi_upload_panel.h"
#include "orbdeck/orbdeck_test_util.h"
#include "orbflash.h"
#include "serial_monitor_window.h"
#include "updater_window.h"
#include "window_test_util.h"

using namespace window_test;
using kel_virtual::TeensyShape;

namespace
{

// A program for the Teensy 3.2. The case below sends it to a Teensy LC, so that it is refused.
const QString EXAMPLE_HEX =
    QStringLiteral(ORBFLASH_SOURCE_DIR "/contrib/examples/teensy32_idle.hex");

// Returns the HEX text as bytes rather than a file, which lets cases write it in pieces, cut it
// short or put it under a temporary name. The result is empty when the image could not be written
// or read back.
QByteArray ihex(const std::vector<uint8_t> &image)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("x.hex"));
    if (!orbdeck_test::write_ihex(path, image))
        return QByteArray();
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Rewrites the file in place. For Auto that is a change of the watched file itself, unlike the
// rename that one case uses to swap in a complete version.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

/* Sends a drag of @urls over the window and, when the window takes it (a copy cursor),
   drops it; returns whether it was taken. */
bool dragAndDrop(UpdaterWindow &w, const QList<QUrl> &urls, QString *target_text)
{
    // Both events only point to this object, so it has to outlive the drop. The text over the
    // window is read between the two events, since the drop is expected to hide it. A refused drag
    // gets no drop, as on a real desktop. The result is also false when the window took the drop
    // but left its drop target showing.
    QMimeData mime;
    mime.setUrls(urls);
    const QPoint pos = w.rect().center();
    QDragEnterEvent enter(pos, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &enter);
    auto *target = w.findChild<QLabel *>(QStringLiteral("dropTarget"));
    *target_text = target && target->isVisible() ? target->text() : QString();
    if (!enter.isAccepted())
        return false;
    QDropEvent drop(pos, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&w, &drop);
    return !(target && target->isVisible());
}

} // namespace

// Each case starts uploads in one of the window's ways and then looks at both ends: what the
// window says, and what the virtual board received, through its flash, its count of accepted
// reports or its count of resets. Reports show that nothing was sent, resets how many uploads were
// completed. The cases share the monitor and the folder dir_, and use file names of their own
// there.
class TestWindowUploads : public QObject
{
    Q_OBJECT

    QTemporaryDir dir_;

    static Monitor *monitor() { return Orbflash::instance()->monitor(); }
    // Asks the board's task and the window's Upload action together, so both must have settled.
    // Where a case waits for this right after starting an upload, it relies on the window being
    // busy as soon as the call returns; the drop and "Upload again" cases check that directly.
    static bool idle(UpdaterWindow &w)
    {
        return w.currentBoard() && w.currentBoard()->runningTask().status() == 0 &&
               child<QAction>(&w, "actionUpload")->isEnabled();
    }
    // The same seed and size give a comparable image; cases change the seed, and sometimes the
    // size, to make a version that differs from the last. The result is a null string if the file
    // could not be written.
    QString firmware(const char *name, uint32_t seed, size_t size = 6144)
    {
        const QString path = dir_.filePath(QLatin1String(name));
        return writeFile(path, ihex(orbdeck_test::teensy32_image(size, seed))) ? path : QString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY(dir_.isValid());
        QVERIFY(Orbflash::instance()->startMonitor());
    }

    // The cases here do not call unplug(); their boards have to leave the bus when the handles go
    // out of scope. This wait then keeps a board in its drop delay from being counted by the next
    // case.
    void cleanup() { QTRY_COMPARE_WITH_TIMEOUT(monitor()->boardCount(), 0u, WAIT_MS); }

    void dropUploadsFirmwareAndRefusesOtherDrops()
    {
        UpdaterWindow w;
        w.show();
        auto vt = plug("teensy3.2", TeensyShape::BOOTLOADER, 51010);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);

        const QString notes = dir_.filePath(QStringLiteral("notes.txt"));
        QVERIFY(writeFile(notes, "not a firmware\n"));
        QList<QUrl> many;
        // None of these files exists. The refusal has to come from their number, 2000 against the
        // limit of 256, and name that number.
        for (int i = 0; i < 2000; i++)
            many << QUrl::fromLocalFile(dir_.filePath(QStringLiteral("build%1.hex").arg(i)));
        // Each entry pairs what is dropped with the start of the expected message.
        const std::pair<QList<QUrl>, QString> refused[] = {
            {{QUrl::fromLocalFile(notes)}, "Cannot upload 'notes.txt': only firmware files"},
            {many, "Cannot select more than 256 firmwares per upload: 2000 were dropped"},
        };
        QString target;
        for (const auto &[urls, reason] : refused) {
            // Refused as a whole, without a copy cursor; the reason in the error line.
            QVERIFY(!dragAndDrop(w, urls, &target));
            QVERIFY2(w.errorText().startsWith(reason), qPrintable(w.errorText()));
            QVERIFY(w.statusBar()->currentMessage().isEmpty());
            QVERIFY(idle(w));
            QCOMPARE(vt->accepted_reports(), 0u);
        }

        const QString fw = firmware("dropped.hex", 1);
        QVERIFY(dragAndDrop(w, {QUrl::fromLocalFile(fw)}, &target));
        QVERIFY2(target.startsWith("Drop to upload to "), qPrintable(target));
        // Checked without a wait: the board must count as busy by the time the drop has been
        // handled, so that a second command cannot slip in.
        QVERIFY(!idle(w));
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        QVERIFY(flashHolds(*vt, fw));
        // A dropped file is remembered as the board's firmware, just like one chosen in the
        // dialog.
        QCOMPARE(w.currentBoard()->firmware(), fw);
    }

    void hugeFileLoadsWithoutFreezingTheWindow()
    {
        UpdaterWindow w;
        auto vt = plug("teensy3.2", TeensyShape::BOOTLOADER, 51020);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        // A sparse file of zeros: it takes the loader a while to find that it is no HEX.
        QFile huge(dir_.filePath(QStringLiteral("huge.hex")));
        // Growing an empty file to 512 MiB this way writes no data, so the case stays quick and
        // needs hardly any disk space where sparse files are supported.
        QVERIFY(huge.open(QIODevice::WriteOnly) && huge.resize(qint64(512) << 20));
        huge.close();

        w.uploadFilesToCurrent({huge.fileName()});
        // Back in the event loop while the file still loads, the board busy meanwhile.
        TaskInterface task = w.currentBoard()->runningTask();
        // If the file were loaded inside the call, the task would be finished by now. The copy in
        // task is kept because the board's runningTask() no longer leads to this task once it has
        // ended, while its result is still needed below.
        QVERIFY(task.status() == ORB_TASK_STATUS_PENDING ||
                task.status() == ORB_TASK_STATUS_RUNNING);
        QVERIFY(!idle(w));
        // The timer can only fire while the event loop runs, so ticks counted during the load show
        // that the window's thread was not held up by it.
        int ticks = 0;
        QTimer timer;
        connect(&timer, &QTimer::timeout, [&]() { ticks++; });
        timer.start(10);
        QTRY_VERIFY_WITH_TIMEOUT(task.status() == ORB_TASK_STATUS_FINISHED, 4 * WAIT_MS);
        QVERIFY(ticks > 0);
        QVERIFY(!task.success());
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        QVERIFY2(w.errorText().contains("huge.hex"), qPrintable(w.errorText()));
        // The file was rejected while loading, before anything went to the board.
        QCOMPARE(vt->accepted_reports(), 0u);
        QFile::remove(huge.fileName());
    }

    void recentFirmwaresAndUploadAgain()
    {
        UpdaterWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        auto vt = plug("teensy3.2", TeensyShape::BOOTLOADER, 52020);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        // Nothing has been uploaded to this board yet, so there is nothing to repeat.
        QVERIFY(!child<QAction>(&w, "actionUploadAgain")->isEnabled());

        const QString a = firmware("a.hex", 2), b = firmware("b.hex", 3);
        for (const QString &path : {a, b}) {
            w.uploadFilesToCurrent({path});
            QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        }
        QVERIFY(flashHolds(*vt, b));
        auto *recent = child<QMenu>(&w, "menuRecentFirmwares");
        QVERIFY(recent->isEnabled());
        // The newest firmware comes first: after a.hex and then b.hex, entry 1 is b.hex and entry
        // 2 is a.hex. The ampersand makes the digit the entry's shortcut.
        QAction *second = w.findChild<QAction *>(QStringLiteral("actionRecentFirmware2"));
        QVERIFY(second);
        QCOMPARE(second->text(), QStringLiteral("&2 a.hex"));
        second->trigger();
        // Waits for the remembered firmware as well, since that is b.hex until the upload of a.hex
        // has taken effect.
        QTRY_VERIFY_WITH_TIMEOUT(idle(w) && w.currentBoard()->firmware() == a, WAIT_MS);
        QVERIFY(flashHolds(*vt, a));

        // Upload again reads the file again: a rebuilt a.hex goes to the board.
        QVERIFY(writeFile(a, ihex(orbdeck_test::teensy32_image(8192, 4))));
        QVERIFY(child<QAction>(&w, "actionUploadAgain")->isEnabled());
        // Sent as Ctrl+Shift+U to the window, to test the shortcut and not just the action; this
        // is why the window had to be active. The flash is then compared with a.hex as it now is
        // on disk, an image of 8192 bytes instead of 6144.
        QTest::keyClick(&w, Qt::Key_U, Qt::ControlModifier | Qt::ShiftModifier);
        QVERIFY(!idle(w));
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        QVERIFY(flashHolds(*vt, a));
    }

    // Follows one file through five states: uploaded by hand, rewritten in pieces, cut in half,
    // replaced by a rename, and changed with Auto off. Each completed upload ends in one reset, so
    // reset_count() must go 1, 2, 2, 3, 3.
    void autoUploadsEachGoodVersionOnce()
    {
        UpdaterWindow w;
        auto vt = plug("teensy3.2", TeensyShape::BOOTLOADER, 53030);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        const QString path = firmware("build.hex", 5);
        w.uploadFilesToCurrent({path});
        QTRY_VERIFY_WITH_TIMEOUT(idle(w) && vt->reset_count() == 1, WAIT_MS);
        child<QCheckBox>(&w, "autoCheckBox")->setChecked(true);
        // Auto takes over the file of the last upload, which is why the upload by hand has to come
        // first.
        QCOMPARE(w.autoUploader()->path(), path);

        // Written in place in pieces, as a linker does: one upload of the whole new image.
        const QByteArray second = ihex(orbdeck_test::teensy32_image(12288, 6));
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            // Each piece of up to 4096 bytes is flushed and followed by 20 ms in the event loop,
            // so the watcher really meets the unfinished file several times. An uploader that
            // acted on the first change would load a partial image.
            for (int at = 0; at < second.size(); at += 4096) {
                file.write(second.mid(at, 4096));
                file.flush();
                QTest::qWait(20);
            }
        }
        QTRY_VERIFY_WITH_TIMEOUT(vt->reset_count() == 2 && idle(w), WAIT_MS);
        QVERIFY(flashHolds(*vt, path));
        // Three times the quiet time that Auto waits for: a second, unwanted upload would have
        // started by then and would show in the count.
        QTest::qWait(3 * AutoUploader::STABLE_MS);
        QCOMPARE(vt->reset_count(), 2u);

        // A half-written file stays quiet long enough to be looked at: it does not load,
        // the window says why, and nothing is uploaded.
        const QByteArray third = ihex(orbdeck_test::teensy32_image(16384, 7));
        QVERIFY(writeFile(path, third.left(third.size() / 2 + 5)));
        // The error line was empty until now, so any text here must come from the half-written
        // file.
        QTRY_VERIFY_WITH_TIMEOUT(!w.errorText().isEmpty(), WAIT_MS);
        QVERIFY(w.errorText().contains("build.hex"));
        QTest::qWait(3 * AutoUploader::STABLE_MS);
        QCOMPARE(vt->reset_count(), 2u);
        // The build finishes by renaming a complete file over the old one.
        const QString tmp = path + QStringLiteral(".tmp");
        QVERIFY(writeFile(tmp, third));
        QVERIFY(::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()) ==
                0);
        // The count and idle() are awaited together: the reset may be seen on the board before the
        // window has finished with the task.
        QTRY_VERIFY_WITH_TIMEOUT(vt->reset_count() == 3 && idle(w), WAIT_MS);
        QVERIFY(flashHolds(*vt, path));

        // Off: a new version is left alone.
        child<QCheckBox>(&w, "autoCheckBox")->setChecked(false);
        QVERIFY(writeFile(path, second));
        // Nothing is expected to happen, so there is no condition to poll for; the case can only
        // wait past the time in which Auto would have reacted.
        QTest::qWait(3 * AutoUploader::STABLE_MS);
        QCOMPARE(vt->reset_count(), 3u);
    }

    void uploadToAllCompatibleBoards()
    {
        UpdaterWindow w;
        auto running = plug("teensy3.2", TeensyShape::SERIAL, 54010);
        auto waiting = plug("teensy3.2", TeensyShape::BOOTLOADER, 54020);
        auto other = plug("teensylc", TeensyShape::SERIAL, 54030);
        QVERIFY(running && waiting && other);
        QTRY_COMPARE_WITH_TIMEOUT(monitor()->boardCount(), 3u, WAIT_MS);

        const QString fw = firmware("all.hex", 8);
        QStringList asked;
        // Replaces the file dialog, which would block the test. The titles are collected to show
        // that one question serves all three boards.
        w.setFileChooser([&](QWidget *, const QString &title, const QString &, const QString &) {
            asked << title;
            return fw;
        });
        child<QAction>(&w, "actionUploadAll")->trigger();
        QCOMPARE(asked, QStringList{"Select a firmware for this device"});

        MultiUploadPanel *panel = w.multiUploadPanel();
        QTRY_VERIFY_WITH_TIMEOUT(panel->done(), 2 * WAIT_MS);
        // The window is not shown in this case, and a child of a hidden window does not count as
        // visible, so the second half of the condition applies.
        QVERIFY(panel->isVisible() || !w.isVisible());
        QCOMPARE(panel->boardCount(), 3);
        // The running and the waiting Teensy 3.2 make 2; the Teensy LC makes the 1 skipped.
        QCOMPARE(panel->succeeded(), 2);
        // The running board of another model is left alone, not failed.
        QCOMPARE(panel->failed(), 0);
        QCOMPARE(panel->skipped(), 1);
        QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("2 boards updated, 1 skipped"));
        QVERIFY(flashHolds(*running, fw));
        QVERIFY(flashHolds(*waiting, fw));
        QVERIFY(!flashHolds(*other, fw));
        // The model of a running board shows only in its bootloader, so this board was rebooted to
        // find out and has to be back in its program afterwards.
        QTRY_VERIFY_WITH_TIMEOUT(other->shape() == TeensyShape::SERIAL, WAIT_MS);
    }

    void uploadToAllLeavesABusyBoardAlone()
    {
        UpdaterWindow w;
        auto busy = plug("teensy3.2", TeensyShape::BOOTLOADER, 54110);
        QVERIFY(busy);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        // The first upload has to be still running when the second board has been plugged in and
        // "Upload to All" is triggered, so its erase is drawn out.
        busy->set_erase_time(std::chrono::milliseconds(1500));
        const QString first = firmware("first.hex", 11);
        w.uploadFilesToCurrent({first});
        QTRY_VERIFY_WITH_TIMEOUT(w.currentBoard()->runningTask().status() == 2, WAIT_MS);
        auto other = plug("teensy3.2", TeensyShape::BOOTLOADER, 54120);
        QVERIFY(other);
        QTRY_COMPARE_WITH_TIMEOUT(monitor()->boardCount(), 2u, WAIT_MS);

        const QString fw = firmware("second.hex", 12);
        w.setFileChooser(
            [&](QWidget *, const QString &, const QString &, const QString &) { return fw; });
        child<QAction>(&w, "actionUploadAll")->trigger();
        MultiUploadPanel *panel = w.multiUploadPanel();
        QTRY_VERIFY_WITH_TIMEOUT(panel->done(), 2 * WAIT_MS);
        QCOMPARE(panel->succeeded(), 1);
        // A busy board counts as failed and not as skipped: it is of the right model but did not
        // get the new firmware.
        QCOMPARE(panel->failed(), 1);
        QVERIFY(flashHolds(*other, fw));
        // The busy board's own upload went on to its end.
        QTRY_VERIFY_WITH_TIMEOUT(busy->reset_count() == 1, WAIT_MS);
        // One reset and the image of first.hex show that the refused second upload neither broke
        // off the running one nor replaced its data.
        QVERIFY(flashHolds(*busy, first));
    }

    void refusedUploadIsReadableWhole()
    {
        UpdaterWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto vt = plug("teensylc", TeensyShape::BOOTLOADER, 55050);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        // Records the errors that the application emits, as the full text against which the
        // window's line is compared.
        QSignalSpy errors(Orbflash::instance(), &Orbflash::globalError);
        w.uploadFilesToCurrent({EXAMPLE_HEX});
        QTRY_VERIFY_WITH_TIMEOUT(idle(w) && !w.errorText().isEmpty(), WAIT_MS);
        // Lets any further error and the new layout of the label arrive before text and geometry
        // are read.
        QTest::qWait(50);

        // The whole text of the last error, not a cut of it.
        const QString error = w.errorText();
        QVERIFY(!errors.isEmpty());
        QCOMPARE(error, errors.last().at(0).toString());
        QVERIFY2(error.startsWith("Firmware 'teensy32_idle.hex' is only co") && error.size() > 60,
                 qPrintable(error));
        auto *label = child<QLabel>(&w, "errorLabel");
        QVERIFY(label->isVisible());
        // The label's text equals the error and, by the next two checks, has the height it needs
        // and lies inside the window, so nothing is cut off.
        QCOMPARE(label->text(), error);
        // All of it fits in the label, and the label in the window.
        QVERIFY(label->height() >= label->heightForWidth(label->width()));
        // A widget's geometry is relative to its parent, so it is shifted by the parent's position
        // in the central widget before the two rectangles are compared.
        QVERIFY(w.centralWidget()->rect().contains(label->geometry().translated(
            label->parentWidget()->mapTo(w.centralWidget(), QPoint()))));
        QCOMPARE(vt->accepted_reports(), 0u);
    }

    void quittingDuringAnUploadAsks()
    {
        UpdaterWindow w;
        w.show();
        auto vt = plug("teensy3.2", TeensyShape::BOOTLOADER, 56060);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        QStringList asked;
        bool answer = false;
        // Stands in for the message box. Each question adds two entries, title and text, so one
        // question gives a size of 2 and two give 4. The answer is captured by reference, so the
        // case can change it later from no to yes.
        w.setConfirmation([&](QWidget *, const QString &title, const QString &text) {
            asked << title << text;
            return answer;
        });
        // Idle: no question.
        QVERIFY(w.confirmQuit());
        QVERIFY(asked.isEmpty());

        vt->set_erase_time(std::chrono::milliseconds(1500));
        w.uploadFilesToCurrent({firmware("slow.hex", 9)});
        QTRY_VERIFY_WITH_TIMEOUT(w.currentBoard()->runningTask().status() == 2, WAIT_MS);
        // close() returns false when the window turns the close event down, which is what the
        // answer no has to lead to.
        QVERIFY(!w.close());
        QVERIFY(w.isVisible());
        QCOMPARE(asked.size(), 2);
        QCOMPARE(asked[0], QStringLiteral("Quit Orbflash?"));
        QVERIFY(asked[1].contains("bootloader"));
        QVERIFY(asked[1].contains("flashed again"));
        // Ctrl+Q asks the same question.
        QSignalSpy quit(qApp, &QCoreApplication::aboutToQuit);
        child<QAction>(&w, "actionQuit")->trigger();
        QCOMPARE(asked.size(), 4);
        // The upload went on meanwhile.
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        QVERIFY(flashHolds(*vt, dir_.filePath("slow.hex")));

        w.uploadFilesToCurrent({firmware("slow2.hex", 10)});
        QTRY_VERIFY_WITH_TIMEOUT(w.currentBoard()->runningTask().status() == 2, WAIT_MS);
        answer = true;
        // Answered yes, the window closes with the upload still under way. The board's second
        // reset, after the one from slow.hex, shows that this upload was nevertheless carried
        // through.
        QVERIFY(w.close());
        QTRY_VERIFY_WITH_TIMEOUT(vt->reset_count() == 2, WAIT_MS);
    }

    // A board's name and the reasons of a failure come from outside (the user's tag, what
    // a device reports, file names): each is shown as it is, never read as markup.
    void namesThatLookLikeMarkupShowAsWritten()
    {
        UpdaterWindow w;
        w.show();
        auto vt = plug("teensy3.2", TeensyShape::BOOTLOADER, 57070);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
        // Set on the board directly, as any tag could be; the display name then begins with the
        // angle brackets unchanged.
        w.currentBoard()->setTag(QStringLiteral("<b>bench</b>"));
        const QString name = w.currentBoard()->displayName();
        QVERIFY2(name.startsWith("<b>bench</b>"), qPrintable(name));

        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(firmware("marked.hex", 13))});
        QDragEnterEvent enter(w.rect().center(), Qt::CopyAction, &mime, Qt::LeftButton,
                              Qt::NoModifier);
        QCoreApplication::sendEvent(&w, &enter);
        QVERIFY(enter.isAccepted());
        auto *target = child<QLabel>(&w, "dropTarget");
        // The text is judged together with the label's format, since the same characters read
        // differently as plain and as rich text.
        QCOMPARE(shownText(target->text(), target->textFormat()), "Drop to upload to " + name);
        // Ends the drag without a drop, so that nothing is uploaded and the window returns to
        // normal.
        QDragLeaveEvent leave;
        QCoreApplication::sendEvent(&w, &leave);

        MultiUploadPanel *panel = w.multiUploadPanel();
        const QString reason = QStringLiteral("Board '<b>bench</b>' is busy");
        // Put into the panel by hand, because only the display matters here. It is the first
        // entry, so its label is the one numbered 0.
        panel->addFailure(name, reason);
        panel->finishAdding();
        // Qt decides by itself whether a tool tip is rich text, so the tags would vanish if the
        // reason were handed over unescaped.
        QCOMPARE(shownText(child<QLabel>(panel, "multiUploadState0")->toolTip()), reason);

        // The quit question, as the message box shows it; answered no.
        vt->set_erase_time(std::chrono::milliseconds(1500));
        w.uploadFilesToCurrent({firmware("marked.hex", 13)});
        QTRY_VERIFY_WITH_TIMEOUT(w.currentBoard()->runningTask().status() == 2, WAIT_MS);
        QString asked;
        QTimer answer;
        // No replacement is set for the question in this case, so close() opens the real message
        // box and returns only once it is answered. The timer keeps firing in the box's own event
        // loop, notes the text and clicks No. It has to be started before close().
        connect(&answer, &QTimer::timeout, [&]() {
            if (auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget())) {
                asked = shownText(box->text(), box->textFormat());
                box->button(QMessageBox::No)->click();
            }
        });
        answer.start(10);
        QVERIFY(!w.close());
        // Stopped at once, so that it does not answer a box it was not meant for.
        answer.stop();
        QVERIFY2(asked.startsWith("An upload to " + name + " is still running."),
                 qPrintable(asked));
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);
    }

    // Walks the window by keyboard alone: the order of Tab, a button run by Space, a shortcut, and
    // then the controls of the serial monitor that it opens.
    void usableWithoutAMouse()
    {
        UpdaterWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        auto vt = plug("teensy3.2", TeensyShape::SERIAL, 57070);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(idle(w), WAIT_MS);

        // Tab goes through every control, each with a name for screen readers.
        QStringList chain;
        QWidget *start = child<QComboBox>(&w, "boardComboBox");
        start->setFocus();
        QWidget *focus = start;
        do {
            QVERIFY2(!focus->accessibleName().isEmpty(), qPrintable(focus->objectName()));
            chain << focus->objectName();
            focus = focus->nextInFocusChain();
            // The focus chain links all widgets, so those that Tab would pass over are skipped
            // here: without Tab focus, hidden or disabled, such as Cancel while nothing runs. The
            // combo box itself passes the test, so this loop ends there at the latest; the limit
            // of 20 guards the outer one.
            while (!(focus->focusPolicy() & Qt::TabFocus) || !focus->isVisible() ||
                   !focus->isEnabled())
                focus = focus->nextInFocusChain();
        } while (focus != start && chain.size() < 20);
        QCOMPARE(chain, (QStringList{"boardComboBox", "uploadButton", "resetButton", "serialButton",
                                     "autoCheckBox"}));

        // Space on a focused button runs it; Ctrl+M opens the serial monitor.
        int asked = 0;
        w.setFileChooser([&](QWidget *, const QString &, const QString &, const QString &) {
            asked++;
            return QString();
        });
        child<QToolButton>(&w, "uploadButton")->setFocus();
        // Sent to whichever widget has the focus, so it reaches the button only if the button
        // really accepted it.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Space);
        QCOMPARE(asked, 1);
        QTest::keyClick(&w, Qt::Key_M, Qt::ControlModifier);
        SerialMonitorWindow *sm = w.serialMonitor(w.currentBoard()->id());
        QVERIFY(sm && sm->isVisible());
        // Only controls that Tab can reach are held to this. A visible text is enough as a name,
        // as with a button, whose label screen readers fall back on; widgets without a text
        // property need an accessible name. Visibility is asked relative to the monitor window.
        for (QWidget *widget : sm->findChildren<QWidget *>()) {
            if (widget->focusPolicy() & Qt::TabFocus && widget->isVisibleTo(sm))
                QVERIFY2(!widget->accessibleName().isEmpty() ||
                             !widget->property("text").toString().isEmpty(),
                         qPrintable(widget->objectName()));
        }
        sm->close();

        // A long board entry is shown whole in the open list.
        auto *combo = child<QComboBox>(&w, "boardComboBox");
        // The list may be wider than the closed box: its minimum width must cover the widest entry
        // of the column.
        QVERIFY(combo->view()->minimumWidth() >= combo->view()->sizeHintForColumn(0));
    }
};

// The drop delay and the virtual bus are prepared before the application object, so that the
// monitor started in initTestCase() finds them. The application is declared before the test and
// therefore destroyed after it.
int main(int argc, char *argv[])
{
    kel_log_set_handler(orb_libkel_log_handler, nullptr);
    registerOrbflashMetaTypes();
    qputenv("ORBKIT_DROP_BOARD_DELAY", "1500");
    kel_virtual::Bus::get().enable();

    Orbflash app(argc, argv);
    TestWindowUploads test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_window_uploads.moc"
