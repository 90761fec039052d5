// SPDX-License-Identifier: MIT
/*
 * Match specifications: parsing of "VID:PID[/TYPE]" strings and the matching rule (the first
 * specification that fits admits a device and gives it its udata).
 */

#include <cstdio>
#include <cstring>

#include "device_priv.h"

namespace
{

// Turns text into match specifications and tests devices against a list of them. The helper points
// at the caller's array instead of copying it, so the array must outlive the helper. It also holds
// a mask of the types the list can admit, which matching checks before scanning the list in order.
constexpr uint32_t all_types = 0xFFFFFFFFu;

uint32_t type_bit(int type)
{
    // A type outside 0 to 31 gets no bit, which avoids an undefined shift and fails even against
    // all_types.
    return type >= 0 && type < 32 ? 1u << type : 0;
}

} // namespace

int kel_match_parse(const char *str, kel_match_spec *spec)
{
    str += strspn(str, " ");
    // A blank string gives the all-zero specification, which fits any vid, pid and admitted type.
    if (!*str) {
        *spec = kel_match_spec{};
        return 0;
    }

    unsigned int vid = 0, pid = 0;
    char type_word[16] = {};
    // "1234:abcd/hid" yields 3 fields; "1234:abcd" yields 2 and leaves type 0, meaning either
    // type.
    int fields = sscanf(str, "%04x:%04x/%15s", &vid, &pid, type_word);
    if (fields < 2)
        return kel_error(KEL_ERROR_PARSE, "Malformed device match string '%s'", str);

    int type = 0;
    if (fields == 3) {
        if (!strcmp(type_word, "hid")) {
            type = KEL_DEVICE_HID;
        } else if (!strcmp(type_word, "serial")) {
            type = KEL_DEVICE_SERIAL;
        } else {
            return kel_error(KEL_ERROR_PARSE, "Unknown device type '%s' in match string '%s'",
                             type_word, str);
        }
    }

    spec->type = type;
    spec->vid = static_cast<uint16_t>(vid);
    spec->pid = static_cast<uint16_t>(pid);
    spec->udata = nullptr;
    return 0;
}

void _kel_match_helper_init(_kel_match_helper *matcher, const kel_match_spec *specs,
                            unsigned int count)
{
    // A null list admits everything whatever the count says.
    matcher->specs = count ? specs : nullptr;
    matcher->count = specs ? count : 0;

    if (!specs) {
        matcher->types = all_types;
        return;
    }
    // A non-null list with count 0 keeps this empty mask and so admits nothing.
    matcher->types = 0;
    for (unsigned int i = 0; i < count; i++) {
        if (!specs[i].type) {
            matcher->types = all_types;
            break;
        }
        matcher->types |= type_bit(specs[i].type);
    }
}

void _kel_match_helper_release(_kel_match_helper *matcher)
{
    (void)matcher;
}

bool _kel_match_helper_match(const _kel_match_helper *matcher, const kel_device *dev, void **rudata)
{
    // Must precede the count test: null and empty lists both have count 0, and only the mask tells
    // them apart.
    if (!(matcher->types & type_bit(dev->type)))
        return false;

    if (!matcher->count) {
        if (rudata)
            *rudata = nullptr;
        return true;
    }

    for (unsigned int i = 0; i < matcher->count; i++) {
        const kel_match_spec &spec = matcher->specs[i];
        // Zero fields are wildcards, so a broad specification placed before a narrower one takes
        // its devices.
        if (spec.type && spec.type != dev->type)
            continue;
        if (spec.vid && spec.vid != dev->vid)
            continue;
        if (spec.pid && spec.pid != dev->pid)
            continue;
        if (rudata)
            *rudata = spec.udata;
        return true;
    }
    return false;
}

bool _kel_match_helper_has_type(const _kel_match_helper *matcher, kel_device_type type)
{
    return matcher->types & type_bit(type);
}
