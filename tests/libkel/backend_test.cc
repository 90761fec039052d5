// SPDX-License-Identifier: MIT
// Backend sets: what kel_backend_install() refuses, which set the device operations use, the
// backend modules run on first use, and a set's serial opener. The set is process-wide and
// the modules run once per process, so each case runs in a fresh process.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include <libkel/backend.h>
#include <libkel/common.h>
#include <libkel/monitor.h>
#include <libkel/serial.h>

#include "libkel_test_util.h"

namespace
{

// The simulator is linked in as a module, and it serves the boards that its variable lists:
// a shell that set it to try boards would change which module installs first. Every case
// (and each death test's child, which runs this again) starts without it.
const bool simulator_variable_cleared = (unsetenv("ORBKIT_VIRTUAL_BOARDS"), true);

// A complete set whose enumeration fails with a message of its own, so that a caller can
// tell that this set served it.
int fake_list_services(kel_device_type, kel_platform_iterator **)
{
    return kel_error(KEL_ERROR_IO, "fake list_services");
}
kel_platform_object *fake_next(kel_platform_iterator *)
{
    return nullptr;
}
void fake_iterator_free(kel_platform_iterator *) {}
void fake_release(kel_platform_object *) {}
kel_platform_object *fake_parent(kel_platform_object *)
{
    return nullptr;
}
bool fake_conforms(kel_platform_object *, const char *)
{
    return false;
}
int fake_path(kel_platform_object *, char *, size_t)
{
    return 1;
}
bool fake_number(kel_platform_object *, const char *, uint64_t *)
{
    return false;
}
int fake_text(kel_platform_object *, const char *, char **)
{
    return 0;
}
int fake_notifier_new(kel_platform_notifier **)
{
    return kel_error(KEL_ERROR_IO, "fake notifier_new");
}
void fake_notifier_free(kel_platform_notifier *) {}
int fake_descriptor(const kel_platform_notifier *)
{
    return -1;
}
int fake_arrivals(kel_platform_notifier *, kel_device_type, kel_platform_handler_func *, void *,
                  kel_platform_iterator **)
{
    return KEL_ERROR_IO;
}
int fake_removals(kel_platform_notifier *, kel_platform_handler_func *, void *)
{
    return KEL_ERROR_IO;
}
void fake_clear(kel_platform_notifier *) {}
int fake_dispatch(kel_platform_notifier *)
{
    return 0;
}

const kel_platform_ops fake_platform = {
    "fake",        "fake_path",   fake_list_services, fake_next,          fake_iterator_free,
    fake_release,  fake_parent,   fake_conforms,      fake_path,          fake_number,
    fake_text,     nullptr,       fake_notifier_new,  fake_notifier_free, fake_descriptor,
    fake_arrivals, fake_removals, fake_clear,         fake_dispatch,
};

int fake_open(const char *, kel_hid_handle **)
{
    return KEL_ERROR_NOT_FOUND;
}
void fake_close(kel_hid_handle *) {}
int fake_input_info(kel_hid_handle *, size_t *, bool *)
{
    return KEL_ERROR_IO;
}
void fake_run_reader(kel_hid_handle *, kel_hid_port *) {}
void fake_stop_reader(kel_hid_handle *) {}
int fake_write(kel_hid_handle *, const uint8_t *, size_t)
{
    return KEL_ERROR_IO;
}
ssize_t fake_read_feature(kel_hid_handle *, uint8_t *, size_t)
{
    return KEL_ERROR_IO;
}

const kel_hid_backend fake_hid = {
    "fake",          "fake_feature",   fake_open,  fake_close, fake_input_info,
    fake_run_reader, fake_stop_reader, fake_write, fake_write, fake_read_feature,
};

const kel_backend_set fake_set = {"fake", &fake_platform, &fake_hid, nullptr};

// The message of the enumeration as served by the set in use.
std::string enumerate_message()
{
    kel_error_mask(KEL_ERROR_IO);
    int r = kel_enumerate(
        nullptr, 0, [](kel_device *, void *) { return 0; }, nullptr);
    kel_error_unmask();
    return r < 0 ? kel_error_last_message() : "ok";
}

void quiet_log()
{
    kel_log_set_handler([](kel_log_level, int, const char *, void *) {}, nullptr);
}

} // namespace

