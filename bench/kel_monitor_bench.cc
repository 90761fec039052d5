// SPDX-License-Identifier: MIT
// Device monitor costs on the virtual bus: the time from plugging a device to the refresh
// callback that reports it (waiting on the monitor's descriptor, as an event loop does), and
// enumerating 64 present devices.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <libkel/common.h>
#include <libkel/device.h>
#include <libkel/monitor.h>
#include <kelsim/virtual_bus.h>

using namespace kel_virtual;

namespace
{

// Runs two benchmarks against the process-wide virtual bus, using boards from make_board(). The
// first attaches a board, waits and refreshes until on_change() has stamped an Arrival, and
// reports that span as manual time. The second attaches 64 boards up front and times only the
// enumeration. Each detaches its boards at the end, since the bus is shared and leftovers would
// disturb the other's events or count.
void quiet_log(kel_log_level, int, const char *, void *) {}

// The index determines both serial and location, so different indexes give distinct boards: 0 is
// serial 1000 at "usb-1-1", 63 is serial 1063 at "usb-5-4".
std::shared_ptr<UsbDevice> make_board(int index)
{
    UsbIdentity id;
    id.vid = 0x16c0;
    id.pid = 0x0478;
    id.serial = std::to_string(1000 + index);
    // Bus 1..4, ports 1..15 on one hub: distinct, encodable locations.
    id.location = "usb-" + std::to_string(1 + index / 15) + "-" + std::to_string(1 + index % 15);
    auto dev = UsbDevice::create(id);
    HidInfo info;
    info.usage_page = 0xFF9C;
    info.usage = 0x24;
    dev->add_hid(dev->add_interface(0), HidEndpoint::create(info));
    return dev;
}

struct Arrival {
    std::chrono::steady_clock::time_point when;
    int count = 0;
};

// Takes the time inside the callback, so whatever the refresh does afterwards is not measured.
int on_change(kel_device *, void *udata)
{
    auto *arrival = static_cast<Arrival *>(udata);
    arrival->when = std::chrono::steady_clock::now();
    arrival->count++;
    return 0;
}

void BM_AttachToRefreshCallback(benchmark::State &state)
{
    kel_log_set_handler(quiet_log, nullptr);
    Bus::get().enable();
    kel_monitor *monitor;
    if (kel_monitor_new(nullptr, 0, &monitor) < 0 || kel_monitor_start(monitor) < 0) {
        state.SkipWithError("cannot start the monitor");
        return;
    }
    kel_poll_source source = {kel_monitor_get_poll_handle(monitor), nullptr, 0};
    auto board = make_board(0);

    for (auto _ : state) {
        Arrival arrival;
        auto start = std::chrono::steady_clock::now();
        Bus::get().attach(board);
        // A wake-up need not report the board yet, so poll and refresh repeat until the callback
        // has run.
        while (!arrival.count) {
            kel_poll(&source, 1, -1);
            kel_monitor_refresh(monitor, on_change, &arrival);
        }
        state.SetIterationTime(std::chrono::duration<double>(arrival.when - start).count());

        Bus::get().detach(board);
        // Consumes the removal without a callback and outside the reported time; otherwise the
        // next iteration could count it as its arrival.
        kel_monitor_refresh(monitor, nullptr, nullptr);
    }

    kel_monitor_free(monitor);
    kel_log_set_handler(kel_log_default_handler, nullptr);
}
BENCHMARK(BM_AttachToRefreshCallback)->UseManualTime()->Unit(benchmark::kMicrosecond);

int count_device(kel_device *, void *udata)
{
    ++*static_cast<int *>(udata);
    return 0;
}

void BM_Enumerate64(benchmark::State &state)
{
    kel_log_set_handler(quiet_log, nullptr);
    Bus::get().enable();
    std::vector<std::shared_ptr<UsbDevice>> boards;
    for (int i = 0; i < 64; i++) {
        boards.push_back(make_board(i));
        Bus::get().attach(boards.back());
    }

    for (auto _ : state) {
        int count = 0;
        kel_enumerate(nullptr, 0, count_device, &count);
        if (count != 64) {
            // Leaves by break rather than return, so that the boards are still detached below.
            state.SkipWithError("wrong device count");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 64);

    for (auto &board : boards)
        Bus::get().detach(board);
    kel_log_set_handler(kel_log_default_handler, nullptr);
}
BENCHMARK(BM_Enumerate64)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
