// SPDX-License-Identifier: MIT
/*
 * Firmware: a shared handle holding one reference on a loaded firmware image
 * (orb_firmware). The only way to get one is Firmware::load().
 */

#ifndef ORBDECK_FIRMWARE_H
#define ORBDECK_FIRMWARE_H

#include <memory>

#include <QString>

#include <liborb/board.h>

class Firmware : public std::enable_shared_from_this<Firmware>
{
public:
    ~Firmware();
    Firmware(const Firmware &) = delete;
    Firmware &operator=(const Firmware &) = delete;

    /*
     * Loads @filename (format chosen from its extension) with orb_firmware_load. Returns an
     * empty pointer on failure: the library has reported the error, and its text is left as
     * orb_error_last_message() on the calling thread.
     */
    static std::shared_ptr<Firmware> load(const QString &filename);

    /* The image; the handle keeps its reference. */
    orb_firmware *fw() const { return fw_; }
    /* Display name (last path component) and path of the image. */
    QString name() const;
    QString filename() const;

private:
    explicit Firmware(orb_firmware *fw) : fw_(fw) {}

    orb_firmware *fw_;
};

#endif
