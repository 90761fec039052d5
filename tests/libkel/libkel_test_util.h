// SPDX-License-Identifier: MIT
// Helpers shared by the libkel tests: device records built by hand and a log capture.
#ifndef LIBKEL_TEST_UTIL_H
#define LIBKEL_TEST_UTIL_H

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <libkel/common.h>
#include <libkel/device_priv.h>

struct test_device_info {
    kel_device_type type = KEL_DEVICE_SERIAL;
    const char *key = "1a";
    uint8_t iface = 0;
    const char *path = "/dev/ttyTEST0";
    const char *location = "usb-1-2";
    uint16_t vid = 0x16c0;
    uint16_t pid = 0x0483;
    const char *manufacturer = nullptr;
    const char *product = nullptr;
    const char *serial_number = nullptr;
    uint16_t hid_usage_page = 0;
    uint16_t hid_usage = 0;
};

inline char *test_strdup(const char *str)
{
    return str ? strdup(str) : nullptr;
}

// A fresh record (refcount 1, online), as the monitor would build it.
inline kel_device *make_test_device(const test_device_info &info)
{
    kel_device *dev = nullptr;
    EXPECT_EQ(_kel_device_new(&dev), 0);
    dev->type = info.type;
    dev->key = test_strdup(info.key);
    dev->iface = info.iface;
    dev->path = test_strdup(info.path);
    dev->location = test_strdup(info.location);
    dev->vid = info.vid;
    dev->pid = info.pid;
    dev->manufacturer = test_strdup(info.manufacturer);
    dev->product = test_strdup(info.product);
    dev->serial_number = test_strdup(info.serial_number);
    dev->hid_usage_page = info.hid_usage_page;
    dev->hid_usage = info.hid_usage;
    return dev;
}

struct logged_line {
    kel_log_level level;
    int err;
    std::string msg;
};

// Installs a handler that collects every message (from any thread) for the fixture's life.
class LogCaptureTest : public ::testing::Test
{
protected:
    static void handler(kel_log_level level, int err, const char *msg, void *udata)
    {
        auto self = static_cast<LogCaptureTest *>(udata);
        std::lock_guard<std::mutex> lock(self->log_mutex);
        self->log_lines.push_back({level, err, msg});
    }

    void SetUp() override { kel_log_set_handler(handler, this); }
    void TearDown() override { kel_log_set_handler(kel_log_default_handler, nullptr); }

    std::vector<logged_line> taken_lines()
    {
        std::lock_guard<std::mutex> lock(log_mutex);
        return std::move(log_lines);
    }
    std::vector<std::string> taken_errors()
    {
        std::vector<std::string> errors;
        for (const auto &line : taken_lines()) {
            if (line.level == KEL_LOG_ERROR)
                errors.push_back(line.msg);
        }
        return errors;
    }

    std::mutex log_mutex;
    std::vector<logged_line> log_lines;
};

// A capture of every message on the test's own thread, for tests whose handler is
// installed once for the whole program (monitor callbacks log without a fixture at hand).
struct LogLine {
    kel_log_level level;
    std::string msg;
};

inline std::vector<LogLine> captured_log;

inline void capture_log(kel_log_level level, int, const char *msg, void *)
{
    captured_log.push_back({level, msg});
}

// Lines of the level whose text contains text.
inline size_t count_log(kel_log_level level, const std::string &text)
{
    size_t n = 0;
    for (const LogLine &line : captured_log) {
        if (line.level == level && line.msg.find(text) != std::string::npos)
            n++;
    }
    return n;
}

#endif
