// SPDX-License-Identifier: MIT
/*
 * orb doctor: what most often keeps a Linux user from the boards. It checks that the udev
 * rules are installed where udev reads them, that every device node of the boards present
 * is readable and writable by the user, and asks libudev for the USB devices of the vendors
 * that the board library recognises, to find boards whose nodes the board library could
 * not open and therefore never listed. For a node it also asks libudev whether the rules
 * tagged it for the seat's user, to tell rules that were never applied from a user who is
 * not the seat's active user or a user outside the plugdev group that the rules give the
 * nodes to. It also reports the open-file limit and the boards it leaves room for. Each
 * problem comes with the command that fixes it; the JSON summary counts the boards looked
 * at.
 *
 * ORB_DOCTOR_ROOT puts udev's rules directories under another root, so that the rules
 * check can be tried on a prepared tree (the devices come from libudev, which a mocked
 * sysfs can stand in for).
 */

#include <errno.h>
#include <grp.h>
#include <libudev.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>

#include "cli.h"
#include "exit_codes.h"
#include "open_files.h"
#include "output.h"
#include "udev_rules.h"

namespace orbcli
{

namespace
{

/* The group that the udev rules give the boards' nodes to. */
const char *const ACCESS_GROUP = "plugdev";

struct UdevDeleter {
    void operator()(udev *u) const { udev_unref(u); }
    void operator()(udev_enumerate *e) const { udev_enumerate_unref(e); }
    void operator()(udev_device *d) const { udev_device_unref(d); }
};
using UdevPtr = std::unique_ptr<udev, UdevDeleter>;
using UdevEnumeratePtr = std::unique_ptr<udev_enumerate, UdevDeleter>;
using UdevDevicePtr = std::unique_ptr<udev_device, UdevDeleter>;

/* Whether udev gave @p dev the tag @p tag. Devices that libudev read without udev's
 * database (a recorded or mocked sysfs) show their tags only as the TAGS and CURRENT_TAGS
 * properties, ":tag:tag:". */
bool udev_tagged(udev_device *dev, const char *tag)
{
    if (udev_device_has_tag(dev, tag))
        return true;
    std::string wanted = std::string(":") + tag + ":";
    for (const char *key : {"CURRENT_TAGS", "TAGS"}) {
        const char *tags = udev_device_get_property_value(dev, key);
        if (tags && strstr(tags, wanted.c_str()))
            return true;
    }
    return false;
}

/* The vendors and products the board library recognises; a product of 0 stands for every
 * product of its vendor. */
std::vector<orb_usb_id> known_usb_ids()
{
    std::vector<orb_usb_id> ids(orb_models_get_usb_ids(nullptr, 0));
    ids.resize(orb_models_get_usb_ids(ids.data(), (unsigned int)ids.size()));
    return ids;
}

class Doctor
{
public:
    Doctor(Session &session) : session_(session)
    {
        const char *root = getenv("ORB_DOCTOR_ROOT");
        root_ = root ? root : "";
        udev_.reset(udev_new());
        if (!udev_)
            udev_error_ = errno ? -errno : -ENOMEM;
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
    /* Null when libudev could not start, with udev_error_ (check_bus() reports it). */
    UdevPtr udev_;
    int udev_error_ = 0;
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
        for (const char *dir : UDEV_RULES_DIRS) {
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
    }

    /* Readable and writable by this user, through its own access rights. */
    static bool accessible(const std::string &path)
    {
        return access(path.c_str(), R_OK | W_OK) == 0;
    }

    /* @p node: udev's device of the node, null when udev does not know it. */
    std::string node_fix(udev_device *node) const
    {
        if (rules_.empty())
            return udev_rules_install_command() + ", then unplug the board and plug it in again";
        if (node && !udev_tagged(node, "uaccess"))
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

    /* The open-file limit, and how many boards board tasks work on at once within it. */
    void check_open_files()
    {
        OpenFileLimit limit = current_open_file_limit();
        auto text = [](uint64_t value) {
            return value == UINT64_MAX ? std::string("unlimited") : std::to_string(value);
        };
        bool unlimited = limit.soft == UINT64_MAX;
        std::string boards =
            unlimited ? std::string("any number of") : std::to_string(session_.boards_at_once());
        std::string followed = unlimited ? std::string("any number") : text(limit.followers());
        report("open_files", true,
               "Open-file limit: soft " + text(limit.soft) + ", hard " + text(limit.hard) +
                   "; room for " + boards + " boards at once (each takes up to " +
                   std::to_string(DESCRIPTORS_PER_BOARD) + " descriptors), " + followed +
                   " of them with their serial output followed (up to " +
                   std::to_string(DESCRIPTORS_PER_FOLLOWER) + " each)");
    }

    /* id: the board's tag or the USB device's name, for the summary; owner: how messages
     * name it; node: the node's path; udev_node: udev's device of the node, or null. */
    void check_node(const std::string &id, const std::string &owner, const std::string &node,
                    udev_device *udev_node)
    {
        if (!checked_nodes_.insert(node).second)
            return;
        owners_.insert(id);
        bool ok = accessible(node);
        if (!ok)
            failed_owners_.insert(id);
        report("node", ok,
               ok ? node + " of " + owner + " is readable and writable"
                  : node + " of " + owner + " is not readable and writable by you",
               node_fix(udev_node));
    }

    static int collect_interface(orb_board_interface *iface, void *udata)
    {
        auto paths = static_cast<std::vector<std::string> *>(udata);
        if (const char *path = orb_board_interface_get_path(iface))
            paths->push_back(path);
        return 0;
    }

    /* An interface that a backend opens by a name of its own (a virtual board's), with no
     * device node behind it: looked at, and nothing to check. */
    void report_nodeless(const std::string &id, const std::string &owner, const std::string &path)
    {
        if (!checked_nodes_.insert(path).second)
            return;
        owners_.insert(id);
        report("node", true, path + " of " + owner + " is no device node: nothing to check");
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
            for (const auto &path : paths) {
                if (path.rfind("/dev/", 0) != 0) {
                    report_nodeless(owner, "board " + owner, path);
                    continue;
                }
                UdevDevicePtr node = udev_device_of_node(path);
                check_node(owner, "board " + owner, path, node.get());
            }
        }
    }

    /* udev's device of the character device node at @p path, null when there is none. */
    UdevDevicePtr udev_device_of_node(const std::string &path) const
    {
        struct stat st;
        if (!udev_ || stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode))
            return nullptr;
        return UdevDevicePtr(udev_device_new_from_devnum(udev_.get(), 'c', st.st_rdev));
    }

