// SPDX-License-Identifier: MIT
/*
 * Registers the simulator as a backend module linked into the program, for programs and tests
 * built with static libraries: the device library then runs enable_from_environment() on
 * first use, as it would run the module loaded at run time.
 */

#include "virtual_bus.h"

#include <libkel/backend.h>

namespace
{

int module_init(void)
{
    return kel_backend_guard([] { return kel_virtual::enable_from_environment(); });
}

const bool registered = (kel_backend_add_module(module_init), true);

} // namespace
