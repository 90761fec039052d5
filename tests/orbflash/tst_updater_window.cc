// SPDX-License-Identifier: MIT
/* The updater window on the virtual bus: its form, the button and page states for each
   kind of board, an upload with its progress, the status bar and the shortcuts. */

#include <QAction>
#include <QComboBox>
#include <QDesktopServices>
#include <QLabel>
#include <QProgressBar>
#include <QStackedWidget>
#include <QStatusBar>
#include <QStatusTipEvent>
#include <QToolButton>
#include <QtTest>

#include <libkel/libkel.h>
#include <kelsim/virtual_bus.h>
#include <kelsim/virtual_teensy.h>
#include <liborb/board.h>
#include <orbdeck/board.h>
#include <orbdeck/log_dialog.h>
#include <orbdeck/monitor.h>

#include "orbflash.h"
#include "orbflash_config.h"
#include "updater_window.h"

using kel_virtual::TeensyShape;
using kel_virtual::VirtualTeensy;

namespace
{

// Limit in milliseconds for the QTRY_ waits below. They poll and go on as soon as their condition
// holds, so the long limit costs time only when a test is failing.
constexpr int WAIT_MS = 30000;
// The path is joined at compile time from adjacent string literals. It serves both as the image to
// upload and as the path the next file dialog is expected to start from.
const QString EXAMPLE_HEX =
    QStringLiteral(ORBFLASH_SOURCE_DIR "/contrib/examples/teensy32_idle.hex");

/* Receives the addresses handed to QDesktopServices::openUrl. */
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    // Kept in order of arrival and with repeats, because helpAddresses compares the whole list.
    QList<QUrl> urls;
public slots:
    // This has to stay a slot with this name: setUrlHandler is given the string "open" and calls
    // it through the meta-object, so a rename would still compile.
    void open(const QUrl &url) { urls << url; }
};

} // namespace

// QtTest runs the private slots in the order they are declared. They share one Orbflash instance
// and its monitor, so each test makes its own window, plugs its own devices and leaves it to
// cleanup to empty the bus. What a window does is checked from both ends: through its widgets,
// found by object name, and through the counters of the virtual board.
class TestUpdaterWindow : public QObject
{
    Q_OBJECT

    std::vector<std::shared_ptr<VirtualTeensy>> teensies_;
    // These were attached to the bus by hand, so cleanup detaches them by hand. For the boards in
    // teensies_ it only drops the references.
    std::vector<std::shared_ptr<kel_virtual::UsbDevice>> devices_;

    static Monitor *monitor() { return Orbflash::instance()->monitor(); }

    // Looks a widget or action up by type and object name, at any depth below the window. The
    // names are the link to the form: renaming an object there breaks the tests when they run, not
    // when they compile.
    template <typename T> static T *child(UpdaterWindow &w, const char *name)
    {
        T *obj = w.findChild<T *>(QLatin1String(name));
        Q_ASSERT(obj);
        return obj;
    }

    /* Both commands, as buttons and as actions, are in the same state. */
    static bool commands(UpdaterWindow &w, bool upload, bool reset)
    {
        // False as well when a button and its action disagree, so a failed check for (true, true)
        // does not mean that (false, false) holds.
        return child<QToolButton>(w, "uploadButton")->isEnabled() == upload &&
               child<QAction>(w, "actionUpload")->isEnabled() == upload &&
               child<QToolButton>(w, "resetButton")->isEnabled() == reset &&
               child<QAction>(w, "actionReset")->isEnabled() == reset;
    }
    // Page 0 is the idle page, page 1 the one with the progress bar.
    static int page(UpdaterWindow &w)
    {
        return child<QStackedWidget>(w, "stackedWidget")->currentIndex();
    }

    // Puts a virtual Teensy on the bus and keeps a reference in teensies_, so that it stays until
    // cleanup even if the test lets go of its own pointer. The result is null when no board could
    // be created. A board that was created but did not plug is returned without being kept, and
    // the test notices at its first wait for it.
    std::shared_ptr<VirtualTeensy> plug(const char *model, TeensyShape shape, uint32_t serial)
    {
        kel_virtual::TeensyOptions options;
        options.model = kel_virtual::find_teensy_model(model);
        options.shape = shape;
        options.serial = serial;
        auto vt = VirtualTeensy::create(options);
        if (vt && vt->plug())
            teensies_.push_back(vt);
        return vt;
    }

