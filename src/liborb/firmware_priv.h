/*
 * liborb internals shared by the firmware loaders and the INI reader: opening an input
 * file with the library's messages.
 */

#ifndef ORB_FIRMWARE_PRIV_H
#define ORB_FIRMWARE_PRIV_H

#include <stdio.h>

/**
 * Open @p path read-only and close-on-exec. Returns 0 and the stream in @p rfp, or the
 * reported error: ORB_ERROR_NOT_FOUND "File '%s' does not exist", ORB_ERROR_IO "I/O error
 * while opening '%s' for reading", ORB_ERROR_PERMISSION "Permission denied for '%s'", or
 * ORB_ERROR_SYSTEM "fopen('%s') failed: %s".
 */
int _orb_open_input_file(const char *path, FILE **rfp);

#endif
