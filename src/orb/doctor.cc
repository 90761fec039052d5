// SPDX-License-Identifier: MIT
/*
 * orb doctor: what most often keeps a Linux user from the boards. It checks that the udev
 * rules are installed where udev reads them, that every device node of the boards present
 * is readable and writable by the user, and looks on the USB bus (sysfs) for boards whose
 * nodes the board library could not open and therefore never listed. For a real node it
 * also reads udev's database to tell rules that were never applied from a user who is not
 * the seat's active user or a user outside the plugdev group that the rules give the nodes
 * to. It also reports the open-file limit and the boards it leaves room for. Each problem
 * comes with the command that fixes it; the JSON summary counts the boards looked at.
 *
 * ORB_DOCTOR_ROOT puts the system directories (/etc, /lib, /usr/lib, /run, /sys, /dev) under
 * another root, so that the checks can be tried on a prepared tree.
 */

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "cli.h"
#include "exit_codes.h"
#include "output.h"
#include "udev_rules.h"

namespace orbcli
{

namespace
{

const char *const TEENSY_VENDOR = "16c0";
/* Directories udev reads rules from, in its order (the rules of the default install prefix,
 * /usr/local, count as installed). */
const char *const RULES_DIRS[] = {"/etc/udev/rules.d", "/run/udev/rules.d",
                                  "/usr/local/lib/udev/rules.d", "/usr/lib/udev/rules.d",
                                  "/lib/udev/rules.d"};
/* The group that the udev rules give the boards' nodes to. */
const char *const ACCESS_GROUP = "plugdev";
/* Descriptors that one open board keeps: its one open interface. */
const long DESCRIPTORS_PER_BOARD = 1;

std::string read_line(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return names;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    closedir(dir);
    return names;
}

bool is_dir(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

/* A device node found below a USB device in sysfs. */
struct Node {
    std::string name;
    /* "major:minor" */
    std::string devnum;
};

class Doctor
{
public:
    Doctor(Session &session) : session_(session)
    {
        const char *root = getenv("ORB_DOCTOR_ROOT");
        root_ = root ? root : "";
    }

    int run()
    {
        check_rules();
        check_boards();
        check_bus();
        check_open_files();
        int code = problems_ ? EXIT_PERMISSION : EXIT_OK;
        Summary summary;
        summary.command = "doctor";
        summary.boards = (unsigned int)owners_.size();
        summary.failed = (unsigned int)failed_owners_.size();
        summary.succeeded = summary.boards - summary.failed;
        summary.failed_boards.assign(failed_owners_.begin(), failed_owners_.end());
        summary.exit_code = code;
        session_.output().report_summary(summary);
        return code;
    }

private:
    Session &session_;
    std::string root_;
    std::string rules_;
    std::set<std::string> products_;
    std::set<std::string> checked_nodes_;
    /* The boards and USB devices looked at, and those with a node the user cannot open. */
    std::set<std::string> owners_;
    std::set<std::string> failed_owners_;
    unsigned int problems_ = 0;

    void report(const char *check, bool ok, const std::string &message, const std::string &fix = {})
    {
        if (!ok)
            problems_++;
        session_.output().check({check, ok, message, ok ? std::string() : fix});
    }

    void check_rules()
    {
        for (const char *dir : RULES_DIRS) {
            std::string path = std::string(dir) + "/" + UDEV_RULES_NAME;
            if (access((root_ + path).c_str(), R_OK) == 0) {
                rules_ = path;
                break;
            }
        }
        if (rules_.empty()) {
            report("udev_rules", false,
                   std::string("The udev rules ") + UDEV_RULES_NAME +
                       " are not installed where udev reads them",
                   udev_rules_install_command());
        } else {
            report("udev_rules", true, "udev rules installed: " + rules_);
        }
        read_products(rules_.empty() ? udev_rules_to_copy() : root_ + rules_);
    }

    /* The product ids the rules name; none known means every product of the vendor. */
    void read_products(const std::string &path)
    {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.find(std::string("ATTRS{idVendor}==\"") + TEENSY_VENDOR) == std::string::npos)
                continue;
            /* One product, or several separated by '|'. */
            const std::string key = "ATTRS{idProduct}==\"";
            size_t pos = line.find(key);
            if (pos == std::string::npos)
                continue;
            size_t end = line.find('"', pos + key.size());
            std::istringstream products(line.substr(pos + key.size(), end - pos - key.size()));
            for (std::string product; std::getline(products, product, '|');)
                products_.insert(product);
        }
    }

