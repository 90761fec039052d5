// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <liborb/common.h>
#include <liborb/common_priv.h>
#include <liborb/task.h>
#include <liborb/task_priv.h>

namespace
{

// Checks how errors, logs and progress become messages, how libkel reports are carried over, how
// references are counted and what the default handler prints. A recording handler and a task
// callback append copies of what they receive to one shared list, which the tests compare by
// order, level, code and text. The MessageTest fixture empties that list and installs the handler
// before each test. Masks are kept per thread and outlast a test, so each mask needs its own
// unmask. Console output is tested separately, in forked children whose output the parent reads
// back.
struct Recorded {
    std::string receiver;
    orb_message_type type;
    orb_log_level level;
    int err;
    std::string msg;
    const void *msg_ptr;
    std::string ctx;
    bool has_ctx;
    orb_task *task;
};

// Messages can arrive from more than one thread, so record() takes this lock. The tests read the
// list without it, so a thread that sends messages must be joined first.
std::mutex recorded_mutex;
std::vector<Recorded> recorded;

void record(const char *receiver, const orb_message_data *msg)
{
    // Zeroed first, because a message fills only the fields of its own type: a progress message
    // leaves level at 0 and msg_ptr null.
    Recorded r = {};
    r.receiver = receiver;
    r.type = msg->type;
    r.has_ctx = msg->ctx;
    // A std::string cannot be built from null, so a missing context is stored as empty and has_ctx
    // tells the two apart.
    r.ctx = msg->ctx ? msg->ctx : "";
    r.task = msg->task;
    if (msg->type == ORB_MESSAGE_LOG) {
        r.level = msg->log.level;
        r.err = msg->log.err;
        r.msg = msg->log.msg;
        // The text is copied above because it may not outlive the handler call. This address is
        // kept for comparison only and must not be read later.
        r.msg_ptr = msg->log.msg;
    } else if (msg->type == ORB_MESSAGE_PROGRESS) {
        r.msg = msg->progress.action;
    }
    std::lock_guard<std::mutex> lock(recorded_mutex);
    recorded.push_back(r);
}

void recording_handler(const orb_message_data *msg, void *)
{
    record("handler", msg);
}

void recording_callback(const orb_message_data *msg, void *)
{
    record("callback", msg);
}

class MessageTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        recorded.clear();
        orb_message_redirect(recording_handler, nullptr);
    }
    // The handler is global to the process, so without this step later tests would go on filling
    // the list.
    void TearDown() override { orb_message_redirect(orb_message_default_handler, nullptr); }
};

TEST_F(MessageTest, ErrorUsesDefaultTextsAndReturnsItsCode)
{
    // With a null format the text is chosen from the code. A negative code without a text of its
    // own, such as -20, gives "Unknown error", and zero or a positive code gives "Success"; both
    // are still logged at error level.
    const struct {
        int code;
        const char *text;
    } cases[] = {
        {ORB_ERROR_MEMORY, "Memory error"},
        {ORB_ERROR_PARAMETER, "Incorrect parameter"},
        {ORB_ERROR_UNSUPPORTED, "Option not supported"},
        {ORB_ERROR_NOT_FOUND, "Not found"},
        {ORB_ERROR_EXISTS, "Already exists"},
        {ORB_ERROR_PERMISSION, "Permission error"},
        {ORB_ERROR_BUSY, "Busy error"},
        {ORB_ERROR_IO, "I/O error"},
        {ORB_ERROR_MODE, "Wrong mode"},
        {ORB_ERROR_TIMEOUT, "Timeout error"},
        {ORB_ERROR_RANGE, "Out of range error"},
        {ORB_ERROR_SYSTEM, "System error"},
        {ORB_ERROR_PARSE, "Parse error"},
        {ORB_ERROR_OTHER, "Unknown error"},
        {ORB_ERROR_CANCELLED, "Cancelled"},
        {-20, "Unknown error"},
        {0, "Success"},
        {3, "Success"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        recorded.clear();
        // The code comes back unchanged, even when it is not an error, so a caller can report and
        // return in one statement.
        EXPECT_EQ(orb_error(c.code, nullptr), c.code);
        EXPECT_STREQ(orb_error_last_message(), c.text);
        ASSERT_EQ(recorded.size(), 1u);
        EXPECT_EQ(recorded[0].type, ORB_MESSAGE_LOG);
        EXPECT_EQ(recorded[0].level, ORB_LOG_ERROR);
        EXPECT_EQ(recorded[0].err, c.code);
        EXPECT_EQ(recorded[0].msg, c.text);
        EXPECT_FALSE(recorded[0].has_ctx);
        EXPECT_EQ(recorded[0].task, nullptr);
    }
}

TEST_F(MessageTest, ErrorFormatsItsText)
{
    EXPECT_EQ(orb_error(ORB_ERROR_IO, "Failed to write '%s' (%d)", "x.hex", 3), ORB_ERROR_IO);
    EXPECT_STREQ(orb_error_last_message(), "Failed to write 'x.hex' (3)");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].msg, "Failed to write 'x.hex' (3)");
}

