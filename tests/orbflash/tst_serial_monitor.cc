// SPDX-License-Identifier: MIT
/* The serial monitor of the updater on talking virtual boards: lines shown, lines sent with
   each ending, text kept and output resumed across an upload, a reset and an unplug long
   enough for the board to be dropped, pause/follow, time stamps, save, serial channel on
   only while a monitor is open, and the line rate of a generic serial device; a scrolled-up
   view kept in place while the scroll-back rotates, find, endless lines cut, Save As only
   over regular files, the font and its zoom, and the window's name. */

#include <sys/stat.h>

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QAbstractScrollArea>
#include <QPushButton>
#include <QRegularExpression>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QScrollBar>
#include <QSettings>
#include <QShortcut>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <kelsim/virtual_bus.h>
#include <libkel/libkel.h>
#include <orbdeck/board.h>
#include <orbdeck/monitor.h>

#include "orbflash.h"
#include "serial_monitor_window.h"
#include "serial_text_view.h"
#include "updater_window.h"
#include "window_test_util.h"

using namespace window_test;
using kel_virtual::TeensyProgram;
using kel_virtual::TeensyShape;

namespace
{

const QString EXAMPLE_HEX =
    QStringLiteral(ORBFLASH_SOURCE_DIR "/contrib/examples/teensy32_idle.hex");

} // namespace

class TestSerialMonitor : public QObject
{
    Q_OBJECT

    static Monitor *monitor() { return Orbflash::instance()->monitor(); }

    /* Opens the serial monitor of the window's board through its button. */
    static SerialMonitorWindow *openMonitor(UpdaterWindow &w)
    {
        child<QToolButton>(&w, "serialButton")->click();
        return w.serialMonitor(w.currentBoard()->id());
    }

    /* The monitor of the window's board once it shows, open and connected; null when the
       board or the connection does not come. */
    static SerialMonitorWindow *openConnected(UpdaterWindow &w)
    {
        if (!QTest::qWaitFor([&] { return w.currentBoard() != nullptr; }, WAIT_MS))
            return nullptr;
        SerialMonitorWindow *sm = openMonitor(w);
        if (!sm || !QTest::qWaitFor([&] { return sm->connected(); }, WAIT_MS))
            return nullptr;
        return sm;
    }

    /* The monitor's lines, without the empty rest after the last newline. */
    static QStringList linesOf(SerialMonitorWindow *sm)
    {
        QStringList lines = sm->text().split(QLatin1Char('\n'));
        if (lines.size() > 1 && lines.back().isEmpty())
            lines.removeLast();
        return lines;
    }

    /* Activates the shortcut of @sm bound to @keys, as pressing the keys does. */
    static bool press(SerialMonitorWindow *sm, const QKeySequence &keys)
    {
        for (QShortcut *shortcut : sm->findChildren<QShortcut *>()) {
            if (shortcut->key() == keys && shortcut->isEnabled()) {
                emit shortcut->activated();
                return true;
            }
        }
        return false;
    }

    /* Text of @sm after its last line containing @marker. */
    static QString after(SerialMonitorWindow *sm, const QString &marker)
    {
        const QString text = sm->text();
        int at = text.lastIndexOf(marker);
        return at < 0 ? QString() : text.mid(at);
    }

private slots:
    void initTestCase() { QVERIFY(Orbflash::instance()->startMonitor()); }

    void cleanup() { QTRY_COMPARE_WITH_TIMEOUT(monitor()->boardCount(), 0u, WAIT_MS); }

