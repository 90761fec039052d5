// SPDX-License-Identifier: MIT
/*
 * Board models, capability names, the device class table and the built-in device match
 * table.
 */

#include <string.h>

#include "class_priv.h"
#include "model.h"

// Supplies the lookup tables that turn a USB device into a device class and a model number into a
// name and chip, plus the queries over them. Lookups go through the replaceable pointers
// orb_models and _orb_class_match_specs, so their results follow whichever table is installed. The
// USB id listing filters the match table in steps: match_covers() compares two entries,
// admits_known_vendor() drops the unreachable ones, and is_new_usb_id() drops repeated pairs.
const orb_model_info _orb_default_models[] = {
    {.class_index = 0, .name = "Generic", .mcu = nullptr},
    {.class_index = 1, .name = "Teensy", .mcu = nullptr},
    {.class_index = 1, .name = "Teensy++ 1.0", .mcu = "at90usb646"},
    {.class_index = 1, .name = "Teensy 2.0", .mcu = "atmega32u4"},
    {.class_index = 1, .name = "Teensy++ 2.0", .mcu = "at90usb1286"},
    {.class_index = 1, .name = "Teensy 3.0", .mcu = "mk20dx128"},
    {.class_index = 1, .name = "Teensy 3.1", .mcu = "mk20dx256"},
    {.class_index = 1, .name = "Teensy LC", .mcu = "mkl26z64"},
    {.class_index = 1, .name = "Teensy 3.2", .mcu = "mk20dx256"},
    {.class_index = 1, .name = "Teensy 3.5", .mcu = "mk64fx512"},
    {.class_index = 1, .name = "Teensy 3.6", .mcu = "mk66fx1m0"},
    {.class_index = 1, .name = "Teensy 4.0", .mcu = "imxrt1062"},
    {.class_index = 1, .name = "Teensy 4.1", .mcu = "imxrt1062"},
    {.class_index = 1, .name = "Teensy MicroMod", .mcu = "imxrt1062"},
};
const orb_model_info *orb_models = _orb_default_models;
// The count is constant while the pointer above is not, so a replacement table needs this same
// number of entries.
const unsigned int orb_models_count = sizeof(_orb_default_models) / sizeof(*_orb_default_models);

static const char *const capability_names[] = {"unique", "run",    "upload",
                                               "reset",  "reboot", "serial"};
// This catches a missing or extra name but not a wrong order: each name must sit at the index
// equal to its capability number.
static_assert(sizeof(capability_names) / sizeof(*capability_names) == ORB_BOARD_CAPABILITY_COUNT);

const _orb_class_entry _orb_classes[] = {
    {.name = "Generic", .cls = &_orb_generic_class_vtable},
    {.name = "Teensy", .cls = &_orb_teensy_class_vtable},
};
const unsigned int _orb_classes_count = sizeof(_orb_classes) / sizeof(*_orb_classes);

// Type 0 leaves the device type open, so one entry admits both the serial and the HID shapes of a
// product; the class tells them apart when it loads the interface.
#define TEENSY_MATCH(product)                                       \
    {                                                               \
        .type = 0, .vid = 0x16C0, .pid = (product),                 \
        .udata = const_cast<orb_class *>(&_orb_teensy_class_vtable) \
    }

// Order matters because the first admitting entry decides. The serial entry has no vendor or
// product, so placed earlier it would take Teensy serial devices away from their class.
const kel_match_spec _orb_default_match_specs[] = {
    TEENSY_MATCH(0x0476),
    TEENSY_MATCH(0x0478),
    TEENSY_MATCH(0x0482),
    TEENSY_MATCH(0x0483),
    TEENSY_MATCH(0x0484),
    TEENSY_MATCH(0x0485),
    TEENSY_MATCH(0x0486),
    TEENSY_MATCH(0x0487),
    TEENSY_MATCH(0x0488),
    TEENSY_MATCH(0x0489),
    TEENSY_MATCH(0x048A),
    TEENSY_MATCH(0x04D0),
    TEENSY_MATCH(0x04D1),
    TEENSY_MATCH(0x04D2),
    TEENSY_MATCH(0x04D3),
    TEENSY_MATCH(0x04D4),
    TEENSY_MATCH(0x04D9),
    {.type = KEL_DEVICE_SERIAL,
     .vid = 0,
     .pid = 0,
     .udata = const_cast<orb_class *>(&_orb_generic_class_vtable)},
};
const unsigned int _orb_default_match_specs_count =
    sizeof(_orb_default_match_specs) / sizeof(*_orb_default_match_specs);