TEST_F(MessageTest, MaskHidesTheMessageButNotTheCodeOrText)
{
    orb_error_mask(ORB_ERROR_IO);
    EXPECT_TRUE(orb_error_is_masked(ORB_ERROR_IO));
    EXPECT_FALSE(orb_error_is_masked(ORB_ERROR_MODE));
    // Masking stops only the message: the code is still returned and the text still becomes the
    // last error.
    EXPECT_EQ(orb_error(ORB_ERROR_IO, "a"), ORB_ERROR_IO);
    EXPECT_STREQ(orb_error_last_message(), "a");
    EXPECT_TRUE(recorded.empty());

    // Other codes still go through, and nested masks unwind one at a time.
    orb_error(ORB_ERROR_MODE, "b");
    EXPECT_EQ(recorded.size(), 1u);
    // Two masks are now active, so "c" and "d" are both hidden and the count stays at 1. The first
    // unmask removes only this newer one, so "e" becomes the second message; after the last
    // unmask, "a" is the third.
    orb_error_mask(ORB_ERROR_MODE);
    orb_error(ORB_ERROR_MODE, "c");
    orb_error(ORB_ERROR_IO, "d");
    EXPECT_EQ(recorded.size(), 1u);
    orb_error_unmask();
    orb_error(ORB_ERROR_MODE, "e");
    EXPECT_EQ(recorded.size(), 2u);

    orb_error_unmask();
    EXPECT_FALSE(orb_error_is_masked(ORB_ERROR_IO));
    orb_error(ORB_ERROR_IO, "a");
    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[2].msg, "a");
}

TEST_F(MessageTest, NonNegativeCodesAreNeverMasked)
{
    // Code 0 cannot be hidden, yet the call is still paired with an unmask to keep the masks
    // balanced for the tests that follow.
    orb_error_mask(0);
    EXPECT_FALSE(orb_error_is_masked(0));
    orb_error(0, nullptr);
    EXPECT_EQ(recorded.size(), 1u);
    orb_error_unmask();
}

TEST_F(MessageTest, MasksAndLastErrorArePerThread)
{
    orb_error_mask(ORB_ERROR_IO);
    orb_error(ORB_ERROR_IO, "main thread");

    std::string other_last;
    // Starts as true, the wrong answer, so the check after the join passes only if the thread
    // really stored false.
    bool other_masked = true;
    std::thread t([&] {
        other_masked = orb_error_is_masked(ORB_ERROR_IO);
        // Copied into a string inside the thread, because the last error belongs to that thread
        // and its storage may end with it.
        other_last = orb_error_last_message();
        orb_error(ORB_ERROR_IO, "other thread");
    });
    t.join();

    EXPECT_FALSE(other_masked);
    EXPECT_EQ(other_last, "");
    // One message, not two: the main thread's error was masked there, and that mask has no effect
    // in the other thread.
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].msg, "other thread");
    EXPECT_STREQ(orb_error_last_message(), "main thread");
    orb_error_unmask();
}

TEST_F(MessageTest, LongTextsAreCutAt511Characters)
{
    // 600 characters go in and 511 come out, which with the final null make 512 bytes. The stored
    // last error and the emitted messages are cut alike.
    std::string long_text(600, 'x');
    std::string cut(511, 'x');

    orb_error(ORB_ERROR_IO, "%s", long_text.c_str());
    EXPECT_EQ(orb_error_last_message(), cut);
    orb_log(ORB_LOG_WARNING, "%s", long_text.c_str());
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].msg, cut);
    EXPECT_EQ(recorded[1].msg, cut);
}

