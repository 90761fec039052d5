// SPDX-License-Identifier: MIT
/* Settings groups and stores, firmware handles, and the board settings with their defaults
 * and load rules, on a board of the virtual bus. */

#include <QDateTime>
#include <QSettings>
#include <QSignalSpy>
#include <QSortFilterProxyModel>
#include <QTemporaryDir>
#include <QtTest>

#include "board.h"
#include "database.h"
#include "firmware.h"
#include "monitor.h"
#include "orbdeck_test_util.h"

using namespace orbdeck_test;
using kel_virtual::TeensyShape;

namespace
{

/* A store in memory that also tells what was written. */
class RecordingDatabase : public Database
{
public:
    // Public, so that tests can plant values before a load and see afterwards what the setters
    // wrote.
    QVariantMap values;

    void put(const QString &key, const QVariant &value) override { values[key] = value; }
    void remove(const QString &key) override { values.remove(key); }
    QVariant get(const QString &key, const QVariant &default_value) const override
    {
        // The default is returned only for a missing key; a stored empty or zero value is returned
        // as it is.
        return values.value(key, default_value);
    }
    void clear() override { values.clear(); }
};

} // namespace

// Goes from the settings groups up to the board settings built on them. Tests that need to see or
// plant stored values attach a RecordingDatabase, and those that need a board start a Monitor on
// the virtual bus.
class TestSettings : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    // Makes a file that merely exists; its single byte is not a firmware. That is enough for the
    // recent list, whose load rule asks only whether a file is there.
    QString makeFile(const QString &name)
    {
        QString path = dir.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("x");
        return path;
    }

