// SPDX-License-Identifier: MIT
/* orb upload: options of the command, shared with the commands built on it. */

#ifndef ORB_UPLOAD_H
#define ORB_UPLOAD_H

#include <string>
#include <vector>

#include <liborb/board.h>

#include "serial_monitor.h"

namespace orbcli
{

struct UploadOptions {
    std::vector<std::string> files;
    bool noreset = false;
    bool nocheck = false;
    bool wait = false;
    /* --monitor: stay as orb monitor on the boards afterwards. */
    bool monitor = false;
    MonitorOptions monitor_options;
    /* --check REGEX: the boot check; empty for none. */
    std::string check;
    /* --watch: station mode; --skip-done: once per serial number. */
    bool watch = false;
    bool skip_done = false;
    /* --retries N: attempts after a failed transfer. */
    unsigned int retries = 0;

    int flags() const;
};

/* Loaded firmware candidates, released with the list. */
class FirmwareList
{
public:
    FirmwareList() = default;
    ~FirmwareList();
    FirmwareList(const FirmwareList &) = delete;
    FirmwareList &operator=(const FirmwareList &) = delete;

    /* Loads every file; false on the first failure (reported by the library). */
    bool load(const std::vector<std::string> &files);

    orb_firmware **data() { return fws_.data(); }
    unsigned int size() const { return (unsigned int)fws_.size(); }

private:
    std::vector<orb_firmware *> fws_;
};

} // namespace orbcli

#endif