    void showsLinesAndSendsEachEnding()
    {
        UpdaterWindow w;
        auto vt = plug("teensy3.2", TeensyShape::SERIAL, 31010, TeensyProgram::ECHO);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(w.currentBoard() != nullptr, WAIT_MS);
        // Boards nobody watches keep their ports closed.
        QVERIFY(!w.currentBoard()->serialOpen());
        QVERIFY(w.serialMonitor(w.currentBoard()->id()) == nullptr);

        SerialMonitorWindow *sm = openMonitor(w);
        QVERIFY(sm && sm->isVisible());
        QTRY_VERIFY_WITH_TIMEOUT(sm->connected(), WAIT_MS);
        // The monitor follows the board itself; the board's own channel stays off.
        QVERIFY(!w.currentBoard()->serialOpen());

        QVERIFY(vt->print("board says hi\r\n"));
        QTRY_VERIFY_WITH_TIMEOUT(sm->text().contains("board says hi\n"), WAIT_MS);

        auto *input = child<QLineEdit>(sm, "serialInput");
        auto *ending = child<QComboBox>(sm, "serialLineEndingComboBox");
        auto *send = child<QPushButton>(sm, "serialSendButton");
        const std::pair<int, QByteArray> endings[] = {{SerialMonitorWindow::ENDING_NONE, ""},
                                                      {SerialMonitorWindow::ENDING_LF, "\n"},
                                                      {SerialMonitorWindow::ENDING_CR, "\r"},
                                                      {SerialMonitorWindow::ENDING_CRLF, "\r\n"}};
        QByteArray expected;
        for (const auto &[index, bytes] : endings) {
            const QByteArray line = "line" + QByteArray::number(index);
            ending->setCurrentIndex(index);
            input->setText(QString::fromLatin1(line));
            QTRY_VERIFY_WITH_TIMEOUT(send->isEnabled(), WAIT_MS);
            send->click();
            QVERIFY(input->text().isEmpty());
            expected += line + bytes;
            QVERIFY(vt->wait_host_output(expected.size(), std::chrono::milliseconds(WAIT_MS)));
            QCOMPARE(QByteArray::fromStdString(vt->host_output()), expected);
            // The echo comes back into the monitor.
            QTRY_VERIFY_WITH_TIMEOUT(sm->text().contains(QString::fromLatin1(line)), WAIT_MS);
        }
        // Return in the input sends too; an empty input sends nothing.
        input->setText(QStringLiteral("enter"));
        QTest::keyClick(input, Qt::Key_Return);
        QVERIFY(vt->wait_host_output(expected.size() + 7, std::chrono::milliseconds(WAIT_MS)));
        QVERIFY(!send->isEnabled());

        // Closing the monitor closes the port again; opening it once more reopens it.
        sm->close();
        QVERIFY(!sm->connected());
        QVERIFY(!w.currentBoard()->serialOpen());
        QCOMPARE(openMonitor(w), sm);
        QTRY_VERIFY_WITH_TIMEOUT(sm->connected(), WAIT_MS);
        // Unticking Connected lets the port go while the monitor stays open.
        auto *connected = child<QCheckBox>(sm, "serialConnectedCheckBox");
        connected->setChecked(false);
        QVERIFY(!sm->connected());
        connected->setChecked(true);
        QTRY_VERIFY_WITH_TIMEOUT(sm->connected(), WAIT_MS);
        QVERIFY(sm->text().contains("board says hi"));
    }

