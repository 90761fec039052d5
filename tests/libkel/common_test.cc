// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <libkel/common.h>
#include <libkel/platform_priv.h>

#include <sys/utsname.h>

namespace
{

// Checks error reporting, logging, version numbers and time helpers through what a caller can see:
// return codes, the thread's last message, and the lines that reach the log. The error tests share
// a fixture that installs a collecting handler, and they drain it between steps so that each count
// covers only the latest calls. The tests of the default handler capture standard error instead.
// Handler and environment belong to the whole process, while error masks belong to a thread, so
// tests put back what they change.
struct logged {
    kel_log_level level;
    int err;
    std::string msg;
};

// Collects every message the library hands to its log handler, from any thread.
class LogCapture : public ::testing::Test
{
protected:
    // Static so that it can serve as a plain callback; the fixture arrives through udata. The lock
    // is needed because a message may come from a thread other than the one that reads the lines.
    static void handler(kel_log_level level, int err, const char *msg, void *udata)
    {
        auto self = static_cast<LogCapture *>(udata);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->lines.push_back({level, err, msg});
    }

    void SetUp() override { kel_log_set_handler(handler, this); }
    // The handler holds a pointer to this fixture, so it must be replaced before the fixture is
    // destroyed.
    void TearDown() override { kel_log_set_handler(kel_log_default_handler, nullptr); }

    // Moves the lines out and leaves the vector empty, so each call returns only what was logged
    // since the previous one. The result is built before the lock is released.
    std::vector<logged> taken()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::move(lines);
    }

    std::mutex mutex;
    std::vector<logged> lines;
};

using KelErrorTest = LogCapture;

// A null format selects the default text for the code. Zero and positive codes read as success,
// and negative codes without a text of their own share one fallback.
TEST_F(KelErrorTest, DefaultMessagesAreReportedOnce)
{
    const struct {
        int code;
        const char *msg;
    } cases[] = {
        {KEL_ERROR_MEMORY, "Memory error"},
        {KEL_ERROR_NOT_FOUND, "Not found"},
        {KEL_ERROR_ACCESS, "Permission error"},
        {KEL_ERROR_IO, "I/O error"},
        {KEL_ERROR_PARSE, "Parse error"},
        {KEL_ERROR_SYSTEM, "System error"},
        {0, "Success"},
        {5, "Success"},
        {-7, "Unknown error"},
        {-9, "Unknown error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(kel_error(c.code, nullptr), c.code);
        EXPECT_STREQ(kel_error_last_message(), c.msg);
        auto lines = taken();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, KEL_LOG_ERROR);
        EXPECT_EQ(lines[0].err, c.code);
        EXPECT_EQ(lines[0].msg, c.msg);
    }
}

TEST_F(KelErrorTest, FormattedMessageAndCutAt511)
{
    EXPECT_EQ(kel_error(KEL_ERROR_IO, "Device '%s' failed %d times", "/dev/x", 3), KEL_ERROR_IO);
    EXPECT_STREQ(kel_error_last_message(), "Device '/dev/x' failed 3 times");

    // The formatted text would be 701 characters, 700 letters and the exclamation mark. Only the
    // first 511 letters remain, both in the last message and in the logged line.
    std::string longer(700, 'e');
    kel_error(KEL_ERROR_SYSTEM, "%s!", longer.c_str());
    EXPECT_EQ(strlen(kel_error_last_message()), 511u);
    EXPECT_EQ(std::string(kel_error_last_message()), longer.substr(0, 511));

    kel_log(KEL_LOG_WARNING, "%s", longer.c_str());
    auto lines = taken();
    // The drain covers the whole test: the short error, the long error, then the plain warning,
    // whose err is 0 because kel_log() takes no code.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].msg.size(), 511u);
    EXPECT_EQ(lines[2].level, KEL_LOG_WARNING);
    EXPECT_EQ(lines[2].err, 0);
    EXPECT_EQ(lines[2].msg, longer.substr(0, 511));
}

