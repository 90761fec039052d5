// SPDX-License-Identifier: MIT
#include <libkel/libkel.h>
#include <liborb/board.h>

#include "orbflash.h"

// Sets up the log handler and metatypes before creating and running the application.
int main(int argc, char *argv[])
{
    kel_log_set_handler(orb_libkel_log_handler, nullptr);
    registerOrbflashMetaTypes();

    Orbflash app(argc, argv);
    return Orbflash::exec();
}