    /* Readable and writable by this user, through its own access rights. */
    static bool accessible(const std::string &path)
    {
        return access(path.c_str(), R_OK | W_OK) == 0;
    }

    std::string node_fix(const std::string &devnum) const
    {
        if (rules_.empty())
            return udev_rules_install_command() + ", then unplug the board and plug it in again";
        if (!devnum.empty() && !udev_tagged(devnum))
            return "sudo udevadm control --reload-rules && sudo udevadm trigger, then unplug the "
                   "board and plug it in again";
        /* The rules applied: access goes to the user of the active seat and to the access
         * group. */
        switch (access_group_membership()) {
        case Membership::NONE:
            return std::string("sudo usermod -aG ") + ACCESS_GROUP +
                   " \"$USER\", then log in again (or log in at the machine's own seat)";
        case Membership::NOT_ACTIVE:
            return std::string("log in again, so that your membership of ") + ACCESS_GROUP +
                   " applies";
        case Membership::ACTIVE:
        case Membership::NO_GROUP:
            break;
        }
        return "log in at the machine's own seat, so that the rules give you access";
    }

    enum class Membership { NO_GROUP, NONE, NOT_ACTIVE, ACTIVE };

    /* Whether this process has the access group (ACTIVE), or only the user's account does
     * (NOT_ACTIVE: added since the login), or neither. */
    static Membership access_group_membership()
    {
        struct group *gr = getgrnam(ACCESS_GROUP);
        if (!gr)
            return Membership::NO_GROUP;
        gid_t gid = gr->gr_gid;
        int count = getgroups(0, nullptr);
        std::vector<gid_t> groups(count > 0 ? (size_t)count : 0);
        if (count > 0 && getgroups(count, groups.data()) == count) {
            for (gid_t g : groups) {
                if (g == gid)
                    return Membership::ACTIVE;
            }
        }
        if (getegid() == gid)
            return Membership::ACTIVE;
        struct passwd *pw = getpwuid(geteuid());
        if (pw) {
            if (pw->pw_gid == gid)
                return Membership::NOT_ACTIVE;
            for (char **member = gr->gr_mem; *member; member++) {
                if (std::string(*member) == pw->pw_name)
                    return Membership::NOT_ACTIVE;
            }
        }
        return Membership::NONE;
    }

    /* How many boards the open-file limit leaves room for, beside what is open now. */
    void check_open_files()
    {
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
            return;
        long open_now = (long)list_dir("/proc/self/fd").size();
        std::string soft =
            limit.rlim_cur == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_cur);
        std::string hard =
            limit.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(limit.rlim_max);
        std::string boards = "any number of";
        if (limit.rlim_cur != RLIM_INFINITY) {
            long room = (long)limit.rlim_cur - open_now;
            boards = std::to_string(room > 0 ? room / DESCRIPTORS_PER_BOARD : 0);
        }
        report("open_files", true,
               "Open-file limit: soft " + soft + ", hard " + hard + "; room for " + boards +
                   " boards at once (each takes " + std::to_string(DESCRIPTORS_PER_BOARD) +
                   " descriptor)");
    }

    /* Whether udev's database shows the uaccess tag on the node. */
    bool udev_tagged(const std::string &devnum) const
    {
        std::ifstream in(root_ + "/run/udev/data/c" + devnum);
        std::string line;
        while (std::getline(in, line)) {
            if ((line.rfind("G:", 0) == 0 || line.rfind("Q:", 0) == 0) &&
                line.substr(2) == "uaccess")
                return true;
        }
        return false;
    }

