// SPDX-License-Identifier: MIT
/* Platform-independent system services: timeout arithmetic and descriptor sets. */

#include <string.h>

#include "system.h"

// Computes how much of a wait is left and edits descriptor sets in place; desc and id are parallel
// arrays of which the first count slots are in use.
int orb_adjust_timeout(int timeout, uint64_t start)
{
    if (timeout < 0)
        return -1;

    uint64_t now = orb_millis();
    uint64_t end = start + (uint64_t)timeout;
    // Tested before subtracting because the values are unsigned: start 1000, timeout 500 and now
    // 1600 give 0, not a huge wrapped difference.
    if (end < now)
        return 0;
    return (int)(end - now);
}

void orb_descriptor_set_add(orb_descriptor_set *set, orb_descriptor desc, int id)
{
    set->desc[set->count] = desc;
    set->id[set->count] = id;
    set->count++;
}

void orb_descriptor_set_remove(orb_descriptor_set *set, orb_descriptor desc)
{
    unsigned int kept = 0;
    for (unsigned int i = 0; i < set->count; i++) {
        if (set->desc[i] == desc)
            continue;
        set->desc[kept] = set->desc[i];
        set->id[kept] = set->id[i];
        kept++;
    }
    set->count = kept;
}

void orb_descriptor_set_clear(orb_descriptor_set *set)
{
    set->count = 0;
}
