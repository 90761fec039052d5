// SPDX-License-Identifier: MIT
/*
 * Which Teensy models a firmware image was built for, from the marks that each family's
 * toolchain leaves at fixed places: the ARM reset vector and a startup signature word of the
 * Teensy 3.x/LC, the boot headers of the i.MX RT1062 (Teensy 4.0, 4.1, MicroMod), the jump
 * to the bootloader of the AVR models. Multi-byte values are little-endian unless said
 * otherwise.
 */

#include <string.h>

#include "class_priv.h"
#include "firmware.h"
#include "model.h"

namespace
{

uint32_t read32(const uint8_t *image, size_t offset)
{
    return (uint32_t)image[offset] | ((uint32_t)image[offset + 1] << 8) |
           ((uint32_t)image[offset + 2] << 16) | ((uint32_t)image[offset + 3] << 24);
}

/* Hands out as many of @p models as there is room for. */
unsigned int give_models(const orb_model *models, unsigned int count, int *rmodels,
                         unsigned int max_models)
{
    if (count > max_models)
        count = max_models;
    for (unsigned int i = 0; i < count; i++)
        rmodels[i] = models[i];
    return count;
}

/* ARM Teensy 3.x/LC: the reset vector tells the chip family, and a signature word that the
   startup code holds between the reset vector and offset 1019 confirms it. */
unsigned int identify_arm(const uint8_t *image, size_t size, int *rmodels, unsigned int max_models)
{
    static const struct {
        uint32_t reset_vector;
        uint32_t signature;
        unsigned int count;
        orb_model models[2];
    } arm_signatures[] = {
        {0xC1, 0x3F82, 1, {ORB_MODEL_TEENSYLC}},
        {0xF9, 0x43F82, 1, {ORB_MODEL_TEENSY30}},
        {0x199, 0x43F82, 1, {ORB_MODEL_TEENSY35}},
        {0x1BD, 0x43F82, 2, {ORB_MODEL_TEENSY31, ORB_MODEL_TEENSY32}},
        {0x1D1, 0x43F82, 1, {ORB_MODEL_TEENSY36}},
    };
    if (size < 1024)
        return 0;

    uint32_t reset_vector = read32(image, 4);
    for (const auto &arm : arm_signatures) {
        if (arm.reset_vector != reset_vector)
            continue;
        for (size_t offset = reset_vector; offset <= 1019; offset++) {
            if (read32(image, offset) == arm.signature)
                return give_models(arm.models, arm.count, rmodels, max_models);
        }
        break;
    }
    return 0;
}

/* Boot images of the i.MX RT1062 start with the FlexSPI NOR configuration block, tagged
   "FCFB", and hold the image vector table at 0x1000: tag byte 0xD1, length 0x0020 (big
   endian), version 0x40 or 0x41. */
constexpr uint32_t FLEXSPI_CONFIG_TAG = 0x42464346;
constexpr size_t IMXRT_IVT_OFFSET = 0x1000;
constexpr size_t IMXRT_IVT_SIZE = 0x20;
constexpr uint8_t IMXRT_IVT_TAG = 0xD1;

/* Teensy 4.0, 4.1 and MicroMod share the chip, and nothing in the image tells reliably which
   of them it was built for: an image for the chip is offered to all three, and the upload
   checks its size against the board's own flash. */
unsigned int identify_imxrt(const uint8_t *image, size_t size, int *rmodels,
                            unsigned int max_models)
{
    static const orb_model imxrt_models[] = {ORB_MODEL_TEENSY40, ORB_MODEL_TEENSY41,
                                             ORB_MODEL_TEENSYMM};
    if (size < IMXRT_IVT_OFFSET + IMXRT_IVT_SIZE || read32(image, 0) != FLEXSPI_CONFIG_TAG)
        return 0;
    const uint8_t *ivt = image + IMXRT_IVT_OFFSET;
    uint16_t ivt_length = (uint16_t)(ivt[1] << 8 | ivt[2]);
    if (ivt[0] != IMXRT_IVT_TAG || ivt_length != IMXRT_IVT_SIZE ||
        (ivt[3] != 0x40 && ivt[3] != 0x41))
        return 0;
    return give_models(imxrt_models, 3, rmodels, max_models);
}

/* AVR: a jump to the model's bootloader, a jump to itself and an interrupt disable; the
   first offset holding one of them decides. */
unsigned int identify_avr(const uint8_t *image, size_t size, int *rmodels)
{
    static const struct {
        uint8_t magic[8];
        orb_model model;
    } avr_signatures[] = {
        {{0x0C, 0x94, 0x00, 0x3F, 0xFF, 0xCF, 0xF8, 0x94}, ORB_MODEL_TEENSY20},
        {{0x0C, 0x94, 0x00, 0xFE, 0xFF, 0xCF, 0xF8, 0x94}, ORB_MODEL_TEENSYPP20},
        {{0x0C, 0x94, 0x00, 0x7E, 0xFF, 0xCF, 0xF8, 0x94}, ORB_MODEL_TEENSYPP10},
    };
    if (size < 9 || size > 130048)
        return 0;

    for (size_t offset = 0; offset <= size - 9; offset++) {
        for (const auto &sig : avr_signatures) {
            if (memcmp(image + offset, sig.magic, sizeof(sig.magic)) == 0) {
                rmodels[0] = sig.model;
                return 1;
            }
        }
    }
    return 0;
}

} // namespace

unsigned int _orb_teensy_identify_models(const orb_firmware *fw, int *rmodels,
                                         unsigned int max_models)
{
    const uint8_t *image = fw->image;
    size_t size = fw->size;
    if (!image || !max_models)
        return 0;

    unsigned int count = identify_arm(image, size, rmodels, max_models);
    if (!count)
        count = identify_imxrt(image, size, rmodels, max_models);
    if (!count)
        count = identify_avr(image, size, rmodels);
    return count;
}
