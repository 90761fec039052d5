// SPDX-License-Identifier: MIT
/* The real program, offscreen on virtual boards: an upload driven through the window's own
   command ends with the image in the board's flash, and a start that cannot create the
   device monitor shows one critical box and exits with code 1. */

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <liborb/board.h>

#include "window_test_util.h"

namespace
{

// Runs the built program as a child process and steers it through environment variables alone.
// Each test takes programEnvironment(), adds its own variables, starts the program and waits at
// most RUN_MS, three minutes, for its end. It then judges the run by exit status, exit code and
// standard error; the upload test also compares the flash file left behind with the image as the
// library loads it. No state passes from one test to the next.
constexpr int RUN_MS = 180000;

// Based on the caller's environment, because a process given an environment of its own inherits
// nothing else. ORBKIT_DEBUG is taken out so that a value set in the developer's shell cannot
// affect the output the tests search.
QProcessEnvironment programEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("ORBFLASH_AUTOCLOSE_DIALOGS"), QStringLiteral("1"));
    env.remove(QStringLiteral("ORBKIT_DEBUG"));
    return env;
}

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void uploadToVirtualBoard_data()
    {
        QTest::addColumn<QString>("boards");
        QTest::addColumn<QString>("file");
        // Has to repeat the serial in the boards string, since it names the flash file that is
        // opened after the run.
        QTest::addColumn<QString>("serial");
        QTest::newRow("running teensy 3.2") << "teensy3.2,serial=12340"
                                            << "teensy32_idle.hex"
                                            << "12340";
        QTest::newRow("teensy lc in its bootloader") << "teensylc,shape=bootloader,serial=56780"
                                                     << "teensylc_idle.hex"
                                                     << "56780";
        QTest::newRow("running teensy 4.1") << "teensy4.1,serial=13570"
                                            << "teensy4_idle.hex"
                                            << "13570";
    }
    void uploadToVirtualBoard()
    {
        QFETCH(QString, boards);
        QFETCH(QString, file);
        QFETCH(QString, serial);
        QTemporaryDir flash_dir;
        QVERIFY(flash_dir.isValid());
        const QString image = QStringLiteral(ORBFLASH_SOURCE_DIR "/contrib/examples/") + file;

        QProcess program;
        QProcessEnvironment env = programEnvironment();
        env.insert(QStringLiteral("ORBKIT_VIRTUAL_BOARDS"), boards);
        env.insert(QStringLiteral("ORBKIT_VIRTUAL_FLASH_DIR"), flash_dir.path());
        env.insert(QStringLiteral("ORBFLASH_TEST_UPLOAD"), image);
        // 180000 - 30000 = 150000, less than the wait below, so a limit kept by the program runs
        // out before the test's own.
        env.insert(QStringLiteral("ORBFLASH_TEST_TIMEOUT"), QString::number(RUN_MS - 30000));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(ORBFLASH_PROGRAM), QStringList());
        QVERIFY(program.waitForFinished(RUN_MS));
        // Kept in a variable because reading empties the buffer, and several checks need the text.
        const QByteArray err = program.readAllStandardError();
        QVERIFY2(program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0,
                 err.constData());
        // Exit code 0 alone does not prove an upload: a program that quits during one ends with 0
        // too.
        QVERIFY2(err.contains("automated upload succeeded"), err.constData());

        QFile flash(flash_dir.filePath(serial + QStringLiteral(".bin")));
        QVERIFY2(flash.open(QIODevice::ReadOnly), qPrintable(flash.fileName()));
        const QByteArray written = flash.readAll();

        orb_firmware *fw = nullptr;
        QCOMPARE(orb_firmware_load(image.toLocal8Bit().constData(), nullptr, &fw), 0);
        // This constructor copies the bytes, so the firmware can be released before the
        // comparison.
        const QByteArray expected(reinterpret_cast<const char *>(fw->image), int(fw->size));
        orb_firmware_unref(fw);
        QVERIFY(written.size() >= expected.size());
        QCOMPARE(written.left(expected.size()), expected);
        // Past the last block written (blocks of both models divide 1024), the flash stays
        // erased.
        const int end = (expected.size() + 1023) / 1024 * 1024;
        // The end is the image size rounded up to a multiple of 1024: 5000 bytes give 6023 / 1024
        // = 5 blocks, so 5120, while 4096 stays 4096. Bytes between the image and that end are not
        // compared.
        QCOMPARE(written.mid(end), QByteArray(written.size() - end, '\xFF'));
    }

    void quittingDuringAnUploadExitsAtOnce()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString image = dir.filePath(QStringLiteral("large.hex"));
        // The upload must still be running when the quit comes, which a small image might not
        // allow.
        QVERIFY(window_test::writeLargeImage(
            QStringLiteral(ORBFLASH_SOURCE_DIR "/contrib/examples/teensy32_idle.hex"), image));

        QProcess program;
        QProcessEnvironment env = programEnvironment();
        env.insert(QStringLiteral("ORBKIT_VIRTUAL_BOARDS"),
                   QStringLiteral("teensy3.2,shape=bootloader,serial=24680"));
        env.insert(QStringLiteral("ORBFLASH_TEST_UPLOAD"), image);
        env.insert(QStringLiteral("ORBFLASH_TEST_QUIT_DURING_UPLOAD"), QStringLiteral("1"));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(ORBFLASH_PROGRAM), QStringList());
        QVERIFY(program.waitForFinished(RUN_MS));
        const QByteArray err = program.readAllStandardError();
        QVERIFY2(program.exitStatus() == QProcess::NormalExit && program.exitCode() == 0,
                 err.constData());
        // Asked, with the way back for the board; then gone without finishing the upload.
        QVERIFY2(err.contains("question: Quit Orbflash?"), err.constData());
        QVERIFY2(err.contains("flashed again"), err.constData());
        QVERIFY2(err.contains("quitting while a command runs"), err.constData());
        // The upload test waits for "automated upload succeeded"; without the last word this check
        // refuses any outcome reported with the same beginning.
        QVERIFY2(!err.contains("automated upload"), err.constData());
        QVERIFY2(!err.contains("Cannot wait on unmonitored board"), err.constData());
    }

    void failedStartShowsOneBox()
    {
        QProcess program;
        QProcessEnvironment env = programEnvironment();
        env.insert(QStringLiteral("ORBKIT_VIRTUAL_BOARDS"), QStringLiteral("teensy9000"));
        program.setProcessEnvironment(env);
        program.start(QStringLiteral(ORBFLASH_PROGRAM), QStringList());
        QVERIFY(program.waitForFinished(RUN_MS));
        const QByteArray err = program.readAllStandardError();
        // Checked before the exit code, which has a meaning only after a normal exit and not after
        // a crash.
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 1);
        // Counted, because contains() would also accept a second box for the same failure.
        QCOMPARE(err.count("critical box:"), 1);
        QVERIFY2(err.contains("critical box: Orbflash (error): Invalid virtual board 'teensy9000'"),
                 err.constData());
    }
};

// The test process needs no GUI of its own; the windows belong to the child process.
QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_end_to_end.moc"
