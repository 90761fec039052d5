// SPDX-License-Identifier: MIT
/*
 * Helpers of the Qt layer tests: the meta types that cross threads, a capture of every
 * board-library log line, virtual boards on the virtual bus and firmware files that a
 * virtual Teensy accepts.
 */

#ifndef ORBFLASH_TESTS_ORBDECK_TEST_UTIL_H
#define ORBFLASH_TESTS_ORBDECK_TEST_UTIL_H

#include <stdint.h>

#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <QFile>
#include <QMetaType>
#include <QString>
#include <QStringList>

#include <libkel/common.h>
#include <kelsim/virtual_bus.h>
#include <kelsim/virtual_teensy.h>
#include <liborb/board.h>

#include <orbdeck/descriptor_notifier.h>
#include <orbdeck/task.h>

namespace orbdeck_test
{

struct LogLine {
    orb_log_level level;
    QString text;
    QString ctx;
};

inline std::mutex &log_mutex()
{
    static std::mutex m;
    return m;
}

inline std::vector<LogLine> &log_lines()
{
    static std::vector<LogLine> lines;
    return lines;
}

inline void capture_handler(const orb_message_data *msg, void *)
{
    if (msg->type != ORB_MESSAGE_LOG)
        return;
    std::lock_guard<std::mutex> lock(log_mutex());
    log_lines().push_back({msg->log.level, QString::fromUtf8(msg->log.msg),
                           QString::fromUtf8(msg->ctx ? msg->ctx : "")});
}

/* What main() does before the application exists, plus a capture of the log lines. */
inline void setup_process()
{
    kel_log_set_handler(orb_libkel_log_handler, nullptr);
    orb_message_redirect(capture_handler, nullptr);
    qRegisterMetaType<orb_log_level>("orb_log_level");
    qRegisterMetaType<std::shared_ptr<void>>("std::shared_ptr<void>");
    qRegisterMetaType<orb_descriptor>("orb_descriptor");
    qRegisterMetaType<uint64_t>("uint64_t");
}

inline void clear_logs()
{
    std::lock_guard<std::mutex> lock(log_mutex());
    log_lines().clear();
}

/* Texts of the captured lines of level @level or more severe. */
inline QStringList logs(orb_log_level level = ORB_LOG_ERROR)
{
    std::lock_guard<std::mutex> lock(log_mutex());
    QStringList out;
    for (const LogLine &l : log_lines()) {
        if (l.level <= level)
            out.append(l.text);
    }
    return out;
}

inline std::shared_ptr<kel_virtual::VirtualTeensy>
plug_teensy(const char *model, kel_virtual::TeensyShape shape, uint32_t serial = 0)
{
    kel_virtual::TeensyOptions opts;
    opts.model = kel_virtual::find_teensy_model(model);
    opts.shape = shape;
    opts.serial = serial;
    std::string error;
    auto vt = kel_virtual::VirtualTeensy::create(opts, &error);
    if (vt && !vt->plug())
        vt.reset();
    return vt;
}

/* A USB serial device of no known board family, with a serial number. */
struct GenericDevice {
    std::shared_ptr<kel_virtual::UsbDevice> dev;
    std::shared_ptr<kel_virtual::SerialEndpoint> serial;

    bool plug(const std::string &location)
    {
        kel_virtual::UsbIdentity id;
        id.vid = 0x1234;
        id.pid = 0x5678;
        id.manufacturer = "Acme";
        id.product = "Widget";
        id.serial = "42";
        id.location = location;
        dev = kel_virtual::UsbDevice::create(id);
        serial = kel_virtual::SerialEndpoint::create();
        if (!dev || !serial)
            return false;
        dev->add_serial(dev->add_interface(0), serial);
        return kel_virtual::Bus::get().attach(dev);
    }
    ~GenericDevice()
    {
        if (dev)
            kel_virtual::Bus::get().detach(dev);
    }
};

/* @size pseudo-random bytes that the Teensy class identifies as a Teensy 3.1/3.2 image. */
inline std::vector<uint8_t> teensy32_image(size_t size, uint32_t seed)
{
    std::vector<uint8_t> image(size);
    std::mt19937 gen(seed);
    for (auto &b : image)
        b = (uint8_t)gen();
    auto put32 = [&](size_t off, uint32_t v) {
        for (int i = 0; i < 4; i++)
            image[off + i] = (uint8_t)(v >> (8 * i));
    };
    put32(4, 0x1BD);
    put32(0x3F0, 0x43F82);
    return image;
}

/* Writes @image at address 0 as an Intel HEX file (images below 64 KiB). */
inline bool write_ihex(const QString &path, const std::vector<uint8_t> &image)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray out;
    for (size_t off = 0; off < image.size(); off += 16) {
        size_t n = std::min<size_t>(16, image.size() - off);
        uint8_t sum = (uint8_t)(n + (off >> 8) + (off & 0xFF));
        QByteArray line = QByteArray(":") + QByteArray::number((int)n, 16).rightJustified(2, '0') +
                          QByteArray::number((int)off, 16).rightJustified(4, '0') + "00";
        for (size_t i = 0; i < n; i++) {
            line += QByteArray::number(image[off + i], 16).rightJustified(2, '0');
            sum = (uint8_t)(sum + image[off + i]);
        }
        line += QByteArray::number((uint8_t)(0x100 - sum) & 0xFF, 16).rightJustified(2, '0');
        out += line.toUpper() + "\n";
    }
    out += ":00000001FF\n";
    return file.write(out) == out.size();
}

} // namespace orbdeck_test

#endif
