// SPDX-License-Identifier: MIT
/* Desktop integration files and example firmware: the udev rules cover every board of the
   device match table, and each example image is recognised as the model it is made for. */

#include <QFile>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QtTest>

#include <liborb/board.h>
#include <liborb/class_priv.h>

namespace
{

// Holds the files under contrib against the library's own tables and loaders. The rules file is
// read line by line into sets of vendor:product pairs, which must equal the set built from
// _orb_class_match_specs, and is then given to udevadm if that can verify it. The example images
// go through the library's loading and identification, and the desktop files are searched for
// fixed strings. The tests share only this path and readFile(), so they can run in any order.
const QString CONTRIB = QStringLiteral(ORBFLASH_SOURCE_DIR "/contrib");

// A file that cannot be opened gives an empty string, just like an empty file, so callers have to
// check the text. Text mode turns CRLF into LF, so lines split at the newline carry no carriage
// return.
QString readFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return QString();
    return QString::fromUtf8(file.readAll());
}

} // namespace

class TestContrib : public QObject
{
    Q_OBJECT

private slots:
    void udevRulesCoverMatchTable()
    {
        const QString rules = readFile(CONTRIB + QStringLiteral("/60-orbflash.rules"));
        QVERIFY(!rules.isEmpty());

        // Every rule names its subsystem and the boards' vendor:product pairs; the ones
        // that give access give it to the seat's user and the plugdev group, on the hidraw
        // and tty nodes only.
        const QRegularExpression pairs_of(QStringLiteral(
            "ATTRS?\\{idVendor\\}==\"([0-9a-f]{4})\", ATTRS?\\{idProduct\\}==\"([0-9a-f|]+)\""));
        // Anchored to the start of the line: a commented-out rule still matches pairs_of, but then
        // has no subsystem and fails the check below.
        const QRegularExpression subsystem_of(QStringLiteral("^SUBSYSTEM==\"([a-z]+)\""));
        QMap<QString, QSet<QString>> access; // subsystem -> pairs given access
        QSet<QString> quiet;                 // pairs kept from ModemManager and MTP probes
        for (const QString &line : rules.split(QLatin1Char('\n'))) {
            auto m = pairs_of.match(line);
            if (!m.hasMatch())
                continue;
            auto subsystem = subsystem_of.match(line);
            QVERIFY2(subsystem.hasMatch(), qPrintable(line));
            QSet<QString> pairs;
            // One rule can list several products: vendor 1234 with product "0001|0002" gives
            // 1234:0001 and 1234:0002.
            for (const QString &product : m.captured(2).split(QLatin1Char('|')))
                pairs.insert(m.captured(1) + QLatin1Char(':') + product);
            if (line.contains(QLatin1String("TAG+=\"uaccess\""))) {
                QVERIFY2(subsystem.captured(1) == QLatin1String("hidraw") ||
                             subsystem.captured(1) == QLatin1String("tty"),
                         qPrintable(line));
                for (const char *needed : {"GROUP=\"plugdev\"", "MODE=\"0660\""})
                    QVERIFY2(line.contains(QLatin1String(needed)), qPrintable(line));
                access[subsystem.captured(1)] += pairs;
            } else {
                // A rule without the uaccess tag must leave the mode alone, or it could open nodes
                // that the hidraw and tty check above never sees.
                QVERIFY2(!line.contains(QLatin1String("MODE=")), qPrintable(line));
            }
            if (line.contains(QLatin1String("ENV{ID_MM_DEVICE_IGNORE}=\"1\"")) &&
                line.contains(QLatin1String("ENV{MTP_NO_PROBE}=\"1\"")))
                quiet += pairs;
        }

        QSet<QString> teensy;
        for (unsigned int i = 0; i < _orb_class_match_specs_count; i++) {
            const kel_match_spec &spec = _orb_class_match_specs[i];
            if (!spec.vid)
                continue; // the catch-all entry for serial devices gets no rule
            // Padded to four lower-case hex digits, as the rules write them: a pid of 0x48 becomes
            // 0048.
            teensy.insert(QStringLiteral("%1:%2")
                              .arg(spec.vid, 4, 16, QLatin1Char('0'))
                              .arg(spec.pid, 4, 16, QLatin1Char('0')));
        }
        // With an empty table the set comparisons below would also hold for rules that name no
        // board.
        QVERIFY(!teensy.isEmpty());
        // Equality works both ways: a board without a rule fails, and so does a rule for a pair
        // the table lacks.
        QCOMPARE(access.value(QStringLiteral("hidraw")), teensy);
        QCOMPARE(access.value(QStringLiteral("tty")), teensy);
        QCOMPARE(quiet, teensy);
        QCOMPARE(access.size(), 2);
    }

