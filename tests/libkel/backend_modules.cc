// SPDX-License-Identifier: MIT
// Backend modules loaded at run time by the shared device library: the module directory
// (ORBKIT_MODULE_DIR here), files that are no modules, and the simulator's module giving a
// program that links nothing of it the virtual bus. The modules run once per process, so each
// case runs in a fresh one. Built in shared builds only; KELSIM_MODULE_DIR is where the build
// puts the simulator's module.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include <libkel/common.h>
#include <libkel/monitor.h>

#include "libkel_test_util.h"

namespace
{

int count(kel_device *, void *udata)
{
    ++*static_cast<int *>(udata);
    return 0;
}

// A folder with one file of @name and @content, removed at the end.
struct ModuleDir {
    std::string path;

    ModuleDir(const char *name, const char *content)
    {
        char tmpl[] = "/tmp/kel_modules_XXXXXX";
        path = mkdtemp(tmpl);
        std::ofstream(path + "/" + name) << content;
        file = path + "/" + name;
    }
    ~ModuleDir()
    {
        unlink(file.c_str());
        rmdir(path.c_str());
    }

    std::string file;
};

} // namespace

TEST(KelBackendModulesDeathTest, SimulatorModuleServesAProgramThatLinksNothingOfIt)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            kel_log_set_handler(capture_log, nullptr);
            setenv("ORBKIT_MODULE_DIR", KELSIM_MODULE_DIR, 1);
            setenv("ORBKIT_VIRTUAL_BOARDS", "teensy3.2;teensylc,shape=bootloader", 1);
            int devices = 0;
            if (kel_enumerate(nullptr, 0, count, &devices) < 0 || devices != 2)
                _exit(1);
            _exit(count_log(KEL_LOG_DEBUG, "Using the 'virtual' backends") == 1 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(KelBackendModulesDeathTest, MalformedBoardsInTheModuleFailEveryUse)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            kel_log_set_handler(capture_log, nullptr);
            setenv("ORBKIT_MODULE_DIR", KELSIM_MODULE_DIR, 1);
            setenv("ORBKIT_VIRTUAL_BOARDS", "teensy3.2,shape=nonsense", 1);
            int devices = 0;
            int first = kel_enumerate(nullptr, 0, count, &devices);
            int second = kel_enumerate(nullptr, 0, count, &devices);
            if (first != KEL_ERROR_PARSE || second != KEL_ERROR_PARSE || devices)
                _exit(1);
            _exit(count_log(KEL_LOG_ERROR, "Invalid virtual board") == 1 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(KelBackendModulesDeathTest, FilesThatAreNoModulesAreSkippedWithAWarning)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char *name;
        const char *warning;
    };
    // A text file named like a module cannot be loaded; other names are not looked at.
    for (const Case &c :
         {Case{"broken.so", "Cannot load backend module"}, Case{"notes.txt", nullptr}}) {
        SCOPED_TRACE(c.name);
        ModuleDir dir(c.name, "not a shared object");
        EXPECT_EXIT(
            {
                kel_log_set_handler(capture_log, nullptr);
                setenv("ORBKIT_MODULE_DIR", dir.path.c_str(), 1);
                setenv("ORBKIT_VIRTUAL_BOARDS", "teensy3.2", 1);
                kel_error_mask(KEL_ERROR_SYSTEM);
                kel_enumerate(nullptr, 0, count, nullptr);
                kel_error_unmask();
                if (count_log(KEL_LOG_DEBUG, "Using the 'virtual' backends"))
                    _exit(1);
                size_t warnings = count_log(KEL_LOG_WARNING, "");
                _exit(warnings == (c.warning ? 1u : 0u) &&
                              (!c.warning || count_log(KEL_LOG_WARNING, c.warning) == 1)
                          ? 0
                          : 2);
            },
            ::testing::ExitedWithCode(0), "");
    }
    // A shared object without the entry point: the device library itself.
    ModuleDir dir("other.so", "");
    unlink(dir.file.c_str());
    ASSERT_EQ(symlink(LIBKEL_FILE, dir.file.c_str()), 0);
    EXPECT_EXIT(
        {
            kel_log_set_handler(capture_log, nullptr);
            setenv("ORBKIT_MODULE_DIR", dir.path.c_str(), 1);
            kel_error_mask(KEL_ERROR_SYSTEM);
            kel_enumerate(nullptr, 0, count, nullptr);
            kel_error_unmask();
            _exit(count_log(KEL_LOG_WARNING, "has no kel_backend_module_init()") == 1 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "");
}

// What could make the loader run code that someone else put there, or hang in dlopen(), is
// skipped with a warning: a FIFO named like a module, a folder or a module file that others
// than its owner may write. File names in the warnings are escaped. The simulator's module
// (linked in) shows whether a module ran: the virtual backends are then in use.
TEST(KelBackendModulesDeathTest, UnsafeModuleFilesAndFoldersAreSkipped)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::string simulator = std::string(KELSIM_MODULE_DIR) + "/kelsim.so";
    struct Case {
        const char *name;
        std::function<void(const std::string &dir, const std::string &file)> make;
        const char *warning;
        bool runs;
    };
    const Case cases[] = {
        {"kelsim.so",
         [&](auto &, auto &file) { ASSERT_EQ(symlink(simulator.c_str(), file.c_str()), 0); },
         nullptr, true},
        {"fifo.so", [](auto &, auto &file) { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); },
         "Skipping backend module '%s': not a regular file", false},
        {"kelsim.so",
         [&](auto &dir, auto &file) {
             ASSERT_EQ(symlink(simulator.c_str(), file.c_str()), 0);
             ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
         },
         "Ignoring backend module folder '%d': writable by others than its owner", false},
        {"kelsim.so",
         [&](auto &, auto &file) {
             std::ifstream in(simulator, std::ios::binary);
             std::ofstream(file, std::ios::binary) << in.rdbuf();
             ASSERT_EQ(chmod(file.c_str(), 0666), 0);
         },
         "Skipping backend module '%s': writable by others than its owner", false},
        {"title\x1b]0;owned\a.so", [](auto &, auto &file) { std::ofstream(file) << "text"; },
         "Cannot load backend module '%d/title\\x1B]0;owned\\x07.so'", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.warning ? c.warning : c.name);
        char tmpl[] = "/tmp/kel_modules_XXXXXX";
        std::string dir = mkdtemp(tmpl);
        std::string file = dir + "/" + c.name;
        c.make(dir, file);
        std::string warning = c.warning ? c.warning : "";
        for (auto [key, value] : {std::pair{"%s", file}, std::pair{"%d", dir}}) {
            if (size_t at = warning.find(key); at != std::string::npos)
                warning.replace(at, 2, value);
        }
        EXPECT_EXIT(
            {
                // A FIFO would hang dlopen() for good: end such a run as a failure.
                alarm(20);
                kel_log_set_handler(capture_log, nullptr);
                setenv("ORBKIT_MODULE_DIR", dir.c_str(), 1);
                setenv("ORBKIT_VIRTUAL_BOARDS", "teensy3.2", 1);
                int devices = 0;
                kel_error_mask(KEL_ERROR_SYSTEM);
                kel_enumerate(nullptr, 0, count, &devices);
                kel_error_unmask();
                bool ran = count_log(KEL_LOG_DEBUG, "Using the 'virtual' backends") == 1;
                bool warned = c.warning ? count_log(KEL_LOG_WARNING, warning) == 1
                                        : count_log(KEL_LOG_WARNING, "") == 0;
                bool raw = count_log(KEL_LOG_WARNING, "\x1b") != 0;
                _exit(ran == c.runs && warned && !raw ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "");
        chmod(dir.c_str(), 0700);
        unlink(file.c_str());
        rmdir(dir.c_str());
    }
}
