// SPDX-License-Identifier: MIT
/*
 * Firmware records: creation, references, image growth, format selection and
 * identification through the device classes.
 */

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "class_priv.h"
#include "common_priv.h"
#include "file_priv.h"
#include "firmware.h"
#include "firmware_priv.h"

// Images grow in steps of this many bytes.
static const size_t IMAGE_ALLOC_STEP = 32768;

const orb_firmware_format orb_firmware_formats[] = {
    {.name = "elf", .ext = ".elf", .load = orb_firmware_load_elf},
    {.name = "ihex", .ext = ".hex", .load = orb_firmware_load_ihex},
};
const unsigned int orb_firmware_formats_count =
    sizeof(orb_firmware_formats) / sizeof(*orb_firmware_formats);

int orb_firmware_new(const char *filename, orb_firmware **rfw)
{
    orb_firmware *fw = static_cast<orb_firmware *>(calloc(1, sizeof(*fw)));
    if (!fw)
        return orb_error(ORB_ERROR_MEMORY, nullptr);
    fw->refcount = 1;

    fw->filename = strdup(filename);
    if (!fw->filename)
        goto oom;
    {
        const char *slash = strrchr(filename, '/');
        fw->name = strdup(slash ? slash + 1 : filename);
        if (!fw->name)
            goto oom;
    }

    *rfw = fw;
    return 0;

oom:
    orb_firmware_unref(fw);
    return orb_error(ORB_ERROR_MEMORY, nullptr);
}

int _orb_firmware_load_file(const char *filename, _orb_firmware_read_func *fill, orb_firmware **rfw)
{
    orb_firmware *fw;
    int r = orb_firmware_new(filename, &fw);
    if (r < 0)
        return r;

    FILE *fp;
    r = _orb_open_input_file(filename, "Firmware", &fp);
    if (r < 0) {
        orb_firmware_unref(fw);
        return r;
    }

    r = fill(fp, fw);
    fclose(fp);
    if (r < 0) {
        orb_firmware_unref(fw);
        return r;
    }

    *rfw = fw;
    return 0;
}

int orb_firmware_load(const char *filename, const char *format_name, orb_firmware **rfw)
{
    const orb_firmware_format *format = nullptr;

    if (format_name) {
        for (unsigned int i = 0; i < orb_firmware_formats_count; i++) {
            if (strcasecmp(orb_firmware_formats[i].name, format_name) == 0) {
                format = &orb_firmware_formats[i];
                break;
            }
        }
        if (!format)
            return orb_error(ORB_ERROR_UNSUPPORTED, "Firmware file format '%s' unknown",
                             format_name);
    } else {
        // The dot is searched over the whole path, so one in a directory name counts.
        const char *ext = strrchr(filename, '.');
        if (!ext)
            return orb_error(ORB_ERROR_UNSUPPORTED, "Firmware '%s' has no file extension",
                             filename);
        for (unsigned int i = 0; i < orb_firmware_formats_count; i++) {
            if (strcasecmp(orb_firmware_formats[i].ext, ext) == 0) {
                format = &orb_firmware_formats[i];
                break;
            }
        }
        if (!format)
            return orb_error(ORB_ERROR_UNSUPPORTED, "Firmware '%s' uses unrecognized extension",
                             filename);
    }

    return format->load(filename, rfw);
}

orb_firmware *orb_firmware_ref(orb_firmware *fw)
{
    _orb_refcount_increase(&fw->refcount);
    return fw;
}

void orb_firmware_unref(orb_firmware *fw)
{
    if (!fw)
        return;
    if (_orb_refcount_decrease(&fw->refcount))
        return;

    free(fw->image);
    free(fw->name);
    free(fw->filename);
    free(fw);
}

