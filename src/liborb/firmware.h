// SPDX-License-Identifier: MIT
/**
 * @file
 * liborb: firmware images and their file loaders.
 *
 * A firmware is loaded from an Intel HEX or 32-bit ELF file into one flat byte image in
 * which the byte at index N is the content of device address base + N. The base is 0, or
 * ORB_FIRMWARE_FLASH_WINDOW for a program linked at the memory-mapped flash window of the
 * i.MX RT boards (there N is the flash offset that the bootloader writes). Bytes that the
 * file does not cover read 0xFF (erased flash). Once loaded, a firmware is immutable and shared by
 * reference counting, so it can be held and dropped from any thread without a lock.
 *
 * Every fallible function returns 0 on success or a negative orb error code, after
 * reporting the failure once through orb_error(). Out parameters are written only on
 * success.
 */

#ifndef ORB_FIRMWARE_H
#define ORB_FIRMWARE_H

#include <stddef.h>
#include <stdint.h>

#include <liborb/common.h>

#ifdef __cplusplus
extern "C" {
#endif

/** Largest image a firmware can hold (16 MiB, the largest flash of a known board); no image
    may reach past this offset from its base. */
#define ORB_FIRMWARE_MAX_SIZE 16777216
/** Start of the FlexSPI flash window to which programs of the i.MX RT boards (Teensy 4.0,
    4.1, MicroMod) are linked: a file whose data all lie at or above this address is stored
    relative to it. */
#define ORB_FIRMWARE_FLASH_WINDOW 0x60000000u
/** Room that orb_firmware_identify() gives each device class for its answers. */
#define ORB_FIRMWARE_MAX_MODELS 16

/**
 * A loaded firmware image. Treat every field as read-only: the record is filled by a
 * loader and never changes afterwards.
 */
typedef struct orb_firmware {
    /** Reference count, changed atomically; 1 at creation. */
    int refcount;

    /** Last component of filename (the text after the final "/", or the whole path). */
    char *name;
    /** Copy of the path the firmware was loaded from; loader messages quote it. */
    char *filename;

    /** The flat image, NULL until the first byte is stored. */
    uint8_t *image;
    /** Number of meaningful bytes of image, counted from index 0. */
    size_t size;
    /**
     * Capacity of image that the image may use, always a multiple of 32768. The buffer
     * behind it is allocated once, at the first growth, for ORB_FIRMWARE_MAX_SIZE bytes.
     */
    size_t alloc_size;

    /**
     * Device address of image byte 0: 0, or ORB_FIRMWARE_FLASH_WINDOW for a file whose data
     * lie in the flash window. Kept so that messages can show where the program is linked.
     */
    uint32_t base;
} orb_firmware;

/**
 * Loader function of a firmware file format.
 *
 * @param filename The file to load.
 * @param rfw      Receives the firmware on success.
 * @return 0 or a negative error.
 */
typedef int orb_firmware_load_func(const char *filename, orb_firmware **rfw);

/** One entry of the firmware format table. */
typedef struct orb_firmware_format {
    /** Format name, as accepted by orb_firmware_load() ("elf", "ihex"). */
    const char *name;
    /** File extension of the format, with its dot (".elf", ".hex"). */
    const char *ext;
    /** The loader. */
    orb_firmware_load_func *load;
} orb_firmware_format;

/** The known firmware formats: "elf" (.elf), then "ihex" (.hex). */
ORB_API extern const orb_firmware_format orb_firmware_formats[];
/** Number of entries of orb_firmware_formats (2). */
ORB_API extern const unsigned int orb_firmware_formats_count;

/**
 * Create an empty firmware record for @p filename: reference count 1, a copy of the path
 * and the derived display name, no image.
 *
 * @param filename The path of the firmware file.
 * @param rfw      Receives the record on success.
 * @return 0 or ORB_ERROR_MEMORY (nothing is left allocated then).
 */
ORB_API int orb_firmware_new(const char *filename, orb_firmware **rfw);

/**
 * Load @p filename in the format @p format_name, or in the format named by the file's
 * extension (".elf" or ".hex", any case).
 *
 * @param filename    The file to load.
 * @param format_name "elf" or "ihex" (compared without regard to case), or NULL to go by
 *                    the extension.
 * @param rfw         Receives the firmware; on success the caller owns its one reference.
 * @return 0, ORB_ERROR_UNSUPPORTED "Firmware file format '%s' unknown", "Firmware '%s' has
 *         no file extension" or "Firmware '%s' uses unrecognized extension", or whatever the
 *         chosen loader returns.
 */
ORB_API int orb_firmware_load(const char *filename, const char *format_name, orb_firmware **rfw);

/**
 * Load a 32-bit ELF executable (either byte order): every loadable segment with file
 * content is placed at its physical (load) address, relative to the flash window when the
 * segments lie there; sections are never read.
 *
 * @param filename The file to load.
 * @param rfw      Receives the firmware on success.
 * @return 0 or a negative error (ORB_ERROR_NOT_FOUND, ORB_ERROR_PERMISSION, ORB_ERROR_IO,
 *         ORB_ERROR_SYSTEM on opening or reading; ORB_ERROR_UNSUPPORTED "Firmware '%s' is
 *         not a regular file" for a device, pipe or socket, which is refused without reading
 *         from it; ORB_ERROR_PARSE for a file that is not ELF, is truncated or has no
 *         program headers; ORB_ERROR_UNSUPPORTED for 64-bit files; ORB_ERROR_RANGE for an
 *         image past ORB_FIRMWARE_MAX_SIZE, or "Firmware '%s' mixes addresses below the flash
 *         window (0x%08llX) and in it (0x%08llX)" for segments on both sides of
 *         ORB_FIRMWARE_FLASH_WINDOW or one across it).
 */
ORB_API int orb_firmware_load_elf(const char *filename, orb_firmware **rfw);

/**
 * Load an Intel HEX file (data, end-of-file, extended segment and linear address and
 * start address records). Lines that do not start with ":" are skipped; the load ends at
 * the first end-of-file record. Records may come in any address order; records that all lie
 * in the flash window are stored relative to it.
 *
 * @param filename The file to load.
 * @param rfw      Receives the firmware on success.
 * @return 0 or a negative error (opening errors as for orb_firmware_load_elf();
 *         ORB_ERROR_PARSE "IHEX parse error on line %u in '%s'" naming the physical line;
 *         ORB_ERROR_IO on a read error; ORB_ERROR_RANGE for data past
 *         ORB_FIRMWARE_MAX_SIZE or for records on both sides of ORB_FIRMWARE_FLASH_WINDOW, as
 *         for orb_firmware_load_elf()).
 */
ORB_API int orb_firmware_load_ihex(const char *filename, orb_firmware **rfw);

/**
 * Take one more reference on @p fw (atomic).
 *
 * @param fw The firmware.
 * @return @p fw.
 */
ORB_API orb_firmware *orb_firmware_ref(orb_firmware *fw);

/**
 * Drop one reference; the last one frees the image, names and record.
 *
 * @param fw The firmware, or NULL (nothing happens).
 */
ORB_API void orb_firmware_unref(orb_firmware *fw);

/**
 * Make @p size the image size, growing alloc_size (in steps of 32768 bytes) when needed;
 * the buffer never shrinks or moves once allocated. Bytes that become part of the image by
 * growing it read 0xFF. Meant for loaders, before the firmware is shared.
 *
 * @param fw   The firmware being loaded.
 * @param size The new image size.
 * @return 0, ORB_ERROR_RANGE "Firmware too big (max %u bytes) in '%s'" above
 *         ORB_FIRMWARE_MAX_SIZE, or ORB_ERROR_MEMORY; the record is unchanged on failure.
 */
ORB_API int orb_firmware_expand_image(orb_firmware *fw, size_t size);

/**
 * Which board models (indices into orb_models) @p fw was built for: asks every device
 * class that can identify images, in class table order.
 *
 * @param fw         The firmware.
 * @param rmodels    Receives up to @p max_models model indices.
 * @param max_models The room in @p rmodels.
 * @return How many were written; 0 when none recognises the image, when @p rmodels is NULL
 *         or when @p max_models is 0.
 */
ORB_API unsigned int orb_firmware_identify(const orb_firmware *fw, int *rmodels,
                                           unsigned int max_models);

#ifdef __cplusplus
}
#endif

#endif
