// SPDX-License-Identifier: MIT
/*
 * Helpers of the updater window tests: virtual Teensy boards with a talking program, the
 * window's children by object name, the text a widget shows, and the flash of a board
 * compared with a file.
 */

#ifndef ORBFLASH_TESTS_WINDOW_TEST_UTIL_H
#define ORBFLASH_TESTS_WINDOW_TEST_UTIL_H

#include <memory>

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QTextDocument>
#include <QWidget>

#include <kelsim/virtual_teensy.h>
#include <liborb/board.h>

namespace window_test
{

constexpr int WAIT_MS = 30000;

inline std::shared_ptr<kel_virtual::VirtualTeensy>
plug(const char *model, kel_virtual::TeensyShape shape, uint32_t serial,
     kel_virtual::TeensyProgram program = kel_virtual::TeensyProgram::SILENT, int hello_ms = 1000)
{
    kel_virtual::TeensyOptions options;
    options.model = kel_virtual::find_teensy_model(model);
    options.shape = shape;
    options.serial = serial;
    options.program = program;
    options.hello_interval = std::chrono::milliseconds(hello_ms);
    auto vt = kel_virtual::VirtualTeensy::create(options);
    if (vt && !vt->plug())
        vt.reset();
    return vt;
}

template <typename T> T *child(QWidget *w, const char *name)
{
    T *obj = w->findChild<T *>(QLatin1String(name));
    Q_ASSERT(obj);
    return obj;
}

/* What a widget shows for @text in @format: Qt::AutoText (labels, tool tips, message
   boxes) reads it as markup when it looks like markup. */
inline QString shownText(const QString &text, Qt::TextFormat format = Qt::AutoText)
{
    if (format == Qt::PlainText || (format == Qt::AutoText && !Qt::mightBeRichText(text)))
        return text;
    QTextDocument doc;
    doc.setHtml(text);
    return doc.toPlainText();
}

/* The image of @path as the board library loads it. */
inline QByteArray image(const QString &path)
{
    orb_firmware *fw = nullptr;
    if (orb_firmware_load(path.toLocal8Bit().constData(), nullptr, &fw) < 0)
        return QByteArray();
    QByteArray out(reinterpret_cast<const char *>(fw->image), int(fw->size));
    orb_firmware_unref(fw);
    return out;
}

/* The board's flash starts with the image of @path. */
inline bool flashHolds(const kel_virtual::VirtualTeensy &vt, const QString &path)
{
    const QByteArray expected = image(path);
    const std::vector<uint8_t> flash = vt.flash();
    return !expected.isEmpty() && flash.size() >= (size_t)expected.size() &&
           QByteArray(reinterpret_cast<const char *>(flash.data()), expected.size()) == expected;
}

/* A Teensy 3.2 program large enough for the progress bar to be seen: the example's vector
   table and flash configuration, then filler code, as Intel HEX. */
inline bool writeLargeImage(const QString &example, const QString &path)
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

} // namespace window_test

#endif