    /* A plain USB serial adapter: the Generic class lists it with the serial capability. */
    void plugSerialAdapter(const char *product, const char *serial)
    {
        kel_virtual::UsbIdentity identity;
        identity.vid = 0x0403;
        identity.pid = 0x6001;
        identity.manufacturer = "FTDI";
        identity.product = product;
        identity.serial = serial;
        identity.location = "usb-1-9";
        auto dev = kel_virtual::UsbDevice::create(identity);
        // A failing QVERIFY returns from this helper only. The test is marked as failed, but the
        // caller goes on to its next line.
        QVERIFY(dev);
        auto ep = kel_virtual::SerialEndpoint::create();
        QVERIFY(ep);
        // The interface and its endpoint are added before the device is attached, so it is
        // complete when it appears on the bus.
        dev->add_serial(dev->add_interface(0), ep);
        QVERIFY(kel_virtual::Bus::get().attach(dev));
        devices_.push_back(dev);
    }

private slots:
    // Runs once before the first test. The bus has to be empty here, since the tests count boards
    // and rows from zero.
    void initTestCase()
    {
        QVERIFY(Orbflash::instance()->startMonitor());
        QCOMPARE(monitor()->boardCount(), 0u);
    }

    // Runs after each test, a failed one too.
    void cleanup()
    {
        // The test's own pointers are out of scope by now, so these were the last references held
        // by the tests.
        teensies_.clear();
        for (auto &dev : devices_)
            kel_virtual::Bus::get().detach(dev);
        devices_.clear();
        // The monitor keeps a board listed for a while after it has left the bus (see the delay
        // set in main). Without this wait the next window would start with a leftover row and
        // might select it.
        QTRY_COMPARE_WITH_TIMEOUT(monitor()->boardCount(), 0u, WAIT_MS);
    }

    void form()
    {
        UpdaterWindow w;
        w.show();
        // The button sizes compared below are the result of the layout, which is only settled once
        // the window is on screen.
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QCOMPARE(w.windowTitle(), QStringLiteral("Orbflash"));
        QVERIFY(!w.windowIcon().isNull());
        for (const char *name : {"uploadButton", "resetButton"}) {
            auto *button = child<QToolButton>(w, name);
            // 64 x 60, or what the label and icon need when a font needs more (see the
            // scaling test).
            QCOMPARE(button->minimumSize(), button->sizeHint().expandedTo(QSize(64, 60)));
            // Being exactly at the minimum shows that the layout does not stretch the buttons.
            QCOMPARE(button->size(), button->minimumSize());
            QCOMPARE(button->iconSize(), QSize(32, 32));
            QCOMPARE(button->toolButtonStyle(), Qt::ToolButtonTextUnderIcon);
            QVERIFY(!button->icon().isNull());
        }
        auto *combo = child<QComboBox>(w, "boardComboBox");
        QCOMPARE(combo->minimumContentsLength(), 14);
        QCOMPARE(combo->sizeAdjustPolicy(), QComboBox::AdjustToMinimumContentsLengthWithIcon);
        auto *bar = child<QProgressBar>(w, "taskProgress");
        QCOMPARE(bar->value(), 24);
        QVERIFY(!bar->isTextVisible());
        // No ":/logo" in the collection: the label stays empty.
        QVERIFY(child<QLabel>(w, "logoLabel")->pixmap(Qt::ReturnByValue).isNull());

        // The form's red status bar colours are the error line's.
        const QPalette palette = child<QLabel>(w, "errorLabel")->palette();
        // A palette holds one colour for each state group, so the label in an inactive window and
        // the disabled label are checked separately.
        QCOMPARE(palette.color(QPalette::Active, QPalette::WindowText), QColor(255, 0, 0));
        QCOMPARE(palette.color(QPalette::Inactive, QPalette::WindowText), QColor(255, 0, 0));
        QCOMPARE(palette.color(QPalette::Disabled, QPalette::WindowText), QColor(120, 120, 120));

        // Only the key bindings are compared here; shortcutsTriggerCommands presses the keys.
        const std::pair<const char *, const char *> shortcuts[] = {
            {"actionUpload", "Ctrl+U"}, {"actionReset", "Ctrl+R"}, {"actionQuit", "Ctrl+Q"}};
        for (auto [name, keys] : shortcuts)
            QCOMPARE(child<QAction>(w, name)->shortcut(), QKeySequence(QLatin1String(keys)));
    }

