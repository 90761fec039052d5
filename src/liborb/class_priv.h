// SPDX-License-Identifier: MIT
/*
 * liborb internals: device classes and the tables that send USB devices to them.
 *
 * A device class is a constant table of operations (orb_class) that knows one family of
 * boards. The board monitor hands every device that the match table admits to the class
 * named by the admitting entry, lets it fill the board interface and decide which board the
 * interface belongs to; the board operations reach the hardware only through it. A class
 * leaves an operation NULL when it cannot perform it. Port operations (slots 4 to 10) are
 * only ever called on an interface whose capabilities announce them (serial I/O: serial;
 * upload; reset; reboot), so a class never receives an operation it did not announce.
 */

#ifndef ORB_CLASS_PRIV_H
#define ORB_CLASS_PRIV_H

#include <stdbool.h>
#include <stddef.h>
#include <sys/types.h>

#include <libkel/device.h>
#include <liborb/board.h>
#include <liborb/firmware.h>
#include <liborb/model.h>

/** Operations of a device class, in slot order. */
struct orb_class {
    /**
     * 1. Examine the device of a new interface. Returns 1 to take it, having set the
     * interface's class (its own table), display name, capabilities (OR-ed in) and model;
     * 0 when the class does not handle the device (the monitor drops the interface);
     * negative on error. Runs on the thread that refreshes the board monitor.
     */
    int (*load_interface)(orb_board_interface *iface);

    /**
     * 2. Decide whether the loaded interface belongs to @p board and, when it does, update
     * the board's model, serial number, description and id from it and return 1. Returns 0
     * when it does not belong (nothing changed) or a negative error (memory; nothing
     * changed). @p new_board is true when the board was just created for this interface.
     * May add ORB_BOARD_CAPABILITY_UNIQUE to the interface. Runs on the thread that
     * refreshes the board monitor.
     */
    int (*update_board)(orb_board_interface *iface, orb_board *board, bool new_board);

    /**
     * 3. Write the indices of the models that the image @p fw was built for into
     * @p rmodels (at most @p max_models) and return how many. Any thread; reads only.
     */
    unsigned int (*identify_models)(const orb_firmware *fw, int *rmodels, unsigned int max_models);

    /**
     * 4. Open the interface's port and store it in the interface's port field. Returns 0 or
     * a negative error (device-library codes translated). Called by the board operations
     * with the interface's open lock held, on any thread.
     */
    int (*open_interface)(orb_board_interface *iface);

    /**
     * 5. Close the interface's port and clear the port field. Called with the interface's
     * open lock held when the last open handle goes, on any thread.
     */
    void (*close_interface)(orb_board_interface *iface);

    /**
     * 6. Read serial data into @p buf, waiting at most @p timeout ms (negative: no limit).
     * Returns the byte count, 0 when nothing arrived in time, or a negative error. The
     * port is open for the duration of the call. Task workers or the application thread.
     */
    ssize_t (*serial_read)(orb_board_interface *iface, char *buf, size_t size, int timeout);

    /**
     * 7. Write serial data. Returns the byte count or a negative error. The port is open
     * for the duration of the call.
     */
    ssize_t (*serial_write)(orb_board_interface *iface, const char *buf, size_t size);

    /**
     * 8. Write @p fw to the board's flash, calling @p f (may be NULL) before the first
     * block and after each block with the board, the firmware, the bytes written so far and
     * the flash capacity of the model. A non-zero result of @p f stops the upload and
     * becomes the result. Returns 0 or a negative error. Task workers.
     */
    int (*upload)(orb_board_interface *iface, const orb_firmware *fw, orb_upload_progress_func *f,
                  void *udata);

    /** 9. Leave the bootloader and start the uploaded program. 0 or a negative error. */
    int (*reset)(orb_board_interface *iface);

    /** 10. Ask the running program to enter its bootloader. 0 or a negative error. */
    int (*reboot)(orb_board_interface *iface);
};
typedef struct orb_class orb_class;

/** One entry of the class table: the name a patch file uses, and the class. */
struct _orb_class_entry {
    const char *name;
    const orb_class *cls;
};

/** The Generic class: any USB serial device, serial I/O only. */
extern const orb_class _orb_generic_class_vtable;
/** The Teensy class: Teensy boards and their bootloader (class_teensy.cc). */
extern const orb_class _orb_teensy_class_vtable;

/**
 * The serial number of a Teensy interface from its device's serial number string @p text
 * (null accepted). A running program (@p bootloader false) gives decimal digits; the
 * bootloader gives hexadecimal digits, where 0x64 means none and a value below 10000000 is
 * a tenth of the running number (so it is multiplied by 10). 0 means no serial number:
 * also for an empty text, a text with any other character (a sign, a space, an "0x"
 * prefix) and a number that does not fit in 64 bits.
 */
unsigned long long _orb_teensy_serial_number(const char *text, bool bootloader);

/**
 * Which Teensy models @p fw was built for (the identify_models operation of the Teensy
 * class, teensy_images.cc): Teensy 3.x/LC images by their reset vector and startup
 * signature, i.MX RT1062 boot images (Teensy 4.0, 4.1 and MicroMod, in that order) by their
 * FlexSPI configuration block and image vector table, AVR images by their jump to the
 * bootloader. Writes at most @p max_models indices to @p rmodels and returns how many.
 */
unsigned int _orb_teensy_identify_models(const orb_firmware *fw, int *rmodels,
                                         unsigned int max_models);

/** The class table, in this order: {"Generic", generic}, {"Teensy", teensy}. */
extern const _orb_class_entry _orb_classes[];
/** Number of entries of _orb_classes (2). */
extern const unsigned int _orb_classes_count;

/**
 * The device match table handed to the device monitor: each entry's user pointer is the
 * orb_class (const orb_class *, cast to void *) that drives matching devices, or NULL for
 * devices to ignore. The first entry that admits a device decides. Points at the built-in
 * table (Teensy vendor 16c0 products, then every serial device for the Generic class) until
 * orb_models_load_patch() installs a longer table whose patch entries come first. Read
 * when a board monitor is created.
 */
extern const kel_match_spec *_orb_class_match_specs;
/** Number of entries of _orb_class_match_specs (18 for the built-in table). */
extern unsigned int _orb_class_match_specs_count;

/** The built-in models table (orb_models_count entries), which orb_models points at
 * until a patch file installs a copy. */
extern const orb_model_info _orb_default_models[];
/** The built-in device match table, the tail of every patched table. */
extern const kel_match_spec _orb_default_match_specs[];
/** Number of entries of _orb_default_match_specs (18). */
extern const unsigned int _orb_default_match_specs_count;

#endif
