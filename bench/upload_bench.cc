// SPDX-License-Identifier: MIT
/*
 * Upload speed on virtual Teensy 3.2 and Teensy 4.1 boards already in their bootloader.
 *
 * The HalfKay pacing sets a floor: 200 ms after the first block and 20 ms after each other
 * one, so a 256 KiB image (256 blocks of 1024 bytes) cannot take less than
 * 0.2 + 255 x 0.02 = 5.3 s, and a 1 MiB image for a Teensy 4.1 (1024 blocks) not less than
 * 0.2 + 1023 x 0.02 = 20.66 s. "vs_floor" is the measured time over that floor. The
 * four-board benchmark uploads to four Teensy 3.2 at once through one pool; "vs_one_board"
 * compares its total with one board's upload measured in the same run.
 */

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <kelsim/virtual_bus.h>
#include <kelsim/virtual_teensy.h>
#include <liborb/board.h>

namespace
{

using namespace std::chrono_literals;
using kel_virtual::TeensyShape;
using kel_virtual::VirtualTeensy;

const size_t IMAGE_SIZE = 256 * 1024;
const double FLOOR_SECONDS = 0.2 + 255 * 0.02;
const size_t IMXRT_IMAGE_SIZE = 1024 * 1024;
const double IMXRT_FLOOR_SECONDS = 0.2 + 1023 * 0.02;

void quiet_handler(const orb_message_data *msg, void *)
{
    if (msg->type == ORB_MESSAGE_LOG && msg->log.level == ORB_LOG_ERROR)
        fprintf(stderr, "error: %s\n", msg->log.msg);
}

orb_firmware *random_image(size_t size)
{
    orb_firmware *fw = nullptr;
    if (orb_firmware_new("bench.hex", &fw) < 0 || orb_firmware_expand_image(fw, size) < 0)
        abort();
    std::mt19937 gen(7);
    for (size_t i = 0; i < size; i++)
        fw->image[i] = (uint8_t)gen();
    return fw;
}

/* A 256 KiB image that the Teensy class identifies as a Teensy 3.1/3.2 program. */
orb_firmware *make_image()
{
    orb_firmware *fw = random_image(IMAGE_SIZE);
    const uint32_t vector = 0x1BD, signature = 0x43F82;
    memcpy(fw->image + 4, &vector, 4);
    memcpy(fw->image + 0x3F0, &signature, 4);
    return fw;
}

/* A 1 MiB boot image of the i.MX RT boards, linked at the flash window. */
orb_firmware *make_imxrt_image()
{
    orb_firmware *fw = random_image(IMXRT_IMAGE_SIZE);
    fw->base = ORB_FIRMWARE_FLASH_WINDOW;
    const uint32_t config_tag = 0x42464346, ivt_header = 0x402000D1;
    memcpy(fw->image, &config_tag, 4);
    memcpy(fw->image + 0x1000, &ivt_header, 4);
    return fw;
}

struct Bench {
    orb_monitor *monitor = nullptr;
    orb_pool *pool = nullptr;
    orb_firmware *fw = nullptr;
    std::vector<std::shared_ptr<VirtualTeensy>> vts;
    std::vector<orb_board *> boards;

    explicit Bench(size_t count, const char *model = "teensy3.2",
                   orb_firmware *(*image)() = make_image)
    {
        kel_virtual::Bus::get().enable();
        orb_message_redirect(quiet_handler, nullptr);
        if (orb_monitor_new(&monitor) < 0 || orb_monitor_start(monitor) < 0 ||
            orb_pool_new(&pool) < 0 || orb_pool_set_max_threads(pool, 4) < 0)
            abort();
        fw = image();
        for (size_t i = 0; i < count; i++) {
            kel_virtual::TeensyOptions opts;
            opts.model = kel_virtual::find_teensy_model(model);
            opts.shape = TeensyShape::BOOTLOADER;
            auto vt = VirtualTeensy::create(opts);
            if (!vt || !vt->plug())
                abort();
            vts.push_back(vt);
        }
        /* Wait until the monitor shows every board with its bootloader. */
        auto all_present = [](orb_monitor *m, void *udata) -> int {
            auto self = static_cast<Bench *>(udata);
            self->boards.clear();
            orb_monitor_list(
                m,
                [](orb_board *b, orb_monitor_event, void *u) -> int {
                    if (orb_board_get_capabilities(b) & (1 << ORB_BOARD_CAPABILITY_UPLOAD))
                        static_cast<Bench *>(u)->boards.push_back(b);
                    return 0;
                },
                self);
            return self->boards.size() == self->vts.size();
        };
        if (orb_monitor_wait(monitor, all_present, this, 10000) != 1)
            abort();
    }

    ~Bench()
    {
        orb_pool_free(pool);
        orb_firmware_unref(fw);
        orb_monitor_free(monitor);
        vts.clear();
        orb_message_redirect(orb_message_default_handler, nullptr);
    }

    /* Uploads to the first @count boards at once, through the pool; returns seconds. */
    double upload(size_t count)
    {
        std::vector<orb_task *> tasks;
        auto start = std::chrono::steady_clock::now();
        for (size_t i = 0; i < count; i++) {
            orb_task *task;
            if (orb_upload(boards[i], &fw, 1, ORB_UPLOAD_NORESET, &task) < 0)
                abort();
            orb_task_set_pool(task, pool);
            if (orb_task_start(task) < 0)
                abort();
            tasks.push_back(task);
        }
        for (orb_task *task : tasks) {
            if (orb_task_wait(task, ORB_TASK_STATUS_FINISHED, 60000) != 1 ||
                orb_task_get_return_value(task) != 0)
                abort();
        }
        double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (orb_task *task : tasks)
            orb_task_unref(task);
        return seconds;
    }
};

void BM_UploadBootloader(benchmark::State &state)
{
    Bench bench(1);
    double total = 0;
    for (auto _ : state) {
        double s = bench.upload(1);
        state.SetIterationTime(s);
        total += s;
    }
    state.counters["vs_floor"] = total / (double)state.iterations() / FLOOR_SECONDS;
}
BENCHMARK(BM_UploadBootloader)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_UploadTeensy41(benchmark::State &state)
{
    Bench bench(1, "teensy4.1", make_imxrt_image);
    double total = 0;
    for (auto _ : state) {
        double s = bench.upload(1);
        state.SetIterationTime(s);
        total += s;
    }
    state.counters["vs_floor"] = total / (double)state.iterations() / IMXRT_FLOOR_SECONDS;
}
BENCHMARK(BM_UploadTeensy41)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_UploadFourBoards(benchmark::State &state)
{
    Bench bench(4);
    double one = bench.upload(1);
    double total = 0;
    for (auto _ : state) {
        double s = bench.upload(4);
        state.SetIterationTime(s);
        total += s;
    }
    double mean = total / (double)state.iterations();
    state.counters["one_board_s"] = one;
    state.counters["vs_one_board"] = mean / one;
    state.counters["vs_floor"] = mean / FLOOR_SECONDS;
}
BENCHMARK(BM_UploadFourBoards)->Iterations(2)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
