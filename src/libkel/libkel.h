// SPDX-License-Identifier: MIT
/**
 * @file
 * Device access library: every public interface.
 *
 * - common.h: errors, logging, version and time
 * - device.h: device records, match specifications, ports
 * - monitor.h: enumeration, hotplug monitoring, kel_poll()
 * - serial.h: serial ports
 * - hid.h: HID ports
 */

#ifndef LIBKEL_LIBKEL_H
#define LIBKEL_LIBKEL_H

#include <libkel/common.h>
#include <libkel/device.h>
#include <libkel/monitor.h>
#include <libkel/serial.h>
#include <libkel/hid.h>

#endif
