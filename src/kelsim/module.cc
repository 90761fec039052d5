// SPDX-License-Identifier: MIT
/*
 * The simulator's backend module: the shared object that the device library finds in its
 * module directory and runs on first use. It carries no code of its own but the entry point;
 * the simulator is libkelsim, which the module links, so that a program that links libkelsim
 * itself (a test) and loads the module shares one virtual bus.
 */

#include "virtual_bus.h"

#include <libkel/backend.h>

extern "C" __attribute__((visibility("default"))) int kel_backend_module_init(void)
{
    return kel_backend_guard([] { return kel_virtual::enable_from_environment(); });
}