    void noBoard()
    {
        UpdaterWindow w;
        QCOMPARE(child<QComboBox>(w, "boardComboBox")->count(), 0);
        QCOMPARE(page(w), 0);
        QVERIFY(commands(w, false, false));
        QVERIFY(!w.currentBoard());
        // Commands without a board do nothing.
        w.uploadNewToCurrent();
        // Nothing is checked after these two calls: the test passes when both return normally with
        // no board selected.
        w.resetCurrent();
    }

    // Supplies the rows for boardStates, which QtTest runs once for each of them. The column names
    // must match the QFETCH names there. The shape travels as an int, a type QVariant knows, and
    // is cast back on use.
    void boardStates_data()
    {
        QTest::addColumn<QString>("model");
        QTest::addColumn<int>("shape");
        QTest::addColumn<QString>("description");
        QTest::addColumn<bool>("enabled");
        QTest::newRow("bootloader")
            << "teensylc" << int(TeensyShape::BOOTLOADER) << "HalfKay" << true;
        QTest::newRow("running serial")
            << "teensy3.2" << int(TeensyShape::SERIAL) << "USB Serial" << true;
        QTest::newRow("running seremu")
            << "teensy3.2" << int(TeensyShape::SEREMU) << "Keyboard/Mouse/Joystick" << true;
    }
    void boardStates()
    {
        QFETCH(QString, model);
        QFETCH(int, shape);
        QFETCH(QString, description);
        QFETCH(bool, enabled);

        UpdaterWindow w;
        // The window exists before the board, so this covers a board that arrives while the window
        // is open. The temporary from toUtf8() lives until the end of the statement, long enough
        // for the call.
        auto vt = plug(model.toUtf8().constData(), TeensyShape(shape), 12340);
        QVERIFY(vt);
        // Plugging a first board selects it.
        QTRY_VERIFY_WITH_TIMEOUT(w.currentBoard() != nullptr, WAIT_MS);
        QTRY_VERIFY_WITH_TIMEOUT(commands(w, enabled, enabled), WAIT_MS);
        QCOMPARE(page(w), 0);

        auto board = w.currentBoard();
        auto *combo = child<QComboBox>(w, "boardComboBox");
        QCOMPARE(board->description(), description);
        // The text is model, serial number and state joined by middle dots: the first data row
        // ends in "12340 · bootloader", the other two in "12340 · running".
        QCOMPARE(combo->itemText(0),
                 board->modelName() + " \u00b7 12340 \u00b7 " +
                     (shape == int(TeensyShape::BOOTLOADER) ? "bootloader" : "running"));
        // The status icon still comes from the board list.
        QVERIFY(!combo->itemIcon(0).isNull());

        // Unplugging the board leaves the commands disabled once it is gone.
        vt->unplug();
        QTRY_VERIFY_WITH_TIMEOUT(commands(w, false, false), WAIT_MS);
    }

    void genericSerialDevice()
    {
        // The filter belongs to the shared monitor and outlives this window, so the test has to
        // turn it on again for those that follow.
        monitor()->setIgnoreGeneric(false);
        UpdaterWindow w;
        // A description with a place marker is shown as it is.
        plugSerialAdapter("Adapter %2", "A5");
        QTRY_VERIFY_WITH_TIMEOUT(w.currentBoard() != nullptr, WAIT_MS);
        // With a text built by chained QString::arg() calls on "%1 · %2 · %3", the %2 in the
        // product name would be filled in too, giving "Adapter A5 · A5 · available".
        QCOMPARE(child<QComboBox>(w, "boardComboBox")->itemText(0),
                 QStringLiteral("Adapter %2 \u00b7 A5 \u00b7 available"));
        QVERIFY(w.currentBoard()->hasCapability(ORB_BOARD_CAPABILITY_SERIAL));
        // The serial capability alone enables neither command.
        QVERIFY(commands(w, false, false));

        // Turning the filter back on removes the row and with it the selection.
        monitor()->setIgnoreGeneric(true);
        // Compared without a wait: the filter has to take effect within the call that sets it.
        QCOMPARE(monitor()->boardCount(), 0u);
        QVERIFY(!w.currentBoard());
        QVERIFY(commands(w, false, false));
        QCOMPARE(page(w), 0);
    }