int orb_firmware_expand_image(orb_firmware *fw, size_t size)
{
    if (fw->alloc_size < size) {
        if (size > ORB_FIRMWARE_MAX_SIZE)
            return orb_error(ORB_ERROR_RANGE, "Firmware too big (max %u bytes) in '%s'",
                             (unsigned int)ORB_FIRMWARE_MAX_SIZE, fw->filename);

        // The first growth takes a block for the largest image, and later growth only moves
        // alloc_size on. A buffer reallocated step by step would be copied each time and,
        // once past the allocator's mmap threshold, leave the heap pages it had used
        // resident. The pages that the image never reaches are never touched, so the
        // unused rest of the block costs address space only.
        if (!fw->image) {
            uint8_t *image = static_cast<uint8_t *>(malloc(ORB_FIRMWARE_MAX_SIZE));
            if (!image)
                return orb_error(ORB_ERROR_MEMORY, nullptr);
            fw->image = image;
        }
        fw->alloc_size = (size + IMAGE_ALLOC_STEP - 1) / IMAGE_ALLOC_STEP * IMAGE_ALLOC_STEP;
    }

    // Bytes that no record covers are written to the board too: make them read as erased
    // flash instead of leftovers of the allocator or of an earlier, larger size.
    if (size > fw->size)
        memset(fw->image + fw->size, 0xFF, size - fw->size);
    fw->size = size;

    return 0;
}

namespace
{

int cover(orb_firmware *fw, uint64_t end)
{
    if (end <= fw->size)
        return 0;
    // Any end past the limit fails the same way; clamping keeps it from wrapping in size_t.
    size_t size =
        end > ORB_FIRMWARE_MAX_SIZE + 1u ? ORB_FIRMWARE_MAX_SIZE + 1u : static_cast<size_t>(end);
    return orb_firmware_expand_image(fw, size);
}

bool in_flash_window(uint64_t address)
{
    return address >= ORB_FIRMWARE_FLASH_WINDOW;
}

} // namespace

int _orb_firmware_place(orb_firmware *fw, _orb_firmware_layout *layout, uint64_t address,
                        uint64_t length, uint8_t **rdest)
{
    auto mixed = [fw](uint64_t below, uint64_t in) {
        return orb_error(ORB_ERROR_RANGE,
                         "Firmware '%s' mixes addresses below the flash window (0x%08llX) and in "
                         "it (0x%08llX)",
                         fw->filename, static_cast<unsigned long long>(below),
                         static_cast<unsigned long long>(in));
    };

    bool in_window = in_flash_window(address);
    if (!in_window && address + length > ORB_FIRMWARE_FLASH_WINDOW)
        return mixed(address, ORB_FIRMWARE_FLASH_WINDOW);
    if (layout->placed && in_window != in_flash_window(layout->first_address))
        return in_window ? mixed(layout->first_address, address)
                         : mixed(address, layout->first_address);

    uint32_t base = in_window ? ORB_FIRMWARE_FLASH_WINDOW : 0;
    uint64_t offset = address - base;
    int r = cover(fw, offset + length);
    if (r < 0)
        return r;

    if (!layout->placed) {
        layout->placed = true;
        layout->first_address = address;
        fw->base = base;
    }
    *rdest = fw->image + offset;
    return 0;
}

unsigned int orb_firmware_identify(const orb_firmware *fw, int *rmodels, unsigned int max_models)
{
    if (!rmodels || !max_models)
        return 0;

    unsigned int count = 0;
    for (unsigned int i = 0; i < _orb_classes_count && count < max_models; i++) {
        const orb_class *cls = _orb_classes[i].cls;
        if (!cls->identify_models)
            continue;

        int models[ORB_FIRMWARE_MAX_MODELS];
        unsigned int found = cls->identify_models(fw, models, ORB_FIRMWARE_MAX_MODELS);
        if (found > ORB_FIRMWARE_MAX_MODELS)
            found = ORB_FIRMWARE_MAX_MODELS;
        for (unsigned int j = 0; j < found && count < max_models; j++)
            rmodels[count++] = models[j];
    }

    return count;
}
