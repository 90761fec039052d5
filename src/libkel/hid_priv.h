// SPDX-License-Identifier: MIT
/*
 * HID ports, internal side: the hidraw backend table and the report descriptor parser used by
 * the udev device source and the hidraw backend. The HID backend table and the calls by
 * which a backend hands reports to the shared port logic are public (libkel/backend.h).
 */

#ifndef LIBKEL_HID_PRIV_H
#define LIBKEL_HID_PRIV_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <libkel/backend.h>

#ifdef __cplusplus
extern "C" {
#endif

/* HID ports over Linux hidraw nodes (hid_hidraw.cc). */
extern const kel_hid_backend _kel_hid_hidraw;

/* ---- Report descriptors ---- */

/* What the report descriptor of a HID interface tells about it. */
typedef struct _kel_hid_descriptor_info {
    /* The page of the first Usage item: the high half of a 4-byte (extended) Usage, else
       the Usage Page in effect there. Without any Usage item (or without a page in
       effect at it), the first Usage Page item. 0 when has_usage_page is false. */
    uint16_t usage_page;
    /* The low 16 bits of the first Usage item; 0 when has_usage is false. */
    uint16_t usage;
    bool has_usage_page;
    bool has_usage;
    /* Size in bytes of the largest input report, NOT counting the report ID byte: for each
       report ID, the sum of Report Size x Report Count over its Input items, in bits,
       rounded up to whole bytes (saturated at SIZE_MAX: a backend caps it at what its
       system can deliver). 0 when the descriptor declares no input. */
    size_t max_input_report;
    /* True when the descriptor has a Report ID item (reports are numbered). */
    bool numbered;
} _kel_hid_descriptor_info;

/* Parses the HID report descriptor @desc of @len bytes (short items of 0, 1, 2 or 4 data
   bytes, little-endian; long items, introduced by 0xFE, are skipped; Push and Pop of the
   global state are honoured). A pure function: reports nothing, any thread.
   Returns 0 with @info filled, or KEL_ERROR_PARSE (NOT reported; @info untouched) when an
   item runs past the end of the descriptor or Push/Pop are unbalanced beyond their
   stack. */
int _kel_hid_parse_report_descriptor(const uint8_t *desc, size_t len,
                                     _kel_hid_descriptor_info *info);

#ifdef __cplusplus
}
#endif

#endif