    void followsTheBoardThroughUploadResetAndReplug()
    {
        UpdaterWindow w;
        auto vt = plug("teensy3.2", TeensyShape::SERIAL, 32020, TeensyProgram::HELLO, 100);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(w.currentBoard() != nullptr, WAIT_MS);
        SerialMonitorWindow *sm = openMonitor(w);
        QTRY_VERIFY_WITH_TIMEOUT(sm->text().contains("hello 2\n"), WAIT_MS);
        const QString before = sm->text();

        // Upload: a marker, then the program starts again and its output resumes.
        w.uploadFilesToCurrent({EXAMPLE_HEX});
        QTRY_VERIFY_WITH_TIMEOUT(sm->text().contains("--- Upload ("), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(after(sm, "--- Upload (").contains("hello 2\n"), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(w.currentBoard()->runningTask().status(), 0, WAIT_MS);
        QVERIFY(flashHolds(*vt, EXAMPLE_HEX));
        QVERIFY(sm->text().startsWith(before));

        // Reset.
        w.resetCurrent();
        QTRY_VERIFY_WITH_TIMEOUT(after(sm, "--- Reset (").contains("hello 2\n"), WAIT_MS);

        // Unplugged long enough to be dropped, then plugged again: a new Board object of
        // the same identity, followed by the same monitor.
        vt->unplug();
        QTRY_VERIFY_WITH_TIMEOUT(sm->board() == nullptr, WAIT_MS);
        QCOMPARE(monitor()->boardCount(), 0u);
        QVERIFY(sm->text().contains("--- Board disconnected ("));
        QVERIFY(vt->plug());
        QTRY_VERIFY_WITH_TIMEOUT(sm->board() != nullptr, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(after(sm, "--- Board connected (").contains("hello 2\n"), WAIT_MS);
        QVERIFY(sm->text().startsWith(before));
    }

    void clearOnResetEmptiesTheMonitor()
    {
        UpdaterWindow w;
        auto vt = plug("teensy3.2", TeensyShape::SERIAL, 32030, TeensyProgram::HELLO, 100);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(w.currentBoard() != nullptr, WAIT_MS);
        w.currentBoard()->setClearOnReset(true);
        SerialMonitorWindow *sm = openMonitor(w);
        QTRY_VERIFY_WITH_TIMEOUT(sm->text().contains("hello 3\n"), WAIT_MS);

        w.resetCurrent();
        QTRY_VERIFY_WITH_TIMEOUT(!sm->text().contains("--- Reset ("), WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(
            sm->text().startsWith("hello 1\n") && sm->text().contains("hello 2\n"), WAIT_MS);
    }

    void pauseFollowTimestampsAndSave()
    {
        UpdaterWindow w;
        auto vt = plug("teensy3.2", TeensyShape::SERIAL, 33030);
        QVERIFY(vt);
        SerialMonitorWindow *sm = openConnected(w);
        QVERIFY(sm);
        auto *view = child<QAbstractScrollArea>(sm, "serialText");
        QScrollBar *bar = view->verticalScrollBar();

        std::string lines;
        for (int i = 0; i < 200; i++)
            lines += "line " + std::to_string(i) + "\n";
        QVERIFY(vt->print(lines));
        QTRY_VERIFY_WITH_TIMEOUT(sm->text().contains("line 199\n"), WAIT_MS);
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());

        // Scrolled up by the user: paused, new text leaves the view where it is.
        bar->setValue(0);
        QVERIFY(!sm->following());
        QVERIFY(!child<QCheckBox>(sm, "serialFollowCheckBox")->isChecked());
        QVERIFY(vt->print("more\n"));
        QTRY_VERIFY_WITH_TIMEOUT(sm->text().endsWith("more\n"), WAIT_MS);
        QCOMPARE(bar->value(), 0);
        // Back at the bottom: following again.
        bar->setValue(bar->maximum());
        QVERIFY(sm->following());
        QVERIFY(vt->print("again\n"));
        QTRY_VERIFY_WITH_TIMEOUT(sm->text().endsWith("again\n"), WAIT_MS);
        QCOMPARE(bar->value(), bar->maximum());

        // Time stamps begin each new line, also one that arrives in two pieces.
        child<QCheckBox>(sm, "serialTimestampsCheckBox")->setChecked(true);
        QVERIFY(vt->print("stamped "));
        QTRY_VERIFY_WITH_TIMEOUT(sm->text().endsWith("stamped "), WAIT_MS);
        QVERIFY(vt->print("line\nnext\n"));
        QTRY_VERIFY_WITH_TIMEOUT(sm->text().endsWith("next\n"), WAIT_MS);
        const QRegularExpression stamped(
            QStringLiteral("\n\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] stamped line\n"
                           "\\[\\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] next\n$"));
        QVERIFY2(stamped.match(sm->text()).hasMatch(), qPrintable(sm->text().right(80)));

        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("out.txt"));
        sm->setSaveChooser([&](QWidget *, const QString &, const QString &) { return path; });
        child<QPushButton>(sm, "serialSaveButton")->click();
        QFile saved(path);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(saved.readAll()), sm->text());
        // A place that cannot be written is an error, not a crash.
        QVERIFY(!sm->saveTo(dir.filePath(QStringLiteral("no/such/dir/out.txt"))));

        child<QPushButton>(sm, "serialClearButton")->click();
        QVERIFY(sm->text().isEmpty());
    }

    void scrolledUpViewStaysWhileTheScrollBackRotates()
    {
        UpdaterWindow w;
        auto vt = plug("teensy3.2", TeensyShape::SERIAL, 34040);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(w.currentBoard() != nullptr, WAIT_MS);
        w.currentBoard()->setScrollBackLimit(300);
        SerialMonitorWindow *sm = openMonitor(w);
        QTRY_VERIFY_WITH_TIMEOUT(sm->connected(), WAIT_MS);
        QScrollBar *bar = child<QAbstractScrollArea>(sm, "serialText")->verticalScrollBar();

        auto print_lines = [&](int from, int to) {
            std::string lines;
            for (int i = from; i < to; i++)
                lines += "line " + std::to_string(i) + "\n";
            return vt->print(lines);
        };
        QVERIFY(print_lines(0, 300));
        QTRY_VERIFY_WITH_TIMEOUT(sm->text().endsWith("line 299\n"), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(bar->value(), bar->maximum(), WAIT_MS);
        bar->setValue(150);
        QVERIFY(!sm->following());
        const QString top = linesOf(sm).value(bar->value());
        QVERIFY(top.startsWith("line 1"));

        // 60 more lines push the oldest 60 out; the view shows the same lines as before.
        QVERIFY(print_lines(300, 360));
        QTRY_VERIFY_WITH_TIMEOUT(sm->text().endsWith("line 359\n"), WAIT_MS);
        QVERIFY(!linesOf(sm).contains(QStringLiteral("line 59")));
        QTRY_COMPARE_WITH_TIMEOUT(linesOf(sm).value(bar->value()), top, WAIT_MS);
        QVERIFY(!sm->following());
    }

    void findsTextInTheOutput()
    {
        UpdaterWindow w;
        auto vt = plug("teensy3.2", TeensyShape::SERIAL, 34050);
        QVERIFY(vt);
        SerialMonitorWindow *sm = openConnected(w);
        QVERIFY(sm);
        auto *view = child<SerialTextView>(sm, "serialText");
        QScrollBar *bar = view->verticalScrollBar();

        std::string lines = "a Needle here\n";
        for (int i = 0; i < 300; i++)
            lines += "hay " + std::to_string(i) + "\n";
        lines += "needle again\n";
        QVERIFY(vt->print(lines));
        QTRY_VERIFY_WITH_TIMEOUT(sm->text().endsWith("needle again\n"), WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(bar->value(), bar->maximum(), WAIT_MS);

        auto *bar_widget = child<QWidget>(sm, "serialFindBar");
        auto *input = child<QLineEdit>(sm, "serialFindInput");
        auto *state = child<QLabel>(sm, "serialFindState");
        QVERIFY(!bar_widget->isVisible());
        QVERIFY(press(sm, QKeySequence::Find));
        QVERIFY(bar_widget->isVisible());

        // From the top of the view down, round the end; ignoring case; backwards too.
        input->setText(QStringLiteral("NEEDLE"));
        QTest::keyClick(input, Qt::Key_Return);
        QCOMPARE(view->selectedText(), QStringLiteral("needle"));
        QVERIFY(!sm->following());
        QVERIFY(press(sm, QKeySequence::FindNext));
        QCOMPARE(view->selectedText(), QStringLiteral("Needle"));
        // The match at the top is brought into view.
        QVERIFY(bar->value() <= 0);
        QTest::keyClick(input, Qt::Key_Return, Qt::ShiftModifier);
        QCOMPARE(view->selectedText(), QStringLiteral("needle"));
        QVERIFY(bar->value() > 0);

        input->setText(QStringLiteral("hay 12\n"));
        QVERIFY(!sm->findNext());
        QCOMPARE(state->text(), QStringLiteral("Not found"));
        input->setText(QStringLiteral("hay 12"));
        QVERIFY(sm->findNext());
        QCOMPARE(view->selectedText(), QStringLiteral("hay 12"));
        QVERIFY(state->text().isEmpty());

        QTest::keyClick(input, Qt::Key_Escape);
        QVERIFY(!bar_widget->isVisible());
    }

    void cutsAnEndlessLine()
    {
        UpdaterWindow w;
        auto vt = plug("teensy3.2", TeensyShape::SERIAL, 34060);
        QVERIFY(vt);
        SerialMonitorWindow *sm = openConnected(w);
        QVERIFY(sm);

        const int total = 10000;
        QVERIFY(vt->print(std::string(total, 'x')));
        QTRY_COMPARE_WITH_TIMEOUT(QString(sm->text()).remove(QLatin1Char('\n')).size(), total,
                                  WAIT_MS);
        const QStringList lines = linesOf(sm);
        QCOMPARE(lines.size(), 3);
        for (const QString &line : lines)
            QVERIFY(line.size() <= SerialLineStore::MAX_LINE);
        QCOMPARE(lines.front().size(), SerialLineStore::MAX_LINE);
    }

    void saveAsReplacesOnlyRegularFiles()
    {
        UpdaterWindow w;
        auto vt = plug("teensy3.2", TeensyShape::SERIAL, 34070);
        QVERIFY(vt);
        SerialMonitorWindow *sm = openConnected(w);
        QVERIFY(sm);
        QVERIFY(vt->print("saved line\n"));
        QTRY_VERIFY_WITH_TIMEOUT(sm->text().contains("saved line\n"), WAIT_MS);
        auto *notice = child<QLabel>(sm, "serialNoticeLabel");

        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QByteArray fifo = QFile::encodeName(dir.filePath(QStringLiteral("fifo")));
        QCOMPARE(mkfifo(fifo.constData(), 0600), 0);
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("fifo")),
                            dir.filePath(QStringLiteral("link-to-fifo"))));
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder")));
        const struct {
            const char *name;
            mode_t type;
        } refused[] = {{"fifo", S_IFIFO}, {"link-to-fifo", S_IFIFO}, {"folder", S_IFDIR}};
        for (const auto &c : refused) {
            const QString path = dir.filePath(QLatin1String(c.name));
            QVERIFY2(!sm->saveTo(path), c.name);
            QVERIFY2(notice->isVisible() && notice->text().contains(path), c.name);
            struct stat st;
            QCOMPARE(stat(QFile::encodeName(path).constData(), &st), 0);
            QCOMPARE(st.st_mode & S_IFMT, c.type);
        }

        // A regular file is replaced, through the dialog too.
        const QString file = dir.filePath(QStringLiteral("out.txt"));
        QFile old(file);
        QVERIFY(old.open(QIODevice::WriteOnly) && old.write("old") == 3);
        old.close();
        sm->setSaveChooser([&](QWidget *, const QString &, const QString &) { return file; });
        child<QPushButton>(sm, "serialSaveButton")->click();
        QVERIFY(old.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(old.readAll()), sm->text());
        QVERIFY(notice->text().contains(file));

        // A name that looks like markup is shown as it is.
        const QString marked = dir.filePath(QStringLiteral("<b>bold.txt"));
        QVERIFY(sm->saveTo(marked));
        QCOMPARE(shownText(notice->text(), notice->textFormat()),
                 QStringLiteral("Saved to '%1'.").arg(marked));
    }

