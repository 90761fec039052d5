// SPDX-License-Identifier: MIT
/*
 * Device sources, internal side: the udev backend table and the location decoding shared by
 * the device-source logic (monitor.cc). The operations table itself is public
 * (libkel/backend.h).
 */

#ifndef LIBKEL_PLATFORM_PRIV_H
#define LIBKEL_PLATFORM_PRIV_H

#include <stddef.h>
#include <stdint.h>

#include <libkel/backend.h>

/* Device sources over udev and sysfs (platform_udev.cc). */
extern const kel_platform_ops _kel_platform_udev;

/* Builds the location string from a 32-bit location identifier into @buf of @size bytes
   (at least 32): "usb", then "-<bus>" (bits 24-31) unless the bus is 0, then "-<port>" for
   each of the nibbles at bits 20-23 down to 4-7 until the first zero nibble. */
void _kel_location_from_id(uint32_t location_id, char *buf, size_t size);

/* The version number of a kernel release text, as kel_darwin_version() computes it. */
uint32_t _kel_kernel_version_from_release(const char *release);

#endif
