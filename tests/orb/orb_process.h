// SPDX-License-Identifier: MIT
/*
 * Runs the real orb program as a subprocess on virtual boards for the end-to-end tests:
 * a clean environment (no ORB_BOARD, ORBKIT_DEBUG or NO_COLOR from the caller), both
 * output streams captured, a kill after a generous limit so that a hang fails the test
 * instead of blocking it, and a hook that sees standard output as it arrives (to send a
 * signal at the right moment).
 */

#ifndef ORBFLASH_TESTS_ORB_PROCESS_H
#define ORBFLASH_TESTS_ORB_PROCESS_H

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <liborb/board.h>

#include "teensy_hex.h"

extern char **environ;

namespace orb_test
{

struct OrbResult {
    /* Exit code, or 128 + signal number when a signal ended it, or -1 when it was killed
     * for running too long. */
    int code = -1;
    std::string out;
    std::string err;

    /* Standard output as JSON Lines; a line that does not parse fails the test. */
    std::vector<nlohmann::json> json() const
    {
        std::vector<nlohmann::json> lines;
        std::istringstream in(out);
        std::string line;
        while (std::getline(in, line)) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            EXPECT_FALSE(j.is_discarded()) << "not JSON: " << line;
            if (!j.is_discarded())
                lines.push_back(j);
        }
        return lines;
    }
};

struct OrbRun {
    std::vector<std::string> args;
    /* ORBKIT_VIRTUAL_BOARDS; always set, so that no test touches real devices. */
    std::string boards;
    std::string flash_dir;
    std::map<std::string, std::string> env;
    /* Called with the whole standard output so far, after each chunk; the pid lets it
     * send a signal. */
    std::function<void(pid_t pid, const std::string &out)> on_output;
    int limit_ms = 120000;
    /* Run as this user when the test runs as root (-1: as the test's own user). */
    int uid = -1;
    /* Standard input: these bytes, then the end of input (empty: /dev/null). */
    std::string input;
    /* RLIMIT_FSIZE of orb in bytes, with SIGXFSZ ignored, so that a write past it fails
     * with EFBIG (-1: no limit). */
    long file_size_limit = -1;
    /* RLIMIT_NOFILE of orb, soft and hard, so that orb cannot raise it (-1: as inherited). */
    long open_file_limit = -1;
};

/* The argument and environment vectors of an orb process: orb followed by ARGS, and the
 * NAME=VALUE strings of ENV. Neither copied nor moved, so the pointers stay valid. */
class OrbCommandLine
{
public:
    OrbCommandLine(const std::vector<std::string> &args, std::vector<std::string> env)
        : env_(std::move(env))
    {
        args_.push_back(ORB_PROGRAM);
        args_.insert(args_.end(), args.begin(), args.end());
        for (auto &a : args_)
            argv_.push_back(a.data());
        argv_.push_back(nullptr);
        for (auto &e : env_)
            envp_.push_back(e.data());
        envp_.push_back(nullptr);
    }
    OrbCommandLine(const OrbCommandLine &) = delete;
    OrbCommandLine &operator=(const OrbCommandLine &) = delete;

    char *const *argv() const { return argv_.data(); }
    char *const *envp() const { return envp_.data(); }

private:
    std::vector<std::string> args_;
    std::vector<std::string> env_;
    std::vector<char *> argv_;
    std::vector<char *> envp_;
};

