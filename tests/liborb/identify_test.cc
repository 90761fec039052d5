// SPDX-License-Identifier: MIT
/*
 * Which Teensy models an image was built for: the ARM reset vector and signature word, the
 * i.MX RT boot image headers, the AVR bootloader jump, and the size limits of the searches.
 */

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include <liborb/board_priv.h>
#include <liborb/firmware.h>
#include <liborb/model.h>

namespace
{

/* A firmware holding @bytes, padded with @fill to @size. */
orb_firmware *make_image(size_t size,
                         const std::vector<std::pair<size_t, std::vector<uint8_t>>> &bytes,
                         uint8_t fill = 0x00)
{
    orb_firmware *fw;
    if (orb_firmware_new("image.hex", &fw) < 0)
        return nullptr;
    // Size 0 skips the growth and leaves the firmware as orb_firmware_new made it, which is what
    // the empty image case needs.
    if (size && orb_firmware_expand_image(fw, size) < 0) {
        orb_firmware_unref(fw);
        return nullptr;
    }
    if (size)
        memset(fw->image, fill, size);
    // Pieces are copied in order, so a later one overwrites an earlier one where they overlap. A
    // piece that doesn't fit whole is left out: 8 bytes at offset 0 fit an 8-byte image, at offset
    // 1 they would not.
    for (const auto &[offset, data] : bytes) {
        if (offset + data.size() <= size)
            memcpy(fw->image + offset, data.data(), data.size());
    }
    return fw;
}

// Low byte first: 0x43F82 becomes 82 3F 04 00. The casts cut each shifted value to eight bits;
// braces would refuse the narrowing without them.
std::vector<uint8_t> le32(uint32_t v)
{
    return {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
}

/* An ARM image: reset vector at offset 4, the signature at @sig_offset. */
orb_firmware *arm_image(size_t size, uint32_t reset_vector, uint32_t signature, size_t sig_offset)
{
    return make_image(size, {{4, le32(reset_vector)}, {sig_offset, le32(signature)}});
}

/* An i.MX RT boot image: the FlexSPI configuration tag at 0 and the vector table header
   (tag, big-endian length, version) at 0x1000. */
orb_firmware *imxrt_image(size_t size, std::vector<uint8_t> ivt = {0xD1, 0x00, 0x20, 0x40},
                          uint32_t tag = 0x42464346)
{
    // The header's length bytes 0x00 0x20 say 32 bytes, so the table ends at 0x1020, a size that
    // is accepted below, while 0x101F is refused.
    return make_image(size, {{0, le32(tag)}, {0x1000, ivt}});
}
const std::vector<int> IMXRT_MODELS = {ORB_MODEL_TEENSY40, ORB_MODEL_TEENSY41, ORB_MODEL_TEENSYMM};

// The three patterns differ in their fourth byte alone: 0x3F, 0xFE and 0x7E.
const std::vector<uint8_t> AVR_TEENSY20 = {0x0C, 0x94, 0x00, 0x3F, 0xFF, 0xCF, 0xF8, 0x94};
const std::vector<uint8_t> AVR_TEENSYPP20 = {0x0C, 0x94, 0x00, 0xFE, 0xFF, 0xCF, 0xF8, 0x94};
const std::vector<uint8_t> AVR_TEENSYPP10 = {0x0C, 0x94, 0x00, 0x7E, 0xFF, 0xCF, 0xF8, 0x94};

// max_models must not exceed 16, the size of the array below. The result is cut to the returned
// count, so that count must be the number of models stored, not the number that matched.
std::vector<int> identify(orb_firmware *fw, unsigned int max_models = 16)
{
    int models[16];
    unsigned int n = _orb_teensy_class_vtable.identify_models(fw, models, max_models);
    return std::vector<int>(models, models + n);
}

struct Case {
    const char *what;
    orb_firmware *fw;
    std::vector<int> models;
};

TEST(TeensyIdentify, ImagesOfEachModel)
{
    // Some cases sit on a bound. The Teensy 3.5 signature starts at 0x199, the value of its reset
    // vector, and the Teensy 3.6 one at 1019, the last offset that counts. The 9-byte AVR image is
    // one byte longer than its 8-byte pattern, and 130048 bytes is the largest AVR size taken.
    Case cases[] = {
        {"Teensy LC", arm_image(4096, 0xC1, 0x3F82, 0x400 - 8), {ORB_MODEL_TEENSYLC}},
        {"Teensy 3.0", arm_image(4096, 0xF9, 0x43F82, 0x200), {ORB_MODEL_TEENSY30}},
        {"Teensy 3.1 and 3.2",
         arm_image(4096, 0x1BD, 0x43F82, 0x300),
         {ORB_MODEL_TEENSY31, ORB_MODEL_TEENSY32}},
        {"Teensy 3.5", arm_image(4096, 0x199, 0x43F82, 0x199), {ORB_MODEL_TEENSY35}},
        {"Teensy 3.6", arm_image(4096, 0x1D1, 0x43F82, 1019), {ORB_MODEL_TEENSY36}},
        {"Teensy 4.x, vector table version 0x40", imxrt_image(0x1020), IMXRT_MODELS},
        {"Teensy 4.x, vector table version 0x41", imxrt_image(3 << 20, {0xD1, 0x00, 0x20, 0x41}),
         IMXRT_MODELS},
        {"Teensy 2.0", make_image(32000, {{0x7000, AVR_TEENSY20}}), {ORB_MODEL_TEENSY20}},
        {"Teensy++ 2.0", make_image(130048, {{0, AVR_TEENSYPP20}}), {ORB_MODEL_TEENSYPP20}},
        {"Teensy++ 1.0", make_image(60000, {{100, AVR_TEENSYPP10}}), {ORB_MODEL_TEENSYPP10}},
        {"first AVR signature wins",
         make_image(1000, {{10, AVR_TEENSYPP10}, {20, AVR_TEENSY20}}),
         {ORB_MODEL_TEENSYPP10}},
        {"AVR signature at the last offset searched",
         make_image(9, {{0, AVR_TEENSY20}}),
         {ORB_MODEL_TEENSY20}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.fw, nullptr);
        EXPECT_EQ(identify(c.fw), c.models);
        orb_firmware_unref(c.fw);
    }
}

TEST(TeensyIdentify, UnrecognisedImages)
{
    // Several cases go one step past a bound accepted above: offset 1020 after 1019, 0x1BC just
    // below the reset vector 0x1BD, 130049 bytes, 8 bytes. The other-family case pairs Teensy LC's
    // reset vector 0xC1 with the signature 0x43F82, so both values must agree on the model.
    Case cases[] = {
        {"ARM image of 1023 bytes", arm_image(1023, 0x1BD, 0x43F82, 0x300), {}},
        {"ARM signature below the reset vector", arm_image(4096, 0x1BD, 0x43F82, 0x1BC), {}},
        {"ARM signature past offset 1019", arm_image(4096, 0x1D1, 0x43F82, 1020), {}},
        {"ARM signature of another family", arm_image(4096, 0xC1, 0x43F82, 0x300), {}},
        {"unknown reset vector", arm_image(4096, 0x1234, 0x43F82, 0x300), {}},
        {"AVR image of 130049 bytes", make_image(130049, {{0, AVR_TEENSYPP20}}), {}},
        {"AVR image of 8 bytes", make_image(8, {{0, AVR_TEENSY20}}), {}},
        {"empty image", make_image(0, {}), {}},
        {"erased flash", make_image(4096, {}, 0xFF), {}},
        {"i.MX RT vector table cut short (0x101F bytes)", imxrt_image(0x101F), {}},
        {"i.MX RT image without the configuration tag",
         imxrt_image(8192, {0xD1, 0, 0x20, 0x40}, 0x42464347),
         {}},
        {"i.MX RT vector table with another tag", imxrt_image(8192, {0xD2, 0x00, 0x20, 0x40}), {}},
        {"i.MX RT vector table of another length", imxrt_image(8192, {0xD1, 0x20, 0x00, 0x40}), {}},
        {"i.MX RT vector table of another version",
         imxrt_image(8192, {0xD1, 0x00, 0x20, 0x42}),
         {}},
        {"i.MX RT headers one byte off",
         make_image(8192, {{1, le32(0x42464346)}, {0x1001, {0xD1, 0x00, 0x20, 0x40}}}),
         {}},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(c.fw, nullptr);
        EXPECT_EQ(identify(c.fw), c.models);
        orb_firmware_unref(c.fw);
    }
}

TEST(TeensyIdentify, RoomForFewerModels)
{
    // This image matches Teensy 3.1 and 3.2, so one slot must keep the first and no slots must
    // give a count of 0.
    orb_firmware *fw = arm_image(4096, 0x1BD, 0x43F82, 0x300);
    EXPECT_EQ(identify(fw, 1), std::vector<int>{ORB_MODEL_TEENSY31});
    EXPECT_EQ(identify(fw, 0), std::vector<int>{});

    /* Through the firmware layer, which asks every class. */
    int models[ORB_FIRMWARE_MAX_MODELS];
    ASSERT_EQ(orb_firmware_identify(fw, models, ORB_FIRMWARE_MAX_MODELS), 2u);
    EXPECT_EQ(models[0], ORB_MODEL_TEENSY31);
    EXPECT_EQ(models[1], ORB_MODEL_TEENSY32);
    orb_firmware_unref(fw);

    fw = imxrt_image(8192);
    EXPECT_EQ(identify(fw, 2), (std::vector<int>{ORB_MODEL_TEENSY40, ORB_MODEL_TEENSY41}));
    EXPECT_EQ(identify(fw, 0), std::vector<int>{});
    orb_firmware_unref(fw);
}

/* An AVR image with the ARM layout's first bytes is still looked at as AVR. */
TEST(TeensyIdentify, ArmMissFallsBackToAvr)
{
    // 0x1BD is a reset vector the ARM search knows, but the zero fill holds no signature for it to
    // find, so the search goes on to the AVR pattern at offset 64.
    orb_firmware *fw = make_image(2048, {{4, le32(0x1BD)}, {64, AVR_TEENSY20}});
    EXPECT_EQ(identify(fw), std::vector<int>{ORB_MODEL_TEENSY20});
    orb_firmware_unref(fw);
}

} // namespace
