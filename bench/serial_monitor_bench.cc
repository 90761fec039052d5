// SPDX-License-Identifier: MIT
/*
 * The window's serial monitor under load, offscreen, on virtual boards.
 *
 * Flood/SECONDS: a Teensy 3.2 whose program prints "hello N" every millisecond (the
 * virtual program hello:1, about 1,000 lines a second) with its monitor window open and
 * following. After a warm-up second the run measures for SECONDS:
 *   lines                        lines the monitor received in the measured span
 *   cpu_s_per_10k_lines          CPU time of the whole process (simulator included) per
 *                                10,000 lines; 1.5 is 15 % of one core at 1,000 lines/s
 *   window_cpu_s_per_10k_lines   the same for the window's own threads: the GUI thread (which
 *                                reads the board through the monitor's serial follower) and
 *                                the board list's serial thread (the simulated board's
 *                                threads left out, as a real board costs the host nothing)
 *   gui_cpu_s_per_10k_lines      the same for the GUI thread alone
 *   heap_bytes_per_line          growth of the allocated heap (mallinfo2) per line, minus
 *                                the line's own text in UTF-8: what the scroll-back costs
 *                                beyond the text itself
 *   rss_bytes_per_line           growth of the resident set per line (text included)
 *   max_event_delay_ms           the worst lateness of a 10 ms timer in the GUI thread:
 *                                how long a click or a menu would have waited
 *
 * EndlessLine/SECONDS: a board that prints 'x' without ever ending the line (about 4 MB/s).
 *   rss_start_mb, rss_half_mb, rss_end_mb
 *                                resident set before the flood, half-way and at its end
 *                                (a bounded scroll-back stops growing)
 *   received_mb                  what the board printed
 *   max_event_delay_ms           as above
 */

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <pthread.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <kelsim/virtual_bus.h>
#include <kelsim/virtual_teensy.h>
#include <libkel/libkel.h>
#include <orbdeck/board.h>
#include <orbdeck/monitor.h>

#include "orbflash.h"
#include "serial_monitor_window.h"

