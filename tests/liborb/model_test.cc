// SPDX-License-Identifier: MIT
// Models table, capability names, the class table and the built-in device match table.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <libkel/device_priv.h>
#include <liborb/class_priv.h>
#include <liborb/model.h>

namespace
{

// A model is identified by its position in the table, so the rows here must keep the table's
// order; inserting a model shifts every number after it.
TEST(ModelTest, ModelsTable)
{
    struct Row {
        const char *name;
        const char *mcu;
        unsigned int class_index;
    };
    const std::vector<Row> rows = {
        {"Generic", nullptr, 0},
        {"Teensy", nullptr, 1},
        {"Teensy++ 1.0", "at90usb646", 1},
        {"Teensy 2.0", "atmega32u4", 1},
        {"Teensy++ 2.0", "at90usb1286", 1},
        {"Teensy 3.0", "mk20dx128", 1},
        {"Teensy 3.1", "mk20dx256", 1},
        {"Teensy LC", "mkl26z64", 1},
        {"Teensy 3.2", "mk20dx256", 1},
        {"Teensy 3.5", "mk64fx512", 1},
        {"Teensy 3.6", "mk66fx1m0", 1},
        {"Teensy 4.0", "imxrt1062", 1},
        {"Teensy 4.1", "imxrt1062", 1},
        {"Teensy MicroMod", "imxrt1062", 1},
    };
    // Fatal on purpose: the loop indexes orb_models by the size of rows, so a shorter table would
    // be read past its end.
    ASSERT_EQ(orb_models_count, rows.size());
    EXPECT_EQ(orb_models, _orb_default_models);
    for (unsigned int i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(rows[i].name);
        EXPECT_STREQ(orb_models[i].name, rows[i].name);
        // A null mcu is compared as the text "(null)", so a null on one side only is reported as a
        // mismatch.
        EXPECT_STREQ(orb_models[i].mcu ? orb_models[i].mcu : "(null)",
                     rows[i].mcu ? rows[i].mcu : "(null)");
        EXPECT_EQ(orb_models[i].class_index, rows[i].class_index);
        // A model counts as real exactly when it has an mcu, which leaves out the family entries
        // at 0 and 1.
        EXPECT_EQ(orb_model_is_real(static_cast<int>(i)), rows[i].mcu != nullptr);
        // Lookup by name must return the same index. The mcu could not serve as a key: mk20dx256
        // belongs to both index 7 and index 8.
        EXPECT_EQ(orb_models_find(rows[i].name), static_cast<int>(i));
    }
    // Valid indices run from 0 to 13, so -1 and 14 are the nearest values outside on either side.
    EXPECT_FALSE(orb_model_is_real(-1));
    EXPECT_FALSE(orb_model_is_real(14));
}

TEST(ModelTest, FindIsExact)
{
    EXPECT_EQ(orb_models_find("Teensy 3.2"), 8);
    // A failed lookup gives 0, which is also the index of "Generic", so callers cannot tell a miss
    // from that name. Case and trailing spaces count.
    EXPECT_EQ(orb_models_find("teensy 3.2"), 0);
    EXPECT_EQ(orb_models_find("Teensy 3.2 "), 0);
    EXPECT_EQ(orb_models_find(""), 0);
    EXPECT_EQ(orb_models_find(nullptr), 0);
}

TEST(ModelTest, CapabilityNames)
{
    const char *names[] = {"unique", "run", "upload", "reset", "reboot", "serial"};
    // The loop bound comes from the library while names has six entries, so a new capability must
    // stop the test here.
    ASSERT_EQ(ORB_BOARD_CAPABILITY_COUNT, 6);
    for (int i = 0; i < ORB_BOARD_CAPABILITY_COUNT; i++)
        EXPECT_STREQ(orb_board_capability_get_name(i), names[i]);
    // Ties the enum constant to its position: the loop alone would not notice constants in another
    // order than the names.
    EXPECT_STREQ(orb_board_capability_get_name(ORB_BOARD_CAPABILITY_REBOOT), "reboot");
    EXPECT_EQ(orb_board_capability_get_name(6), nullptr);
    EXPECT_EQ(orb_board_capability_get_name(-1), nullptr);
}

TEST(ModelTest, ClassTable)
{
    ASSERT_EQ(_orb_classes_count, 2u);
    EXPECT_STREQ(_orb_classes[0].name, "Generic");
    EXPECT_EQ(_orb_classes[0].cls, &_orb_generic_class_vtable);
    EXPECT_STREQ(_orb_classes[1].name, "Teensy");
    EXPECT_EQ(_orb_classes[1].cls, &_orb_teensy_class_vtable);

    // The Generic class announces serial I/O only.
    const orb_class &g = _orb_generic_class_vtable;
    EXPECT_TRUE(g.load_interface && g.update_board && g.open_interface && g.close_interface &&
                g.serial_read && g.serial_write);
    // The negated OR fails as soon as one of these optional operations is set.
    EXPECT_FALSE(g.identify_models || g.upload || g.reset || g.reboot);

    // Every model's class index names an entry of the class table.
    for (unsigned int i = 0; i < orb_models_count; i++)
        EXPECT_LT(orb_models[i].class_index, _orb_classes_count);
}

// Which class the built-in table gives a device, by the device library's own matching.
const void *class_of(kel_device_type type, uint16_t vid, uint16_t pid)
{
    // Only type, vid and pid are filled in; a match rule that reads another field of the device
    // needs it set here too.
    kel_device dev;
    dev.type = type;
    dev.vid = vid;
    dev.pid = pid;
    _kel_match_helper matcher;
    _kel_match_helper_init(&matcher, _orb_class_match_specs, _orb_class_match_specs_count);
    // The marker differs from null and from both class tables, so a match that leaves udata
    // unwritten cannot pass for a class.
    void *udata = reinterpret_cast<void *>(0x1);
    bool admitted = _kel_match_helper_match(&matcher, &dev, &udata);
    _kel_match_helper_release(&matcher);
    return admitted ? udata : reinterpret_cast<void *>(0x1);
}

TEST(ModelTest, DeviceMatchTable)
{
    ASSERT_EQ(_orb_class_match_specs, _orb_default_match_specs);
    ASSERT_EQ(_orb_class_match_specs_count, 18u);
    ASSERT_EQ(_orb_default_match_specs_count, 18u);

    const uint16_t teensy_pids[] = {0x0476, 0x0478, 0x0482, 0x0483, 0x0484, 0x0485,
                                    0x0486, 0x0487, 0x0488, 0x0489, 0x048A, 0x04D0,
                                    0x04D1, 0x04D2, 0x04D3, 0x04D4, 0x04D9};
    for (unsigned int i = 0; i < 17; i++) {
        // Type 0 sets no limit on the device type: below, 16C0:0483 gets the Teensy class both as
        // serial and as HID.
        EXPECT_EQ(_orb_class_match_specs[i].type, 0);
        EXPECT_EQ(_orb_class_match_specs[i].vid, 0x16C0);
        EXPECT_EQ(_orb_class_match_specs[i].pid, teensy_pids[i]);
        EXPECT_EQ(_orb_class_match_specs[i].udata, &_orb_teensy_class_vtable);
    }
    // A serial 16C0:0483 fits this entry as well as a Teensy one and must still get the Teensy
    // class, so the catch-all comes last.
    EXPECT_EQ(_orb_class_match_specs[17].type, KEL_DEVICE_SERIAL);
    EXPECT_EQ(_orb_class_match_specs[17].vid, 0);
    EXPECT_EQ(_orb_class_match_specs[17].pid, 0);
    EXPECT_EQ(_orb_class_match_specs[17].udata, &_orb_generic_class_vtable);

    const void *teensy = &_orb_teensy_class_vtable;
    const void *generic = &_orb_generic_class_vtable;
    const void *none = reinterpret_cast<void *>(0x1);
    EXPECT_EQ(class_of(KEL_DEVICE_SERIAL, 0x16C0, 0x0483), teensy);
    EXPECT_EQ(class_of(KEL_DEVICE_HID, 0x16C0, 0x0483), teensy);
    EXPECT_EQ(class_of(KEL_DEVICE_HID, 0x16C0, 0x0478), teensy);
    EXPECT_EQ(class_of(KEL_DEVICE_SERIAL, 0x0403, 0x6001), generic);
    // The vendor alone is not enough: an unlisted product falls through to the serial catch-all,
    // and as HID it matches nothing.
    EXPECT_EQ(class_of(KEL_DEVICE_SERIAL, 0x16C0, 0x05DC), generic);
    EXPECT_EQ(class_of(KEL_DEVICE_HID, 0x16C0, 0x05DC), none);
    EXPECT_EQ(class_of(KEL_DEVICE_HID, 0x046D, 0xC52B), none);
}

// The built-in table knows the Teensy products of one vendor, each once; the Generic class's
// entry (every serial device) names no vendor and stays out. A short array gets the first
// pairs and the full count.
TEST(ModelTest, UsbIdsOfTheBuiltInTable)
{
    const uint16_t teensy_pids[] = {0x0476, 0x0478, 0x0482, 0x0483, 0x0484, 0x0485,
                                    0x0486, 0x0487, 0x0488, 0x0489, 0x048A, 0x04D0,
                                    0x04D1, 0x04D2, 0x04D3, 0x04D4, 0x04D9};
    const unsigned int teensy_count = sizeof(teensy_pids) / sizeof(*teensy_pids);

    // A null array with size 0 is a pure count query.
    EXPECT_EQ(orb_models_get_usb_ids(nullptr, 0), teensy_count);
    // One slot more than needed, filled with 0xFFFF: the call is offered 18 places, must fill 17
    // and leave the last untouched.
    std::vector<orb_usb_id> ids(teensy_count + 1, orb_usb_id{0xFFFF, 0xFFFF});
    ASSERT_EQ(orb_models_get_usb_ids(ids.data(), (unsigned int)ids.size()), teensy_count);
    for (unsigned int i = 0; i < teensy_count; i++) {
        EXPECT_EQ(ids[i].vid, 0x16C0) << i;
        EXPECT_EQ(ids[i].pid, teensy_pids[i]) << i;
    }
    EXPECT_EQ(ids[teensy_count].vid, 0xFFFF);

    // The array holds three but the call is told two, so the third slot shows a write past the
    // given size.
    std::vector<orb_usb_id> few(3, orb_usb_id{0xFFFF, 0xFFFF});
    ASSERT_EQ(orb_models_get_usb_ids(few.data(), 2), teensy_count);
    EXPECT_EQ(few[0].pid, 0x0476);
    EXPECT_EQ(few[1].pid, 0x0478);
    EXPECT_EQ(few[2].vid, 0xFFFF);
}

} // namespace