TEST(KelBackendInstallDeathTest, IncompleteSetIsRefusedAndTheSetInUseStays)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    kel_platform_ops no_dispatch = fake_platform;
    no_dispatch.dispatch = nullptr;
    kel_hid_backend no_read = fake_hid;
    no_read.read_feature = nullptr;
    const struct {
        const char *what;
        kel_backend_set set;
        bool null_set;
        const char *message;
    } cases[] = {
        {"null set", {}, true, "Backend set '(null)' lacks its tables"},
        {"no device sources",
         {"half", nullptr, &fake_hid, nullptr},
         false,
         "Backend set 'half' lacks its device sources"},
        {"no HID backend",
         {"half", &fake_platform, nullptr, nullptr},
         false,
         "Backend set 'half' lacks its HID backend"},
        {"no dispatch",
         {"half", &no_dispatch, &fake_hid, nullptr},
         false,
         "Backend set 'half' lacks the operation dispatch()"},
        {"no read_feature",
         {"half", &fake_platform, &no_read, nullptr},
         false,
         "Backend set 'half' lacks the operation read_feature()"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                quiet_log();
                if (kel_backend_install(&fake_set) != 0)
                    _exit(1);
                if (kel_backend_install(c.null_set ? nullptr : &c.set) != KEL_ERROR_SYSTEM)
                    _exit(2);
                if (std::string(kel_error_last_message()) != c.message)
                    _exit(3);
                _exit(enumerate_message() == "fake list_services" ? 0 : 4);
            },
            ::testing::ExitedWithCode(0), "");
    }
}

