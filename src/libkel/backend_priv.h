// SPDX-License-Identifier: MIT
/*
 * The backend set in use (backend.cc), for the device sources (monitor.cc), the HID ports
 * (hid.cc) and the serial ports (device_posix.cc, serial_posix.cc).
 */

#ifndef LIBKEL_BACKEND_PRIV_H
#define LIBKEL_BACKEND_PRIV_H

#include <libkel/backend.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The backend set of the process: the one installed last, else the one a backend module
   installs on this first use, else the system set. Returns 0 with the set stored through
   @rset, or the negative code of a backend module that failed (reported on the first call;
   later calls return the same code and leave the same text as the caller's last error
   without logging it again). Thread-safe. */
int _kel_backend_get(const kel_backend_set **rset);

/* The device sources / the HID backend of _kel_backend_get()'s set, same results. */
int _kel_platform_select(const kel_platform_ops **rops);
int _kel_hid_select_backend(const kel_hid_backend **rbackend);

/* Passes a serial line change on @fd to the hook of the installed set, if any. Cheap: one
   atomic load when there is none. */
void _kel_backend_serial_line_changed(int fd);

/* Opens the serial line @path with the serial opener of the installed set: 1 with the
   descriptor stored through @rfd, 0 when there is no opener or the line is not the
   opener's (open() is then the way), or -1 with errno set. Reports nothing. Thread-safe. */
int _kel_backend_open_serial(const char *path, int flags, int *rfd);

#ifdef __cplusplus
}
#endif

#endif
