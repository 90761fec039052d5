// SPDX-License-Identifier: MIT
/* The application object: identity, resources, the message router and the log window it
   feeds. */

#include <thread>

#include <QIcon>
#include <QImage>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QtTest>

#include <libkel/libkel.h>
#include <liborb/board.h>
#include <orbdeck/log_dialog.h>

#include "orbflash.h"

// Feeds messages into the two libraries' reporting functions and checks where the application
// object lets them out: as the globalError and globalDebug signals, and as text in the full and
// the error view of the log window. main() sets the device library's handler and creates the one
// Orbflash instance, which the tests reach through app(). The log window outlives each test, so
// cleanup() empties it after every one. Signal spies are local to a test and count only what
// arrives while they exist.
class TestOrbflash : public QObject
{
    Q_OBJECT

    static Orbflash *app() { return Orbflash::instance(); }
    /* The text of a log view with the arrival time taken off each line (and checked). */
    static QString viewText(const char *name)
    {
        const QString text =
            app()->logDialog()->findChild<QPlainTextEdit *>(QLatin1String(name))->toPlainText();
        // MultilineOption lets ^ match after every newline; without it only the first line would
        // lose its time.
        static const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d "),
                                             QRegularExpression::MultilineOption);
        QString stripped = text;
        stripped.remove(time);
        // Every line needs its time: a text with one newline has two lines and must hold two
        // times, an empty text none. On a mismatch the raw text comes back behind a note, so a
        // comparison fails and shows what was there.
        return text.count(time) == (text.isEmpty() ? 0 : text.count(QLatin1Char('\n')) + 1)
                   ? stripped
                   : QStringLiteral("lines without a time: ") + text;
    }

    // Builds the message by hand, so a test can choose the context freely and pass null for either
    // text.
    static void dispatchLog(orb_log_level level, const char *msg, const char *ctx, int err = 0)
    {
        orb_message_data data = {};
        data.type = ORB_MESSAGE_LOG;
        data.ctx = ctx;
        data.log.level = level;
        data.log.err = err;
        data.log.msg = msg;
        orb_message(&data);
    }