    void udevRulesParse()
    {
        const QString udevadm = QStandardPaths::findExecutable(QStringLiteral("udevadm"));
        if (udevadm.isEmpty())
            QSKIP("udevadm not installed");
        QProcess help;
        help.start(udevadm, {QStringLiteral("--help")});
        // False for a program that could not be started as well as for one still running after 30
        // seconds.
        QVERIFY(help.waitForFinished(30000));
        if (!help.readAllStandardOutput().contains("verify"))
            QSKIP("this udevadm has no verify command (systemd before 253)");
        QProcess verify;
        verify.start(udevadm,
                     {QStringLiteral("verify"), CONTRIB + QStringLiteral("/60-orbflash.rules")});
        QVERIFY(verify.waitForFinished(30000));
        QVERIFY2(verify.exitStatus() == QProcess::NormalExit && verify.exitCode() == 0,
                 verify.readAllStandardError().constData());
    }

    void examplesIdentify_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QStringList>("models");
        QTest::newRow("teensy 3.2")
            << "teensy32_idle.hex" << QStringList{"Teensy 3.1", "Teensy 3.2"};
        QTest::newRow("teensy lc") << "teensylc_idle.hex" << QStringList{"Teensy LC"};
    }
    void examplesIdentify()
    {
        QFETCH(QString, file);
        QFETCH(QStringList, models);
        const QByteArray path = (CONTRIB + QStringLiteral("/examples/") + file).toLocal8Bit();
        orb_firmware *fw = nullptr;
        QCOMPARE(orb_firmware_load(path.constData(), nullptr, &fw), 0);
        int found[ORB_FIRMWARE_MAX_MODELS];
        unsigned int count = orb_firmware_identify(fw, found, ORB_FIRMWARE_MAX_MODELS);
        // The entries of found are indexes into orb_models; the comparison below covers names,
        // number and order.
        QStringList names;
        for (unsigned int i = 0; i < count; i++)
            names << QString::fromUtf8(orb_models[found[i]].name);
        QCOMPARE(names, models);
        // The flash configuration keeps the chip unsecured with mass erase enabled.
        QVERIFY(fw->size >= 0x410);
        // In range thanks to the size check above: 0x410 is the end of the 16-byte field that
        // starts at 0x400.
        QCOMPARE(int(fw->image[0x40C]), 0xDE);
        orb_firmware_unref(fw);
    }

    void desktopEntry()
    {
        const QString entry =
            readFile(CONTRIB + QStringLiteral("/io.github.orbflash.Orbflash.desktop"));
        // A missing file reads as empty text and fails at the first string.
        for (const char *line :
             {"Type=Application", "Exec=orbflash", "Icon=io.github.orbflash.Orbflash"})
            QVERIFY2(entry.contains(QLatin1String(line)), line);
        // The launchable id has to equal the file name of the desktop entry, which is how software
        // centres find the launcher.
        const QString meta =
            readFile(CONTRIB + QStringLiteral("/io.github.orbflash.Orbflash.metainfo.xml"));
        QVERIFY(meta.contains(QLatin1String(
            "<launchable type=\"desktop-id\">io.github.orbflash.Orbflash.desktop</launchable>")));
    }
};

QTEST_GUILESS_MAIN(TestContrib)
#include "tst_contrib.moc"
