// SPDX-License-Identifier: MIT
/*
 * The whole orb process on virtual boards, as a user or a build tool runs it.
 *
 * UploadAll/N: one "orb upload --all -j N" to N running Teensy 3.2 boards, reboot, 64
 * blocks and reset each. "vs_one_board" is the wall time over the one-board run of the same
 * benchmark run (the goal for 16 boards is at most 1.1). "overhead_ms" is the time beyond
 * what the protocol and the virtual boards impose: the HalfKay pacing (200 ms after the
 * first block, 20 ms after each other one: 0.2 + 63 x 0.02 = 1.46 s) and two
 * re-enumerations of 20 ms (into the bootloader and back); the goal for one board is at
 * most 100 ms.
 *
 * List8: "orb list" with 8 boards.
 *
 * Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true for medians.
 */

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "orb/teensy_hex.h"

extern char **environ;

namespace
{

const size_t IMAGE_SIZE = 64 * 1024;
const double FLOOR_SECONDS = 0.2 + 63 * 0.02;
const double REENUMERATION_SECONDS = 2 * 0.020;

double one_board_seconds = 0;

std::string boards(int count)
{
    std::string list;
    for (int i = 0; i < count; i++)
        list += "teensy3.2;";
    return list;
}

/* Runs orb with the arguments on the boards; returns the wall time in seconds. */
double run_orb(const std::vector<std::string> &args, const std::string &board_list,
               benchmark::State &state)
{
    std::vector<std::string> env_strings;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        if (entry.rfind("ORBKIT_VIRTUAL_BOARDS=", 0) != 0 && entry.rfind("ORB_BOARD=", 0) != 0)
            env_strings.push_back(entry);
    }
    env_strings.push_back("ORBKIT_VIRTUAL_BOARDS=" + board_list);
    std::vector<char *> envp;
    for (auto &s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> all = {ORB_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, ORB_PROGRAM, &actions, nullptr, argv.data(), envp.data()) != 0) {
        state.SkipWithError("cannot start orb");
        return 0;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        state.SkipWithError("orb failed");
    return seconds;
}

std::string image_path()
{
    static std::string path = [] {
        std::string p = "/tmp/orb-bench-" + std::to_string(getpid()) + ".hex";
        if (!write_teensy32_hex_file(p, IMAGE_SIZE))
            abort();
        return p;
    }();
    return path;
}

void UploadAll(benchmark::State &state)
{
    int count = (int)state.range(0);
    std::string jobs = std::to_string(count);
    double total = 0;
    for (auto _ : state) {
        double seconds =
            run_orb({"upload", "-q", "--all", "-j", jobs, image_path()}, boards(count), state);
        state.SetIterationTime(seconds);
        total += seconds;
    }
    double mean = total / (double)state.iterations();
    if (count == 1)
        one_board_seconds = mean;
    if (one_board_seconds > 0)
        state.counters["vs_one_board"] = mean / one_board_seconds;
    state.counters["overhead_ms"] = (mean - FLOOR_SECONDS - REENUMERATION_SECONDS) * 1000.0;
}
BENCHMARK(UploadAll)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->UseManualTime()->Unit(
    benchmark::kMillisecond);

void List8(benchmark::State &state)
{
    for (auto _ : state)
        state.SetIterationTime(run_orb({"list"}, boards(8), state));
}
BENCHMARK(List8)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