TEST_F(MessageTest, LogLeavesLastErrorAndIgnoresMasks)
{
    orb_error(ORB_ERROR_IO, "earlier failure");
    orb_error_mask(ORB_ERROR_IO);
    // The I/O mask is active here, yet the log line gets through with code 0 and leaves the
    // earlier error text in place.
    orb_log(ORB_LOG_INFO, "Board %s is ready", "1234-Teensy");
    orb_error_unmask();

    EXPECT_STREQ(orb_error_last_message(), "earlier failure");
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1].level, ORB_LOG_INFO);
    EXPECT_EQ(recorded[1].err, 0);
    EXPECT_EQ(recorded[1].msg, "Board 1234-Teensy is ready");
}

TEST_F(MessageTest, ProgressDefaultsItsAction)
{
    // A null action is replaced by "Processing", so handlers that print the action always get a
    // text.
    orb_progress(nullptr, 1, 2);
    orb_progress("Uploading", 2, 2);
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].type, ORB_MESSAGE_PROGRESS);
    EXPECT_EQ(recorded[0].msg, "Processing");
    EXPECT_EQ(recorded[1].msg, "Uploading");
}

int run_logging(orb_task *)
{
    orb_log(ORB_LOG_INFO, "inside");
    return 0;
}

TEST_F(MessageTest, TaskMessagesReachHandlerThenCallbackWithTaskName)
{
    orb_task *task;
    ASSERT_EQ(orb_task_new("upload@1234-Teensy", run_logging, &task), 0);
    task->user_callback = recording_callback;

    // The task is made current by hand instead of being run, so its messages are sent from this
    // thread in a known order. The previous task must be put back before the unref at the end, or
    // the thread would keep pointing at a released task.
    orb_task *previous = _orb_task_set_current(task);
    EXPECT_EQ(orb_task_get_current(), task);
    orb_log(ORB_LOG_INFO, "hello");
    orb_error(ORB_ERROR_IO, nullptr);

    // An explicit context is kept.
    orb_message_data msg = {};
    msg.type = ORB_MESSAGE_LOG;
    msg.ctx = "own";
    msg.log.level = ORB_LOG_WARNING;
    msg.log.msg = "explicit";
    orb_message(&msg);
    // orb_message() writes the current task into the caller's own structure, so the message passed
    // in must be writable.
    EXPECT_EQ(msg.task, task);
    _orb_task_set_current(previous);
    EXPECT_EQ(orb_task_get_current(), nullptr);

    // Three messages with two receivers each give six entries. Even indexes come from the handler
    // and odd ones from the callback; 0 to 3 carry the task's name as context, and 4 and 5 keep
    // "own".
    ASSERT_EQ(recorded.size(), 6u);
    const char *order[] = {"handler", "callback"};
    for (size_t i = 0; i < recorded.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recorded[i].receiver, order[i % 2]);
        EXPECT_EQ(recorded[i].task, task);
        EXPECT_EQ(recorded[i].ctx, i < 4 ? "upload@1234-Teensy" : "own");
    }
    EXPECT_EQ(recorded[0].msg, "hello");
    EXPECT_EQ(recorded[2].msg, "I/O error");

    // Without a current task, messages are not attributed.
    recorded.clear();
    orb_log(ORB_LOG_INFO, "outside");
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].task, nullptr);
    EXPECT_FALSE(recorded[0].has_ctx);

    orb_task_unref(task);
}

TEST(LibkelBridge, TranslatesErrorCodes)
{
    // Zero and positive values pass through as they are, since they are not errors. Negative codes
    // without a counterpart, here -7, -9 and -1000, become ORB_ERROR_OTHER.
    const struct {
        int kel;
        int orb;
    } cases[] = {
        {0, 0},
        {5, 5},
        {KEL_ERROR_MEMORY, ORB_ERROR_MEMORY},
        {KEL_ERROR_NOT_FOUND, ORB_ERROR_NOT_FOUND},
        {KEL_ERROR_ACCESS, ORB_ERROR_PERMISSION},
        {KEL_ERROR_IO, ORB_ERROR_IO},
        {KEL_ERROR_PARSE, ORB_ERROR_PARSE},
        {KEL_ERROR_SYSTEM, ORB_ERROR_SYSTEM},
        {-7, ORB_ERROR_OTHER},
        {-9, ORB_ERROR_OTHER},
        {-1000, ORB_ERROR_OTHER},
    };
    for (const auto &c : cases)
        EXPECT_EQ(orb_libkel_translate_error(c.kel), c.orb) << c.kel;
}

