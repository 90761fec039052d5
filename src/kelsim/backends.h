// SPDX-License-Identifier: MIT
/*
 * The backend set of the virtual bus: device sources (platform_virtual.cc), HID ports
 * (hid_virtual.cc), the serial line hook and the serial opener (virtual_serial.cc),
 * installed into the device library by Bus::enable().
 */

#ifndef KELSIM_BACKENDS_H
#define KELSIM_BACKENDS_H

#include <libkel/backend.h>

namespace kel_virtual
{

/* Device sources over the virtual bus. */
extern const kel_platform_ops platform_ops;
/* HID ports over the virtual bus's HID endpoints. */
extern const kel_hid_backend hid_backend;
/* Makes the endpoint whose slave is open on @fd look at its line at once, so that a virtual
   board sees every rate a host sets, however briefly. Cheap and a no-op for descriptors
   that are not virtual lines. */
void serial_line_changed(int fd);
/* The bus's serial opener (kel_serial_open_func): opens the line whose "IOCalloutDevice"
   is @p path, a registry path; 0 for any other path. */
int open_serial_line(const char *path, int flags, int *rfd);

} // namespace kel_virtual

#endif
