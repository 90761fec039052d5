// SPDX-License-Identifier: MIT
/* The command line itself: the help lists every command, each command has its help,
 * --version names both versions, the man page builds and documents every command, exit
 * code and JSON field that orb writes, and the bash completion completes commands, options,
 * files and board ids. */

#include <fstream>
#include <set>

#include <libkel/common.h>

#include "orb_process.h"

using namespace orb_test;

namespace
{

// Names tried by the two help tests and the man page test. The list is kept by hand, so a new
// command goes untested until its name is added here.
const char *const COMMANDS[] = {"list", "upload", "reset", "reboot", "monitor", "doctor", "help"};

// The script is wrapped in single quotes, so it must not contain a single quote itself. popen()
// starts sh, which starts bash, as the completion test needs bash arrays. Standard error is merged
// into the result and the exit status is dropped, so callers can judge a run by its text only. If
// popen() fails, the result is empty.
std::string run_shell(const std::string &script)
{
    std::string cmd = "bash -c '" + script + "' 2>&1";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

/* Every key of every object in the lines, nested objects included. */
void collect_keys(const nlohmann::json &j, std::set<std::string> *keys)
{
    if (j.is_object()) {
        for (auto it = j.begin(); it != j.end(); ++it) {
            // A set, so a key that recurs in many lines counts once. {"a": {"b": 1}} adds both "a"
            // and "b"; scalars end the recursion.
            keys->insert(it.key());
            collect_keys(it.value(), keys);
        }
    } else if (j.is_array()) {
        for (const auto &e : j)
            collect_keys(e, keys);
    }
}

TEST(OrbCli, HelpListsEveryCommand)
{
    OrbResult r = run_orb({.args = {"--help"}});
    ASSERT_EQ(r.code, 0) << r.err;
    // The newline and two spaces before the name, and the space after it, match an entry of the
    // command list, not a mention of the command within a sentence.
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
    for (const char *option :
         {"--noreset", "--nocheck", "--wait", "--monitor", "--check", "--watch", "--skip-done"})
        EXPECT_NE(upload.out.find(option), std::string::npos) << option;
    // An unknown help topic is a usage error, with the same code as an unknown option.
    OrbResult unknown = run_orb({.args = {"help", "frobnicate"}});
    EXPECT_EQ(unknown.code, 2);
}

TEST(OrbCli, Version)
{
    OrbResult r = run_orb({.args = {"--version"}});
    ASSERT_EQ(r.code, 0);
    /* The package version is the libraries' (0.9.0), once; the interface level is named as
     * such, so that the two numbers do not read as a mismatch. */
    EXPECT_EQ(r.out, std::string("orb ") + kel_version_string() +
                         " (board library interface level " ORB_VERSION_STRING ")\n");
}

TEST(OrbCli, ManPageBuildsAndDocumentsTheOutput)
{
    // CMake's find_program() leaves a value ending in NOTFOUND when it finds nothing. The skip
    // ends the whole test, so the checks of exit codes and JSON fields below do not run without
    // scdoc either.
    if (std::string(ORB_SCDOC).empty() ||
        std::string(ORB_SCDOC).find("NOTFOUND") != std::string::npos)
        GTEST_SKIP() << "scdoc not installed";
    std::string page = run_shell(std::string(ORB_SCDOC) + " < " ORB_MAN_SOURCE);
    // Error messages of scdoc land in page too, as run_shell() merges the streams; the first 400
    // characters then show why the build failed.
    ASSERT_NE(page.find(".TH \"orb\" \"1\""), std::string::npos) << page.substr(0, 400);

    // Names are looked up in the scdoc source, where bold text is plainly *name*, not in the roff
    // that scdoc makes of it.
    std::ifstream in(ORB_MAN_SOURCE);
    std::string source((std::istreambuf_iterator<char>(in)), {});
    for (const char *command : COMMANDS)
        EXPECT_NE(source.find("*" + std::string(command) + "*"), std::string::npos) << command;
    // The asterisks keep 1 from being found in *10* or *130*, and the newline requires the code to
    // stand at the end of its line.
    for (int code : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 130})
        EXPECT_NE(source.find("*" + std::to_string(code) + "*\n"), std::string::npos) << code;

    /* Every field that the commands write in JSON is documented. */
    FlashDir dir;
    std::set<std::string> keys;
    // Runs that succeed and runs that fail are mixed, because errors have fields of their own. The
    // exit codes are not compared here; only the JSON matters.
    for (const auto &args : std::vector<std::vector<std::string>>{
             {"list", "--json"},
             {"upload", "--json", example("teensy32_idle.hex")},
             {"upload", "--json", "--nocheck", "/nonexistent.hex"},
             {"reset", "--json"},
             {"upload", "--json", "--check", "^hello", example("teensy32_idle.hex")},
             {"doctor", "--json"},
             {"help", "--json"}}) {
        OrbResult r =
            run_orb({.args = args, .boards = "teensy3.2,program=hello:50", .flash_dir = dir.path});
        for (const auto &j : r.json()) {
            collect_keys(j, &keys);
            EXPECT_NE(source.find("*" + j["type"].get<std::string>() + "*"), std::string::npos)
                << j["type"];
        }
    }
    /* The monitor's serial lines, until interrupted. */
    bool sent = false;
    OrbResult monitor = run_orb({.args = {"monitor", "--json"},
                                 .boards = "teensy3.2,program=hello:20",
                                 .on_output = [&](pid_t pid, const std::string &out) {
                                     // The flag limits this to one SIGINT, however often the
                                     // callback runs after the first serial line.
                                     if (!sent && out.find("\"serial\"") != std::string::npos) {
                                         sent = true;
                                         kill(pid, SIGINT);
                                     }
                                 }});
    // Without a serial line no signal was sent, and the keys gathered below would lack those of
    // the monitor's output.
    ASSERT_TRUE(sent) << monitor.err;
    for (const auto &j : monitor.json()) {
        collect_keys(j, &keys);
        EXPECT_NE(source.find("*" + j["type"].get<std::string>() + "*"), std::string::npos)
            << j["type"];
    }
    // Guards the loop below, which would pass without checking anything if the runs had written no
    // JSON.
    EXPECT_GT(keys.size(), 30u);
    for (const auto &key : keys)
        EXPECT_NE(source.find("*" + key + "*"), std::string::npos) << "field " << key;
}

TEST(OrbCli, BashCompletion)
{
    /* bash-completion's own helpers are stood in for, so that only orb's script is tried. */
    auto complete = [](const std::string &line) {
        // Puts the directory of the tested orb first in PATH, so that a call of orb from the
        // script finds this build. The line becomes a bash array whose last word is the one being
        // completed: orb upload -B "" gives cword 3, prev -B and an empty cur. The candidates are
        // printed joined by spaces, so their order counts in the comparisons below.
        return run_shell(
            "PATH=" + std::string(ORB_PROGRAM).substr(0, std::string(ORB_PROGRAM).rfind('/')) +
            ":$PATH; export "
            "ORBKIT_VIRTUAL_BOARDS=\"teensy3.2,serial=111110;teensylc,serial=222220\"; "
            "_filedir() { COMPREPLY=(FILES:$1); }; "
            "_init_completion() { words=(" +
            line +
            "); cword=$((${#words[@]}-1)); "
            "cur=${words[cword]}; prev=${words[cword-1]}; }; "
            "source " ORB_COMPLETION "; _orb; echo \"${COMPREPLY[*]}\"");
    };
    EXPECT_EQ(complete("orb up"), "upload\n");
    EXPECT_EQ(complete("orb re"), "reset reboot\n");
    EXPECT_EQ(complete("orb upload --no"), "--noreset --nocheck\n");
    EXPECT_EQ(complete("orb mon"), "monitor\n");
    EXPECT_EQ(complete("orb monitor --r"), "--raw --rate\n");
    // After an option that takes a value, the values are completed, filtered by what is typed so
    // far.
    EXPECT_EQ(complete("orb monitor --eol c"), "cr crlf\n");
    EXPECT_EQ(complete("orb upload --sk"), "--skip-done\n");
    EXPECT_EQ(complete("orb upload --ret"), "--retries\n");
    // The stub of _filedir echoes its argument: nothing after the colon means that files of any
    // name are offered, while the upload case below passes a pattern of extensions.
    EXPECT_EQ(complete("orb monitor --log \"\""), "FILES:\n");
    EXPECT_EQ(complete("orb monitor --t"), "--timeout --timestamps\n");
    EXPECT_EQ(complete("orb upload --check x --w"), "--wait --watch\n");
    EXPECT_EQ(complete("orb upload \"\""), "FILES:@(hex|elf|HEX|ELF)\n");
    // The value of an option ahead of the command must not be taken for the command itself.
    EXPECT_EQ(complete("orb -B 1 upload"), "upload\n");
    // The ids belong to the two virtual boards exported above.
    EXPECT_EQ(complete("orb upload -B \"\""), "111110-Teensy 222220-Teensy\n");
}

} // namespace