TEST_F(MessageTest, LibkelReportsBecomeMessages)
{
    const char *text = "Failed to parse descriptor";
    orb_libkel_log_handler(KEL_LOG_ERROR, KEL_ERROR_PARSE, text, nullptr);
    orb_libkel_log_handler(KEL_LOG_WARNING, 0, "careful", nullptr);
    orb_libkel_log_handler(KEL_LOG_DEBUG, 0, "detail", nullptr);

    ASSERT_EQ(recorded.size(), 3u);
    EXPECT_EQ(recorded[0].level, ORB_LOG_ERROR);
    EXPECT_EQ(recorded[0].err, ORB_ERROR_PARSE);
    // Comparing addresses shows that the text is passed on as it is, neither copied nor formatted
    // again, so a percent sign in it would do no harm.
    EXPECT_EQ(recorded[0].msg_ptr, text);
    EXPECT_STREQ(orb_error_last_message(), text);
    EXPECT_EQ(recorded[1].level, ORB_LOG_WARNING);
    EXPECT_EQ(recorded[1].err, 0);
    EXPECT_EQ(recorded[2].level, ORB_LOG_DEBUG);
    EXPECT_EQ(recorded[2].err, 0);
    // The warning and the debug line came after the error but did not replace the last error text.
    EXPECT_STREQ(orb_error_last_message(), text);

    // Masked in the board library: remembered, not emitted.
    recorded.clear();
    // The mask is given as a board library code while the report carries a libkel code, so this
    // works only if the code is translated before the mask is checked.
    orb_error_mask(ORB_ERROR_IO);
    orb_libkel_log_handler(KEL_LOG_ERROR, KEL_ERROR_IO, "gone", nullptr);
    orb_error_unmask();
    EXPECT_TRUE(recorded.empty());
    EXPECT_STREQ(orb_error_last_message(), "gone");

    // Unknown codes arrive as ORB_ERROR_OTHER.
    orb_libkel_log_handler(KEL_LOG_ERROR, -9, "odd", nullptr);
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].err, ORB_ERROR_OTHER);
}

TEST_F(MessageTest, LibkelErrorsArriveThroughTheInstalledBridge)
{
    kel_log_set_handler(orb_libkel_log_handler, nullptr);
    EXPECT_EQ(kel_error(KEL_ERROR_PARSE, "Bad descriptor %d", 7), KEL_ERROR_PARSE);
    kel_log(KEL_LOG_WARNING, "Slow device");
    // The default handler is put back before the first ASSERT, because a failed ASSERT leaves the
    // test at once and the bridge would stay installed.
    kel_log_set_handler(kel_log_default_handler, nullptr);

    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[0].level, ORB_LOG_ERROR);
    EXPECT_EQ(recorded[0].err, ORB_ERROR_PARSE);
    EXPECT_EQ(recorded[0].msg, "Bad descriptor 7");
    EXPECT_STREQ(orb_error_last_message(), "Bad descriptor 7");
    EXPECT_EQ(recorded[1].level, ORB_LOG_WARNING);
    EXPECT_EQ(recorded[1].msg, "Slow device");
}

TEST(Refcount, CountsAtomicallyAndReportsTheLastReference)
{
    // The count starts at 1 for the creator's reference. Both functions return the new count, so
    // the caller that gets 0 knows it dropped the last reference.
    std::atomic<int32_t> atomic_count{1};
    EXPECT_EQ(_orb_refcount_increase(&atomic_count), 2);
    EXPECT_EQ(_orb_refcount_decrease(&atomic_count), 1);
    EXPECT_EQ(_orb_refcount_decrease(&atomic_count), 0);

    // The variant for a plain integer must be atomic too: four threads adding 1000 each to 1 give
    // 4001, and a lost update would leave less.
    int32_t plain = 1;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        threads.emplace_back([&] {
            for (int j = 0; j < 1000; j++)
                _orb_refcount_increase(&plain);
        });
    }
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(plain, 4001);
}

TEST(Version, IsTheLibraryVersion)
{
    EXPECT_STREQ(orb_version_string(), "0.8.7");
}

// The default handler caches ORBKIT_DEBUG and the terminal test once per process, so each
// case runs in a child process whose standard output is a pipe or a pseudo-terminal. The
// parent must never print through the default handler itself: the children would inherit
// its cached flags.
struct Captured {
    std::string out;
    std::string err;
};

