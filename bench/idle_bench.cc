// SPDX-License-Identifier: MIT
/*
 * Idle cost: with boards present and nothing to do, no thread of the process may wake up,
 * and the pool's workers must end once their idle timeout has passed.
 *
 * Wake-ups are counted from the context switches of every thread of the process
 * (/proc/self/task/<tid>/status, voluntary and nonvoluntary), except the measuring thread,
 * over a 5 s window. "wakeups" should be 0. "workers_before" and "workers_after" count the
 * threads of the process before and after the pool's idle timeout; the difference is the
 * pool's workers that ended.
 */

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <kelsim/virtual_bus.h>
#include <kelsim/virtual_teensy.h>
#include <liborb/board.h>

namespace
{

using namespace std::chrono_literals;
using kel_virtual::TeensyShape;
using kel_virtual::VirtualTeensy;

/* Context switches of every thread of the process but the caller, by thread id. */
std::map<long, unsigned long long> context_switches()
{
    std::map<long, unsigned long long> out;
    long self = (long)syscall(SYS_gettid);
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return out;
    while (struct dirent *ent = readdir(dir)) {
        long tid = strtol(ent->d_name, nullptr, 10);
        if (tid <= 0 || tid == self)
            continue;
        std::string path = "/proc/self/task/" + std::string(ent->d_name) + "/status";
        FILE *fp = fopen(path.c_str(), "r");
        if (!fp)
            continue;
        char line[256];
        unsigned long long total = 0;
        while (fgets(line, sizeof(line), fp)) {
            unsigned long long n;
            if (sscanf(line, "voluntary_ctxt_switches: %llu", &n) == 1 ||
                sscanf(line, "nonvoluntary_ctxt_switches: %llu", &n) == 1)
                total += n;
        }
        fclose(fp);
        out[tid] = total;
    }
    closedir(dir);
    return out;
}

size_t thread_count()
{
    return context_switches().size() + 1;
}

void quiet_handler(const orb_message_data *msg, void *)
{
    if (msg->type == ORB_MESSAGE_LOG && msg->log.level == ORB_LOG_ERROR)
        fprintf(stderr, "error: %s\n", msg->log.msg);
}

void BM_IdleWithBoards(benchmark::State &state)
{
    kel_virtual::Bus::get().enable();
    orb_message_redirect(quiet_handler, nullptr);
    orb_monitor *monitor = nullptr;
    orb_pool *pool = nullptr;
    if (orb_monitor_new(&monitor) < 0 || orb_monitor_start(monitor) < 0 || orb_pool_new(&pool) < 0)
        abort();
    const int idle_timeout = 1000;
    orb_pool_set_idle_timeout(pool, idle_timeout);

    std::vector<std::shared_ptr<VirtualTeensy>> vts;
    const TeensyShape shapes[] = {TeensyShape::SERIAL, TeensyShape::SEREMU, TeensyShape::RAWHID,
                                  TeensyShape::BOOTLOADER};
    for (TeensyShape shape : shapes) {
        kel_virtual::TeensyOptions opts;
        opts.model = kel_virtual::find_teensy_model("teensy3.2");
        opts.shape = shape;
        auto vt = VirtualTeensy::create(opts);
        if (!vt || !vt->plug())
            abort();
        vts.push_back(vt);
    }
    struct Found {
        std::vector<orb_board *> boards;
    } found;
    auto all_present = [](orb_monitor *m, void *udata) -> int {
        auto f = static_cast<Found *>(udata);
        f->boards.clear();
        orb_monitor_list(
            m,
            [](orb_board *b, orb_monitor_event, void *u) -> int {
                static_cast<Found *>(u)->boards.push_back(b);
                return 0;
            },
            f);
        return f->boards.size() == 4;
    };
    if (orb_monitor_wait(monitor, all_present, &found, 10000) != 1)
        abort();

    /* Give the pool workers: one short task per board with a serial channel, all at once. */
    std::vector<orb_task *> tasks;
    for (orb_board *board : found.boards) {
        if (!(orb_board_get_capabilities(board) & (1 << ORB_BOARD_CAPABILITY_SERIAL)))
            continue;
        orb_task *task;
        if (orb_send(board, "x", 1, &task) < 0)
            abort();
        orb_task_set_pool(task, pool);
        if (orb_task_start(task) < 0)
            abort();
        tasks.push_back(task);
    }
    for (orb_task *task : tasks) {
        orb_task_wait(task, ORB_TASK_STATUS_FINISHED, 10000);
        orb_task_unref(task);
    }
    /* Let pending device notifications settle before measuring. */
    orb_monitor_refresh(monitor);

    size_t workers_before = thread_count();
    unsigned long long wakeups = 0;
    for (auto _ : state) {
        /* Wait out the idle timeout first, so that ending workers are not counted. */
        std::this_thread::sleep_for(std::chrono::milliseconds(idle_timeout + 500));
        auto before = context_switches();
        auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(5s);
        auto after = context_switches();
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        for (auto &[tid, n] : after) {
            auto it = before.find(tid);
            wakeups += it == before.end() ? n : n - it->second;
        }
    }
    size_t workers_after = thread_count();

    state.counters["wakeups"] = (double)wakeups;
    state.counters["threads_before"] = (double)workers_before;
    state.counters["threads_after"] = (double)workers_after;

    orb_pool_free(pool);
    orb_monitor_free(monitor);
    vts.clear();
    orb_message_redirect(orb_message_default_handler, nullptr);
}
BENCHMARK(BM_IdleWithBoards)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
