// SPDX-License-Identifier: MIT
// Fuzz target of the device match string parser: it parses or refuses, and a refused string
// leaves the specification untouched.

#include <stdlib.h>
#include <string.h>

#include <string>

#include <libkel/device.h>

#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool silenced = (orbfw_fuzz::silence(), true);
    (void)silenced;

    std::string text(reinterpret_cast<const char *>(data), size);
    kel_match_spec spec;
    memset(&spec, 0xA5, sizeof(spec));
    kel_match_spec before = spec;

    int r = kel_match_parse(text.c_str(), &spec);
    if (r < 0) {
        if (memcmp(&spec, &before, sizeof(spec)) != 0)
            abort();
    } else if (r != 0 || spec.type < 0 || spec.type > KEL_DEVICE_SERIAL || spec.udata) {
        abort();
    }
    return 0;
}
