// SPDX-License-Identifier: MIT
/*
 * How long an upload to a board that vanishes in its middle takes to fail: the removal
 * should end the send at once, where a refused report is retried for up to 3 s. The board
 * is a virtual Teensy 3.2 in its bootloader that disappears after 5 blocks; the task is
 * joined on the monitor's thread, which runs it there. "seconds" is the mean time of one
 * failed upload (five blocks of HalfKay pacing, 0.28 s, are its floor).
 */

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <memory>

#include <kelsim/virtual_bus.h>
#include <kelsim/virtual_teensy.h>
#include <liborb/board.h>

namespace
{

void quiet_handler(const orb_message_data *, void *) {}

orb_firmware *make_image(size_t size)
{
    orb_firmware *fw = nullptr;
    if (orb_firmware_new("bench.hex", &fw) < 0 || orb_firmware_expand_image(fw, size) < 0)
        abort();
    memset(fw->image, 0x5A, size);
    return fw;
}

orb_board *wait_for_bootloader(orb_monitor *monitor)
{
    orb_board *found = nullptr;
    auto present = [](orb_monitor *m, void *udata) -> int {
        return orb_monitor_list(
            m,
            [](orb_board *b, orb_monitor_event, void *u) -> int {
                if (!(orb_board_get_capabilities(b) & (1 << ORB_BOARD_CAPABILITY_UPLOAD)))
                    return 0;
                *static_cast<orb_board **>(u) = b;
                return 1;
            },
            udata);
    };
    if (orb_monitor_wait(monitor, present, &found, 10000) != 1)
        abort();
    return found;
}

void BM_UploadToVanishingBoard(benchmark::State &state)
{
    kel_virtual::Bus::get().enable();
    orb_message_redirect(quiet_handler, nullptr);
    orb_firmware *fw = make_image(64 * 1024);
    double total = 0;

    for (auto _ : state) {
        state.PauseTiming();
        orb_monitor *monitor = nullptr;
        if (orb_monitor_new(&monitor) < 0 || orb_monitor_start(monitor) < 0)
            abort();
        kel_virtual::TeensyOptions opts;
        opts.model = kel_virtual::find_teensy_model("teensy3.2");
        opts.shape = kel_virtual::TeensyShape::BOOTLOADER;
        auto vt = kel_virtual::VirtualTeensy::create(opts);
        if (!vt || !vt->plug())
            abort();
        orb_board *board = wait_for_bootloader(monitor);
        vt->vanish_after(5);
        orb_task *task = nullptr;
        if (orb_upload(board, &fw, 1, ORB_UPLOAD_NOCHECK | ORB_UPLOAD_NORESET, &task) < 0)
            abort();
        state.ResumeTiming();

        auto start = std::chrono::steady_clock::now();
        if (orb_task_join(task) >= 0)
            abort();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

        state.PauseTiming();
        orb_task_unref(task);
        orb_monitor_free(monitor);
        vt.reset();
        state.ResumeTiming();
    }
    state.counters["seconds"] = total / (double)state.iterations();
    orb_firmware_unref(fw);
    orb_message_redirect(orb_message_default_handler, nullptr);
}
BENCHMARK(BM_UploadToVanishingBoard)->Iterations(5)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
