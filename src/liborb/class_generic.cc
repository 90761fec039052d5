// SPDX-License-Identifier: MIT
/*
 * The Generic device class: any USB serial device is a board that can only do serial I/O.
 * Its identity is built from the device's serial number and manufacturer strings.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libkel/device.h>
#include <libkel/serial.h>

#include "board_priv.h"
#include "class_priv.h"
#include "common_priv.h"

namespace
{

// Timeout of one serial write.
const int WRITE_TIMEOUT = 5000;
// Each part of an id (serial number, manufacturer) is cut at this many characters, so
// that an id stays usable in tags, task names and messages whatever a device reports.
const int ID_PART_MAX = 63;

bool is_id_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == ':' || c == '_';
}

int generic_load_interface(orb_board_interface *iface)
{
    if (kel_device_get_type(iface->dev) != KEL_DEVICE_SERIAL)
        return 0;

    iface->name = "Serial";
    iface->capabilities |= 1 << ORB_BOARD_CAPABILITY_SERIAL;
    iface->cls = &_orb_generic_class_vtable;
    iface->model = ORB_MODEL_GENERIC;

    return 1;
}

int generic_update_board(orb_board_interface *iface, orb_board *board, bool new_board)
{
    (void)new_board;

    const char *raw_serial = kel_device_get_serial_number(iface->dev);
    const char *serial = raw_serial ? raw_serial : "?";
    const char *product = kel_device_get_product(iface->dev);
    const char *manufacturer = kel_device_get_manufacturer(iface->dev);
    if (!product)
        product = "Unknown";
    if (!manufacturer)
        manufacturer = "Unknown";

    if (board->model != ORB_MODEL_GENERIC)
        return 0;
    /* Only this thread replaces the board's strings, so each is read once and stays put. */
    const char *board_serial = _orb_board_load_string(board->serial_number);
    const char *board_description = _orb_board_load_string(board->description);
    const char *board_id = _orb_board_load_string(board->id);
    if (board_serial && strcmp(board_serial, serial) != 0)
        return 0;
    if (board_description && strcmp(board_description, product) != 0)
        return 0;

    size_t id_size = strnlen(serial, ID_PART_MAX) + 1 + strnlen(manufacturer, ID_PART_MAX) + 1;
    char *id = static_cast<char *>(malloc(id_size));
    if (!id)
        return orb_error(ORB_ERROR_MEMORY, nullptr);
    snprintf(id, id_size, "%.*s-%.*s", ID_PART_MAX, serial, ID_PART_MAX, manufacturer);
    for (char *c = id; *c; c++) {
        if (!is_id_char(*c))
            *c = '_';
    }
    if (board_id && strcmp(board_id, id) != 0) {
        free(id);
        return 0;
    }

    // Allocate everything before changing anything, so a failure leaves the board as it was.
    char *new_serial = board_serial ? nullptr : strdup(serial);
    char *new_description = board_description ? nullptr : strdup(product);
    if ((!board_serial && !new_serial) || (!board_description && !new_description)) {
        free(new_serial);
        free(new_description);
        free(id);
        return orb_error(ORB_ERROR_MEMORY, nullptr);
    }

    // A field that is already set equals the new value (checked above): keep it.
    if (new_serial)
        _orb_board_replace_string(board, &board->serial_number, new_serial);
    if (new_description)
        _orb_board_replace_string(board, &board->description, new_description);
    if (!board_id) {
        _orb_board_replace_string(board, &board->id, id);
    } else {
        free(id);
    }

    if (raw_serial && raw_serial[strspn(raw_serial, "0_ ")])
        iface->capabilities |= 1 << ORB_BOARD_CAPABILITY_UNIQUE;

    return 1;
}

int generic_open_interface(orb_board_interface *iface)
{
    kel_port *port;
    int r = kel_port_open(iface->dev, KEL_PORT_MODE_RW, &port);
    if (r < 0)
        return orb_libkel_translate_error(r);

    iface->port = port;
    return 0;
}

void generic_close_interface(orb_board_interface *iface)
{
    kel_port_close(iface->port);
    iface->port = nullptr;
}

ssize_t generic_serial_read(orb_board_interface *iface, char *buf, size_t size, int timeout)
{
    ssize_t r = kel_serial_read(iface->port, reinterpret_cast<uint8_t *>(buf), size, timeout);
    if (r < 0)
        return orb_libkel_translate_error(static_cast<int>(r));
    return r;
}

ssize_t generic_serial_write(orb_board_interface *iface, const char *buf, size_t size)
{
    ssize_t r =
        kel_serial_write(iface->port, reinterpret_cast<const uint8_t *>(buf), size, WRITE_TIMEOUT);
    if (r < 0)
        return orb_libkel_translate_error(static_cast<int>(r));
    if (!r && size)
        return orb_error(ORB_ERROR_IO, "Timed out while writing to '%s'",
                         kel_device_get_path(iface->dev));
    return r;
}

} // namespace

const orb_class _orb_generic_class_vtable = {
    .load_interface = generic_load_interface,
    .update_board = generic_update_board,
    .identify_models = nullptr,
    .open_interface = generic_open_interface,
    .close_interface = generic_close_interface,
    .serial_read = generic_serial_read,
    .serial_write = generic_serial_write,
    .upload = nullptr,
    .reset = nullptr,
    .reboot = nullptr,
};