    /* id: the board's tag or the USB device's name, for the summary; owner: how messages
     * name it; node: the name to show; path: where it is in this tree. */
    void check_node(const std::string &id, const std::string &owner, const std::string &node,
                    const std::string &path, const std::string &devnum)
    {
        if (!checked_nodes_.insert(node).second)
            return;
        owners_.insert(id);
        bool ok = accessible(path);
        if (!ok)
            failed_owners_.insert(id);
        report("node", ok,
               ok ? node + " of " + owner + " is readable and writable"
                  : node + " of " + owner + " is not readable and writable by you",
               node_fix(devnum));
    }

    static int collect_interface(orb_board_interface *iface, void *udata)
    {
        auto paths = static_cast<std::vector<std::string> *>(udata);
        const char *path = orb_board_interface_get_path(iface);
        if (path && std::string(path).rfind("/dev/", 0) == 0)
            paths->push_back(path);
        return 0;
    }

    void check_boards()
    {
        std::vector<std::pair<std::string, std::vector<std::string>>> boards;
        orb_monitor_list(
            session_.monitor(),
            [](orb_board *board, orb_monitor_event, void *udata) {
                auto list = static_cast<decltype(boards) *>(udata);
                std::vector<std::string> paths;
                orb_board_list_interfaces(board, collect_interface, &paths);
                list->push_back({orb_board_get_tag(board), paths});
                return 0;
            },
            &boards);
        for (const auto &[owner, paths] : boards) {
            for (const auto &path : paths)
                check_node(owner, "board " + owner, path, path, devnum_of(path));
        }
    }

    /* "major:minor" of a character device, empty otherwise. */
    static std::string devnum_of(const std::string &path)
    {
        struct stat st;
        if (stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
            return {};
        return std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    }

    /* The hidraw and tty nodes below a USB device directory of sysfs. */
    void find_nodes(const std::string &dir, int depth, std::vector<Node> *nodes) const
    {
        for (const auto &name : list_dir(dir)) {
            std::string path = dir + "/" + name;
            if (!is_dir(path))
                continue;
            if (name == "hidraw" || name == "tty") {
                for (const auto &child : list_dir(path))
                    nodes->push_back({child, read_line(path + "/" + child + "/dev")});
            } else if (depth > 0 && name.find(':') != std::string::npos) {
                /* Interfaces ("1-2:1.0") and their HID children ("0003:16C0:0478.0001"). */
                find_nodes(path, depth - 1, nodes);
            }
        }
    }

    void check_bus()
    {
        std::string devices = root_ + "/sys/bus/usb/devices";
        for (const auto &name : list_dir(devices)) {
            std::string dir = devices + "/" + name;
            std::string vendor = read_line(dir + "/idVendor");
            std::string product = read_line(dir + "/idProduct");
            if (vendor != TEENSY_VENDOR || (!products_.empty() && !products_.count(product)))
                continue;
            std::vector<Node> nodes;
            find_nodes(dir, 2, &nodes);
            std::string owner = "USB device " + name + " (" + vendor + ":" + product + ")";
            if (nodes.empty()) {
                owners_.insert(name);
                failed_owners_.insert(name);
                report("usb_device", false, owner + " has no device node",
                       "sudo modprobe -a usbhid hidraw cdc_acm, then unplug the board and plug "
                       "it in again");
                continue;
            }
            for (const auto &node : nodes)
                check_node(name, owner, "/dev/" + node.name, root_ + "/dev/" + node.name,
                           node.devnum);
        }
    }
};

} // namespace

void add_doctor_command(Cli &cli)
{
    auto sub = cli.add_command("doctor", "Check access to the boards and tell how to fix it", 0);
    cli.commands.push_back({sub, [](Session &session) { return Doctor(session).run(); }});
}

} // namespace orbcli
