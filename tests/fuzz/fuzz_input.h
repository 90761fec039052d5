// SPDX-License-Identifier: MIT
// Helpers of the fuzz targets: silence the libraries' messages and hand an input to a
// loader that opens files by path.

#ifndef ORBFLASH_FUZZ_INPUT_H
#define ORBFLASH_FUZZ_INPUT_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <libkel/common.h>
#include <liborb/common.h>
#include <liborb/firmware.h>

namespace orbfw_fuzz
{

inline void drop_orb_message(const orb_message_data *, void *) {}
inline void drop_kel_message(kel_log_level, int, const char *, void *) {}

inline void silence()
{
    orb_message_redirect(drop_orb_message, nullptr);
    kel_log_set_handler(drop_kel_message, nullptr);
}

// An in-memory file holding the input, reachable by a path as the loaders need.
class MemoryFile
{
public:
    MemoryFile(const uint8_t *data, size_t size)
    {
        fd_ = memfd_create("fuzz-input", MFD_CLOEXEC);
        if (fd_ < 0)
            return;
        size_t done = 0;
        while (done < size) {
            ssize_t r = write(fd_, data + done, size - done);
            if (r <= 0)
                break;
            done += static_cast<size_t>(r);
        }
        snprintf(path_, sizeof(path_), "/proc/self/fd/%d", fd_);
    }
    ~MemoryFile()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    MemoryFile(const MemoryFile &) = delete;
    MemoryFile &operator=(const MemoryFile &) = delete;

    bool ok() const { return fd_ >= 0; }
    const char *path() const { return path_; }

private:
    int fd_ = -1;
    char path_[64] = {};
};

// Feeds one input to a firmware loader: it must load or fail cleanly, and a loaded image
// must stay within the size limit, with a known base and every byte initialised, and be
// identified without reading outside it.
inline int fuzz_firmware_loader(int (*load)(const char *, orb_firmware **), const uint8_t *data,
                                size_t size)
{
    static bool silenced = (silence(), true);
    (void)silenced;

    MemoryFile file(data, size);
    if (!file.ok())
        return 0;

    orb_firmware *fw = nullptr;
    if (load(file.path(), &fw) == 0) {
        if (fw->size > ORB_FIRMWARE_MAX_SIZE || fw->size > fw->alloc_size ||
            (fw->base != 0 && fw->base != ORB_FIRMWARE_FLASH_WINDOW))
            abort();
        // Identification reads headers at fixed offsets: it must stay inside the image.
        int models[ORB_FIRMWARE_MAX_MODELS];
        if (orb_firmware_identify(fw, models, ORB_FIRMWARE_MAX_MODELS) > ORB_FIRMWARE_MAX_MODELS)
            abort();
        // Touch every byte of the image so the sanitizers see any uninitialised read.
        unsigned int sum = 0;
        for (size_t i = 0; i < fw->size; i++)
            sum += fw->image[i];
        if (sum == 0xFFFFFFFFu)
            abort();
        orb_firmware_unref(fw);
    }
    return 0;
}

} // namespace orbfw_fuzz

#endif
