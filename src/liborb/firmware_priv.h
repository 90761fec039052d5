// SPDX-License-Identifier: MIT
/*
 * liborb internals shared by the firmware loaders: the part of a load that every format
 * shares.
 */

#ifndef ORB_FIRMWARE_PRIV_H
#define ORB_FIRMWARE_PRIV_H

#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>

struct orb_firmware;

/*
 * Where the data of one file went so far: the first data placed fixes the firmware's base
 * (0, or ORB_FIRMWARE_FLASH_WINDOW when it lies in the flash window), and every later piece
 * must lie on the same side of the window's start.
 */
struct _orb_firmware_layout {
    /* Whether any data has been placed (and the base fixed). */
    bool placed;
    /* Device address of the first data placed, quoted when a later piece does not fit. */
    uint64_t first_address;
};

/**
 * Make room in the image of @p fw for @p length (> 0) bytes at device @p address (computed in
 * 64 bits, so that it cannot wrap around) and give their place in the image through @p rdest.
 * The image grows as orb_firmware_expand_image() does when the end is past its size, so the
 * size stays the highest end stored and data in any address order is kept. Returns 0,
 * ORB_ERROR_RANGE "Firmware '%s' mixes addresses below the flash window (0x%08llX) and in it
 * (0x%08llX)" for a piece on the other side of the window's start than the first one or
 * across it, or the error of orb_firmware_expand_image() (ORB_ERROR_RANGE for an end past
 * ORB_FIRMWARE_MAX_SIZE from the base, ORB_ERROR_MEMORY).
 */
int _orb_firmware_place(struct orb_firmware *fw, struct _orb_firmware_layout *layout,
                        uint64_t address, uint64_t length, uint8_t **rdest);

/**
 * Fills the empty record @p fw from the open file @p fp. Returns 0 or the error it has
 * reported; the caller releases the record on error.
 */
typedef int _orb_firmware_read_func(FILE *fp, struct orb_firmware *fw);

/**
 * One load: create the record for @p filename (orb_firmware_new()), open the file as
 * _orb_open_input_file() does (devices, pipes and sockets are refused with
 * ORB_ERROR_UNSUPPORTED "Firmware '%s' is not a regular file"), fill the record with @p fill and
 * close the file. On success the record goes to @p rfw; on failure it is released, @p rfw is not
 * written and the error that was reported is returned.
 */
int _orb_firmware_load_file(const char *filename, _orb_firmware_read_func *fill,
                            struct orb_firmware **rfw);

#endif