    void uploadShowsProgressThenIdle()
    {
        UpdaterWindow w;
        w.show();
        auto vt = plug("teensy3.2", TeensyShape::SERIAL, 43210);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(commands(w, true, true), WAIT_MS);

        QStringList asked;
        // Stands in for the file dialog and records what it was asked. With any other parent than
        // this window it returns an empty string, which counts as a cancelled dialog, so the
        // upload would never start.
        w.setFileChooser(
            [&](QWidget *parent, const QString &title, const QString &dir, const QString &filter) {
                asked << title << dir << filter;
                return parent == &w ? EXAMPLE_HEX : QString();
            });
        auto *bar = child<QProgressBar>(w, "taskProgress");
        // Both spies are in place before the click, so the first change of value or page is not
        // missed.
        QSignalSpy values(bar, &QProgressBar::valueChanged);
        QSignalSpy pages(child<QStackedWidget>(w, "stackedWidget"),
                         &QStackedWidget::currentChanged);

        // click() returns after the handlers have run, so the dialog's arguments can be compared
        // at once. The directory is empty because this board has no firmware yet.
        child<QToolButton>(w, "uploadButton")->click();
        QCOMPARE(asked, (QStringList{"Select a firmware for this device", "",
                                     "Binary Files (*.elf *.hex);;All Files (*)"}));
        // The task is pending at once: both commands are off until it has finished.
        QVERIFY(commands(w, false, false));
        QTRY_COMPARE_WITH_TIMEOUT(page(w), 1, WAIT_MS);

        // The pointer is taken while the upload is going on. The board leaves the bus and comes
        // back meanwhile, and the same object has to remain in use.
        auto board = w.currentBoard();
        QTRY_VERIFY_WITH_TIMEOUT(board->runningTask().status() == 0 && commands(w, true, true),
                                 WAIT_MS);
        QTRY_COMPARE_WITH_TIMEOUT(page(w), 0, WAIT_MS);
        // The board's firmware name is the file name alone, while the next dialog gets the full
        // path.
        QCOMPARE(board->firmwareName(), QStringLiteral("teensy32_idle.hex"));

        // Page 1 showed the written blocks, up to the whole image.
        QVERIFY(pages.count() >= 2);
        QVERIFY(values.count() > 1);
        // The last value sent is compared with the maximum the bar has now, so the bar must end
        // full and keep its range after the page is hidden.
        QCOMPARE(values.last().at(0).toInt(), bar->maximum());
        // With a maximum of 0 the comparison above could pass as 0 == 0 without any progress.
        QVERIFY(bar->maximum() > 0);

        // The next dialog starts in the firmware just uploaded.
        asked.clear();
        w.setFileChooser([&](QWidget *, const QString &, const QString &dir, const QString &) {
            asked << dir;
            return QString();
        });
        w.uploadNewToCurrent();
        QCOMPARE(asked, QStringList{EXAMPLE_HEX});
    }

