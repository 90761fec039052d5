// SPDX-License-Identifier: MIT
/* The scroll-back line store: lines from pieces of any size, long lines cut without
   splitting a character, the oldest lines dropped by count and by size with their numbers
   kept, and clearing. */

#include <QtTest>

#include <orbdeck/serial_line_store.h>

namespace
{

// Gives the kept lines from the oldest to the newest. Index 0 is the oldest line still in the
// store, whatever its number is.
QStringList linesOf(const SerialLineStore &store)
{
    QStringList out;
    for (size_t i = 0; i < store.lineCount(); i++)
        out << store.line(i);
    return out;
}

} // namespace

// Feeds stores through append() and reads them back by index, as whole text and through their
// counters. A line's index shifts as older lines are dropped, while its number, counted from
// firstNumber(), stays the same.
class TestSerialLineStore : public QObject
{
    Q_OBJECT

private slots:
    void splitsPiecesIntoLines_data()
    {
        QTest::addColumn<QStringList>("pieces");
        QTest::addColumn<QStringList>("lines");
        QTest::addColumn<QString>("text");

        QTest::newRow("one line") << QStringList{"hello\n"} << QStringList{"hello"} << "hello\n";
        // Without a newline the text still counts as a line, and the next piece continues it.
        QTest::newRow("unfinished") << QStringList{"hel", "lo"} << QStringList{"hello"} << "hello";
        QTest::newRow("newline in the next piece")
            << QStringList{"a", "\nb\n"} << QStringList{"a", "b"} << "a\nb\n";
        QTest::newRow("empty lines")
            << QStringList{"\n\n", "x\n"} << QStringList{"", "", "x"} << "\n\nx\n";
        // Two full lines and a rest of 10 characters. The pieces are split at 5000 to show that
        // cuts follow the length of the line, not the borders between pieces. Each cut ends a
        // line, so text() has a newline there that was never appended.
        const QString long_line(SerialLineStore::MAX_LINE * 2 + 10, QLatin1Char('x'));
        QTest::newRow("cut into pieces")
            << QStringList{long_line.left(5000), long_line.mid(5000)}
            << QStringList{long_line.left(SerialLineStore::MAX_LINE),
                           long_line.left(SerialLineStore::MAX_LINE), long_line.left(10)}
            << long_line.left(SerialLineStore::MAX_LINE) + "\n" +
                   long_line.left(SerialLineStore::MAX_LINE) + "\n" + long_line.left(10);
        // A piece of exactly the longest length ends there; its newline makes an empty line.
        const QString full(SerialLineStore::MAX_LINE, QLatin1Char('y'));
        QTest::newRow("exactly full")
            << QStringList{full + "\n"} << QStringList{full, ""} << full + "\n\n";
        // Outside ASCII the stored bytes outnumber the characters: the accented letter takes two
        // in UTF-8 and the euro sign three.
        QTest::newRow("not ASCII") << QStringList{QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac\n")}
                                   << QStringList{QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac")}
                                   << QString::fromUtf8("caf\xc3\xa9 \xe2\x82\xac\n");
    }

    void splitsPiecesIntoLines()
    {
        QFETCH(QStringList, pieces);
        QFETCH(QStringList, lines);
        QFETCH(QString, text);
        SerialLineStore store;
        for (const QString &piece : pieces)
            store.append(piece);
        QCOMPARE(linesOf(store), lines);
        QCOMPARE(store.text(), text);
        // The store is in mid-line exactly when its text does not end with a newline.
        QCOMPARE(store.atLineStart(), text.endsWith(QLatin1Char('\n')));
    }

    void cutKeepsSurrogatePairsWhole()
    {
        const QString emoji = QString::fromUtf8("\xf0\x9f\x98\x80"); // two UTF-16 units
        SerialLineStore store;
        // The emoji's two units would fill positions MAX_LINE and MAX_LINE + 1, so a cut at the
        // full length would split the pair. The first line therefore ends one unit early and the
        // emoji starts the next.
        store.append(QString(SerialLineStore::MAX_LINE - 1, QLatin1Char('a')) + emoji + "\n");
        QCOMPARE(store.lineCount(), 2u);
        QCOMPARE(store.line(0), QString(SerialLineStore::MAX_LINE - 1, QLatin1Char('a')));
        QCOMPARE(store.line(1), emoji);
    }

    void dropsTheOldestLinesByCount()
    {
        SerialLineStore store(100);
        // More lines than one chunk holds, so whole chunks go as well.
        for (int i = 0; i < 10000; i++)
            store.append(QStringLiteral("line %1\n").arg(i));
        QCOMPARE(store.lineCount(), 100u);
        // Lines are numbered from 0, so keeping the last 100 of 10000 leaves number 9900 as the
        // first.
        QCOMPARE(store.firstNumber(), 9900u);
        QCOMPARE(store.line(0), QStringLiteral("line 9900"));
        QCOMPARE(store.line(99), QStringLiteral("line 9999"));
        QCOMPARE(store.byteCount(), size_t(100 * 9));
        QVERIFY(store.line(100).isEmpty());

        // A smaller limit applies at once; the unfinished line counts as a line.
        store.append(QStringLiteral("open"));
        store.setLimits(3, store.maxBytes());
        QCOMPARE(linesOf(store), (QStringList{"line 9998", "line 9999", "open"}));
    }

    void dropsTheOldestLinesBySize()
    {
        // A line limit of 0 does not mean an empty store: here the size limit alone decides.
        SerialLineStore store(0, 10000);
        const QString line(999, QLatin1Char('z'));
        for (int i = 0; i < 1000; i++)
            store.append(line + "\n");
        // Ten lines of 999 bytes make 9990 and fit into 10000, an eleventh would make 10989. Of
        // 1000 lines, 990 have gone, which is the first number kept.
        QCOMPARE(store.lineCount(), 10u);
        QCOMPARE(store.byteCount(), 9990u);
        QCOMPARE(store.firstNumber(), 990u);

        // An endless line is bounded too.
        SerialLineStore endless(200000, 100000);
        const QString chunk(1000, QLatin1Char('x'));
        // No newline ever comes. Cutting at MAX_LINE turns the text into lines that can be
        // dropped, so at most the full lines that fit and one open line remain.
        for (int i = 0; i < 10000; i++)
            endless.append(chunk);
        QVERIFY(endless.byteCount() <= 100000u);
        QVERIFY(endless.lineCount() <= 100000u / SerialLineStore::MAX_LINE + 1);
    }

    void clearKeepsCounting()
    {
        SerialLineStore store;
        store.append(QStringLiteral("a\nb\nc"));
        store.clear();
        QCOMPARE(store.lineCount(), 0u);
        QCOMPARE(store.firstNumber(), 3u);
        QVERIFY(store.text().isEmpty());
        // Clearing also ends the open line: the next piece must start a new one and not continue
        // "c".
        QVERIFY(store.atLineStart());
        store.append(QStringLiteral("d\n"));
        QCOMPARE(linesOf(store), QStringList{"d"});
        QCOMPARE(store.firstNumber(), 3u);
    }
};

// The store needs no widgets, so the test runs with a QCoreApplication and without a display.
QTEST_GUILESS_MAIN(TestSerialLineStore)

#include "tst_serial_line_store.moc"
