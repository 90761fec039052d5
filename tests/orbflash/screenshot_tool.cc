/* Renders the pictures of the documentation: the updater window idle and uploading, and
   the log window, offscreen on virtual boards. Usage: orbflash_screenshots OUTPUT_DIR */

#include <stdio.h>

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QPixmap>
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

#include "orbflash.h"
#include "updater_window.h"

namespace
{

using kel_virtual::TeensyShape;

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

/* A Teensy 3.2 program large enough for the progress bar to be seen: the example's vector
   table and flash configuration, then filler code, as Intel HEX. */
bool writeLargeImage(const QString &example, const QString &path)
{
    orb_firmware *fw = nullptr;
    if (orb_firmware_load(example.toLocal8Bit().constData(), nullptr, &fw) < 0)
        return false;
    QByteArray image(reinterpret_cast<const char *>(fw->image), int(fw->size));
    orb_firmware_unref(fw);
    while (image.size() < 96 * 1024)
        image.append("\x00\xBF", 2); // nop

    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Text))
        return false;
    auto record = [&](uint32_t address, uint8_t type, const QByteArray &data) {
        QByteArray body;
        body.append(char(data.size()));
        body.append(char(address >> 8));
        body.append(char(address));
        body.append(char(type));
        body.append(data);
        uint8_t sum = 0;
        for (char c : body)
            sum = uint8_t(sum + uint8_t(c));
        body.append(char(uint8_t(-sum)));
        file.write(":" + body.toHex().toUpper() + "\n");
    };
    for (int offset = 0; offset < image.size(); offset += 16) {
        if (offset % 0x10000 == 0) {
            QByteArray upper;
            upper.append(char(offset >> 24));
            upper.append(char(offset >> 16));
            record(0, 4, upper);
        }
        record(uint32_t(offset), 0, image.mid(offset, 16));
    }
    record(0, 1, QByteArray());
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const QString out = QString::fromLocal8Bit(argv[1]);
    kel_log_set_handler(orb_libkel_log_handler, nullptr);
    registerOrbflashMetaTypes();
    kel_virtual::Bus::get().enable();

    Orbflash app(argc, argv);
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
        options.serial = serial += 10;
        boards.push_back(kel_virtual::VirtualTeensy::create(options));
        if (!boards.back() || !boards.back()->plug())
            return 1;
    }

    UpdaterWindow window;
    window.show();
    if (!QTest::qWaitFor(
            [&]() { return app.monitor()->boardCount() == 2 && window.currentBoard(); }, 30000))
        return 1;
    QTest::qWait(100);
    if (!save(&window, out + QStringLiteral("/orbflash-window.png")))
        return 1;

    QTemporaryDir tmp;
    const QString image = tmp.filePath(QStringLiteral("blink.hex"));
    if (!writeLargeImage(QStringLiteral(ORBFLASH_SOURCE_DIR "/contrib/examples/teensy32_idle.hex"),
                         image))
        return 1;
    window.setFileChooser(
        [&](QWidget *, const QString &, const QString &, const QString &) { return image; });

    // Grabbed from the progress signal itself, half way, whatever the speed of the upload.
    auto *bar = window.findChild<QProgressBar *>(QStringLiteral("taskProgress"));
    bool grabbed = false;
    QObject::connect(bar, &QProgressBar::valueChanged, &window, [&](int value) {
        if (!grabbed && bar->maximum() > 0 && value >= bar->maximum() / 2) {
            grabbed = true;
            save(&window, out + QStringLiteral("/orbflash-uploading.png"));
        }
    });
    window.uploadNewToCurrent();
    auto board = window.currentBoard();
    if (!QTest::qWaitFor([&]() { return board->runningTask().status() == 0; }, 60000) || !grabbed)
        return 1;

    LogDialog *log = app.logDialog();
    // Wider than its first size, as a reader of the log would make it.
    log->resize(640, 300);
    log->show();
    log->findChild<QTabWidget *>(QStringLiteral("tabWidget"))->setCurrentIndex(1);
    QTest::qWait(100);
    if (!save(log, out + QStringLiteral("/orbflash-log.png")))
        return 1;
    return 0;
}
