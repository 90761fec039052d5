// SPDX-License-Identifier: MIT
/* orb: the command-line companion of Orbflash. */

#include "cli.h"

int main(int argc, char **argv)
{
    orbcli::Cli cli;
    return cli.main(argc, argv);
}
