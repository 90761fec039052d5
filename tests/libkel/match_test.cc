// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "libkel_test_util.h"

namespace
{

using MatchParseTest = LogCaptureTest;

// Runs each string through the parser and checks the result, the output and the logged errors
// together. Leading spaces are skipped, text after a space is ignored, and an empty string gives a
// specification with no restrictions. Hex digits may be in either case, but the type name must
// match exactly, so "/HID" is refused.
TEST_F(MatchParseTest, Strings)
{
    // A type, vid or pid of 0 stands for no restriction. The expected messages quote the string
    // without its leading spaces but with its trailing words.
    const struct {
        const char *str;
        int r;
        int type;
        uint16_t vid;
        uint16_t pid;
        const char *error;
    } cases[] = {
        {"16c0:0478/hid", 0, KEL_DEVICE_HID, 0x16c0, 0x0478, nullptr},
        {"16C0:0483/serial", 0, KEL_DEVICE_SERIAL, 0x16c0, 0x0483, nullptr},
        {"16c0:0483", 0, 0, 0x16c0, 0x0483, nullptr},
        {"  16c0:0483/hid", 0, KEL_DEVICE_HID, 0x16c0, 0x0483, nullptr},
        {"16c0:0478/hid trailing words", 0, KEL_DEVICE_HID, 0x16c0, 0x0478, nullptr},
        {"0:0/serial", 0, KEL_DEVICE_SERIAL, 0, 0, nullptr},
        {"ffff:1", 0, 0, 0xffff, 0x0001, nullptr},
        {"", 0, 0, 0, 0, nullptr},
        {"    ", 0, 0, 0, 0, nullptr},
        {"16c0", KEL_ERROR_PARSE, 0, 0, 0, "Malformed device match string '16c0'"},
        {"   16c0:", KEL_ERROR_PARSE, 0, 0, 0, "Malformed device match string '16c0:'"},
        {"1ffff:0478", KEL_ERROR_PARSE, 0, 0, 0, "Malformed device match string '1ffff:0478'"},
        {"usb", KEL_ERROR_PARSE, 0, 0, 0, "Malformed device match string 'usb'"},
        {"16c0:0478/HID", KEL_ERROR_PARSE, 0, 0, 0,
         "Unknown device type 'HID' in match string '16c0:0478/HID'"},
        {" 16c0:0478/usb x", KEL_ERROR_PARSE, 0, 0, 0,
         "Unknown device type 'usb' in match string '16c0:0478/usb x'"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.str);
        int dummy;
        // Filled with values that no row expects, so a field the parser leaves alone on success,
        // or touches on failure, is noticed.
        kel_match_spec spec = {9, 0x1111, 0x2222, &dummy};
        EXPECT_EQ(kel_match_parse(c.str, &spec), c.r);
        // Taking the lines also empties the capture, so the count below belongs to this row alone.
        auto errors = taken_errors();
        if (c.r) {
            // A failed parse leaves the output untouched and reports once.
            EXPECT_EQ(spec.type, 9);
            EXPECT_EQ(spec.vid, 0x1111);
            EXPECT_EQ(spec.pid, 0x2222);
            EXPECT_EQ(spec.udata, &dummy);
            // Fatal, because the next line reads the first element.
            ASSERT_EQ(errors.size(), 1u);
            EXPECT_EQ(errors[0], c.error);
        } else {
            EXPECT_EQ(spec.type, c.type);
            EXPECT_EQ(spec.vid, c.vid);
            EXPECT_EQ(spec.pid, c.pid);
            EXPECT_EQ(spec.udata, nullptr);
            EXPECT_TRUE(errors.empty());
        }
    }
}

// Both answers of one match: the verdict and the pointer that came with it.
struct match_result {
    bool admitted;
    void *udata;
};

// Runs one device with the given type and IDs through a matcher made for the list. The matcher and
// the device are released before returning, so the result carries nothing but the flag and the
// caller's own pointer.
match_result match_one(const kel_match_spec *specs, unsigned int count, kel_device_type type,
                       uint16_t vid, uint16_t pid)
{
    test_device_info info;
    info.type = type;
    info.vid = vid;
    info.pid = pid;
    kel_device *dev = make_test_device(info);

    _kel_match_helper matcher;
    _kel_match_helper_init(&matcher, specs, count);
    // Its address is a value no specification holds, so a test can tell a pointer the matcher
    // wrote, null included, from one it left alone.
    int sentinel;
    match_result result = {false, &sentinel};
    result.admitted = _kel_match_helper_match(&matcher, dev, &result.udata);
    // Null out-pointer is accepted.
    EXPECT_EQ(_kel_match_helper_match(&matcher, dev, nullptr), result.admitted);
    _kel_match_helper_release(&matcher);
    kel_device_unref(dev);
    return result;
}

// The list is searched in order and the first entry that fits supplies udata, even if a later one
// fits as well.
TEST(MatchHelper, FirstFittingSpecificationGivesUdata)
{
    int a, b;
    const kel_match_spec specs[] = {{0, 0x16c0, 0x0478, &a}, {KEL_DEVICE_HID, 0, 0, &b}};

    // Both entries fit this device; the first one wins.
    match_result r = match_one(specs, 2, KEL_DEVICE_HID, 0x16c0, 0x0478);
    EXPECT_TRUE(r.admitted);
    EXPECT_EQ(r.udata, &a);

    r = match_one(specs, 2, KEL_DEVICE_HID, 0x1234, 0x5678);
    EXPECT_TRUE(r.admitted);
    EXPECT_EQ(r.udata, &b);

    // The first entry fails on the IDs and the second on the type, so nothing admits the device.
    r = match_one(specs, 2, KEL_DEVICE_SERIAL, 0x1234, 0x5678);
    EXPECT_FALSE(r.admitted);

    // The same device against the list reversed takes the other pointer.
    const kel_match_spec reversed[] = {specs[1], specs[0]};
    r = match_one(reversed, 2, KEL_DEVICE_HID, 0x16c0, 0x0478);
    EXPECT_EQ(r.udata, &b);

    // A serial 16c0:0478 fits the type-0 specification.
    r = match_one(specs, 2, KEL_DEVICE_SERIAL, 0x16c0, 0x0478);
    EXPECT_TRUE(r.admitted);
    EXPECT_EQ(r.udata, &a);
}

// Vendor and product are tested separately, and a 0 in either lets that field pass. {serial, 16c0,
// 0} takes 16c0:0001 but not 16c1:0001.
TEST(MatchHelper, VendorAndProductFilters)
{
    int a;
    const kel_match_spec spec[] = {{KEL_DEVICE_SERIAL, 0x16c0, 0, &a}};
    EXPECT_TRUE(match_one(spec, 1, KEL_DEVICE_SERIAL, 0x16c0, 0x0001).admitted);
    EXPECT_FALSE(match_one(spec, 1, KEL_DEVICE_SERIAL, 0x16c1, 0x0001).admitted);
    // The reverse case: the vendor is open and the product decides, for a device of either type.
    const kel_match_spec by_pid[] = {{0, 0, 0x0483, &a}};
    EXPECT_TRUE(match_one(by_pid, 1, KEL_DEVICE_HID, 0x0001, 0x0483).admitted);
    EXPECT_FALSE(match_one(by_pid, 1, KEL_DEVICE_HID, 0x0001, 0x0484).admitted);
}

// A null list and an empty list are opposites: null means no filter and admits the device, while a
// list with a count of 0 admits nothing.
TEST(MatchHelper, NullEmptyAndAnyTypeLists)
{
    int a;
    const kel_match_spec any[] = {{0, 0, 0, &a}};
    for (kel_device_type type : {KEL_DEVICE_HID, KEL_DEVICE_SERIAL}) {
        SCOPED_TRACE(type);
        match_result r = match_one(any, 1, type, 1, 2);
        EXPECT_TRUE(r.admitted);
        EXPECT_EQ(r.udata, &a);

        r = match_one(nullptr, 0, type, 1, 2);
        EXPECT_TRUE(r.admitted);
        // The matcher writes null here; the sentinel from match_one() would show if it had left
        // the pointer alone.
        EXPECT_EQ(r.udata, nullptr);

        // A null list admits everything whatever the count says.
        EXPECT_TRUE(match_one(nullptr, 3, type, 1, 2).admitted);

        // The array holds a fitting entry, but the count of 0 keeps it from being considered.
        EXPECT_FALSE(match_one(any, 0, type, 1, 2).admitted);
    }
}

// Asks which device types a list could admit at all. The IDs play no part: {HID, 1, 2} makes HID
// eligible, and an entry of type 0 makes both types eligible.
TEST(MatchHelper, EligibleTypes)
{
    const struct {
        std::vector<kel_match_spec> specs;
        bool null_list;
        bool hid;
        bool serial;
    } cases[] = {
        {{}, true, true, true},
        {{}, false, false, false},
        {{{KEL_DEVICE_SERIAL, 0, 0, nullptr}}, false, false, true},
        {{{KEL_DEVICE_HID, 1, 2, nullptr}}, false, true, false},
        {{{KEL_DEVICE_SERIAL, 0, 0, nullptr}, {0, 5, 5, nullptr}}, false, true, true},
    };
    for (const auto &c : cases) {
        // An empty vector's data() may be null, which the matcher would take for a missing list.
        // Pointing at this dummy keeps the empty-list row distinct from the null-list row.
        kel_match_spec dummy = {};
        const kel_match_spec *specs = c.null_list       ? nullptr
                                      : c.specs.empty() ? &dummy
                                                        : c.specs.data();
        _kel_match_helper matcher;
        _kel_match_helper_init(&matcher, specs, static_cast<unsigned int>(c.specs.size()));
        EXPECT_EQ(_kel_match_helper_has_type(&matcher, KEL_DEVICE_HID), c.hid);
        EXPECT_EQ(_kel_match_helper_has_type(&matcher, KEL_DEVICE_SERIAL), c.serial);
    }
}

} // namespace
