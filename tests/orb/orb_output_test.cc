// SPDX-License-Identifier: MIT
/*
 * orb's output against readers that do not keep up or go away, and against signals: a
 * slow reader never changes an outcome, a closed or failing output is reported once and
 * gives exit code 1 while the tasks finish, SIGPIPE and SIGHUP do not kill orb, signals
 * that come together are one request, and a new signal ends a wait for a stuck reader.
 */

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "orb_process.h"

using namespace orb_test;

namespace
{

/* orb started with standard output on a descriptor of the test's choice and standard error
 * on a pipe that the test reads at the end. */
struct Spawned {
    pid_t pid = -1;
    int err_fd = -1;

    /* Waits for the exit (SIGKILL after limit_ms, which fails the test); returns the code,
     * or 128 + the signal. Collects standard error into err. */
    int wait(int limit_ms, std::string *err)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
        struct pollfd fd = {err_fd, POLLIN, 0};
        for (;;) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                           deadline - std::chrono::steady_clock::now())
                           .count();
            if (left <= 0) {
                kill(pid, SIGKILL);
                ADD_FAILURE() << "orb ran too long: " << *err;
                break;
            }
            if (poll(&fd, 1, left) <= 0)
                continue;
            char buf[4096];
            ssize_t n = read(err_fd, buf, sizeof(buf));
            if (n <= 0)
                break;
            err->append(buf, (size_t)n);
        }
        close(err_fd);
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

struct SpawnOptions {
    std::vector<std::string> args;
    std::string boards;
    std::string flash_dir;
    /* Standard output of orb. */
    int out_fd = -1;
    /* RLIMIT_FSIZE in the child, 0 for none. */
    rlim_t file_size_limit = 0;
    /* Make orb the leader of a process group of its own. */
    bool own_group = false;
};

Spawned spawn_orb(const SpawnOptions &o)
{
    std::vector<std::string> env_strings;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        if (entry.rfind("ORB", 0) != 0 && entry.rfind("NO_COLOR=", 0) != 0)
            env_strings.push_back(entry);
    }
    env_strings.push_back("ORBKIT_VIRTUAL_BOARDS=" + o.boards);
    if (!o.flash_dir.empty())
        env_strings.push_back("ORBKIT_VIRTUAL_FLASH_DIR=" + o.flash_dir);
    const OrbCommandLine command(o.args, std::move(env_strings));

    Spawned s;
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) < 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return s;
    }
    struct rlimit limit = {o.file_size_limit, o.file_size_limit};
    s.pid = fork();
    if (s.pid == 0) {
        /* The test may run with SIGPIPE or SIGXFSZ ignored or blocked; orb gets defaults. */
        signal(SIGPIPE, SIG_DFL);
        signal(SIGXFSZ, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        if (o.own_group)
            setpgid(0, 0);
        if (o.file_size_limit && setrlimit(RLIMIT_FSIZE, &limit) < 0)
            _exit(126);
        int null_fd = open("/dev/null", O_RDONLY);
        if (dup2(null_fd, 0) < 0 || dup2(o.out_fd, 1) < 0 || dup2(err_pipe[1], 2) < 0)
            _exit(127);
        execve(ORB_PROGRAM, command.argv(), command.envp());
        _exit(127);
    }
    close(err_pipe[1]);
    s.err_fd = err_pipe[0];
    EXPECT_GT(s.pid, 0);
    return s;
}

size_t count(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find(what, pos)) != std::string::npos; pos += what.size())
        n++;
    return n;
}

/* Waits until the flash files of the boards with these serial numbers exist (the virtual
 * bootloaders write them on the reset), at most limit_ms. */
bool wait_for_flash(const FlashDir &dir, const std::vector<std::string> &serials, int limit_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (std::chrono::steady_clock::now() < deadline) {
        bool all = true;
        for (const auto &serial : serials) {
            struct stat st;
            all = all && stat((dir.path + "/" + serial + ".bin").c_str(), &st) == 0;
        }
        if (all)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

/* Reads fd to its end, at most limit_ms (a hang fails the test); on_chunk sees what has
 * come so far after each read. */
std::string read_to_end(int fd, int limit_ms,
                        const std::function<void(const std::string &)> &on_chunk = {})
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    std::string out;
    struct pollfd p = {fd, POLLIN, 0};
    for (;;) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0) {
            ADD_FAILURE() << "no end of output within " << limit_ms << " ms";
            return out;
        }
        if (poll(&p, 1, left) <= 0)
            continue;
        char buf[65536];
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n <= 0)
            return out;
        out.append(buf, (size_t)n);
        if (on_chunk)
            on_chunk(out);
    }
}

/* Virtual Teensy 3.2 boards with serial numbers 10, 20, ... */
std::string teensy32_boards(int n, std::vector<std::string> *serials)
{
    std::string list;
    for (int i = 1; i <= n; i++) {
        list += "teensy3.2,serial=" + std::to_string(i * 10) + ";";
        serials->push_back(std::to_string(i * 10));
    }
    return list;
}

// A reader that reads nothing until well after --timeout: the uploads must not notice.
TEST(OrbOutput, SlowReaderChangesNoOutcome)
{
    FlashDir dir;
    std::vector<std::string> serials;
    std::string boards = teensy32_boards(16, &serials);
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    /* The smallest pipe: it is full after a few lines. */
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    Spawned s = spawn_orb(
        {.args = {"--json", "--timeout", "2", "upload", "--all", example("teensy32_idle.hex")},
         .boards = boards,
         .flash_dir = dir.path,
         .out_fd = out[1]});
    close(out[1]);
    EXPECT_TRUE(wait_for_flash(dir, serials, 60000));
    /* Past the time limit of the wait for the program after the reset. */
    std::this_thread::sleep_for(std::chrono::milliseconds(5000));
    std::string json = read_to_end(out[0], 60000);
    close(out[0]);
    std::string err;
    EXPECT_EQ(s.wait(60000, &err), 0) << err;
    OrbResult r;
    r.out = json;
    auto ends = of_type(r.json(), "task_end");
    EXPECT_EQ(ends.size(), 16u);
    for (const auto &end : ends)
        EXPECT_EQ(end["result"], "success") << end;
    ASSERT_FALSE(r.json().empty());
    EXPECT_EQ(r.json().back()["type"], "summary");
    EXPECT_EQ(r.json().back()["succeeded"], 16);
}

