// SPDX-License-Identifier: MIT
/*
 * liborb internals shared by the firmware loaders: the part of a load that every format
 * shares.
 */

#ifndef ORB_FIRMWARE_PRIV_H
#define ORB_FIRMWARE_PRIV_H

#include <stdint.h>
#include <stdio.h>

struct orb_firmware;

/**
 * Make the image of @p fw reach @p end (an address computed in 64 bits, so that it cannot
 * wrap around): when @p end is past the current size, orb_firmware_expand_image() grows
 * the image to it; otherwise nothing changes, so the size stays the highest end stored and
 * data in any address order is kept. Returns 0 or the error of orb_firmware_expand_image()
 * (ORB_ERROR_RANGE for an end past ORB_FIRMWARE_MAX_SIZE, ORB_ERROR_MEMORY).
 */
int _orb_firmware_cover(struct orb_firmware *fw, uint64_t end);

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
