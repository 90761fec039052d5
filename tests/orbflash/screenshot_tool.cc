// SPDX-License-Identifier: MIT
/* Renders the pictures of the documentation: the updater window idle and uploading, the
   log window, the serial monitor across an upload, and an upload to several boards,
   offscreen on virtual boards. Usage: orbflash_screenshots OUTPUT_DIR [dark]; "dark"
   renders them with a dark palette. */

#include <stdio.h>

#include <QAction>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QPalette>
#include <QPixmap>
#include <QStyleFactory>
#include <QProgressBar>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <libkel/libkel.h>
#include <kelsim/virtual_bus.h>
#include <kelsim/virtual_teensy.h>
#include <liborb/board.h>
#include <orbdeck/board.h>
#include <orbdeck/log_dialog.h>
#include <orbdeck/monitor.h>

#include "multi_upload_panel.h"
#include "orbflash.h"
#include "serial_monitor_window.h"
#include "updater_window.h"
#include "window_test_util.h"

namespace
{

using kel_virtual::TeensyShape;

// Draws the widget into a pixmap, which needs no visible screen, and prints the path and size. An
// empty picture or a failed write returns false.
bool save(QWidget *widget, const QString &path)
{
    QPixmap picture = widget->grab();
    if (picture.isNull() || !picture.save(path)) {
        fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    printf("%s (%dx%d)\n", qPrintable(path), picture.width(), picture.height());
    return true;
}

/* A dark palette, as dark desktop themes give. */
void useDarkPalette(QApplication &app)
{
    // Fusion draws with the palette it is given, whereas native styles may ignore parts of it.
    app.setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette dark;
    dark.setColor(QPalette::Window, QColor(45, 45, 48));
    dark.setColor(QPalette::WindowText, QColor(220, 220, 220));
    dark.setColor(QPalette::Base, QColor(30, 30, 30));
    dark.setColor(QPalette::AlternateBase, QColor(45, 45, 48));
    dark.setColor(QPalette::Text, QColor(220, 220, 220));
    dark.setColor(QPalette::Button, QColor(60, 60, 64));
    dark.setColor(QPalette::ButtonText, QColor(220, 220, 220));
    dark.setColor(QPalette::Highlight, QColor(38, 79, 120));
    dark.setColor(QPalette::HighlightedText, Qt::white);
    dark.setColor(QPalette::ToolTipBase, QColor(60, 60, 64));
    dark.setColor(QPalette::ToolTipText, QColor(220, 220, 220));
    app.setPalette(dark);
}

} // namespace

// One run makes the pictures in a fixed order, each step building on the boards and windows left
// by the one before. It returns 2 for a missing argument and 1 at the first step that fails or
// times out; pictures already written stay.
int main(int argc, char *argv[])
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    kel_log_set_handler(orb_libkel_log_handler, nullptr);
    registerOrbflashMetaTypes();
    // Comes before startMonitor(), so the monitor works on the virtual bus from the beginning.
    kel_virtual::Bus::get().enable();

    Orbflash app(argc, argv);
    // Applied before any window is created, so they all start out with these colors.
    if (argc > 2 && QByteArray(argv[2]) == "dark")
        useDarkPalette(app);
    // Needs the application object, hence its place after it. Missing fonts only bring a warning,
    // and the pictures are still made.
    if (QFontDatabase().families().isEmpty())
        fprintf(stderr, "warning: no font found, texts will be missing\n");
    if (!app.startMonitor())
        return 1;

    std::vector<std::shared_ptr<kel_virtual::VirtualTeensy>> boards;
    const std::pair<const char *, TeensyShape> plugged[] = {{"teensy3.2", TeensyShape::SERIAL},
                                                            {"teensylc", TeensyShape::BOOTLOADER}};
    uint32_t serial = 1234560;
    for (auto [model, shape] : plugged) {
        kel_virtual::TeensyOptions options;
        options.model = kel_virtual::find_teensy_model(model);
        options.shape = shape;
        // Raised before use, so each board gets its own number: 1234570 and 1234580 here, then
        // 1234590 for the board added later.
        options.serial = serial += 10;
        options.program = kel_virtual::TeensyProgram::HELLO;
        options.hello_interval = std::chrono::milliseconds(250);
        boards.push_back(kel_virtual::VirtualTeensy::create(options));
        if (!boards.back() || !boards.back()->plug())
            return 1;
    }

    UpdaterWindow window;
    window.show();
    // The monitor finds boards while the event loop runs. Both must be known and one selected,
    // because the steps below use the current board.
    if (!QTest::qWaitFor(
            [&]() { return app.monitor()->boardCount() == 2 && window.currentBoard(); }, 30000))
        return 1;
    // Gives the event loop time to finish layout and painting before the picture is taken.
    QTest::qWait(100);
    if (!save(&window, out + QStringLiteral("/orbflash-window.png")))
        return 1;