TEST_F(KelErrorTest, MaskHidesMessageButNotCode)
{
    kel_error_mask(KEL_ERROR_IO);
    EXPECT_TRUE(kel_error_is_masked(KEL_ERROR_IO));
    EXPECT_FALSE(kel_error_is_masked(KEL_ERROR_ACCESS));

    EXPECT_EQ(kel_error(KEL_ERROR_IO, "hidden %d", 1), KEL_ERROR_IO);
    // Masking silences only the handler; the message is still stored for the caller to read.
    EXPECT_STREQ(kel_error_last_message(), "hidden 1");
    EXPECT_TRUE(taken().empty());

    EXPECT_EQ(kel_error(KEL_ERROR_ACCESS, nullptr), KEL_ERROR_ACCESS);
    EXPECT_EQ(taken().size(), 1u);

    // Nested masks pop in order.
    kel_error_mask(KEL_ERROR_ACCESS);
    // Both masks hold here, so neither code is logged. The single unmask that follows lifts only
    // the newer one, for KEL_ERROR_ACCESS.
    kel_error(KEL_ERROR_ACCESS, nullptr);
    kel_error(KEL_ERROR_IO, nullptr);
    EXPECT_TRUE(taken().empty());
    kel_error_unmask();
    kel_error(KEL_ERROR_ACCESS, nullptr);
    EXPECT_EQ(taken().size(), 1u);

    kel_error_unmask();
    EXPECT_FALSE(kel_error_is_masked(KEL_ERROR_IO));
    kel_error(KEL_ERROR_IO, nullptr);
    EXPECT_EQ(taken().size(), 1u);
}

TEST_F(KelErrorTest, NonNegativeCodesAreNeverMasked)
{
    kel_error_mask(0);
    kel_error_mask(3);
    EXPECT_FALSE(kel_error_is_masked(0));
    EXPECT_FALSE(kel_error_is_masked(3));
    kel_error(0, nullptr);
    EXPECT_EQ(taken().size(), 1u);
    // Masks for codes that cannot be masked are still popped one by one, to leave the thread's
    // mask stack balanced for later tests.
    kel_error_unmask();
    kel_error_unmask();
}

TEST_F(KelErrorTest, MasksAndLastMessageArePerThread)
{
    kel_error(KEL_ERROR_PARSE, "main thread");
    kel_error_mask(KEL_ERROR_IO);

    std::string other_message;
    // Starts as true so that the false expected below can only come from the other thread.
    bool other_masked = true;
    std::thread other([&] {
        other_masked = kel_error_is_masked(KEL_ERROR_IO);
        other_message = kel_error_last_message();
        kel_error(KEL_ERROR_IO, "other thread");
    });
    // Joining first makes the two captured results safe to read here.
    other.join();

    EXPECT_FALSE(other_masked);
    EXPECT_EQ(other_message, "");
    auto lines = taken();
    // The first line is the main thread's parse error. The second shows that this thread's mask
    // for KEL_ERROR_IO did not silence the other one.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].msg, "other thread");
    EXPECT_STREQ(kel_error_last_message(), "main thread");
    kel_error_unmask();
}

TEST(KelLogDefaultHandler, DebugLinesOnlyWithLibkelDebug)
{
    kel_log_set_handler(kel_log_default_handler, nullptr);
    const char *saved = getenv("LIBKEL_DEBUG");
    // Copied because setenv() and unsetenv() below may invalidate the pointer from getenv().
    std::string saved_value = saved ? saved : "";

    const struct {
        const char *env; // null: unset
        // The variable's presence decides, not its value: an empty string and "0" both turn debug
        // lines on.
        bool debug_shown;
    } cases[] = {{nullptr, false}, {"", true}, {"0", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        if (c.env)
            setenv("LIBKEL_DEBUG", c.env, 1);
        else
            unsetenv("LIBKEL_DEBUG");

        testing::internal::CaptureStderr();
        kel_log(KEL_LOG_DEBUG, "debug %d", 1);
        kel_log(KEL_LOG_WARNING, "warning %d", 2);
        kel_error(KEL_ERROR_IO, "error %d", 3);
        std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, std::string(c.debug_shown ? "debug 1\n" : "") + "warning 2\nerror 3\n");
    }

    if (saved)
        setenv("LIBKEL_DEBUG", saved_value.c_str(), 1);
    else
        unsetenv("LIBKEL_DEBUG");
}

