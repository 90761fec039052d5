// SPDX-License-Identifier: MIT
/*
 * Station mode over many cycles: "orb upload --watch" on 128 virtual Teensy 3.2 boards
 * whose buttons are pressed every second (a cycle takes about 0.3 s, so a press finds the
 * board running its new program), so that each board comes back to its bootloader after
 * each upload and is flashed again, for N cycles (boards flashed) in all.
 *
 * Counters: "rss_start_kB" is orb's resident memory once the first 500 boards are flashed
 * (everything is allocated that a cycle needs), "rss_end_kB" after N, and
 * "growth_B_per_cycle" the difference over the cycles between. The goal is flat memory:
 * at 10,000 cycles, growth of a few bytes per cycle at most (allocator noise), not the
 * size of a finished job.
 *
 * Run: station_soak_bench (about 90 s for 10,000 cycles).
 */

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

extern char **environ;

namespace
{

const int BOARDS = 128;
/* A run that flashes no board for this long is stuck. */
const int STALL_MS = 20000;
const size_t WARM_UP_CYCLES = 500;

/* VmRSS of a process in kB, 0 when unknown. */
long rss_kb(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

void StationSoak(benchmark::State &state)
{
    const size_t cycles = (size_t)state.range(0);
    std::string boards;
    for (int i = 0; i < BOARDS; i++)
        boards += "teensy3.2,button_every=1000;";
    std::vector<std::string> env_strings;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        if (entry.rfind("ORB", 0) != 0)
            env_strings.push_back(entry);
    }
    env_strings.push_back("ORBKIT_VIRTUAL_BOARDS=" + boards);
    std::vector<char *> envp;
    for (auto &s : env_strings)
        envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string file = ORBFLASH_SOURCE_DIR "/contrib/examples/teensy32_idle.hex";
    std::vector<std::string> args = {ORB_PROGRAM, "--progress", "none", "upload", "--watch", file};
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    for (auto _ : state) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) < 0) {
            state.SkipWithError("pipe");
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid;
        int r = posix_spawn(&pid, ORB_PROGRAM, &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (r != 0) {
            close(out[0]);
            state.SkipWithError("cannot start orb");
            return;
        }
        size_t done = 0, failed = 0;
        long start_kb = 0, end_kb = 0;
        std::string pending;
        char buf[65536];
        ssize_t n;
        struct pollfd p = {out[0], POLLIN, 0};
        while (done < cycles && poll(&p, 1, STALL_MS) > 0 &&
               (n = read(out[0], buf, sizeof(buf))) > 0) {
            pending.append(buf, (size_t)n);
            size_t pos;
            while ((pos = pending.find('\n')) != std::string::npos) {
                /* "TAG  success  FILE  DURATION", or another result. */
                failed += pending.substr(0, pos).find("  success") == std::string::npos;
                pending.erase(0, pos + 1);
                if (++done == WARM_UP_CYCLES)
                    start_kb = rss_kb(pid);
            }
        }
        end_kb = rss_kb(pid);
        kill(pid, SIGINT);
        /* The summary and the last results; then the end. */
        while (read(out[0], buf, sizeof(buf)) > 0) {
        }
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        if (done < cycles) {
            state.SkipWithError("orb ended before the cycles were done");
            return;
        }
        state.counters["cycles"] = (double)done;
        state.counters["failed"] = (double)failed;
        state.counters["rss_start_kB"] = (double)start_kb;
        state.counters["rss_end_kB"] = (double)end_kb;
        state.counters["growth_B_per_cycle"] =
            (double)(end_kb - start_kb) * 1024.0 / (double)(done - WARM_UP_CYCLES);
    }
}

BENCHMARK(StationSoak)->Arg(10000)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
