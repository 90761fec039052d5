// SPDX-License-Identifier: MIT
// Backend modules loaded at run time by the shared device library: the module directory
// (ORBKIT_MODULE_DIR here), files that are no modules, and the simulator's module giving a
// program that links nothing of it the virtual bus. The modules run once per process, so each
// case runs in a fresh one. Built in shared builds only; KELSIM_MODULE_DIR is where the build
// puts the simulator's module.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <fstream>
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
