// SPDX-License-Identifier: MIT
/**
 * @file
 * liborb: board models and board capabilities.
 *
 * A model is an index into the models table orb_models. The indices are fixed (device
 * classes key their per-model data on them); only the display names can change, through a
 * patch file (orb_models_load_patch()), which must be loaded before any board monitor is
 * created.
 */

#ifndef ORB_MODEL_H
#define ORB_MODEL_H

#include <stdbool.h>

#include <liborb/common.h>

#ifdef __cplusplus
extern "C" {
#endif

/** A board model: an index into orb_models. */
typedef int orb_model;

/** Indices of the models table. */
enum {
    /** Any USB serial device (placeholder, no mcu). */
    ORB_MODEL_GENERIC = 0,
    /** A Teensy whose exact model is not known yet (placeholder, no mcu). */
    ORB_MODEL_TEENSY = 1,
    ORB_MODEL_TEENSYPP10 = 2, /**< Teensy++ 1.0 */
    ORB_MODEL_TEENSY20 = 3,   /**< Teensy 2.0 */
    ORB_MODEL_TEENSYPP20 = 4, /**< Teensy++ 2.0 */
    ORB_MODEL_TEENSY30 = 5,   /**< Teensy 3.0 */
    ORB_MODEL_TEENSY31 = 6,   /**< Teensy 3.1 */
    ORB_MODEL_TEENSYLC = 7,   /**< Teensy LC */
    ORB_MODEL_TEENSY32 = 8,   /**< Teensy 3.2 */
    ORB_MODEL_TEENSY35 = 9,   /**< Teensy 3.5 */
    ORB_MODEL_TEENSY36 = 10,  /**< Teensy 3.6 */
    ORB_MODEL_TEENSY40 = 11,  /**< Teensy 4.0 */
    ORB_MODEL_TEENSY41 = 12,  /**< Teensy 4.1 */
    ORB_MODEL_TEENSYMM = 13   /**< Teensy MicroMod */
};

/** One entry of the models table. */
typedef struct orb_model_info {
    /** Index in _orb_classes of the class that drives the model (0 Generic, 1 Teensy). */
    unsigned int class_index;
    /** Display name. */
    const char *name;
    /** Microcontroller, or NULL for the two placeholder models. */
    const char *mcu;
} orb_model_info;

/**
 * The models table: the built-in table until a patch file installs a copy with other
 * names. Read-only for everyone but orb_models_load_patch().
 */
ORB_API extern const orb_model_info *orb_models;
/** Number of entries of orb_models (14). */
ORB_API extern const unsigned int orb_models_count;

/**
 * Finds a model by its current name.
 *
 * @param name The name, compared exactly (case-sensitive); may be NULL.
 * @return The index of the first model whose current name equals @p name, or 0 (the Generic
 *         model) when none does or @p name is NULL.
 */
ORB_API int orb_models_find(const char *name);

/**
 * Whether @p model is a definite product (has an mcu).
 *
 * @param model A model index.
 * @return True for a real model; false for the placeholders and indices out of range.
 */
ORB_API bool orb_model_is_real(int model);

/**
 * Board and interface capabilities. A capability set is an int bit mask in which bit n
 * stands for capability n.
 */
typedef enum orb_board_capability {
    /** The board reports a serial number that identifies it. */
    ORB_BOARD_CAPABILITY_UNIQUE = 0,
    /** The board runs its own firmware. */
    ORB_BOARD_CAPABILITY_RUN = 1,
    /** Firmware can be uploaded. */
    ORB_BOARD_CAPABILITY_UPLOAD = 2,
    /** The bootloader can start the uploaded program. */
    ORB_BOARD_CAPABILITY_RESET = 3,
    /** The running program can be sent to its bootloader. */
    ORB_BOARD_CAPABILITY_REBOOT = 4,
    /** Serial I/O. */
    ORB_BOARD_CAPABILITY_SERIAL = 5,

    /** Number of capabilities. */
    ORB_BOARD_CAPABILITY_COUNT = 6
} orb_board_capability;

/**
 * Name of a capability.
 *
 * @param capability An orb_board_capability.
 * @return "unique", "run", "upload", "reset", "reboot" or "serial"; NULL for a value outside
 *         0 .. ORB_BOARD_CAPABILITY_COUNT - 1.
 */
ORB_API const char *orb_board_capability_get_name(int capability);

/** A USB vendor and product that a device class recognises specifically. */
typedef struct orb_usb_id {
    /** USB vendor id (never 0). */
    uint16_t vid;
    /** USB product id, or 0 for every product of the vendor. */
    uint16_t pid;
} orb_usb_id;

/**
 * The USB devices that the device classes recognise by their vendor, from the device match
 * table that board monitors are created with (the built-in table, or the one a patch file
 * installed). Entries that admit every vendor (the Generic class's "every serial device"),
 * entries that make the monitor ignore a device, and entries hidden by an earlier entry
 * that admits all they admit are left out; each pair comes once, in table order. Safe on
 * any thread while no orb_models_load_patch() call runs.
 *
 * @param rids Receives the first @p max pairs; may be NULL when @p max is 0.
 * @param max  Capacity of @p rids.
 * @return The number of pairs, which can be more than @p max (call again with a larger
 *         array to get them all).
 */
ORB_API unsigned int orb_models_get_usb_ids(orb_usb_id *rids, unsigned int max);

/**
 * Load model patch files. With @p path, read exactly that file; with NULL, read
 * "orbkit.ini" (or else "Orbkit.ini") from the executable's directory, then from the
 * system configuration directories with "/Orbkit", then from the user's configuration
 * directory with "/Orbkit"; a file read later wins. Section "Models" renames models
 * (current name = new name), section "Devices" adds device match entries
 * (vid:pid[/type] = class name, or nothing to make the monitor ignore such devices) that
 * are tried before the built-in ones. Unknown settings and classes are logged as warnings
 * and skipped. A file that is not a regular file (a FIFO, a link to /dev/zero) is refused:
 * with @p path as the error, in the standard places with a warning, and the next file is
 * tried. Every table and model name installed stays allocated until the process exits,
 * also once a later call has replaced it.
 *
 * Call it before creating any board monitor, while no other thread uses the library's
 * tables.
 *
 * @param path The patch file to read, or NULL to look in the standard places.
 * @return 0 (also when no file was found) or a negative error; on error nothing new is
 *         installed.
 */
ORB_API int orb_models_load_patch(const char *path);

#ifdef __cplusplus
}
#endif

#endif
