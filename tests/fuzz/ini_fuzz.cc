// SPDX-License-Identifier: MIT
// Fuzz target of the INI reader: every key line reaches the callback with NUL-terminated
// section, key and value texts of bounded length; no input makes the walk misbehave.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <liborb/ini.h>

#include "fuzz_input.h"

static int check_entry(const char *section, const char *key, const char *value, void *udata)
{
    (void)udata;
    if ((section && strlen(section) > 255) || !*key || strlen(key) > 1023 || strlen(value) > 1023)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool silenced = (orbfw_fuzz::silence(), true);
    (void)silenced;

    if (!size)
        return 0;
    FILE *fp = fmemopen(const_cast<uint8_t *>(data), size, "r");
    if (!fp)
        return 0;
    orb_ini_walk_fp(fp, "fuzz.ini", check_entry, nullptr);
    fclose(fp);
    return 0;
}
