// SPDX-License-Identifier: MIT
/* orb doctor, the real program, on a mocked sysfs and udev (umockdev; run under
 * umockdev-wrapper, whose preload orb inherits) and prepared rules directories
 * (ORB_DOCTOR_ROOT): the udev rules missing or in place, USB devices of the boards' vendor
 * with nodes the user can or cannot open, with the uaccess tag or without, without any
 * node, of a product or a vendor the board library does not know. Inaccessible nodes are
 * tried as an unprivileged user. */

#include <sys/resource.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <umockdev.h>

#include "orb_process.h"

using namespace orb_test;

namespace
{

const int NOBODY = 65534;

/* A USB device at 1-2 below usb1, with at most one node below its first interface. */
struct UsbDevice {
    const char *vendor = "16c0";
    const char *product = "0478";
    /* "hidraw7", "ttyACM0", or nullptr for none. */
    const char *node = "hidraw7";
    int node_mode = 0666;
    /* udev gave the node the uaccess tag. */
    bool tagged = false;
    /* The attributes end with a newline, as in the kernel's sysfs (not umockdev's). */
    bool newline = false;
};

struct Tree {
    bool rules = false;
    /* Where the rules are installed. */
    const char *rules_dir = "/etc/udev/rules.d";
    bool device = false;
    UsbDevice usb = {};
};

struct DoctorCase {
    const char *name;
    Tree tree;
    int code;
    /* A check's message or fix, in the text output and in the JSON output. */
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

class OrbDoctorTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const char *preload = getenv("LD_PRELOAD");
        ASSERT_TRUE(preload && strstr(preload, "umockdev"))
            << "run this test under umockdev-wrapper";
        testbed_ = umockdev_testbed_new();
        ASSERT_NE(testbed_, nullptr);
        /* orb runs as another user in some tests: it reads the mocked tree too. */
        gchar *root = umockdev_testbed_get_root_dir(testbed_);
        testbed_root_ = root;
        g_free(root);
        ASSERT_EQ(chmod(testbed_root_.c_str(), 0755), 0);
        ASSERT_EQ(chmod(rules_root_.path.c_str(), 0755), 0);
    }

    void TearDown() override
    {
        if (testbed_)
            g_object_unref(testbed_);
    }

    void add(const std::string &description)
    {
        GError *error = nullptr;
        ASSERT_TRUE(umockdev_testbed_add_from_string(testbed_, description.c_str(), &error))
            << (error ? error->message : "");
    }

    void add_usb_device(const UsbDevice &usb)
    {
        const std::string dev = "/devices/pci0000:00/0000:00:14.0/usb1/1-2";
        const std::string iface = dev + "/1-2:1.0";
        const std::string end = usb.newline ? "\\n" : "";
        add("P: " + dev + "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nA: idVendor=" + usb.vendor +
            end + "\nA: idProduct=" + usb.product + end + "\n\nP: " + iface +
            "\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nA: bInterfaceNumber=00\n");
        if (!usb.node)
            return;
        std::string name = usb.node;
        bool hidraw = name.rfind("hidraw", 0) == 0;
        std::string parent = hidraw ? iface + "/0003:16C0:0478.0001" : iface;
        if (hidraw)
            add("P: " + parent + "\nE: SUBSYSTEM=hid\n");
        const char *subsystem = hidraw ? "hidraw" : "tty";
        /* With contents the node is a plain file, whose mode the test sets. */
        add("P: " + parent + "/" + subsystem + "/" + name + "\nN: " + name +
            "=00\nE: SUBSYSTEM=" + subsystem + "\nE: DEVNAME=/dev/" + name +
            (usb.tagged ? "\nE: TAGS=:seat:uaccess:\nE: CURRENT_TAGS=:seat:uaccess:\n" : "\n"));
        ASSERT_EQ(chmod((testbed_root_ + "/dev/" + name).c_str(), (mode_t)usb.node_mode), 0);
    }

    void build(const Tree &tree)
    {
        if (tree.rules) {
            std::ifstream in(ORBFLASH_SOURCE_DIR "/contrib/60-orbflash.rules");
            std::string rules((std::istreambuf_iterator<char>(in)), {});
            write_file(rules_root_.path + tree.rules_dir + "/60-orbflash.rules", rules);
        }
        /* The root hub, of another vendor, is always there. */
        add("P: /devices/pci0000:00/0000:00:14.0/usb1\nE: SUBSYSTEM=usb\nE: "
            "DEVTYPE=usb_device\nA: idVendor=1d6b\nA: idProduct=0002\n");
        if (tree.device)
            add_usb_device(tree.usb);
    }

    OrbResult doctor(std::vector<std::string> args, const std::string &boards = "",
                     int uid = NOBODY)
    {
        args.insert(args.begin(), "doctor");
        return run_orb({.args = args,
                        .boards = boards,
                        .env = {{"ORB_DOCTOR_ROOT", rules_root_.path}},
                        .uid = uid});
    }

    UMockdevTestbed *testbed_ = nullptr;
    std::string testbed_root_;
    /* The root of the rules directories. */
    FlashDir rules_root_;
};