    void selectingAnIdleBoardHidesAnotherBoardsProgress()
    {
        UpdaterWindow w;
        auto busy = plug("teensy3.2", TeensyShape::SERIAL, 81110);
        auto idle = plug("teensylc", TeensyShape::BOOTLOADER, 82220);
        QVERIFY(busy && idle);
        auto *combo = child<QComboBox>(w, "boardComboBox");
        QTRY_COMPARE_WITH_TIMEOUT(combo->count(), 2, WAIT_MS);
        // The order of the rows is not assumed: each board is found by its serial number, and -1
        // marks one that was not found.
        int busy_row = -1, idle_row = -1;
        for (int row = 0; row < combo->count(); row++) {
            // The spaces around the number match those next to the middle dots, so it is found
            // only as a whole field.
            if (combo->itemText(row).contains(QLatin1String(" 81110 ")))
                busy_row = row;
            else if (combo->itemText(row).contains(QLatin1String(" 82220 ")))
                idle_row = row;
        }
        QVERIFY(busy_row >= 0 && idle_row >= 0);

        combo->setCurrentIndex(busy_row);
        QTRY_VERIFY_WITH_TIMEOUT(commands(w, true, true), WAIT_MS);
        w.setFileChooser([&](QWidget *, const QString &, const QString &, const QString &) {
            return EXAMPLE_HEX;
        });
        w.uploadNewToCurrent();
        // The selection changes only after the progress page has been seen, otherwise page 0 below
        // would prove nothing.
        QTRY_COMPARE_WITH_TIMEOUT(page(w), 1, WAIT_MS);

        // The other board runs nothing: no progress bar, whatever the first one still does.
        combo->setCurrentIndex(idle_row);
        // No wait here: changing the selection must switch the page and the commands before
        // setCurrentIndex returns.
        QCOMPARE(page(w), 0);
        QVERIFY(commands(w, true, true));

        // Back on the first board once it is done: idle, no progress bar either.
        auto board = Monitor::boardFromModel(combo->model(), combo->model()->index(busy_row, 0));
        QVERIFY(board);
        QTRY_VERIFY_WITH_TIMEOUT(board->runningTask().status() == 0, WAIT_MS);
        combo->setCurrentIndex(busy_row);
        QCOMPARE(page(w), 0);
    }

    void cancelledDialogStartsNothing()
    {
        UpdaterWindow w;
        auto vt = plug("teensy3.2", TeensyShape::SERIAL, 55550);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(commands(w, true, true), WAIT_MS);
        int calls = 0;
        w.setFileChooser([&](QWidget *, const QString &, const QString &, const QString &) {
            calls++;
            return QString();
        });
        w.uploadNewToCurrent();
        QCOMPARE(calls, 1);
        QCOMPARE(w.currentBoard()->runningTask().status(), 0);
        QVERIFY(commands(w, true, true));
        // Counted by the virtual board itself: the cancelled dialog did not even ask it to reboot
        // into its bootloader.
        QCOMPARE(vt->reboot_requests(), 0u);
    }

    void failedUploadReportsInErrorLine()
    {
        UpdaterWindow w;
        // A board already in its bootloader needs no reboot first, so the count of accepted
        // reports below tells directly whether any data was sent.
        auto vt = plug("teensylc", TeensyShape::BOOTLOADER, 66660);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(commands(w, true, true), WAIT_MS);
        // The name must not exist in the temporary directory, as the test relies on the file
        // failing to load.
        const QString missing = QDir::temp().filePath(QStringLiteral("orbflash-no-such-file.hex"));
        w.setFileChooser(
            [&](QWidget *, const QString &, const QString &, const QString &) { return missing; });
        w.uploadNewToCurrent();
        QTRY_VERIFY_WITH_TIMEOUT(w.errorText().contains(missing), WAIT_MS);
        // Shown once, whole: the status bar does not repeat it.
        QVERIFY(!w.statusBar()->currentMessage().contains(missing));
        QVERIFY(commands(w, true, true));
        QCOMPARE(vt->accepted_reports(), 0u);
    }

    void shortcutsTriggerCommands()
    {
        UpdaterWindow w;
        w.show();
        // Shortcuts need the active window, so being exposed is not enough here.
        QVERIFY(QTest::qWaitForWindowActive(&w));
        auto vt = plug("teensylc", TeensyShape::BOOTLOADER, 77770);
        QVERIFY(vt);
        QTRY_VERIFY_WITH_TIMEOUT(commands(w, true, true), WAIT_MS);

        int chooser_calls = 0;
        w.setFileChooser([&](QWidget *, const QString &, const QString &, const QString &) {
            chooser_calls++;
            return QString();
        });
        QTest::keyClick(&w, Qt::Key_U, Qt::ControlModifier);
        QCOMPARE(chooser_calls, 1);

        QTest::keyClick(&w, Qt::Key_R, Qt::ControlModifier);
        QTRY_COMPARE_WITH_TIMEOUT(vt->reset_count(), 1u, WAIT_MS);
        // The reset makes the board leave the bus and return. currentBoard() is tested before it
        // is used because there may be no selection in between.
        QTRY_VERIFY_WITH_TIMEOUT(commands(w, true, true) && w.currentBoard() &&
                                     w.currentBoard()->runningTask().status() == 0,
                                 WAIT_MS);

        // Counts the trigger of the action and nothing that follows from it.
        QSignalSpy quit(child<QAction>(w, "actionQuit"), &QAction::triggered);
        QTest::keyClick(&w, Qt::Key_Q, Qt::ControlModifier);
        QCOMPARE(quit.count(), 1);
    }

