// SPDX-License-Identifier: MIT
// The guards that keep exceptions inside the libraries: what each kind of exception becomes,
// reported once, and that a body that does not throw passes its result through untouched.

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <libkel/common.h>
#include <libkel/backend.h>

namespace
{

// Runs bodies that throw and bodies that return inside kel_backend_guard and kel_backend_guard_or,
// then compares the result with the errors that were logged. The fixture installs record as the
// log handler, which appends to the global reports. A count there covers the calls since the last
// clear, so the throwing test clears it before each guard call.
struct Report {
    int err;
    std::string msg;
};
std::vector<Report> reports;

// Keeps errors only, so that messages of other levels do not disturb the counts.
void record(kel_log_level level, int err, const char *msg, void *)
{
    if (level == KEL_LOG_ERROR)
        reports.push_back({err, msg});
}

class GuardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        reports.clear();
        kel_log_set_handler(record, nullptr);
    }
    // Takes the handler out again, so later tests in the same program do not write to reports.
    void TearDown() override { kel_log_set_handler(nullptr, nullptr); }
};

struct ThrowCase {
    const char *name;
    std::function<void()> raise;
    int code;
    const char *message;
};

TEST_F(GuardTest, ExceptionsBecomeOneReportedError)
{
    const ThrowCase cases[] = {
        {"bad_alloc", [] { throw std::bad_alloc(); }, KEL_ERROR_MEMORY, "Memory error"},
        {"runtime_error", [] { throw std::runtime_error("device table broken"); }, KEL_ERROR_SYSTEM,
         "device table broken"},
        {"not an exception class", [] { throw 42; }, KEL_ERROR_SYSTEM, "Unknown exception"},
    };
    for (const ThrowCase &c : cases) {
        SCOPED_TRACE(c.name);
        reports.clear();
        // The body throws before it reaches 7; that return only gives the lambda its int result.
        EXPECT_EQ(kel_backend_guard([&] {
                      c.raise();
                      return 7;
                  }),
                  c.code);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].err, c.code);
        EXPECT_EQ(reports[0].msg, c.message);
        EXPECT_STREQ(kel_error_last_message(), c.message);

        reports.clear();
        int target = 0;
        // The body would return nullptr, so getting &target back can only come from the fallback
        // argument.
        EXPECT_EQ(kel_backend_guard_or<int *>(&target,
                                              [&]() -> int * {
                                                  c.raise();
                                                  return nullptr;
                                              }),
                  &target);
        EXPECT_EQ(reports.size(), 1u);

        reports.clear();
        // A body without a result has nothing to return, which leaves the report as the only sign
        // of the exception.
        kel_backend_guard([&] { c.raise(); });
        EXPECT_EQ(reports.size(), 1u);
    }
}

TEST_F(GuardTest, ResultsWithoutExceptionPassThrough)
{
    EXPECT_EQ(kel_backend_guard([] { return 5; }), 5);
    // This value does not fit in 32 bits, so a guard that narrowed the result to int would change
    // it.
    EXPECT_EQ(kel_backend_guard([] { return static_cast<ssize_t>(-3000000000LL); }), -3000000000LL);
    // kel_error reports on its own and returns the code. The guard must not report it again, hence
    // the single entry at the end.
    EXPECT_EQ(kel_backend_guard([] { return kel_error(KEL_ERROR_IO, "own report"); }),
              KEL_ERROR_IO);
    bool ran = false;
    kel_backend_guard([&] { ran = true; });
    EXPECT_TRUE(ran);
    // Fallback and body result differ, so false proves that the body's value was used.
    EXPECT_FALSE(kel_backend_guard_or(true, [] { return false; }));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].msg, "own report");
}

} // namespace