    void fontZoomsAndIsKeptWithTheBoard()
    {
        QTemporaryDir dir;
        QSettings settings(dir.filePath(QStringLiteral("settings.ini")), QSettings::IniFormat);
        SettingsDatabase db(&settings);

        UpdaterWindow w;
        auto vt = plug("teensy3.2", TeensyShape::SERIAL, 34080);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(w.currentBoard() != nullptr, WAIT_MS);
        std::shared_ptr<Board> board = w.currentBoard()->shared_from_this();
        DatabaseInterface board_db(&db);
        board_db.setGroup(QStringLiteral("boards/34080"));
        board->setDatabase(board_db);

        SerialMonitorWindow *sm = openMonitor(w);
        // The board's name as the board list shows it.
        const QString title = QStringLiteral("%1 34080 - Serial").arg(board->description());
        QCOMPARE(sm->windowTitle(), title);
        QCOMPARE(sm->accessibleName(), title);

        auto *view = child<QWidget>(sm, "serialText");
        // The system's fixed-width font, or a monospace one where the platform has none.
        const QFont system = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        QVERIFY(QFontInfo(view->font()).fixedPitch());
        if (QFontInfo(system).fixedPitch())
            QCOMPARE(view->font().family(), system.family());
        const int base = sm->fontSize();
        QVERIFY(press(sm, QKeySequence::ZoomIn));
        QVERIFY(press(sm, QKeySequence::ZoomIn));
        QCOMPARE(sm->fontSize(), base + 2);
        QVERIFY(press(sm, QKeySequence::ZoomOut));
        QCOMPARE(sm->fontSize(), base + 1);
        QCOMPARE(board_db.get(QStringLiteral("serialFontSize")).toInt(), base + 1);
        for (int i = 0; i < 100; i++)
            sm->zoom(-1);
        QCOMPARE(sm->fontSize(), int(SerialMonitorWindow::MIN_FONT_SIZE));
        sm->zoom(SerialMonitorWindow::MIN_FONT_SIZE + 3 - sm->fontSize());

        // Another monitor of the board starts at the kept size; the reset key forgets it.
        {
            SerialMonitorWindow again(monitor(), board);
            QCOMPARE(again.fontSize(), SerialMonitorWindow::MIN_FONT_SIZE + 3);
        }
        QVERIFY(press(sm, QKeySequence(QStringLiteral("Ctrl+0"))));
        QCOMPARE(sm->fontSize(), system.pointSize());
        QVERIFY(!board_db.get(QStringLiteral("serialFontSize")).isValid());
        sm->close();
        board->setDatabase(DatabaseInterface());
    }

