// SPDX-License-Identifier: MIT
/* orb doctor on prepared system trees (ORB_DOCTOR_ROOT): the udev rules missing or in
 * place, boards on the USB bus with nodes the user can or cannot open, without any node,
 * or of a product the rules do not name. Inaccessible nodes are tried as an unprivileged
 * user. */

#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>

#include "orb_process.h"

using namespace orb_test;

namespace
{

const int NOBODY = 65534;

struct Tree {
    bool rules = false;
    /* Where the rules are installed. */
    const char *rules_dir = "/etc/udev/rules.d";
    /* A board 16c0:PRODUCT at 1-2 with a hidraw node of that mode; mode < 0: no node. */
    const char *product = nullptr;
    int node_mode = 0666;
    /* udev's database gives the node the uaccess tag. */
    bool tagged = false;
};

struct DoctorCase {
    const char *name;
    Tree tree;
    int code;
    /* A part of the JSON output: a check's message or fix. */
    const char *expect;
    /* The boards that the summary counts (all of them failed when the code is 5). */
    unsigned int boards = 0;
};

void PrintTo(const DoctorCase &c, std::ostream *os)
{
    *os << c.name;
}

void write_file(const std::string &path, const std::string &text)
{
    std::string dir = path.substr(0, path.rfind('/'));
    std::string cmd = "mkdir -p '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    std::ofstream(path) << text;
}

void build(const std::string &root, const Tree &tree)
{
    chmod(root.c_str(), 0755);
    if (tree.rules) {
        std::ifstream in(ORBFLASH_SOURCE_DIR "/contrib/60-orbflash.rules");
        std::string rules((std::istreambuf_iterator<char>(in)), {});
        write_file(root + tree.rules_dir + "/60-orbflash.rules", rules);
    }
    write_file(root + "/sys/bus/usb/devices/usb1/idVendor", "1d6b\n");
    if (!tree.product)
        return;
    std::string dev = root + "/sys/bus/usb/devices/1-2";
    write_file(dev + "/idVendor", "16c0\n");
    write_file(dev + "/idProduct", std::string(tree.product) + "\n");
    if (tree.node_mode < 0)
        return;
    write_file(dev + "/1-2:1.0/0003:16C0:0478.0001/hidraw/hidraw7/dev", "245:7\n");
    write_file(root + "/dev/hidraw7", "");
    chmod((root + "/dev/hidraw7").c_str(), (mode_t)tree.node_mode);
    if (tree.tagged)
        write_file(root + "/run/udev/data/c245:7", "E:ID_VENDOR_ID=16c0\nG:uaccess\nQ:uaccess\n");
}

class OrbDoctor : public ::testing::TestWithParam<DoctorCase>
{
};

TEST_P(OrbDoctor, FindsTheProblem)
{
    const auto &c = GetParam();
    FlashDir root;
    build(root.path, c.tree);
    OrbResult r = run_orb({.args = {"doctor", "--json"},
                           .boards = "",
                           .env = {{"ORB_DOCTOR_ROOT", root.path}},
                           .uid = NOBODY});
    EXPECT_EQ(r.code, c.code) << r.err << r.out;
    EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
    auto lines = r.json();
    auto checks = of_type(lines, "check");
    ASSERT_FALSE(checks.empty());
    int problems = 0;
    for (const auto &check : checks) {
        if (!check["ok"].get<bool>()) {
            problems++;
            EXPECT_TRUE(check["fix"].is_string()) << check;
        }
    }
    EXPECT_EQ(problems > 0, c.code == 5);
    ASSERT_FALSE(lines.empty());
    const auto &summary = lines.back();
    EXPECT_EQ(summary["type"], "summary");
    EXPECT_EQ(summary["exit_code"], c.code);
    EXPECT_EQ(summary["boards"], c.boards);
    EXPECT_EQ(summary["failed"], c.code == 5 ? c.boards : 0u);
    EXPECT_EQ(summary["failed_boards"].size(), c.code == 5 ? c.boards : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Trees, OrbDoctor,
    ::testing::Values(
        DoctorCase{"no_rules", {}, 5, "sudo cp "},
        DoctorCase{"rules", {.rules = true}, 0, "udev rules installed: /etc/udev/rules.d/"},
        /* udev reads the rules of the default install prefix too. */
        DoctorCase{"rules_under_usr_local",
                   {.rules = true, .rules_dir = "/usr/local/lib/udev/rules.d"},
                   0,
                   "udev rules installed: /usr/local/lib/udev/rules.d/60-orbflash.rules"},
        DoctorCase{"accessible_node",
                   {.rules = true, .product = "0478"},
                   0,
                   "/dev/hidraw7 of USB device 1-2 (16c0:0478) is readable and writable",
                   1},
        DoctorCase{"rules_not_applied",
                   {.rules = true, .product = "0478", .node_mode = 0},
                   5,
                   "sudo udevadm control --reload-rules && sudo udevadm trigger",
                   1},
        /* The rules applied, the user is not in their group. */
        DoctorCase{"not_in_the_access_group",
                   {.rules = true, .product = "0478", .node_mode = 0, .tagged = true},
                   5,
                   "sudo usermod -aG plugdev \\\"$USER\\\", then log in again (or log in at the "
                   "machine's own seat)",
                   1},
        DoctorCase{"no_rules_and_locked_node",
                   {.product = "0483", .node_mode = 0},
                   5,
                   "is not readable and writable by you",
                   1},
        DoctorCase{"no_node",
                   {.rules = true, .product = "0478", .node_mode = -1},
                   5,
                   "has no device node",
                   1},
        DoctorCase{"other_product",
                   {.rules = true, .product = "05dc", .node_mode = 0},
                   0,
                   "udev rules installed"}),
    [](const auto &info) { return std::string(info.param.name); });

/* Virtual boards: their serial nodes are checked like any other. */
TEST(OrbDoctorBoards, ChecksTheNodesOfPresentBoards)
{
    FlashDir root;
    build(root.path, {.rules = true});
    OrbResult r = run_orb({.args = {"doctor"},
                           .boards = "teensy3.2,serial=111110",
                           .env = {{"ORB_DOCTOR_ROOT", root.path}}});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("of board 111110-Teensy is readable and writable"), std::string::npos)
        << r.out;
}

/* The JSON summary counts the boards looked at, and the open-file limit is reported with
 * the room it leaves for boards. */
TEST(OrbDoctorBoards, SummaryCountsTheBoardsAndTheOpenFileLimitIsReported)
{
    FlashDir root;
    build(root.path, {.rules = true});
    OrbResult r = run_orb({.args = {"doctor", "--json"},
                           .boards = "teensy3.2,serial=111110;teensylc,serial=222220",
                           .env = {{"ORB_DOCTOR_ROOT", root.path}}});
    EXPECT_EQ(r.code, 0) << r.err << r.out;
    auto lines = r.json();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["type"], "summary");
    EXPECT_EQ(lines.back()["boards"], 2);
    EXPECT_EQ(lines.back()["succeeded"], 2);

    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    std::string hard =
        limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
    bool found = false;
    for (const auto &check : of_type(lines, "check")) {
        if (check["check"] != "open_files")
            continue;
        found = true;
        std::string message = check["message"];
        EXPECT_TRUE(check["ok"].get<bool>());
        EXPECT_EQ(message.rfind("Open-file limit: soft ", 0), 0u) << message;
        EXPECT_NE(message.find(", hard " + hard + "; room for "), std::string::npos) << message;
        EXPECT_NE(message.find(" boards at once (each takes 1 descriptor)"), std::string::npos)
            << message;
    }
    EXPECT_TRUE(found) << r.out;
}

} // namespace
