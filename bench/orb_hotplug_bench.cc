// SPDX-License-Identifier: MIT
/*
 * Hotplug latency of the board monitor: from the moment a device is attached to the
 * virtual bus to the ADDED callback of the board monitor, with the monitor driven the way
 * an event loop drives it (wait on its descriptors, then refresh). Each iteration is timed
 * by hand; the median and the 99th percentile over all iterations are reported as counters.
 */

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <kelsim/virtual_bus.h>
#include <liborb/board.h>
#include <liborb/monitor.h>

namespace
{

using clock_type = std::chrono::steady_clock;

struct Probe {
    clock_type::time_point added;
    bool seen = false;
    orb_board_status last_status = ORB_BOARD_STATUS_DROPPED;
};

int on_event(orb_board *board, orb_monitor_event event, void *udata)
{
    auto *probe = static_cast<Probe *>(udata);
    if (event == ORB_MONITOR_EVENT_ADDED && !probe->seen) {
        probe->added = clock_type::now();
        probe->seen = true;
    }
    probe->last_status = (orb_board_status)orb_board_get_status(board);
    return 0;
}

std::shared_ptr<kel_virtual::UsbDevice> make_device()
{
    kel_virtual::UsbIdentity identity;
    identity.vid = 0x16c0;
    identity.pid = 0x0478;
    identity.serial = "1E240";
    identity.location = "usb-1-5";
    auto dev = kel_virtual::UsbDevice::create(identity);
    kel_virtual::HidInfo info;
    info.usage_page = 0xFF9C;
    info.usage = 0x21;
    dev->add_hid(dev->add_interface(0), kel_virtual::HidEndpoint::create(info));
    return dev;
}

/* Waits on the monitor's descriptors and refreshes until @done; false after 5 s. */
template <typename F> bool drive(orb_monitor *monitor, const orb_descriptor_set &set, F done)
{
    auto deadline = clock_type::now() + std::chrono::seconds(5);
    while (!done()) {
        if (clock_type::now() > deadline)
            return false;
        if (orb_poll(&set, 100) < 0 || orb_monitor_refresh(monitor) < 0)
            return false;
    }
    return true;
}

void BM_AttachToAdded(benchmark::State &state)
{
    kel_virtual::Bus::get().enable();
    /* Missing boards are dropped at once, so that every attach makes a new board. */
    setenv("ORBKIT_DROP_BOARD_DELAY", "0", 1);

    orb_monitor *monitor;
    if (orb_monitor_new(&monitor) < 0) {
        state.SkipWithError("orb_monitor_new() failed");
        return;
    }
    Probe probe;
    orb_monitor_register_callback(monitor, on_event, &probe);
    if (orb_monitor_start(monitor) < 0) {
        state.SkipWithError("orb_monitor_start() failed");
        orb_monitor_free(monitor);
        return;
    }
    orb_descriptor_set set = {};
    orb_monitor_get_descriptors(monitor, &set, 1);

    auto dev = make_device();
    std::vector<double> samples;

    for (auto _ : state) {
        probe.seen = false;
        auto start = clock_type::now();
        kel_virtual::Bus::get().attach(dev);
        if (!drive(monitor, set, [&]() { return probe.seen; })) {
            state.SkipWithError("board never added");
            break;
        }
        double us = std::chrono::duration<double, std::micro>(probe.added - start).count();
        state.SetIterationTime(us / 1e6);
        samples.push_back(us);

        /* Not timed: unplug and let the monitor drop the board. */
        kel_virtual::Bus::get().detach(dev);
        if (!drive(monitor, set, [&]() { return probe.last_status == ORB_BOARD_STATUS_DROPPED; })) {
            state.SkipWithError("board never dropped");
            break;
        }
    }

    if (!samples.empty()) {
        std::sort(samples.begin(), samples.end());
        state.counters["median_us"] = samples[samples.size() / 2];
        state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
        state.counters["max_us"] = samples.back();
    }

    orb_monitor_free(monitor);
    unsetenv("ORBKIT_DROP_BOARD_DELAY");
}
BENCHMARK(BM_AttachToAdded)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(2000);

} // namespace

BENCHMARK_MAIN();