    void genericSerialDeviceWithItsRate()
    {
        UpdaterWindow w;
        auto *others = child<QAction>(&w, "actionShowOtherDevices");
        others->setChecked(true);
        kel_virtual::UsbIdentity identity;
        identity.vid = 0x0403;
        identity.pid = 0x6001;
        identity.manufacturer = "FTDI";
        identity.product = "UART bridge";
        identity.serial = "U1";
        identity.location = "usb-1-9";
        auto dev = kel_virtual::UsbDevice::create(identity);
        auto ep = kel_virtual::SerialEndpoint::create();
        QVERIFY(dev && ep);
        dev->add_serial(dev->add_interface(0), ep);
        QVERIFY(kel_virtual::Bus::get().attach(dev));
        QTRY_VERIFY_WITH_TIMEOUT(w.currentBoard() != nullptr, WAIT_MS);

        SerialMonitorWindow *sm = openMonitor(w);
        QTRY_VERIFY_WITH_TIMEOUT(sm->connected(), WAIT_MS);
        QCOMPARE(ep->baudrate(), 115200u);
        auto *rate = child<QComboBox>(sm, "serialRateComboBox");
        QVERIFY(rate->isVisibleTo(sm));
        const int index = rate->findText(QStringLiteral("9600"));
        QVERIFY(index >= 0);
        rate->setCurrentIndex(index);
        emit rate->activated(index);
        QCOMPARE(w.currentBoard()->serialRate(), 9600u);
        QTRY_COMPARE_WITH_TIMEOUT(ep->baudrate(), 9600u, WAIT_MS);

        QVERIFY(ep->print("from the uart\n") > 0);
        QTRY_VERIFY_WITH_TIMEOUT(sm->text().contains("from the uart\n"), WAIT_MS);

        // Hidden from the list and shown again: the monitor lets go of the board and takes
        // up the one listed anew.
        others->setChecked(false);
        QVERIFY(sm->board() == nullptr);
        QVERIFY(sm->text().contains("--- Board disconnected ("));
        others->setChecked(true);
        QTRY_VERIFY_WITH_TIMEOUT(sm->board() != nullptr && sm->connected(), WAIT_MS);
        QCOMPARE(sm->board()->serialRate(), 9600u);
        QTRY_COMPARE_WITH_TIMEOUT(ep->baudrate(), 9600u, WAIT_MS);

        sm->close();
        others->setChecked(false);
        kel_virtual::Bus::get().detach(dev);
    }
};

int main(int argc, char *argv[])
{
    kel_log_set_handler(orb_libkel_log_handler, nullptr);
    registerOrbflashMetaTypes();
    // Dropped soon after an unplug, but not while a board re-enumerates.
    qputenv("ORBKIT_DROP_BOARD_DELAY", "1500");
    kel_virtual::Bus::get().enable();

    Orbflash app(argc, argv);
    TestSerialMonitor test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_serial_monitor.moc"