// Standard output that fails: the tasks finish, the failure is told once, the exit code is 1.
TEST(OrbOutput, FailingStandardOutput)
{
    const struct {
        const char *name;
        std::vector<std::string> args;
        /* Standard output: a pipe whose reader has closed, or a file of at most 100 bytes. */
        bool closed_pipe;
        const char *error;
    } cases[] = {
        {"upload to a closed pipe", {"--json", "upload", "--all", "F"}, true, "Broken pipe"},
        {"list to a closed pipe", {"list"}, true, "Broken pipe"},
        {"list to a file too big", {"list"}, false, "File too large"},
        {"upload to a file too big", {"--json", "upload", "--all", "F"}, false, "File too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FlashDir dir;
        std::vector<std::string> serials;
        std::string boards = teensy32_boards(2, &serials);
        std::vector<std::string> args = c.args;
        std::string file = example("teensy32_idle.hex");
        std::replace(args.begin(), args.end(), std::string("F"), file);
        int out = -1;
        if (c.closed_pipe) {
            int p[2];
            ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
            close(p[0]);
            out = p[1];
        } else {
            out = open((dir.path + "/out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(out, 0);
        }
        Spawned s = spawn_orb({.args = args,
                               .boards = boards,
                               .flash_dir = dir.path,
                               .out_fd = out,
                               .file_size_limit = c.closed_pipe ? 0u : 100u});
        close(out);
        std::string err;
        EXPECT_EQ(s.wait(60000, &err), 1) << err;
        EXPECT_EQ(count(err, "orb: cannot write to standard output: "), 1u) << err;
        EXPECT_EQ(count(err, c.error), 1u) << err;
        /* (The limit on file sizes keeps the virtual boards from writing their flash.) */
        bool upload = std::find(args.begin(), args.end(), "upload") != args.end();
        if (upload && c.closed_pipe) {
            for (const auto &serial : serials)
                EXPECT_TRUE(flash_holds(dir.flash(serial), image_of(file))) << serial;
        }
    }
}

// list --watch whose reader has gone ends without waiting for the next board event.
TEST(OrbOutput, WatchEndsWhenTheReaderGoes)
{
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    Spawned s = spawn_orb({.args = {"list", "--watch"}, .boards = "teensy3.2", .out_fd = out[1]});
    close(out[1]);
    char byte;
    ASSERT_EQ(read(out[0], &byte, 1), 1);
    close(out[0]);
    std::string err;
    EXPECT_EQ(s.wait(30000, &err), 1) << err;
    EXPECT_EQ(count(err, "orb: cannot write to standard output: Broken pipe"), 1u) << err;
}

// SIGHUP, and SIGTERM sent to orb and to its process group at once (as timeout(1) does), are
// one request to stop: every board is reported and the summary comes last.
TEST(OrbOutput, SignalsStopTheTasksOnce)
{
    const struct {
        const char *name;
        int sig;
        bool group_too;
    } cases[] = {
        {"SIGHUP", SIGHUP, false},
        {"SIGTERM to orb and its group", SIGTERM, true},
        {"SIGINT to orb and its group", SIGINT, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FlashDir dir;
        std::string file = write_teensy32_hex(dir.path, 200 * 1024);
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        Spawned s = spawn_orb({.args = {"--json", "upload", "--all", file},
                               .boards = "teensy3.2;teensy3.2;teensy3.2",
                               .flash_dir = dir.path,
                               .out_fd = out[1],
                               .own_group = true});
        close(out[1]);
        bool sent = false;
        std::string json = read_to_end(out[0], 60000, [&](const std::string &so_far) {
            if (!sent && count(so_far, "\"state\":\"writing\"") == 3) {
                sent = true;
                kill(s.pid, c.sig);
                if (c.group_too)
                    kill(-s.pid, c.sig);
            }
        });
        close(out[0]);
        std::string err;
        EXPECT_EQ(s.wait(60000, &err), 130) << err;
        ASSERT_TRUE(sent);
        OrbResult r;
        r.out = json;
        auto lines = r.json();
        EXPECT_EQ(of_type(lines, "task_end").size(), 3u) << json;
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back()["type"], "summary");
        EXPECT_EQ(lines.back()["exit_code"], 130);
    }
}

// orb that waits at its end for a reader that does not read: the first signal ends it.
TEST(OrbOutput, SignalEndsTheWaitForAStuckReader)
{
    int out[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    fcntl(out[1], F_SETPIPE_SZ, 4096);
    std::string boards;
    for (int i = 0; i < 40; i++)
        boards += "teensy3.2;";
    Spawned s = spawn_orb({.args = {"--json", "list"}, .boards = boards, .out_fd = out[1]});
    close(out[1]);
    /* The listing is longer than the pipe holds: orb is waiting for the reader by now. */
    char byte;
    ASSERT_EQ(read(out[0], &byte, 1), 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    kill(s.pid, SIGTERM);
    std::string err;
    int code = s.wait(30000, &err);
    close(out[0]);
    EXPECT_EQ(code, 130) << err;
}

} // namespace
