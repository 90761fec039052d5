/*
 * liborb internals shared by the firmware loaders and the INI reader: opening an input
 * file with the library's messages, and the part of a load that every format shares.
 */

#ifndef ORB_FIRMWARE_PRIV_H
#define ORB_FIRMWARE_PRIV_H

#include <stdint.h>
#include <stdio.h>

/**
 * Open @p path read-only and close-on-exec. Returns 0 and the stream in @p rfp, or the
 * reported error: ORB_ERROR_NOT_FOUND "File '%s' does not exist", ORB_ERROR_IO "I/O error
 * while opening '%s' for reading", ORB_ERROR_PERMISSION "Permission denied for '%s'", or
 * ORB_ERROR_SYSTEM "fopen('%s') failed: %s".
 */
int _orb_open_input_file(const char *path, FILE **rfp);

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
 * _orb_open_input_file() does but refuse devices, pipes and sockets (ORB_ERROR_UNSUPPORTED
 * "Firmware '%s' is not a regular file"), fill the record with @p fill and close the file. On
 * success the record goes to @p rfw; on failure it is released, @p rfw is not written and the error
 * that was reported is returned.
 */
int _orb_firmware_load_file(const char *filename, _orb_firmware_read_func *fill,
                            struct orb_firmware **rfw);

#endif