// Reads until the last writer has closed its end. A read interrupted by a signal is tried again,
// since stopping there would cut the output short.
std::string read_all(int fd)
{
    std::string data;
    char buf[4096];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof(buf));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break; // EOF, or EIO once a pseudo-terminal's last slave has closed
        data.append(buf, (size_t)r);
    }
    return data;
}

// Runs fn in a forked child and returns what it wrote to standard output and standard error.
// Standard output is read to its end before standard error, so fn must write less to standard
// error than a pipe can hold, or both processes would wait for each other. A null debug_env
// removes the variable, while an empty string sets it to an empty value.
Captured run_captured(const std::function<void()> &fn, bool terminal, const char *debug_env)
{
    int out_read, out_write, err_pipe[2];
    if (terminal) {
        EXPECT_EQ(openpty(&out_read, &out_write, nullptr, nullptr, nullptr), 0);
        struct termios tio;
        tcgetattr(out_write, &tio);
        // Raw mode turns off output processing, which would otherwise change each "\n" into "\r\n"
        // and break the comparison with the expected text.
        cfmakeraw(&tio);
        tcsetattr(out_write, TCSANOW, &tio);
    } else {
        int out_pipe[2];
        EXPECT_EQ(pipe(out_pipe), 0);
        out_read = out_pipe[0];
        out_write = out_pipe[1];
    }
    EXPECT_EQ(pipe(err_pipe), 0);
    // Text still buffered here would be copied into the child by fork and printed a second time,
    // into the captured output.
    fflush(stdout);
    fflush(stderr);

    pid_t pid = fork();
    if (!pid) {
        // The environment is changed after the fork, so the parent and the later cases are not
        // affected.
        if (debug_env)
            setenv("ORBKIT_DEBUG", debug_env, 1);
        else
            unsetenv("ORBKIT_DEBUG");
        dup2(out_write, 1);
        dup2(err_pipe[1], 2);
        close(out_read);
        close(out_write);
        close(err_pipe[0]);
        close(err_pipe[1]);
        // The child inherits whatever handler the parent had installed, so the default one is set
        // explicitly.
        orb_message_redirect(orb_message_default_handler, nullptr);
        fn();
        // _exit() does not flush stdio buffers, and a pipe is not line-buffered, so without these
        // calls the output would be lost. _exit() is used so that the child does not run the exit
        // handlers inherited from the test program.
        fflush(stdout);
        fflush(stderr);
        _exit(0);
    }
    // The parent must close its copies of the write ends, or read_all() would wait for an end of
    // file that never comes.
    close(out_write);
    close(err_pipe[1]);
    Captured c;
    c.out = read_all(out_read);
    c.err = read_all(err_pipe[0]);
    close(out_read);
    close(err_pipe[0]);
    int status = 0;
    // Waiting comes after reading: a child blocked on a full pipe could not exit if the parent
    // waited first.
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    return c;
}

// Calls the default handler directly and not through orb_message(), so the context and level
// arrive exactly as given here.
void log_with_ctx(const char *ctx, orb_log_level level, const char *text)
{
    orb_message_data msg = {};
    msg.type = ORB_MESSAGE_LOG;
    msg.ctx = ctx;
    msg.log.level = level;
    msg.log.msg = text;
    orb_message_default_handler(&msg, nullptr);
}

void progress_with_ctx(const char *ctx, const char *action, uint64_t value, uint64_t max)
{
    orb_message_data msg = {};
    msg.type = ORB_MESSAGE_PROGRESS;
    msg.ctx = ctx;
    msg.progress.action = action;
    msg.progress.value = value;
    msg.progress.max = max;
    orb_message_default_handler(&msg, nullptr);
}

// Gives the start, the middle and the end of an upload: 0, 512 and 1024 of 1024, which a terminal
// shows as 0%, 50% and 100%.
void upload_sequence(const char *ctx)
{
    progress_with_ctx(ctx, "Uploading", 0, 1024);
    progress_with_ctx(ctx, "Uploading", 512, 1024);
    progress_with_ctx(ctx, "Uploading", 1024, 1024);
}

// "upload@1" has 8 characters, so 20 spaces before it fill the 28 columns of the context.
const std::string pad20 = std::string(20, ' ');

struct ConsoleCase {
    const char *name;
    std::function<void()> fn;
    bool terminal;
    const char *debug_env;
    std::string out;
    std::string err;
};

