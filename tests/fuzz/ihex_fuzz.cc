// Fuzz target of the ihex firmware loader: any input must load or fail cleanly, and a
// loaded image must stay within the size limit.

#include <stdlib.h>

#include <liborb/firmware.h>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool silenced = (orbfw_fuzz::silence(), true);
    (void)silenced;

    orbfw_fuzz::MemoryFile file(data, size);
    if (!file.ok())
        return 0;

    orb_firmware *fw = nullptr;
    if (orb_firmware_load_ihex(file.path(), &fw) == 0) {
        if (fw->size > ORB_FIRMWARE_MAX_SIZE || fw->size > fw->alloc_size)
            abort();
        // Touch every byte of the image so the sanitizers see any uninitialised read.
        unsigned int sum = 0;
        for (size_t i = 0; i < fw->size; i++)
            sum += fw->image[i];
        if (sum == 0xFFFFFFFFu)
            abort();
        orb_firmware_unref(fw);
    }
    return 0;
}