    void logActionShowsLogWindow()
    {
        UpdaterWindow w;
        // The log window belongs to the application, not to w, so the test closes it again to
        // leave it hidden for others.
        LogDialog *log = Orbflash::instance()->logDialog();
        QVERIFY(!log->isVisible());
        child<QAction>(w, "actionOpenLog")->trigger();
        QVERIFY(log->isVisible());
        log->close();
        QVERIFY(!log->isVisible());
    }

    void errorsStayInErrorLine()
    {
        UpdaterWindow w;
        // The error is reported to the application, not to the window, which has to pick it up
        // from there. The context string is not part of the line shown.
        Orbflash::instance()->reportError(QStringLiteral("Board refused"), QStringLiteral("ctx"));
        QCOMPARE(w.errorText(), QStringLiteral("Board refused"));
        // Read out as itself, not as "Last error".
        QCOMPARE(child<QLabel>(w, "errorLabel")->accessibleName(), QStringLiteral("Board refused"));
        QVERIFY(w.statusBar()->currentMessage().isEmpty());
        // Hovering menu entries replaces nothing that the status bar shows.
        w.statusBar()->showMessage(QStringLiteral("1 board updated"));
        // A QMainWindow normally answers this event by showing the tip in its status bar, which
        // would replace the message set above. sendEvent delivers it before returning.
        QStatusTipEvent tip(QStringLiteral("Upload a firmware"));
        QCoreApplication::sendEvent(&w, &tip);
        QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("1 board updated"));
        // Debug lines reach neither.
        Orbflash::instance()->reportDebug(QStringLiteral("just saying"));
        QCOMPARE(w.errorText(), QStringLiteral("Board refused"));
        QCOMPARE(w.statusBar()->currentMessage(), QStringLiteral("1 board updated"));
    }

    void helpAddresses()
    {
        UrlRecorder recorder;
        // URL handlers apply to the whole process. Both schemes are covered, so whichever the
        // configured addresses use, they are recorded and no browser opens.
        QDesktopServices::setUrlHandler(QStringLiteral("https"), &recorder, "open");
        QDesktopServices::setUrlHandler(QStringLiteral("http"), &recorder, "open");
        UpdaterWindow w;
        child<QAction>(w, "actionWebsite")->trigger();
        child<QAction>(w, "actionReportBug")->trigger();
        // Removed before the comparison, because a failing QCOMPARE returns at once and would skip
        // this, while the recorder goes away with the function.
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QCOMPARE(recorder.urls, (QList<QUrl>{QUrl(QStringLiteral(ORBFLASH_WEBSITE_URL)),
                                             QUrl(QStringLiteral(ORBFLASH_BUGREPORT_URL))}));
    }
};

// The order matters: log handler, meta types, environment and virtual bus are all set up before
// the application object exists, and the monitor starts later still, in initTestCase.
int main(int argc, char *argv[])
{
    kel_log_set_handler(orb_libkel_log_handler, nullptr);
    registerOrbflashMetaTypes();
    // Boards that leave the bus go from the list soon, but not while they re-enumerate.
    qputenv("ORBKIT_DROP_BOARD_DELAY", "1500");
    // Enabled before the monitor starts, so that it finds the virtual bus from the beginning.
    kel_virtual::Bus::get().enable();

    // Created before the tests run, since they reach the monitor and the log window through
    // Orbflash::instance().
    Orbflash app(argc, argv);
    TestUpdaterWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_updater_window.moc"