private slots:
    void cleanup() { app()->logDialog()->clearAll(); }

    void identity()
    {
        QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("orb"));
        QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("Orbflash"));
        QCOMPARE(QCoreApplication::applicationVersion(), QString::fromUtf8(orb_version_string()));
        LogDialog *log = app()->logDialog();
        QVERIFY(!log->isVisible());
        // Qt leaves windows without this attribute out when it decides whether the last one has
        // closed, so an open log window does not keep the program running.
        QVERIFY(!log->testAttribute(Qt::WA_QuitOnClose));
        QVERIFY(!log->windowIcon().isNull());
        QCOMPARE(log->windowTitle(), QStringLiteral("Orbflash Log"));
        // Nothing in this program starts the device monitor, so there must be none yet.
        QVERIFY(!app()->monitor());
    }

    void resources()
    {
        const std::pair<const char *, int> images[] = {
            {":/orbflash", 128},       {":/orbdeck", 128},
            {":/board_attached", 128}, {":/board_bootloader", 128},
            {":/board_detached", 128}, {":/board_error", 128},
            {":/board_other", 128},    {":/board_pending", 128},
            {":/board_working", 128},  {":/upload", 64},
            {":/reset", 64},           {":/reboot", 64},
            {":/monitor", 64}};
        for (auto [path, size] : images) {
            // The paths have no suffix, so the image format has to be recognised from the data.
            QImage image{QString::fromLatin1(path)};
            QVERIFY2(!image.isNull(), path);
            QCOMPARE(image.size(), QSize(size, size));
            // Badges: transparent corners, opaque centre.
            QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
            QCOMPARE(qAlpha(image.pixel(size / 2, size / 2)), 255);
        }
        QVERIFY(!QFile::exists(QStringLiteral(":/logo")));
    }

    void levels_data()
    {
        // Passed as int, which needs no meta-type declaration; levels() casts it back.
        QTest::addColumn<int>("level");
        QTest::addColumn<bool>("error");
        QTest::newRow("error") << int(ORB_LOG_ERROR) << true;
        QTest::newRow("warning") << int(ORB_LOG_WARNING) << true;
        QTest::newRow("info") << int(ORB_LOG_INFO) << false;
        QTest::newRow("debug") << int(ORB_LOG_DEBUG) << false;
    }
    void levels()
    {
        QFETCH(int, level);
        QFETCH(bool, error);
        QSignalSpy errors(app(), &Orbflash::globalError);
        QSignalSpy debugs(app(), &Orbflash::globalDebug);

        dispatchLog(orb_log_level(level), "Board 'x' vanished", "upload@x");
        // The spy that must see the message exactly once; the other has to stay at zero, so no
        // level may reach both signals.
        QSignalSpy &hit = error ? errors : debugs;
        QCOMPARE(hit.count(), 1);
        QCOMPARE(hit.at(0), (QVariantList{"Board 'x' vanished", "upload@x"}));
        QCOMPARE((error ? debugs : errors).count(), 0);

        QCOMPARE(viewText("fullLogText"), QStringLiteral("[upload@x] Board 'x' vanished"));
        // The full view takes all four levels, the error view only errors and warnings.
        QCOMPARE(viewText("errorLogText"),
                 error ? QStringLiteral("[upload@x] Board 'x' vanished") : QString());
    }

    void nullTexts()
    {
        QSignalSpy errors(app(), &Orbflash::globalError);
        dispatchLog(ORB_LOG_ERROR, "no context", nullptr);
        dispatchLog(ORB_LOG_WARNING, nullptr, "ctx");
        QCOMPARE(errors.count(), 2);
        QCOMPARE(errors.at(0), (QVariantList{"no context", ""}));
        QCOMPARE(errors.at(1), (QVariantList{"", "ctx"}));
        // Null texts reach the signal as empty strings. In the view an empty context loses its
        // brackets, while an empty message leaves "[ctx] " with its trailing space.
        QCOMPARE(viewText("errorLogText"), QStringLiteral("no context\n[ctx] "));
    }

    void progressAndStatusStayOut()
    {
        QSignalSpy errors(app(), &Orbflash::globalError);
        QSignalSpy debugs(app(), &Orbflash::globalDebug);
        orb_progress("Uploading", 10, 20);
        orb_message_data status = {};
        status.type = ORB_MESSAGE_STATUS;
        status.status.status = ORB_TASK_STATUS_RUNNING;
        orb_message(&status);
        QCOMPARE(errors.count() + debugs.count(), 0);
        QVERIFY(viewText("fullLogText").isEmpty());
    }

    void libraryErrorsAreRouted()
    {
        QSignalSpy errors(app(), &Orbflash::globalError);
        // orb_error() hands back the code it was given, so a caller can report and return in one
        // statement.
        QCOMPARE(orb_error(ORB_ERROR_IO, "I/O error while writing to '%s'", "/dev/hidraw9"),
                 ORB_ERROR_IO);
        // Device-library reports come through the bridge installed by main().
        kel_error(KEL_ERROR_NOT_FOUND, "Device '%s' not found", "/dev/null9");
        QCOMPARE(errors.count(), 2);
        QCOMPARE(errors.at(0).at(0).toString(),
                 QStringLiteral("I/O error while writing to '/dev/hidraw9'"));
        QCOMPARE(errors.at(1).at(0).toString(), QStringLiteral("Device '/dev/null9' not found"));
    }

    void refusedDeviceGetsRulesHint()
    {
        QSignalSpy errors(app(), &Orbflash::globalError);
        kel_error(KEL_ERROR_ACCESS, "Permission denied for device '%s'", "/dev/hidraw3");
        // One refused device gives two signals, first the report itself and then the hint.
        QCOMPARE(errors.count(), 2);
        QCOMPARE(errors.at(0).at(0).toString(),
                 QStringLiteral("Permission denied for device '/dev/hidraw3'"));
        const QString hint = errors.at(1).at(0).toString();
        QVERIFY2(hint.contains(QLatin1String("60-orbflash.rules")), qPrintable(hint));
        QVERIFY2(hint.contains(QLatin1String("udevadm")), qPrintable(hint));
        QCOMPARE(hint, Orbflash::permissionHint());

        // An unreadable firmware file is no matter of udev rules.
        errors.clear();
        orb_error(ORB_ERROR_PERMISSION, "Permission denied for '%s'", "/tmp/x.hex");
        QCOMPARE(errors.count(), 1);
    }

    void otherThreadsArriveInOrder()
    {
        std::thread worker([]() {
            // Even numbers go out as warnings and odd ones as info, so neighbouring lines take
            // different signals and the full view must still keep their order.
            for (int i = 0; i < 50; i++)
                orb_log(i % 2 ? ORB_LOG_INFO : ORB_LOG_WARNING, "line %d", i);
        });
        worker.join();
        QStringList expected;
        for (int i = 0; i < 50; i++)
            expected << QStringLiteral("line %1").arg(i);
        // Retries while the event loop runs, since messages from another thread may still be
        // queued when join() returns.
        QTRY_COMPARE(viewText("fullLogText"), expected.join(QLatin1Char('\n')));
        // The even numbers from 0 to 48 make 25 warnings, and 25 lines have 24 newlines between
        // them.
        QCOMPARE(viewText("errorLogText").count(QLatin1Char('\n')), 24);
    }

    void showLogWindow()
    {
        app()->showLogWindow();
        QVERIFY(app()->logDialog()->isVisible());
        // Closing may only hide the window: the same dialog is queried on the next line and
        // cleared by cleanup().
        app()->logDialog()->close();
        QVERIFY(!app()->logDialog()->isVisible());
    }
};

int main(int argc, char *argv[])
{
    // Without this handler the tests that call kel_error() would see no signal for it.
    kel_log_set_handler(orb_libkel_log_handler, nullptr);
    registerOrbflashMetaTypes();
    int code;
    {
        // The inner block destroys the test and then the application object before the last
        // message is logged, which is why the result is kept in a variable outside it.
        Orbflash app(argc, argv);
        TestOrbflash test;
        code = QTest::qExec(&test, argc, argv);
    }
    // The application object gave the default handler back: nothing reaches a destroyed
    // router or dialog (the sanitizers watch this).
    orb_log(ORB_LOG_WARNING, "after the application object");
    return code;
}

#include "tst_orbflash.moc"
