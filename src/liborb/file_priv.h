// SPDX-License-Identifier: MIT
/*
 * liborb internals: opening the input files that the library reads on a caller's behalf
 * (firmware images, INI and patch files, files sent to a board), with one mapping of open
 * failures to the library's errors and messages. C++ only.
 */

#ifndef ORB_FILE_PRIV_H
#define ORB_FILE_PRIV_H

#include <stdio.h>

/**
 * Report the failure @p errnum of opening @p path for reading, and return its code:
 * ORB_ERROR_NOT_FOUND "File '%s' does not exist" (ENOENT, ENOTDIR), ORB_ERROR_IO "I/O error
 * while opening '%s' for reading" (EIO), ORB_ERROR_PERMISSION "Permission denied for '%s'"
 * (EACCES, EPERM), otherwise ORB_ERROR_SYSTEM "fopen('%s') failed: %s".
 */
int _orb_report_open_error(const char *path, int errnum);

/**
 * Open @p path read-only and close-on-exec for reading to its end. Devices, FIFOs and
 * sockets are refused with ORB_ERROR_UNSUPPORTED "<kind> '%s' is not a regular file" (with
 * @p kind "Firmware" or "File"): a FIFO would block the open until a writer comes and a
 * device such as /dev/zero never ends, so a read would hang. Directories open (reading them
 * then fails). Returns 0 and the stream in @p rfp, or an error reported with
 * _orb_report_open_error().
 */
int _orb_open_input_file(const char *path, const char *kind, FILE **rfp);

#endif
