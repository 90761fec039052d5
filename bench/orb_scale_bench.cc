// SPDX-License-Identifier: MIT
/*
 * The cost of many boards: one "orb --json upload --all" of a 64 KiB image to N running
 * virtual Teensy 3.2 boards, each run paired with a one-board run right before it, so that
 * the ratio stays meaningful while the machine's speed drifts.
 *
 * Counters of Rack/N (run with --benchmark_repetitions=5 for medians; the aggregates are
 * what this program prints):
 * - vs_one_board: wall time of the N-board run over the paired one-board run;
 * - cpu_ms_per_board: user + system CPU of the N-board process over N (the simulator runs
 *   in the process, so its share is in the figure);
 * - threads_per_board, fds_per_board: the process's peak thread and descriptor counts
 *   beyond those of the one-board run, over N - 1 (sampled from /proc every 2 ms);
 * - exit_after_last_ms: from the last task_end line read on orb's output to its exit;
 * - flashed: boards whose flash file (ORBKIT_VIRTUAL_FLASH_DIR) holds the image.
 *
 * Rack1024Limit1024: the 1,024-board run under an open-file limit of 1,024, soft and hard
 * (bash's "ulimit -n 1024"), so that orb cannot raise it: "ok" 1 when orb succeeded and
 * every board holds the image; "peak_fds", the process's peak descriptor count.
 */

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "orb/teensy_hex.h"

extern char **environ;

namespace
{

using Clock = std::chrono::steady_clock;

const size_t IMAGE_SIZE = 64 * 1024;

struct RunFigures {
    bool ok = false;
    double wall = 0;
    double cpu = 0;
    int peak_threads = 0;
    int peak_fds = 0;
    double exit_after_last_ms = 0;
    int results = 0;
    int flashed = 0;
};

std::string scratch_dir()
{
    static std::string dir = [] {
        std::string templ = (std::filesystem::temp_directory_path() / "orb-scale-XXXXXX").string();
        if (!mkdtemp(templ.data()))
            abort();
        return templ;
    }();
    return dir;
}

std::string image_path()
{
    static std::string path = [] {
        std::string p = scratch_dir() + "/image.hex";
        if (!write_teensy32_hex_file(p, IMAGE_SIZE))
            abort();
        return p;
    }();
    return path;
}

std::string board_list(int count)
{
    std::string list;
    for (int i = 0; i < count; i++)
        list += "teensy3.2;";
    return list;
}

int count_fds(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(path.c_str());
    if (!dir)
        return 0;
    int n = 0;
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] != '.')
            n++;
    }
    closedir(dir);
    return n;
}

int count_threads(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("Threads:", 0) == 0)
            return atoi(line.c_str() + 8);
    }
    return 0;
}

/* Boards whose saved flash starts with the image and is erased beyond it. */
int count_flashed(const std::string &dir)
{
    static const std::vector<uint8_t> image = teensy32_image(IMAGE_SIZE);
    int n = 0;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::vector<uint8_t> flash((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
        if (flash.size() >= image.size() && std::equal(image.begin(), image.end(), flash.begin()) &&
            std::all_of(flash.begin() + (long)image.size(), flash.end(),
                        [](uint8_t b) { return b == 0xFF; }))
            n++;
    }
    return n;
}

/* Reads orb's JSON lines until the end, noting when the last task_end arrived. */
void read_results(int fd, std::atomic<int> *results, Clock::time_point *last)
{
    std::string pending;
    char buf[65536];
    ssize_t len;
    while ((len = read(fd, buf, sizeof(buf))) > 0) {
        pending.append(buf, (size_t)len);
        size_t end;
        while ((end = pending.find('\n')) != std::string::npos) {
            if (pending.substr(0, end).find("\"type\":\"task_end\"") != std::string::npos) {
                *last = Clock::now();
                (*results)++;
            }
            pending.erase(0, end + 1);
        }
    }
}

RunFigures run_upload(int count, rlim_t nofile = 0)
{
    RunFigures fig;
    std::string flash_dir = scratch_dir() + "/flash";
    std::filesystem::remove_all(flash_dir);
    std::filesystem::create_directory(flash_dir);

    std::vector<std::string> env_strings;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        if (entry.rfind("ORBKIT_", 0) != 0 && entry.rfind("ORB_BOARD=", 0) != 0)
            env_strings.push_back(entry);
    }
    env_strings.push_back("ORBKIT_VIRTUAL_BOARDS=" + board_list(count));
    env_strings.push_back("ORBKIT_VIRTUAL_FLASH_DIR=" + flash_dir);
    std::vector<char *> envp;
    for (auto &s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = {ORB_PROGRAM, "--json", "upload", "--all", image_path()};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) < 0)
        return fig;
    auto start = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        if (nofile) {
            struct rlimit lim = {nofile, nofile};
            if (setrlimit(RLIMIT_NOFILE, &lim) < 0)
                _exit(126);
        }
        int null = open("/dev/null", O_WRONLY);
        dup2(out[1], 1);
        dup2(null, 2);
        execve(ORB_PROGRAM, argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    if (pid < 0) {
        close(out[0]);
        return fig;
    }

    std::atomic<int> results{0};
    Clock::time_point last = start;
    std::thread reader(read_results, out[0], &results, &last);
    std::atomic<bool> running{true};
    std::thread sampler([&] {
        while (running) {
            fig.peak_threads = std::max(fig.peak_threads, count_threads(pid));
            fig.peak_fds = std::max(fig.peak_fds, count_fds(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    int status = 0;
    struct rusage usage = {};
    wait4(pid, &status, 0, &usage);
    auto exited = Clock::now();
    running = false;
    sampler.join();
    reader.join();
    close(out[0]);

    fig.wall = std::chrono::duration<double>(exited - start).count();
    fig.cpu = (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 +
              (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
    fig.results = results;
    fig.exit_after_last_ms = std::chrono::duration<double, std::milli>(exited - last).count();
    fig.flashed = count_flashed(flash_dir);
    fig.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && fig.results == count;
    return fig;
}

void Rack(benchmark::State &state)
{
    int count = (int)state.range(0);
    for (auto _ : state) {
        RunFigures one = run_upload(1);
        RunFigures many = run_upload(count);
        state.SetIterationTime(many.wall);
        if (!one.ok || !many.ok) {
            state.SkipWithError("orb failed");
            break;
        }
        int extra = std::max(1, count - 1);
        state.counters["vs_one_board"] = many.wall / one.wall;
        state.counters["cpu_ms_per_board"] = many.cpu * 1000.0 / count;
        state.counters["threads_per_board"] =
            (double)(many.peak_threads - one.peak_threads) / extra;
        state.counters["fds_per_board"] = (double)(many.peak_fds - one.peak_fds) / extra;
        state.counters["exit_after_last_ms"] = many.exit_after_last_ms;
        state.counters["flashed"] = many.flashed;
    }
}
BENCHMARK(Rack)
    ->Arg(1)
    ->Arg(16)
    ->Arg(64)
    ->Arg(256)
    ->Arg(1024)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void Rack1024Limit1024(benchmark::State &state)
{
    for (auto _ : state) {
        RunFigures fig = run_upload(1024, 1024);
        state.SetIterationTime(fig.wall);
        state.counters["ok"] = fig.ok && fig.flashed == 1024;
        state.counters["flashed"] = fig.flashed;
        state.counters["peak_fds"] = fig.peak_fds;
    }
}
BENCHMARK(Rack1024Limit1024)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char **argv)
{
    signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(scratch_dir());
    return 0;
}
