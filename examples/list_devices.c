// SPDX-License-Identifier: MIT
/*
 * Lists the USB HID and serial interfaces present, one line each, through libkel.
 *
 *     list_devices [VID:PID[/TYPE]]
 *
 * The optional match string limits the list ("16c0:0478/hid"). Exit code 0 when the walk
 * succeeded (also with no device), 1 on a failure, 2 on a bad argument.
 */

#include <stdio.h>

#include <libkel/libkel.h>

static int print_device(kel_device *dev, void *udata)
{
    unsigned int *count = udata;
    const char *product = kel_device_get_product(dev);

    printf("%-6s %04x:%04x  interface %u  %-12s %s%s%s\n",
           kel_device_get_type(dev) == KEL_DEVICE_HID ? "hid" : "serial", kel_device_get_vid(dev),
           kel_device_get_pid(dev), kel_device_get_iface(dev), kel_device_get_location(dev),
           kel_device_get_path(dev), product ? "  " : "", product ? product : "");
    (*count)++;
    return 0;
}

int main(int argc, char **argv)
{
    kel_match_spec spec;
    const kel_match_spec *specs = NULL;
    unsigned int count = 0;

    if (argc > 2) {
        fprintf(stderr, "Usage: %s [VID:PID[/TYPE]]\n", argv[0]);
        return 2;
    }
    if (argc == 2) {
        /* The library has already reported what is wrong with the text. */
        if (kel_match_parse(argv[1], &spec) < 0)
            return 2;
        specs = &spec;
    }

    if (kel_enumerate(specs, specs ? 1 : 0, print_device, &count) < 0)
        return 1;
    fprintf(stderr, "%u device%s\n", count, count == 1 ? "" : "s");
    return 0;
}