class OrbDoctor : public OrbDoctorTest, public ::testing::WithParamInterface<DoctorCase>
{
};

TEST_P(OrbDoctor, FindsTheProblem)
{
    const auto &c = GetParam();
    build(c.tree);

    OrbResult text = doctor({});
    EXPECT_EQ(text.code, c.code) << text.err << text.out;
    EXPECT_NE(text.out.find(c.expect), std::string::npos) << text.out;

    OrbResult r = doctor({"--json"});
    EXPECT_EQ(r.code, c.code) << r.err << r.out;
    auto lines = r.json();
    auto checks = of_type(lines, "check");
    ASSERT_FALSE(checks.empty());
    int problems = 0;
    bool found = false;
    for (const auto &check : checks) {
        std::string message = check["message"];
        if (message.find(c.expect) != std::string::npos)
            found = true;
        if (!check["ok"].get<bool>()) {
            problems++;
            ASSERT_TRUE(check["fix"].is_string()) << check;
            if (check["fix"].get<std::string>().find(c.expect) != std::string::npos)
                found = true;
        }
    }
    EXPECT_TRUE(found) << r.out;
    EXPECT_EQ(problems > 0, c.code == 5);
    ASSERT_FALSE(lines.empty());
    const auto &summary = lines.back();
    EXPECT_EQ(summary["type"], "summary");
    EXPECT_EQ(summary["exit_code"], c.code);
    EXPECT_EQ(summary["boards"], c.boards);
    EXPECT_EQ(summary["failed"], c.code == 5 ? c.boards : 0u);
    if (c.code == 5 && c.boards)
        EXPECT_EQ(summary["failed_boards"], nlohmann::json::array({"1-2"}));
    else
        EXPECT_EQ(summary["failed_boards"], nlohmann::json::array());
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
                   {.rules = true, .device = true, .usb = {.newline = true}},
                   0,
                   "/dev/hidraw7 of USB device 1-2 (16c0:0478) is readable and writable",
                   1},
        DoctorCase{"rules_not_applied",
                   {.rules = true, .device = true, .usb = {.node_mode = 0}},
                   5,
                   "sudo udevadm control --reload-rules && sudo udevadm trigger, then unplug",
                   1},
        /* The rules applied, the user is not in their group. */
        DoctorCase{"not_in_the_access_group",
                   {.rules = true, .device = true, .usb = {.node_mode = 0, .tagged = true}},
                   5,
                   "sudo usermod -aG plugdev \"$USER\", then log in again (or log in at the "
                   "machine's own seat)",
                   1},
        DoctorCase{"no_rules_and_locked_serial_node",
                   {.device = true, .usb = {.product = "0483", .node = "ttyACM0", .node_mode = 0}},
                   5,
                   "/dev/ttyACM0 of USB device 1-2 (16c0:0483) is not readable and writable by you",
                   1},
        DoctorCase{"no_node",
                   {.rules = true, .device = true, .usb = {.node = nullptr, .newline = true}},
                   5,
                   "USB device 1-2 (16c0:0478) has no device node",
                   1},
        /* Devices the board library does not take are no boards of its. */
        DoctorCase{"other_product",
                   {.rules = true, .device = true, .usb = {.product = "05dc", .node_mode = 0}},
                   0,
                   "udev rules installed"},
        DoctorCase{"other_vendor",
                   {.rules = true,
                    .device = true,
                    .usb = {.vendor = "2341", .product = "0043", .node = nullptr}},
                   0,
                   "udev rules installed"}),
    [](const auto &info) { return std::string(info.param.name); });

/* Virtual boards: their lines are named by the simulator, with no device node behind them;
 * the doctor names them and finds nothing to check. */
TEST_F(OrbDoctorTest, NamesTheNodelessInterfacesOfPresentBoards)
{
    build({.rules = true});
    OrbResult r = doctor({}, "teensy3.2,serial=111110", -1);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(std::regex_search(
        r.out, std::regex("ok +IOService:/VirtualBus/\\S+ of board 111110-Teensy is no device "
                          "node: nothing to check\n")))
        << r.out;
}

/* The JSON summary counts the boards looked at, the present boards and the USB devices, and
 * the open-file limit is reported with the room it leaves for boards. */
TEST_F(OrbDoctorTest, SummaryCountsTheBoardsAndTheOpenFileLimitIsReported)
{
    build({.rules = true, .device = true});
    OrbResult r = doctor({"--json"}, "teensy3.2,serial=111110;teensylc,serial=222220", -1);
    EXPECT_EQ(r.code, 0) << r.err << r.out;
    auto lines = r.json();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["type"], "summary");
    EXPECT_EQ(lines.back()["boards"], 3) << r.out;
    EXPECT_EQ(lines.back()["succeeded"], 3);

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
        EXPECT_NE(message.find(" boards at once (each takes up to 2 descriptors), "),
                  std::string::npos)
            << message;
        EXPECT_NE(message.find(" of them with their serial output followed (up to 4 each)"),
                  std::string::npos)
            << message;
    }
    EXPECT_TRUE(found) << r.out;
}

} // namespace
