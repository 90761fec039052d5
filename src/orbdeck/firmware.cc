// SPDX-License-Identifier: MIT
/* Firmware handles on loaded images. */

#include "firmware.h"

Firmware::~Firmware()
{
    orb_firmware_unref(fw_);
}

std::shared_ptr<Firmware> Firmware::load(const QString &filename)
{
    orb_firmware *fw = nullptr;
    int r = orb_firmware_load(filename.toLocal8Bit().constData(), nullptr, &fw);
    if (r < 0)
        return nullptr;

    /* The constructor is private, so make_shared cannot reach it. */
    std::unique_ptr<Firmware> owner;
    try {
        owner.reset(new Firmware(fw));
    } catch (...) {
        orb_firmware_unref(fw);
        throw;
    }
    return std::shared_ptr<Firmware>(std::move(owner));
}

QString Firmware::name() const
{
    return QString::fromUtf8(fw_->name);
}

QString Firmware::filename() const
{
    return QString::fromUtf8(fw_->filename);
}