private slots:
    void initTestCase()
    {
        setup_process();
        kel_virtual::Bus::get().enable();
        qputenv("ORBKIT_DROP_BOARD_DELAY", "2000");
        QVERIFY(dir.isValid());
    }

    void groups()
    {
        DatabaseInterface root;
        DatabaseInterface abc = root.subDatabase("abc");
        // A group is kept with its trailing slash, so a key can simply be added behind it:
        // "abc/x/" and "k" give "abc/x/k".
        QCOMPARE(abc.group(), QString("abc/"));
        DatabaseInterface x = abc.subDatabase("x");
        QCOMPARE(x.group(), QString("abc/x/"));
        QCOMPARE(x.compositeKey("k"), QString("abc/x/k"));

        DatabaseInterface g;
        // A slash that is already there is not doubled, while an empty name still gets one.
        g.setGroup("a/");
        QCOMPARE(g.group(), QString("a/"));
        g.setGroup("");
        QCOMPARE(g.group(), QString("/"));
    }

    void withoutStore()
    {
        // With no store behind it, writing does nothing and reading gives the caller's default.
        DatabaseInterface db;
        db.put("maxTasks", 9);
        db.remove("maxTasks");
        QVariant v = db.get("maxTasks", QVariant());
        QVERIFY(!v.isValid());
        QCOMPARE(v.toUInt(), 0u);
        QCOMPARE(db.get("x", 5).toInt(), 5);
    }

    void storesNestUnderGroups()
    {
        QSettings settings(dir.filePath("settings.ini"), QSettings::IniFormat);
        SettingsDatabase store(&settings);
        DatabaseInterface root(&store);
        // Set without a slash; the full key checked below shows that one is added.
        root.setGroup("monitor");
        DatabaseInterface board = root.subDatabase("1234-Teensy");
        board.put("firmware", "/a.hex");
        // Read from QSettings directly, so that an error made the same way in writing and reading
        // cannot hide.
        QCOMPARE(settings.value("monitor/1234-Teensy/firmware").toString(), QString("/a.hex"));
        QCOMPARE(board.get("firmware").toString(), QString("/a.hex"));
        board.remove("firmware");
        QVERIFY(!settings.contains("monitor/1234-Teensy/firmware"));
        // Gives clear() something to remove, since the firmware key is already gone.
        board.put("x", 1);
        store.clear();
        QVERIFY(settings.allKeys().isEmpty());
    }

    void firmwareLoad()
    {
        QString path = dir.filePath("ok.hex");
        QVERIFY(write_ihex(path, teensy32_image(2048, 1)));
        std::shared_ptr<Firmware> fw = Firmware::load(path);
        QVERIFY(fw);
        QCOMPARE(fw->name(), QString("ok.hex"));
        QCOMPARE(fw->filename(), path);
        QCOMPARE(fw->fw()->size, 2048u);

        clear_logs();
        QVERIFY(!Firmware::load(dir.filePath("missing.hex")));
        QString last = QString::fromUtf8(orb_error_last_message());
        QVERIFY(last.contains("missing.hex"));
        // A failed load logs one message, the same text that the library keeps as its last error.
        QCOMPARE(logs(), QStringList{last});
    }

    void monitorDefaults()
    {
        Monitor monitor;
        QCOMPARE(monitor.maxTasks(), 4u);
        QVERIFY(!monitor.ignoreGeneric());
        QVERIFY(monitor.serialByDefault());
        QCOMPARE(monitor.serialLogSize(), (size_t)20000000);
        QVERIFY(monitor.serialLogDir().isEmpty());

        RecordingDatabase store;
        DatabaseInterface db(&store);
        monitor.setDatabase(db);
        QSignalSpy changed(&monitor, &Monitor::settingsChanged);
        monitor.setMaxTasks(2);
        // The same value again must neither store nor signal, so the count below stays at 1.
        monitor.setMaxTasks(2);
        QCOMPARE(monitor.maxTasks(), 2u);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(store.values.value("maxTasks").toUInt(), 2u);
        /* 0 is the default, not a pool that never runs anything. */
        monitor.setMaxTasks(0);
        QCOMPARE(monitor.maxTasks(), 4u);
        // Planted in the store directly, past the setter, to show that loading handles 0 in the
        // same way.
        store.values["maxTasks"] = 0;
        monitor.loadSettings();
        QCOMPARE(monitor.maxTasks(), 4u);
    }

    /* Board settings: defaults, load rules and setters, on a board of the virtual bus. */
    void boardSettings()
    {
        auto vt = plug_teensy("teensy3.2", TeensyShape::SERIAL, 5550);
        QVERIFY(vt);
        Monitor monitor;
        monitor.setSerialByDefault(false);
        monitor.setSerialLogSize(0);
        QVERIFY(monitor.start());
        QTRY_COMPARE_WITH_TIMEOUT(monitor.boardCount(), 1u, 20000);
        // The test builds a second Board on the same library board, with a store of its own, so
        // that values can be planted before loadSettings() runs.
        orb_board *lib = monitor.board(0)->orbBoard();

        QStringList files;
        for (int i = 0; i < 6; i++)
            files << makeFile(QStringLiteral("fw%1.hex").arg(i));
        RecordingDatabase store;
        DatabaseInterface db(&store);
        db.setGroup("b");
        // This file is never made, so the load must leave the firmware empty.
        store.values["b/firmware"] = dir.filePath("gone.hex");
        // Eight entries: the empty one and the missing file are dropped, which leaves six, and the
        // first four of those are kept in their order.
        store.values["b/recentFirmwares"] =
            QStringList{files[0], "",      dir.filePath("gone.hex"), files[1], files[2], files[3],
                        files[4], files[5]};
        store.values["b/serialCodec"] = "no-such-codec";
        store.values["b/scrollBackLimit"] = 50;
        store.values["b/tag"] = "bench";

        Board board(lib);
        board.setDatabase(db);
        QSignalSpy settings_changed(&board, &Board::settingsChanged);
        QSignalSpy info_changed(&board, &Board::infoChanged);
        board.loadSettings(&monitor);
        // One signal for the whole load, not one for each value.
        QCOMPARE(settings_changed.count(), 1);
        QCOMPARE(info_changed.count(), 1);

        QVERIFY(board.firmware().isEmpty());
        QCOMPARE(board.recentFirmwares(), files.mid(0, 4));
        QVERIFY(board.resetAfter());
        QCOMPARE(board.serialCodecName(), QString("UTF-8"));
        QVERIFY(!board.clearOnReset());
        QCOMPARE(board.scrollBackLimit(), 50u);
        // Neither value is in the store, so both come from the monitor's defaults set at the top
        // of the test.
        QVERIFY(!board.enableSerial());
        QCOMPARE(board.serialLogSize(), (size_t)0);
        QCOMPARE(board.tag(), QString("bench"));

        /* Setters compare, apply, store and signal once. */
        settings_changed.clear();
        board.setResetAfter(false);
        board.setResetAfter(false);
        board.setSerialCodecName("ISO-8859-1");
        board.setSerialCodecName("not a codec");
        board.setScrollBackLimit(10);
        // Five calls but three changes: the repeated resetAfter and the unknown codec name do not
        // signal.
        QCOMPARE(settings_changed.count(), 3);
        QCOMPARE(store.values["b/resetAfter"].toBool(), false);
        QCOMPARE(store.values["b/serialCodec"].toString(), QString("ISO-8859-1"));
        QCOMPARE(board.serialCodecName(), QString("ISO-8859-1"));
        QCOMPARE(store.values["b/scrollBackLimit"].toUInt(), 10u);

        info_changed.clear();
        board.setTag("bench");
        QCOMPARE(info_changed.count(), 0);
        // An empty tag stands for the board's id. The repeat further down changes nothing and must
        // stay silent.
        board.setTag("");
        QCOMPARE(board.tag(), board.id());
        QCOMPARE(info_changed.count(), 1);
        board.setTag("");
        QCOMPARE(info_changed.count(), 1);

        board.clearRecentFirmwares();
        // An empty list removes the key rather than storing an empty value.
        QVERIFY(!store.values.contains("b/recentFirmwares"));
        settings_changed.clear();
        board.clearRecentFirmwares();
        QCOMPARE(settings_changed.count(), 0);
    }

    /* Uploaded firmwares go first in the recent list, without duplicates, four at most. */
    void recentFirmwares()
    {
        auto vt = plug_teensy("teensy3.2", TeensyShape::SERIAL, 5560);
        QVERIFY(vt);
        Monitor monitor;
        monitor.setSerialByDefault(false);
        monitor.setSerialLogSize(0);
        QVERIFY(monitor.start());
        QTRY_COMPARE_WITH_TIMEOUT(monitor.boardCount(), 1u, 20000);
        std::shared_ptr<Board> board = monitor.board(0);

        QSignalSpy settings_changed(board.get(), &Board::settingsChanged);
        QStringList paths;
        for (int i = 0; i < 5; i++)
            paths << dir.filePath(QStringLiteral("r%1.hex").arg(i));
        auto add = [&](const QString &path) {
            orb_firmware *fw = nullptr;
            // The files are never written: a handle made from a path is enough, and adding it does
            // not require the file to exist.
            QVERIFY(orb_firmware_new(path.toLocal8Bit().constData(), &fw) == 0);
            board->addUploadedFirmware(fw);
            // Gives back the reference taken by orb_firmware_new; the board has its own record of
            // the path by then.
            orb_firmware_unref(fw);
        };
        for (const QString &p : paths)
            add(p);
        add(paths[2]);
        // After five uploads the list is r4, r3, r2, r1, as r0 fell out at the limit of four.
        // Uploading r2 again moves it to the front without pushing r1 out.
        QCOMPARE(board->recentFirmwares(), (QStringList{paths[2], paths[4], paths[3], paths[1]}));
        QCOMPARE(board->firmware(), paths[2]);
        QCOMPARE(board->firmwareName(), QString("r2.hex"));
        QCOMPARE(board->statusText(), QString("r2.hex"));
        // Six uploads, one signal each, although each one changes both the firmware and the recent
        // list.
        QCOMPARE(settings_changed.count(), 6);
    }

    void capabilityStrings_data()
    {
        QTest::addColumn<int>("caps");
        QTest::addColumn<QString>("text");
        QTest::newRow("none") << 0 << "(none)";
        QTest::newRow("upload and reset")
            << ((1 << ORB_BOARD_CAPABILITY_UPLOAD) | (1 << ORB_BOARD_CAPABILITY_RESET))
            << "upload, reset";
        // 0x3F sets the low six bits, one for each name. 0xC0 sets only the two bits above them,
        // which have no name, so that row gives the same text as no bits at all.
        QTest::newRow("all") << 0x3F << "unique, run, upload, reset, reboot, serial";
        QTest::newRow("unknown bits ignored") << 0xC0 << "(none)";
    }
    void capabilityStrings()
    {
        QFETCH(int, caps);
        QFETCH(QString, text);
        // The second argument is the text for an empty set.
        QCOMPARE(Board::makeCapabilityString((uint16_t)caps, "(none)"), text);
    }
};

QTEST_MAIN(TestSettings)
#include "tst_settings.moc"
