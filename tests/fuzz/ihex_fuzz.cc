// SPDX-License-Identifier: MIT
// Fuzz target of the ihex firmware loader: any input must load or fail cleanly, and a
// loaded image must stay within the size limit.

#include <liborb/firmware.h>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return orbfw_fuzz::fuzz_firmware_loader(orb_firmware_load_ihex, data, size);
}