    // Deletes its directory when it goes out of scope, so it stays in main() to keep the image
    // available for both uploads.
    QTemporaryDir tmp;
    const QString image = tmp.filePath(QStringLiteral("blink.hex"));
    if (!window_test::writeLargeImage(
            QStringLiteral(ORBFLASH_SOURCE_DIR "/contrib/examples/teensy32_idle.hex"), image))
        return 1;
    // Answers with the image path at once, where a file dialog would wait for a user.
    window.setFileChooser(
        [&](QWidget *, const QString &, const QString &, const QString &) { return image; });

    // Grabbed from the progress signal itself, half way, whatever the speed of the upload.
    auto *bar = window.findChild<QProgressBar *>(QStringLiteral("taskProgress"));
    bool grabbed = false;
    QObject::connect(bar, &QProgressBar::valueChanged, &window, [&](int value) {
        // With a maximum of 0 or 1, half is 0 and any value would pass, so those are excluded.
        // With a maximum of 100, the first value of 50 or more takes the picture, once.
        if (!grabbed && bar->maximum() > 1 && value >= bar->maximum() / 2) {
            grabbed = true;
            save(&window, out + QStringLiteral("/orbflash-uploading.png"));
        }
    });
    // The serial monitor is open across the upload: the program's lines, the marker, and
    // the lines of the program started again.
    auto board = window.currentBoard();
    window.openSerialMonitor();
    SerialMonitorWindow *serial_monitor = window.serialMonitor(board->id());
    // The newline makes sure the line is complete, and keeps "hello 40" from matching.
    if (!serial_monitor ||
        !QTest::qWaitFor([&]() { return serial_monitor->text().contains("hello 4\n"); }, 30000))
        return 1;
    window.activateWindow();
    window.uploadNewToCurrent();
    // Status 0 is what a handle without a task gives, so this waits until the board has no upload
    // left. One that never passed half way leaves grabbed false and ends the run.
    if (!QTest::qWaitFor([&]() { return board->runningTask().status() == 0; }, 60000) || !grabbed)
        return 1;
    auto after_upload = [&]() {
        const QString text = serial_monitor->text();
        // Only the text after the last marker counts: "hello 3" was already printed before the
        // upload, so searching the whole text would succeed too early. Without a marker the index
        // is -1 and the wait goes on.
        int marker = text.lastIndexOf(QStringLiteral("--- Upload ("));
        return marker >= 0 && text.mid(marker).contains(QStringLiteral("hello 3\n"));
    };
    if (!QTest::qWaitFor(after_upload, 30000))
        return 1;
    serial_monitor->resize(560, 300);
    QTest::qWait(100);
    if (!save(serial_monitor, out + QStringLiteral("/orbflash-serial.png")))
        return 1;
    serial_monitor->close();

    LogDialog *log = app.logDialog();
    // Wider than its first size, as a reader of the log would make it.
    log->resize(640, 300);
    log->show();
    log->findChild<QTabWidget *>(QStringLiteral("tabWidget"))->setCurrentIndex(1);
    QTest::qWait(100);
    if (!save(log, out + QStringLiteral("/orbflash-log.png")))
        return 1;
    log->close();

    // Upload to all compatible boards: a second Teensy 3.2 joins; the Teensy LC does not
    // fit the image and is left alone. Grabbed while both boards are being written.
    kel_virtual::TeensyOptions options;
    options.model = kel_virtual::find_teensy_model("teensy3.2");
    options.shape = TeensyShape::BOOTLOADER;
    options.serial = serial += 10;
    boards.push_back(kel_virtual::VirtualTeensy::create(options));
    // The upload to all boards must not start before the monitor knows the third one, or only one
    // board would fit the image.
    if (!boards.back() || !boards.back()->plug() ||
        !QTest::qWaitFor([&]() { return app.monitor()->boardCount() == 3; }, 30000))
        return 1;
    window.findChild<QAction *>(QStringLiteral("actionUploadAll"))->trigger();
    auto both_half_way = [&]() {
        int writing = 0;
        for (int row = 0; row < window.multiUploadPanel()->boardCount(); row++) {
            // Looked up by row on every poll; a row without a bar gives null and is not counted.
            auto *row_bar =
                window.findChild<QProgressBar *>(QStringLiteral("multiUploadProgress%1").arg(row));
            // A bar past the mark keeps counting, so a faster board can wait for the slower one:
            // with a maximum of 90, any value from 30 up is enough.
            if (row_bar && row_bar->maximum() > 1 && row_bar->value() >= row_bar->maximum() / 3)
                writing++;
        }
        return writing == 2;
    };
    if (!QTest::qWaitFor(both_half_way, 60000))
        return 1;
    // Taken without the usual short wait, during which the uploads would move on.
    if (!save(&window, out + QStringLiteral("/orbflash-upload-all.png")))
        return 1;
    if (!QTest::qWaitFor([&]() { return window.multiUploadPanel()->done(); }, 60000))
        return 1;
    QTest::qWait(100);
    if (!save(&window, out + QStringLiteral("/orbflash-upload-all-done.png")))
        return 1;
    return 0;
}