namespace
{

using kel_virtual::TeensyProgram;
using kel_virtual::TeensyShape;
using kel_virtual::VirtualTeensy;

double processCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

double threadCpuSeconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

double clockSeconds(clockid_t clock)
{
    timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

/* The CPU clock of the board list's serial thread, asked in that thread. */
clockid_t serialThreadClock(Board &board)
{
    clockid_t clock = CLOCK_THREAD_CPUTIME_ID;
    QMetaObject::invokeMethod(
        board.serialNotifier(), [&clock]() { pthread_getcpuclockid(pthread_self(), &clock); },
        Qt::BlockingQueuedConnection);
    return clock;
}

double heapBytes()
{
    return (double)mallinfo2().uordblks;
}

double rssBytes()
{
    long pages = 0, resident = 0;
    FILE *fp = fopen("/proc/self/statm", "r");
    if (fp) {
        if (fscanf(fp, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(fp);
    }
    return (double)resident * (double)sysconf(_SC_PAGESIZE);
}

/* Runs the event loop for @ms while a 10 ms timer records how late it fires. */
double runEventLoop(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    QElapsedTimer since;
    double worst = 0;
    QObject::connect(&tick, &QTimer::timeout,
                     [&]() { worst = std::max(worst, (double)since.restart() - 10.0); });
    since.start();
    tick.start(10);
    loop.exec();
    return worst;
}

std::shared_ptr<VirtualTeensy> plugBoard(uint32_t serial, TeensyProgram program)
{
    kel_virtual::TeensyOptions options;
    options.model = kel_virtual::find_teensy_model("teensy3.2");
    options.shape = TeensyShape::SERIAL;
    options.serial = serial;
    options.program = program;
    options.hello_interval = std::chrono::milliseconds(1);
    auto vt = VirtualTeensy::create(options);
    if (vt && !vt->plug())
        vt.reset();
    return vt;
}

/* The monitor window of the board @serial, shown; null when it does not come. */
std::unique_ptr<SerialMonitorWindow> openMonitorWindow(benchmark::State &state, uint32_t serial)
{
    Monitor *monitor = Orbflash::instance()->monitor();
    std::vector<std::shared_ptr<Board>> boards;
    for (int i = 0; i < 100 && boards.empty(); i++) {
        boards = monitor->find([serial](Board &board) {
            return board.serialNumber() == QString::number(serial) &&
                   board.hasCapability(ORB_BOARD_CAPABILITY_SERIAL);
        });
        if (boards.empty())
            runEventLoop(50);
    }
    if (boards.empty()) {
        state.SkipWithError("no board appeared");
        return nullptr;
    }
    auto sm = std::make_unique<SerialMonitorWindow>(monitor, boards.front());
    sm->show();
    return sm;
}

int64_t lineCount(const QString &text)
{
    return text.count(QLatin1Char('\n'));
}

void Flood(benchmark::State &state)
{
    const int seconds = (int)state.range(0);
    for (auto _ : state) {
        auto vt = plugBoard(41000, TeensyProgram::HELLO);
        auto sm = openMonitorWindow(state, 41000);
        if (!sm)
            break;
        runEventLoop(1000);

        const clockid_t serial_clock = serialThreadClock(*sm->board());
        QString text = sm->text();
        const int64_t lines0 = lineCount(text);
        const int64_t bytes0 = text.toUtf8().size();
        text.clear();
        const double serial0 = clockSeconds(serial_clock);
        const double cpu0 = processCpuSeconds(), gui0 = threadCpuSeconds();
        const double heap0 = heapBytes(), rss0 = rssBytes();

        const double worst = runEventLoop(seconds * 1000);

        const double cpu1 = processCpuSeconds(), gui1 = threadCpuSeconds();
        const double serial1 = clockSeconds(serial_clock);
        const double heap1 = heapBytes(), rss1 = rssBytes();
        text = sm->text();
        const double lines = (double)(lineCount(text) - lines0);
        const double bytes = (double)(text.toUtf8().size() - bytes0);
        text.clear();

        state.SetIterationTime(seconds);
        state.counters["lines"] = lines;
        if (lines > 0) {
            state.counters["cpu_s_per_10k_lines"] = (cpu1 - cpu0) * 10000.0 / lines;
            state.counters["window_cpu_s_per_10k_lines"] =
                (gui1 - gui0 + serial1 - serial0) * 10000.0 / lines;
            state.counters["gui_cpu_s_per_10k_lines"] = (gui1 - gui0) * 10000.0 / lines;
            state.counters["heap_bytes_per_line"] = (heap1 - heap0 - bytes) / lines;
            state.counters["rss_bytes_per_line"] = (rss1 - rss0) / lines;
        }
        state.counters["max_event_delay_ms"] = worst;

        sm.reset();
        vt->unplug();
        runEventLoop(500);
    }
}

void EndlessLine(benchmark::State &state)
{
    const int seconds = (int)state.range(0);
    for (auto _ : state) {
        auto vt = plugBoard(42000, TeensyProgram::SILENT);
        auto sm = openMonitorWindow(state, 42000);
        if (!sm)
            break;
        runEventLoop(1000);

        const double rss0 = rssBytes();
        std::atomic<bool> stop{false};
        std::atomic<int64_t> sent{0};
        std::thread talker([&]() {
            const std::string chunk(4096, 'x');
            while (!stop.load()) {
                if (vt->print(chunk))
                    sent += (int64_t)chunk.size();
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        const double worst_first = runEventLoop(seconds * 500);
        const double rss_half = rssBytes();
        const double worst = std::max(worst_first, runEventLoop(seconds * 500));
        stop = true;
        talker.join();
        const double rss1 = rssBytes();

        state.SetIterationTime(seconds);
        state.counters["rss_start_mb"] = rss0 / 1e6;
        state.counters["rss_half_mb"] = rss_half / 1e6;
        state.counters["rss_end_mb"] = rss1 / 1e6;
        state.counters["received_mb"] = (double)sent.load() / 1e6;
        state.counters["max_event_delay_ms"] = worst;

        sm.reset();
        vt->unplug();
        runEventLoop(500);
    }
}

BENCHMARK(Flood)->Arg(20)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(EndlessLine)->Arg(30)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    kel_log_set_handler(orb_libkel_log_handler, nullptr);
    registerOrbflashMetaTypes();
    kel_virtual::Bus::get().enable();

    Orbflash app(argc, argv);
    if (!app.startMonitor()) {
        fprintf(stderr, "cannot start the board list\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