// This pointer and the count below describe one table and have to change together.
const kel_match_spec *_orb_class_match_specs = _orb_default_match_specs;
unsigned int _orb_class_match_specs_count =
    sizeof(_orb_default_match_specs) / sizeof(*_orb_default_match_specs);

/* Whether match entry @p earlier admits every device that @p later admits. */
static bool match_covers(const kel_match_spec &earlier, const kel_match_spec &later)
{
    // A zero field in the earlier entry is a wildcard; a zero in the later one is matched only by
    // another zero. So {0, 0x16C0, 0} covers {serial, 0x16C0, 0x0483}, but not the reverse.
    return (!earlier.type || earlier.type == later.type) &&
           (!earlier.vid || earlier.vid == later.vid) && (!earlier.pid || earlier.pid == later.pid);
}

/* Whether entry @p index of the match table hands some devices of a known vendor to a
 * class: it names a vendor and a class, and no earlier entry admits all it admits. */
static bool admits_known_vendor(unsigned int index)
{
    const kel_match_spec &spec = _orb_class_match_specs[index];
    if (!spec.vid || !spec.udata)
        return false;
    // Earlier entries count even when their class is null, so an ignore entry hides the later ids
    // it covers.
    for (unsigned int i = 0; i < index; i++) {
        if (match_covers(_orb_class_match_specs[i], spec))
            return false;
    }
    return true;
}

/* Whether entry @p index is the first entry of its vendor/product pair that
 * admits_known_vendor(). */
static bool is_new_usb_id(unsigned int index)
{
    if (!admits_known_vendor(index))
        return false;
    const kel_match_spec &spec = _orb_class_match_specs[index];
    for (unsigned int i = 0; i < index; i++) {
        const kel_match_spec &earlier = _orb_class_match_specs[i];
        // Needed for entries that share a pair but differ in type, such as serial then HID:
        // neither covers the other, yet the pair is listed once.
        if (earlier.vid == spec.vid && earlier.pid == spec.pid && admits_known_vendor(i))
            return false;
    }
    return true;
}

unsigned int orb_models_get_usb_ids(orb_usb_id *rids, unsigned int max)
{
    unsigned int count = 0;
    for (unsigned int i = 0; i < _orb_class_match_specs_count; i++) {
        if (!is_new_usb_id(i))
            continue;
        // Counting continues past max, so the result is the full total: with the built-in table
        // and max 5, five ids are written and 17 is returned.
        if (count < max)
            rids[count] = {_orb_class_match_specs[i].vid, _orb_class_match_specs[i].pid};
        count++;
    }
    return count;
}

int orb_models_find(const char *name)
{
    if (!name)
        return 0;
    for (unsigned int i = 0; i < orb_models_count; i++) {
        if (strcmp(orb_models[i].name, name) == 0)
            return static_cast<int>(i);
    }
    // An unknown name gives the same index as "Generic", so callers can't tell the two apart.
    return 0;
}

bool orb_model_is_real(int model)
{
    if (model < 0 || static_cast<unsigned int>(model) >= orb_models_count)
        return false;
    // The generic entries have a null mcu, which converts to false.
    return orb_models[model].mcu;
}

const char *orb_board_capability_get_name(int capability)
{
    // Takes a capability number, not the shifted bit stored in an interface's capabilities mask.
    if (capability < 0 || capability >= ORB_BOARD_CAPABILITY_COUNT)
        return nullptr;
    return capability_names[capability];
}