// The HID reader threads log while other threads do: every line must reach standard error
// whole, its newline right after its text.
TEST(KelLogDefaultHandler, LinesOfTwoThreadsDoNotInterleave)
{
    const char *texts[] = {"aaaaaaaaaaaaaaaa", "bbbbbbbbbbbbbbbb"};
    const int per_thread = 20000;

    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (const char *text : texts) {
        threads.emplace_back([text] {
            // per_thread is a constant integer, so the lambda can read it without capturing it.
            for (int i = 0; i < per_thread; i++)
                kel_log_default_handler(KEL_LOG_WARNING, 0, text, nullptr);
        });
    }
    for (std::thread &t : threads)
        t.join();
    std::string out = testing::internal::GetCapturedStderr();

    // A newline that slips gives, for example, both texts on one line and then an empty line. The
    // number of lines stays right in that case, so the content of each is checked as well.
    int broken = 0, lines = 0;
    for (size_t pos = 0; pos < out.size();) {
        size_t end = out.find('\n', pos);
        // Text without a final newline still counts as a line, and pos then passes the end and
        // stops the loop.
        if (end == std::string::npos)
            end = out.size();
        std::string line = out.substr(pos, end - pos);
        if (line != texts[0] && line != texts[1])
            broken++;
        lines++;
        pos = end + 1;
    }
    EXPECT_EQ(broken, 0);
    EXPECT_EQ(lines, 2 * per_thread);
}
TEST(KelLogHandler, NullRestoresDefault)
{
    kel_log_set_handler(nullptr, nullptr);
    testing::internal::CaptureStderr();
    kel_log(KEL_LOG_WARNING, "still printed");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "still printed\n");
}

TEST(KelVersion, NumberAndText)
{
    EXPECT_EQ(kel_version(), 900u);
    EXPECT_STREQ(kel_version_string(), "0.9.0");
}

TEST(KelKernelVersion, ParsesTheRelease)
{
    // The result is major * 10000 + minor * 100 + patch, and parsing stops at the first part that
    // is no number. The patch is not capped: 5.10.209 gives 50000 + 1000 + 209 = 51209, the same
    // as 5.12.9 would.
    const std::pair<const char *, uint32_t> cases[] = {
        {"15.6.0", 150600},
        {"6.1.0-18-amd64", 60100},
        {"5.10.209-rt102", 51209},
        {"6.8", 60800},
        {"4", 40000},
        {"", 0},
        {"linux", 0},
        {"6.x.3", 60000},
        {"3.2.99", 30299},
    };
    for (const auto &[release, version] : cases)
        EXPECT_EQ(_kel_kernel_version_from_release(release), version) << release;
}

/* The running kernel's release, as the library reads it, and the same on every call. */
TEST(KelKernelVersion, IsTheRunningKernelsAndCached)
{
    struct utsname name;
    ASSERT_EQ(uname(&name), 0);
    uint32_t expected = _kel_kernel_version_from_release(name.release);
    // Without this, a release that parses to 0 could match a failed lookup that also gives 0.
    EXPECT_GT(expected, 0u) << name.release;
    EXPECT_EQ(kel_darwin_version(), expected);
    EXPECT_EQ(kel_darwin_version(), expected);
}

TEST(KelTime, MillisIsMonotonic)
{
    uint64_t a = kel_millis();
    struct timespec ts = {0, 20 * 1000000L};
    nanosleep(&ts, nullptr);
    uint64_t b = kel_millis();
    // Only a lower bound is checked, since a busy machine may sleep much longer than 20 ms.
    EXPECT_GE(b, a + 20);
}

TEST(KelTime, AdjustTimeout)
{
    uint64_t now = kel_millis();
    EXPECT_EQ(kel_adjust_timeout(-1, now), -1);
    // Every negative timeout tried comes back as -1, whatever the start time.
    EXPECT_EQ(kel_adjust_timeout(-5, 0), -1);
    EXPECT_EQ(kel_adjust_timeout(0, now), 0);
    // 150 ms have already passed of 100, and the remainder stops at 0 instead of becoming -50,
    // which would read as no limit.
    EXPECT_EQ(kel_adjust_timeout(100, now - 150), 0);
    // Some milliseconds may pass between the two clock readings, so the test accepts a range and
    // not an exact value.
    int left = kel_adjust_timeout(10000, now);
    EXPECT_GT(left, 0);
    EXPECT_LE(left, 10000);
    // A start in the future never yields more than the whole timeout.
    EXPECT_EQ(kel_adjust_timeout(100, now + 100000), 100);
}

} // namespace