inline OrbResult run_orb(const OrbRun &run)
{
    std::map<std::string, std::string> env;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        size_t eq = entry.find('=');
        if (eq != std::string::npos)
            env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const char *name : {"ORB_BOARD", "ORBKIT_DEBUG", "NO_COLOR", "ORBKIT_VIRTUAL_FLASH_DIR"})
        env.erase(name);
    env["ORBKIT_VIRTUAL_BOARDS"] = run.boards;
    if (!run.flash_dir.empty())
        env["ORBKIT_VIRTUAL_FLASH_DIR"] = run.flash_dir;
    for (const auto &[k, v] : run.env)
        env[k] = v;

    std::vector<std::string> env_strings;
    for (const auto &[k, v] : env)
        env_strings.push_back(k + "=" + v);
    const OrbCommandLine command(run.args, std::move(env_strings));

    int out_pipe[2], err_pipe[2], in_pipe[2] = {-1, -1};
    OrbResult result;
    if (pipe2(out_pipe, O_CLOEXEC) < 0 || pipe2(err_pipe, O_CLOEXEC) < 0 ||
        (!run.input.empty() && pipe2(in_pipe, O_CLOEXEC) < 0)) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    if (run.input.empty())
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    else
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    pid_t pid;
    int r;
    bool as_user = run.uid >= 0 && geteuid() == 0;
    if (as_user || run.file_size_limit >= 0 || run.open_file_limit >= 0) {
        pid = fork();
        if (pid == 0) {
            int null_fd = open("/dev/null", O_RDONLY);
            if (dup2(run.input.empty() ? null_fd : in_pipe[0], 0) < 0 || dup2(out_pipe[1], 1) < 0 ||
                dup2(err_pipe[1], 2) < 0)
                _exit(127);
            if (as_user && (setgroups(0, nullptr) < 0 || setgid((gid_t)run.uid) < 0 ||
                            setuid((uid_t)run.uid) < 0))
                _exit(127);
            struct rlimit limit = {(rlim_t)run.file_size_limit, (rlim_t)run.file_size_limit};
            if (run.file_size_limit >= 0 &&
                (signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) < 0))
                _exit(127);
            struct rlimit files = {(rlim_t)run.open_file_limit, (rlim_t)run.open_file_limit};
            if (run.open_file_limit >= 0 && setrlimit(RLIMIT_NOFILE, &files) < 0)
                _exit(127);
            execve(ORB_PROGRAM, command.argv(), command.envp());
            _exit(127);
        }
        r = pid < 0 ? errno : 0;
    } else {
        r = posix_spawn(&pid, ORB_PROGRAM, &actions, nullptr, command.argv(), command.envp());
    }
    posix_spawn_file_actions_destroy(&actions);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (in_pipe[0] >= 0) {
        /* Small enough for the pipe's buffer: written at once, then the end of input. */
        close(in_pipe[0]);
        if (r == 0 &&
            write(in_pipe[1], run.input.data(), run.input.size()) != (ssize_t)run.input.size())
            ADD_FAILURE() << "cannot write standard input";
        close(in_pipe[1]);
    }
    if (r != 0) {
        ADD_FAILURE() << "posix_spawn: " << strerror(r);
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(run.limit_ms);
    struct pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    bool killed = false;
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now())
                       .count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            killed = true;
            break;
        }
        if (poll(fds, 2, left) < 0 && errno != EINTR)
            break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                continue;
            }
            (i ? result.err : result.out).append(buf, (size_t)n);
            if (i == 0 && run.on_output)
                run.on_output(pid, result.out);
        }
    }
    for (auto &fd : fds) {
        if (fd.fd >= 0)
            close(fd.fd);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (killed) {
        ADD_FAILURE() << "orb ran longer than " << run.limit_ms << " ms: " << result.err;
        result.code = -1;
    } else if (WIFEXITED(status)) {
        result.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.code = 128 + WTERMSIG(status);
    }
    return result;
}

/* A directory for the virtual boards' flash files, removed with the object. */
struct FlashDir {
    std::string path;
    FlashDir()
    {
        char tmpl[] = "/tmp/orb-test-XXXXXX";
        path = mkdtemp(tmpl) ? tmpl : "";
        EXPECT_FALSE(path.empty());
    }
    ~FlashDir()
    {
        std::string cmd = "rm -rf '" + path + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    /* The flash contents that board SERIAL wrote on its reset, empty when none. */
    std::vector<uint8_t> flash(const std::string &serial) const
    {
        std::ifstream in(path + "/" + serial + ".bin", std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
};

/* Returns once orb's main thread sleeps in a wait (its loop's poll, most often), at most
 * 10 s after the call. A signal that arrives while a sanitizer's runtime holds signals
 * back for a thread at start can be lost to the runtime; orb itself handles one at any
 * moment. */
inline void wait_until_asleep(pid_t pid)
{
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    for (int i = 0; i < 1000; i++) {
        std::ifstream in(stat);
        std::string line;
        std::getline(in, line);
        size_t end = line.rfind(") ");
        if (end == std::string::npos || line.compare(end + 2, 1, "S") == 0)
            break;
        usleep(10000);
    }
}

/* Sends SIGINT once orb's main thread sleeps in a wait (see wait_until_asleep()). */
inline void interrupt_when_waiting(pid_t pid)
{
    wait_until_asleep(pid);
    kill(pid, SIGINT);
}

inline std::string example(const char *name)
{
    return std::string(ORBFLASH_SOURCE_DIR "/contrib/examples/") + name;
}

/* The image of a firmware file as the board library loads it. */
inline std::vector<uint8_t> image_of(const std::string &file)
{
    orb_firmware *fw = nullptr;
    EXPECT_EQ(orb_firmware_load(file.c_str(), nullptr, &fw), 0) << file;
    if (!fw)
        return {};
    std::vector<uint8_t> image(fw->image, fw->image + fw->size);
    orb_firmware_unref(fw);
    return image;
}

/* Whether the board's flash starts with the image. */
inline ::testing::AssertionResult flash_holds(const std::vector<uint8_t> &flash,
                                              const std::vector<uint8_t> &image)
{
    if (image.empty())
        return ::testing::AssertionFailure() << "empty image";
    if (flash.size() < image.size())
        return ::testing::AssertionFailure() << "flash has " << flash.size() << " bytes";
    if (!std::equal(image.begin(), image.end(), flash.begin()))
        return ::testing::AssertionFailure() << "flash differs from the image";
    return ::testing::AssertionSuccess();
}

/* A Teensy 3.2 image of size bytes as a HEX file in dir; a failure fails the test. */
inline std::string write_teensy32_hex(const std::string &dir, size_t size)
{
    std::string path = dir + "/big-" + std::to_string(size) + ".hex";
    EXPECT_TRUE(write_teensy32_hex_file(path, size)) << path;
    return path;
}

/* The JSON lines of one type. */
inline std::vector<nlohmann::json> of_type(const std::vector<nlohmann::json> &lines,
                                           const std::string &type)
{
    std::vector<nlohmann::json> out;
    for (const auto &j : lines) {
        if (j.value("type", "") == type)
            out.push_back(j);
    }
    return out;
}

} // namespace orb_test

#endif
