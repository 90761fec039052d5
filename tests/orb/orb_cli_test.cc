/* The command line itself: the help lists every command, each command has its help,
 * --version names both versions. */

#include "orb_process.h"

using namespace orb_test;

namespace
{

const char *const COMMANDS[] = {"list", "upload", "reset", "reboot", "help"};

TEST(OrbCli, HelpListsEveryCommand)
{
    OrbResult r = run_orb({.args = {"--help"}});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char *command : COMMANDS)
        EXPECT_NE(r.out.find("\n  " + std::string(command) + " "), std::string::npos)
            << command << " missing from:\n"
            << r.out;
}

TEST(OrbCli, HelpOfEachCommand)
{
    for (const char *command : COMMANDS) {
        OrbResult r = run_orb({.args = {"help", command}});
        EXPECT_EQ(r.code, 0) << command << ": " << r.err;
        EXPECT_NE(r.out.find("Usage:"), std::string::npos) << command;
        EXPECT_NE(r.out.find(command), std::string::npos) << command;
    }
    OrbResult upload = run_orb({.args = {"help", "upload"}});
    for (const char *option : {"--noreset", "--nocheck", "--wait"})
        EXPECT_NE(upload.out.find(option), std::string::npos) << option;
    OrbResult unknown = run_orb({.args = {"help", "frobnicate"}});
    EXPECT_EQ(unknown.code, 2);
}

TEST(OrbCli, Version)
{
    OrbResult r = run_orb({.args = {"--version"}});
    ASSERT_EQ(r.code, 0);
    EXPECT_EQ(r.out.rfind("orb ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("liborb " ORB_VERSION_STRING), std::string::npos) << r.out;
}

} // namespace
