// SPDX-License-Identifier: MIT
/*
 * HID report descriptor parser: the primary usage of an interface, the size of its largest
 * input report and whether its reports are numbered.
 *
 * A descriptor is a sequence of items. A byte 0xFE starts a long item (data length in the
 * next byte, then a tag byte); no long item tag is defined, so they are skipped. Any other
 * byte starts a short item: bits 0-1 give the data size (0, 1, 2 or 4 bytes,
 * little-endian), bits 2-7 the type and tag. Global items (Usage Page, Report Size, Report
 * Count, Report ID) stay in effect until changed, and Push / Pop save and restore them;
 * Input, a main item, declares Report Size x Report Count bits of the current report.
 */

#include <stdint.h>
#include <string.h>

#include <libkel/common.h>

#include "hid_priv.h"

namespace
{

enum : uint8_t {
    ITEM_USAGE_PAGE = 0x04,
    ITEM_USAGE = 0x08,
    ITEM_REPORT_SIZE = 0x74,
    ITEM_INPUT = 0x80,
    ITEM_REPORT_ID = 0x84,
    ITEM_REPORT_COUNT = 0x94,
    ITEM_PUSH = 0xA4,
    ITEM_POP = 0xB4,
    ITEM_LONG = 0xFE,
};

/* The global items that matter here. */
struct GlobalState {
    uint32_t usage_page;
    bool has_usage_page;
    uint8_t report_id;
    uint32_t report_size;
    uint32_t report_count;
};

/* Deep enough for any real descriptor; the kernel's own parser allows 4 levels. */
constexpr unsigned PUSH_DEPTH = 16;

uint64_t saturating_add(uint64_t a, uint64_t b)
{
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

} // namespace

int _kel_hid_parse_report_descriptor(const uint8_t *desc, size_t len,
                                     _kel_hid_descriptor_info *info)
{
    GlobalState state = {};
    GlobalState stack[PUSH_DEPTH];
    unsigned depth = 0;

    /* Input bits declared per report ID. */
    uint64_t input_bits[256] = {};

    _kel_hid_descriptor_info out = {};
    bool first_page_seen = false;
    uint16_t first_page = 0;

    size_t i = 0;
    while (i < len) {
        uint8_t prefix = desc[i];

        if (prefix == ITEM_LONG) {
            if (len - i < 3)
                return KEL_ERROR_PARSE;
            size_t data_size = desc[i + 1];
            if (len - i - 3 < data_size)
                return KEL_ERROR_PARSE;
            i += 3 + data_size;
            continue;
        }

        size_t data_size = prefix & 0x3;
        if (data_size == 3)
            data_size = 4;
        if (len - i - 1 < data_size)
            return KEL_ERROR_PARSE;

        uint32_t value = 0;
        for (size_t j = 0; j < data_size; j++)
            value |= static_cast<uint32_t>(desc[i + 1 + j]) << (8 * j);
        i += 1 + data_size;

        switch (prefix & 0xFC) {
        case ITEM_USAGE_PAGE:
            state.usage_page = value;
            state.has_usage_page = true;
            if (!first_page_seen) {
                first_page = static_cast<uint16_t>(value);
                first_page_seen = true;
            }
            break;

        case ITEM_USAGE:
            if (out.has_usage)
                break;
            out.has_usage = true;
            out.usage = static_cast<uint16_t>(value & 0xFFFF);
            if (data_size == 4) {
                /* An extended usage names its page in the high half. */
                out.usage_page = static_cast<uint16_t>(value >> 16);
                out.has_usage_page = true;
            } else if (state.has_usage_page) {
                out.usage_page = static_cast<uint16_t>(state.usage_page);
                out.has_usage_page = true;
            }
            break;

        case ITEM_REPORT_ID:
            state.report_id = static_cast<uint8_t>(value);
            out.numbered = true;
            break;

        case ITEM_REPORT_SIZE:
            state.report_size = value;
            break;

        case ITEM_REPORT_COUNT:
            state.report_count = value;
            break;

        case ITEM_INPUT: {
            uint64_t bits = static_cast<uint64_t>(state.report_size) * state.report_count;
            input_bits[state.report_id] = saturating_add(input_bits[state.report_id], bits);
            break;
        }

        case ITEM_PUSH:
            if (depth == PUSH_DEPTH)
                return KEL_ERROR_PARSE;
            stack[depth++] = state;
            break;

        case ITEM_POP:
            if (!depth)
                return KEL_ERROR_PARSE;
            state = stack[--depth];
            break;

        default:
            break;
        }
    }

    if (!out.has_usage_page && first_page_seen) {
        out.usage_page = first_page;
        out.has_usage_page = true;
    }

    uint64_t max_bits = 0;
    for (uint64_t bits : input_bits) {
        if (bits > max_bits)
            max_bits = bits;
    }
    uint64_t max_bytes = max_bits / 8 + (max_bits % 8 != 0);
    out.max_input_report = max_bytes > SIZE_MAX ? SIZE_MAX : static_cast<size_t>(max_bytes);

    *info = out;
    return 0;
}