TEST(DefaultHandler, PrintsToTheConsole)
{
    // On a terminal a progress line ends in "\r", so the next one overwrites it, and only a
    // complete one ends in "\n". A maximum of 0 counts as 100%, which avoids a division by zero,
    // and 2 of 3 is 66.67%, cut to 66%. Off a terminal the percentages are left out, and the later
    // steps print nothing.
    const ConsoleCase cases[] = {
        {"info on stdout", [] { log_with_ctx(nullptr, ORB_LOG_INFO, "Hello"); }, false, nullptr,
         "Hello\n", ""},
        {"context right-aligned in 28 columns",
         [] { log_with_ctx("upload@1", ORB_LOG_INFO, "Hello"); }, false, nullptr,
         pad20 + "upload@1  Hello\n", ""},
        {"long context printed whole",
         [] { log_with_ctx("0123456789012345678901234567890123", ORB_LOG_INFO, "x"); }, false,
         nullptr, "0123456789012345678901234567890123  x\n", ""},
        {"error and warning on stderr",
         [] {
             log_with_ctx("upload@1", ORB_LOG_ERROR, "Broken");
             log_with_ctx(nullptr, ORB_LOG_WARNING, "Careful");
         },
         false, nullptr, "", pad20 + "upload@1  Broken\nCareful\n"},
        {"redirecting to NULL restores the default handler",
         [] {
             // The recording handler is installed first so that the second call has something to
             // undo: if null left it in place, the child would print nothing.
             orb_message_redirect(recording_handler, nullptr);
             orb_message_redirect(nullptr, nullptr);
             orb_log(ORB_LOG_INFO, "restored");
         },
         false, nullptr, "restored\n", ""},
        {"orb_error through the default handler", [] { orb_error(ORB_ERROR_NOT_FOUND, nullptr); },
         false, nullptr, "", "Not found\n"},
        {"debug hidden by default", [] { log_with_ctx(nullptr, ORB_LOG_DEBUG, "detail"); }, false,
         nullptr, "", ""},
        {"debug shown with ORBKIT_DEBUG, even empty",
         [] { log_with_ctx(nullptr, ORB_LOG_DEBUG, "detail"); }, false, "", "", "detail\n"},
        {"status messages print nothing",
         [] {
             // This case turns on both the terminal and the debug output, so the silence cannot be
             // due to either being off.
             orb_message_data msg = {};
             msg.type = ORB_MESSAGE_STATUS;
             msg.ctx = "x";
             msg.status.status = ORB_TASK_STATUS_RUNNING;
             orb_message_default_handler(&msg, nullptr);
         },
         true, "1", "", ""},
        {"phase messages print nothing at the usual levels",
         [] {
             orb_message_data msg = {};
             msg.type = ORB_MESSAGE_PHASE;
             msg.ctx = "x";
             msg.phase.phase = ORB_TASK_PHASE_WRITING;
             orb_message_default_handler(&msg, nullptr);
         },
         true, nullptr, "", ""},
        {"phase messages are a debug line",
         [] {
             // Without a context the line has no padding, and like other debug output it goes to
             // standard error.
             orb_message_data msg = {};
             msg.type = ORB_MESSAGE_PHASE;
             msg.phase.phase = ORB_TASK_PHASE_WAITING_BUTTON;
             orb_message_default_handler(&msg, nullptr);
         },
         false, "1", "", "Phase: waiting_button\n"},
        {"progress off a terminal prints the start only", [] { upload_sequence(nullptr); }, false,
         nullptr, "Uploading...\n", ""},
        {"progress off a terminal with context", [] { upload_sequence("upload@1"); }, false,
         nullptr, pad20 + "upload@1  Uploading...\n", ""},
        {"progress on a terminal is rewritten in place", [] { upload_sequence(nullptr); }, true,
         nullptr, "Uploading... 0%\rUploading... 50%\rUploading... 100%\n", ""},
        {"progress on a terminal with context", [] { upload_sequence("upload@1"); }, true, nullptr,
         pad20 + "upload@1  Uploading... 0%\r" + pad20 + "upload@1  Uploading... 50%\r" + pad20 +
             "upload@1  Uploading... 100%\n",
         ""},
        {"progress with max 0 counts as complete",
         [] { progress_with_ctx(nullptr, "Uploading", 0, 0); }, true, nullptr,
         "Uploading... 100%\n", ""},
        {"percentage is truncated", [] { progress_with_ctx(nullptr, "Sending", 2, 3); }, true,
         nullptr, "Sending... 66%\r", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Captured got = run_captured(c.fn, c.terminal, c.debug_env);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, c.err);
    }
}

} // namespace