    /* The syspaths of the devices that @p enumerate lists, or a negative errno. */
    static int scan(udev_enumerate *enumerate, std::vector<std::string> *rpaths)
    {
        int r = udev_enumerate_scan_devices(enumerate);
        if (r < 0)
            return r;
        udev_list_entry *entry;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(enumerate))
        {
            rpaths->push_back(udev_list_entry_get_name(entry));
        }
        return 0;
    }

    /* The USB devices (not their interfaces) of vendor @p vid. */
    int list_usb_devices(uint16_t vid, std::vector<std::string> *rpaths) const
    {
        UdevEnumeratePtr enumerate(udev_enumerate_new(udev_.get()));
        if (!enumerate)
            return -ENOMEM;
        char vendor[8];
        snprintf(vendor, sizeof(vendor), "%04x", vid);
        int r = udev_enumerate_add_match_subsystem(enumerate.get(), "usb");
        if (r >= 0)
            r = udev_enumerate_add_match_property(enumerate.get(), "DEVTYPE", "usb_device");
        if (r >= 0)
            r = udev_enumerate_add_match_sysattr(enumerate.get(), "idVendor", vendor);
        return r < 0 ? r : scan(enumerate.get(), rpaths);
    }

    /* The hidraw and tty devices below @p usb, whatever interface they hang from. */
    int list_nodes(udev_device *usb, std::vector<std::string> *rpaths) const
    {
        UdevEnumeratePtr enumerate(udev_enumerate_new(udev_.get()));
        if (!enumerate)
            return -ENOMEM;
        int r = udev_enumerate_add_match_parent(enumerate.get(), usb);
        if (r >= 0)
            r = udev_enumerate_add_match_subsystem(enumerate.get(), "hidraw");
        if (r >= 0)
            r = udev_enumerate_add_match_subsystem(enumerate.get(), "tty");
        return r < 0 ? r : scan(enumerate.get(), rpaths);
    }

    static bool is_known(const std::vector<orb_usb_id> &ids, uint16_t vid, const char *product)
    {
        unsigned int pid;
        if (!product || sscanf(product, "%4x", &pid) != 1)
            return false;
        return std::any_of(ids.begin(), ids.end(), [&](const orb_usb_id &id) {
            return id.vid == vid && (!id.pid || id.pid == pid);
        });
    }

    void report_bus_error(int error)
    {
        report("usb_bus", false,
               std::string("Cannot list the USB devices through udev: ") + strerror(-error),
               "mount sysfs on /sys, where udev finds the USB devices");
    }

    /* The USB devices of the known vendors, each with the nodes the rules give access to:
     * those of the boards present were checked already; a device with no node, or with a
     * node the user cannot open, is a board the board library could not list. */
    void check_bus()
    {
        if (!udev_) {
            report_bus_error(udev_error_);
            return;
        }
        std::vector<orb_usb_id> ids = known_usb_ids();
        std::set<uint16_t> vendors;
        for (const auto &id : ids)
            vendors.insert(id.vid);
        for (uint16_t vid : vendors) {
            std::vector<std::string> devices;
            int r = list_usb_devices(vid, &devices);
            if (r < 0) {
                report_bus_error(r);
                return;
            }
            for (const auto &syspath : devices) {
                UdevDevicePtr usb(udev_device_new_from_syspath(udev_.get(), syspath.c_str()));
                if (usb &&
                    is_known(ids, vid, udev_device_get_sysattr_value(usb.get(), "idProduct")))
                    check_usb_device(usb.get());
            }
        }
    }

    void check_usb_device(udev_device *usb)
    {
        const char *sysname = udev_device_get_sysname(usb);
        std::string name = sysname ? sysname : udev_device_get_syspath(usb);
        const char *vendor = udev_device_get_sysattr_value(usb, "idVendor");
        const char *product = udev_device_get_sysattr_value(usb, "idProduct");
        std::string owner = "USB device " + name + " (" + (vendor ? vendor : "") + ":" +
                            (product ? product : "") + ")";
        std::vector<std::string> children;
        int r = list_nodes(usb, &children);
        if (r < 0) {
            report_bus_error(r);
            return;
        }
        unsigned int nodes = 0;
        for (const auto &syspath : children) {
            UdevDevicePtr child(udev_device_new_from_syspath(udev_.get(), syspath.c_str()));
            const char *devnode = child ? udev_device_get_devnode(child.get()) : nullptr;
            if (!devnode)
                continue;
            nodes++;
            check_node(name, owner, devnode, child.get());
        }
        if (!nodes) {
            owners_.insert(name);
            failed_owners_.insert(name);
            report("usb_device", false, owner + " has no device node",
                   "sudo modprobe -a usbhid hidraw cdc_acm, then unplug the board and plug it in "
                   "again");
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