TEST(KelBackendModuleDeathTest, FirstModuleThatInstallsServesAndLaterOnesDoNotRun)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            quiet_log();
            static int runs[3];
            kel_backend_add_module([] { return runs[0]++, 0; });
            kel_backend_add_module([] { return runs[1]++, kel_backend_install(&fake_set) + 1; });
            kel_backend_add_module([] { return runs[2]++, 0; });
            if (enumerate_message() != "fake list_services" ||
                enumerate_message() != "fake list_services")
                _exit(1);
            kel_monitor *monitor = nullptr;
            kel_error_mask(KEL_ERROR_IO);
            int r = kel_monitor_new(nullptr, 0, &monitor);
            kel_error_unmask();
            if (r != KEL_ERROR_IO || std::string(kel_error_last_message()) != "fake notifier_new")
                _exit(2);
            _exit(runs[0] == 1 && runs[1] == 1 && runs[2] == 0 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(KelBackendModuleDeathTest, SetInstalledBeforeFirstUseRunsNoModule)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            quiet_log();
            static int runs;
            kel_backend_add_module(nullptr);
            kel_backend_add_module([] { return runs++, 0; });
            if (kel_backend_install(&fake_set) != 0)
                _exit(1);
            _exit(enumerate_message() == "fake list_services" && runs == 0 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// An entry point that uses the devices before it installed a set would wait for the lock
// that its own thread holds: that use fails with a message, and the module with it.
TEST(KelBackendModuleDeathTest, DeviceUseFromAnEntryPointFailsInsteadOfHanging)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(20);
            kel_log_set_handler(capture_log, nullptr);
            kel_backend_add_module([] { return kel_enumerate(nullptr, 0, nullptr, nullptr); });
            int first = kel_enumerate(nullptr, 0, nullptr, nullptr);
            int second = kel_enumerate(nullptr, 0, nullptr, nullptr);
            if (first != KEL_ERROR_SYSTEM || second != KEL_ERROR_SYSTEM)
                _exit(1);
            _exit(count_log(KEL_LOG_ERROR, "used the devices from its entry point") == 1 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(KelBackendModuleDeathTest, FailedModuleFailsEveryUseWithOneLoggedError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            kel_log_set_handler(capture_log, nullptr);
            static int runs;
            kel_backend_add_module([] { return runs++, kel_error(KEL_ERROR_PARSE, "bad boards"); });
            int enumerated = kel_enumerate(nullptr, 0, nullptr, nullptr);
            kel_error(KEL_ERROR_IO, "something else");
            kel_monitor *monitor = nullptr;
            int created = kel_monitor_new(nullptr, 0, &monitor);
            if (enumerated != KEL_ERROR_PARSE || created != KEL_ERROR_PARSE || monitor)
                _exit(1);
            if (std::string(kel_error_last_message()) != "bad boards")
                _exit(2);
            _exit(runs == 1 && count_log(KEL_LOG_ERROR, "bad boards") == 1 ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

namespace
{

// The serial opener of the tests: "virtual:line" is the slave of the child's pseudo-terminal,
// "virtual:<errno name>" fails with that error, anything else is not the opener's.
struct OpenerState {
    std::string slave;
    int flags = -1;
    int calls = 0;
    int busy_calls = 0;
};
OpenerState opener_state;

int test_opener(const char *path, int flags, int *rfd)
{
    opener_state.calls++;
    const std::string name = path;
    const struct {
        const char *name;
        int err;
    } failures[] = {{"virtual:gone", ENOENT},
                    {"virtual:locked", EACCES},
                    {"virtual:full", EMFILE},
                    {"virtual:unplugged", ENODEV},
                    {"virtual:busy", EBUSY}};
    for (const auto &f : failures) {
        if (name == f.name) {
            opener_state.busy_calls += f.err == EBUSY;
            errno = f.err;
            return -1;
        }
    }
    if (name != "virtual:line")
        return 0;
    opener_state.flags = flags;
    int fd = open(opener_state.slave.c_str(), flags);
    if (fd < 0)
        return -1;
    *rfd = fd;
    return 1;
}

int other_opener(const char *, int, int *)
{
    errno = EACCES;
    return -1;
}

// Opens @path as a serial device: the code, with the message of a failure through @rmessage.
int open_serial(const char *path, kel_port_mode mode, kel_port **rport, std::string *rmessage)
{
    test_device_info info;
    info.path = path;
    kel_device *dev = make_test_device(info);
    int r = kel_port_open(dev, mode, rport);
    *rmessage = r < 0 ? kel_error_last_message() : "";
    kel_device_unref(dev);
    return r;
}

// Fails the child with @what on its standard error (shown by the death test).
void check(bool ok, const std::string &what)
{
    if (!ok) {
        fprintf(stderr, "failed: %s\n", what.c_str());
        _exit(1);
    }
}

// The child of the opener's test: exits 0 when every check held.
void check_serial_opener()
{
    quiet_log();
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    check(master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0, "pty");
    opener_state.slave = ptsname(master);
    static const kel_backend_set other_set = fake_set;
    check(kel_backend_install_serial_opener(nullptr, test_opener) == KEL_ERROR_SYSTEM,
          "a null set is refused");
    check(kel_backend_install_serial_opener(&other_set, other_opener) == 0, "other");
    check(kel_backend_install_serial_opener(&fake_set, test_opener) == 0, "opener");
    check(kel_backend_install(&fake_set) == 0, "install");

    kel_port *port = nullptr;
    std::string message;
    check(open_serial("virtual:line", KEL_PORT_MODE_RW, &port, &message) == 0, message);
    check(opener_state.flags == (O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK), "flags");
    struct termios tio;
    check(tcgetattr(kel_port_get_poll_handle(port), &tio) == 0 && !(tio.c_lflag & ICANON),
          "the line is raw");
    check(kel_serial_write(port, reinterpret_cast<const uint8_t *>("ping"), 4, 1000) == 4, "write");
    char buf[8] = {};
    check(read(master, buf, sizeof(buf)) == 4 && !strncmp(buf, "ping", 4), "read");
    kel_port_close(port);

    // Not the opener's: the system opens the node.
    int calls = opener_state.calls;
    check(open_serial(opener_state.slave.c_str(), KEL_PORT_MODE_RW, &port, &message) == 0, message);
    check(opener_state.calls == calls + 1, "asked first");
    kel_port_close(port);

    const struct {
        const char *path;
        int code;
        std::string message;
    } failures[] = {
        {"virtual:gone", KEL_ERROR_NOT_FOUND, "Device 'virtual:gone' not found"},
        {"virtual:locked", KEL_ERROR_ACCESS, "Permission denied for device 'virtual:locked'"},
        {"virtual:unplugged", KEL_ERROR_IO, "I/O error while opening device 'virtual:unplugged'"},
        {"virtual:full", KEL_ERROR_SYSTEM,
         std::string("open('virtual:full') failed: ") + strerror(EMFILE)},
        {"virtual:busy", KEL_ERROR_SYSTEM,
         std::string("open('virtual:busy') failed: ") + strerror(EBUSY)},
        {"/nonexistent/tty", KEL_ERROR_NOT_FOUND, "Device '/nonexistent/tty' not found"},
    };
    for (const auto &f : failures) {
        port = nullptr;
        int r = open_serial(f.path, KEL_PORT_MODE_RW, &port, &message);
        check(r == f.code && message == f.message && !port,
              std::string(f.path) + ": " + std::to_string(r) + " " + message);
    }
    check(opener_state.busy_calls == 5, "a busy line is tried five times");

    // Without its opener, the set's lines go to the system.
    check(kel_backend_install_serial_opener(&fake_set, nullptr) == 0, "remove");
    check(open_serial("virtual:line", KEL_PORT_MODE_RW, &port, &message) == KEL_ERROR_NOT_FOUND &&
              message == "Device 'virtual:line' not found",
          "removed: " + message);
    _exit(0);
}

} // namespace

// A set's serial opener is asked before open(): a line it opens is set up like a node, a
// path it does not know goes to open(), and each error it answers gets the message and code
// that open()'s same error gets. The opener of a set that is not installed is not asked.
TEST(KelSerialOpenerDeathTest, OpenerIsAskedFirstAndItsErrorsKeepTheirMessages)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(check_serial_opener(), ::testing::ExitedWithCode(0), "");
}
