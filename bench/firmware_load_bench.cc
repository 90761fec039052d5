// SPDX-License-Identifier: MIT
// Firmware loading speed and memory, against GNU objcopy on the same input.
//
// Two images of pseudo-random bytes: 1 MiB linked at 0 (a Teensy 3.6 program's size) and
// 7 MiB linked at the flash window 0x60000000 (a Teensy 4.1 program's). Each is written as
// Intel HEX (with objcopy -I binary -O ihex when objcopy is installed, else with an
// equivalent writer: 16-byte data records and extended linear address records) and as a
// 32-bit ELF with one loadable segment, then our loaders and "objcopy -I ihex -O binary" are
// timed on the same files. After the benchmarks it prints, per image, the ratio of our HEX
// load to objcopy's conversion, and the peak memory that one load adds to the process,
// measured in a child process.
//
//   firmware_load_bench [benchmark options]
//   firmware_load_bench --load FILE    load FILE once (for timing whole processes)
//   firmware_load_bench --peak FILE    print the peak memory (KiB) that loading FILE adds

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include <liborb/common.h>
#include <liborb/firmware.h>

// Writes each image to files once, checks that those files load back to the same bytes, and only
// then registers the benchmarks that read them. main() fills the global inputs table, the
// registered lambdas keep references into it, and SummaryReporter collects the medians that the
// closing summary turns into rates. Peak memory takes a second path: the program starts itself
// again with --peak, and the child sends its figure back through a pipe. The files must therefore
// stay on disk until the summary has measured them; they and the scratch directory go last.
extern char **environ;

namespace
{

std::string scratch;
bool have_objcopy;

// One image and its files.
struct Input {
    const char *name;
    size_t size;
    uint32_t base;
    // Filled in by main() before the benchmarks are registered. bin_path is the raw image that
    // objcopy turns into HEX, and out_path is where the timed objcopy run writes its result.
    std::string hex_path = {}, elf_path = {}, bin_path = {}, out_path = {};
};
// The benchmark lambdas hold references to these elements, so the table must outlive
// RunSpecifiedBenchmarks(); static storage ensures that.
Input inputs[] = {
    {.name = "1MiB", .size = 1 << 20, .base = 0},
    {.name = "7MiB_window", .size = 7 << 20, .base = ORB_FIRMWARE_FLASH_WINDOW},
};

// Runs a program found through PATH and waits for it. A failed start, a death by signal and a
// nonzero exit status all give false, which lets main() use it to probe for objcopy.
bool run(const std::vector<std::string> &args)
{
    // The pointers borrow the strings in args, which stay alive until the child has been waited
    // for.
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int r = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (r != 0)
        return false;
    int status;
    if (waitpid(pid, &status, 0) != pid)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void write_file(const std::string &path, const std::string &data)
{
    FILE *fp = fopen(path.c_str(), "wb");
    if (!fp) {
        perror(path.c_str());
        exit(1);
    }
    fwrite(data.data(), 1, data.size(), fp);
    fclose(fp);
}

// Builds one record, ending in the two's complement of the byte sum so that all its bytes add up
// to 0 modulo 256. For type 4, address 0 and data 60 00, the sum 02+00+00+04+60+00 is 0x66, the
// checksum 0x9A, and the line ":0200000460009A".
std::string hex_record(unsigned int type, unsigned int address, const uint8_t *data, size_t size)
{
    uint8_t head[4] = {static_cast<uint8_t>(size), static_cast<uint8_t>(address >> 8),
                       static_cast<uint8_t>(address), static_cast<uint8_t>(type)};
    uint8_t sum = 0;
    std::string out = ":";
    // Just large enough for the longest piece: two digits, the newline and the terminating null.
    char buf[4];
    auto put = [&](uint8_t b) {
        sum = static_cast<uint8_t>(sum + b);
        snprintf(buf, sizeof(buf), "%02X", b);
        out += buf;
    };
    for (uint8_t b : head)
        put(b);
    for (size_t i = 0; i < size; i++)
        put(data[i]);
    snprintf(buf, sizeof(buf), "%02X\n", static_cast<uint8_t>(-sum));
    out += buf;
    return out;
}

// Takes 16 bytes for every data record, so the image size must be a multiple of 16, as both sizes
// in inputs are.
std::string make_hex(const std::vector<uint8_t> &image, uint32_t base)
{
    std::string out;
    for (size_t off = 0; off < image.size(); off += 16) {
        uint32_t address = base + static_cast<uint32_t>(off);
        // A data record holds only the low 16 address bits, so the upper half is announced at each
        // 64 KiB boundary. It starts out as zero, so address 0 needs no announcement: the 1 MiB
        // image gets 15 such records, the 7 MiB one 112. A nonzero base must be a multiple of
        // 65536, or its first records would lack one.
        if (address % 65536 == 0 && (off || base)) {
            uint8_t upper[2] = {static_cast<uint8_t>(address >> 24),
                                static_cast<uint8_t>(address >> 16)};
            out += hex_record(4, 0, upper, 2);
        }
        out += hex_record(0, address & 0xFFFF, image.data() + off, 16);
    }
    out += ":00000001FF\n";
    return out;
}

// Lays out a 52-byte file header, one 32-byte program header, zeros up to offset 4096, then the
// image. There is no section table; the loader has to work from the segment alone.
std::string make_elf(const std::vector<uint8_t> &image, uint32_t base)
{
    std::string out;
    // Copies the value in host byte order, which agrees with the little-endian mark below on a
    // little-endian host.
    auto put16 = [&](uint16_t v) { out.append(reinterpret_cast<const char *>(&v), 2); };
    auto put32 = [&](uint32_t v) { out.append(reinterpret_cast<const char *>(&v), 4); };
    // Two literals, because a hex escape takes every hex digit that follows and would swallow the
    // E.
    out += "\x7F"
           "ELF";
    out += '\x01'; // 32-bit
    out += '\x01'; // little-endian
    out += '\x01';
    out.append(9, '\0');
    put16(2);
    put16(40);
    put32(1);
    put32(0);
    put32(52); // e_phoff
    put32(0);
    put32(0);
    put16(52);
    put16(32);
    put16(1);
    put16(0);
    put16(0);
    put16(0);
    put32(1); // PT_LOAD
    // File offset of the segment; it must equal the size that the headers are padded to below.
    put32(4096);
    put32(base);
    put32(base);
    put32(static_cast<uint32_t>(image.size()));
    put32(static_cast<uint32_t>(image.size()));
    put32(5);
    put32(4096);
    out.resize(4096, '\0');
    out.append(reinterpret_cast<const char *>(image.data()), image.size());
    return out;
}

void silent_handler(const orb_message_data *, void *) {}

// Each iteration covers the load and the release of its result. The rate counts image bytes, not
// file bytes, so the HEX and ELF figures compare directly although a HEX file is more than twice
// the image's size.
void load(benchmark::State &state, const std::string &path, size_t size)
{
    for (auto _ : state) {
        orb_firmware *fw = nullptr;
        if (orb_firmware_load(path.c_str(), nullptr, &fw) < 0) {
            state.SkipWithError("load failed");
            return;
        }
        benchmark::DoNotOptimize(fw->image);
        orb_firmware_unref(fw);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// The timed span includes starting the objcopy process and writing out_path, not just the
// conversion.
void objcopy_ihex_to_binary(benchmark::State &state, const Input &input)
{
    if (!have_objcopy) {
        state.SkipWithError("objcopy is not installed");
        return;
    }
    for (auto _ : state) {
        if (!run({"objcopy", "-I", "ihex", "-O", "binary", input.hex_path, input.out_path})) {
            state.SkipWithError("objcopy failed");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * input.size));
}

void register_benchmarks(const Input &input)
{
    std::string suffix = std::string("/") + input.name;
    auto tune = [](benchmark::internal::Benchmark *b) {
        // Real time, because objcopy works in a child process whose CPU time is not charged to
        // this one. The repetitions make the library produce the median that SummaryReporter picks
        // up.
        b->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5);
    };
    tune(benchmark::RegisterBenchmark(
        ("BM_LoadIhex" + suffix).c_str(),
        [&input](benchmark::State &state) { load(state, input.hex_path, input.size); }));
    tune(benchmark::RegisterBenchmark(
        ("BM_LoadElf" + suffix).c_str(),
        [&input](benchmark::State &state) { load(state, input.elf_path, input.size); }));
    tune(benchmark::RegisterBenchmark(
        ("BM_ObjcopyIhexToBinary" + suffix).c_str(),
        [&input](benchmark::State &state) { objcopy_ihex_to_binary(state, input); }));
}

// Keeps the median real time of every benchmark for the summary.
class SummaryReporter : public benchmark::ConsoleReporter
{
public:
    std::map<std::string, double> medians;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            // The function name leaves out the suffixes the library adds for repetitions and real
            // time, so main() finds it as "BM_LoadIhex/1MiB". The time is in milliseconds, the
            // unit set in register_benchmarks(), and is stored in seconds.
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[run.run_name.function_name] = run.GetAdjustedRealTime() * 1e-3;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// Returns the number after "field:" in the process status, or -1 if the file cannot be opened or
// has no such field.
long status_kib(const char *field)
{
    FILE *fp = fopen("/proc/self/status", "r");
    if (!fp)
        return -1;
    char line[256];
    long value = -1;
    size_t len = strlen(field);
    while (fgets(line, sizeof(line), fp)) {
        // The colon test rejects longer names that merely begin with the field.
        if (strncmp(line, field, len) == 0 && line[len] == ':') {
            value = strtol(line + len + 1, nullptr, 10);
            break;
        }
    }
    fclose(fp);
    return value;
}

// Peak resident memory that one load adds to a fresh process, in KiB: the process
// resets its high-water mark, loads, and reports the growth; -1 when that fails.
long measure_peak_kib(const char *path)
{
    FILE *clear = fopen("/proc/self/clear_refs", "w");
    if (!clear)
        return -1;
    bool reset = fputs("5", clear) >= 0;
    // The text may sit in the stdio buffer until fclose(), so a refused write can first show up
    // here.
    if (fclose(clear) != 0 || !reset)
        return -1;
    long before = status_kib("VmHWM");
    orb_firmware *fw = nullptr;
    if (orb_firmware_load(path, nullptr, &fw) < 0)
        return -1;
    long peak = status_kib("VmHWM");
    orb_firmware_unref(fw);
    return peak - before;
}

// Measures in a new process because memory this one already holds from earlier loads could be
// reused and hide the growth. Returns -1 if the child cannot be started or prints nothing.
long load_peak_kib(const std::string &path)
{
    int fds[2];
    if (pipe(fds) < 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string self = "/proc/self/exe";
    char *argv[] = {self.data(), const_cast<char *>("--peak"), const_cast<char *>(path.c_str()),
                    nullptr};
    pid_t pid;
    int r = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the parent's write end closed, read() sees the end of the pipe if the child exits
    // without output, instead of blocking.
    close(fds[1]);
    long result = -1;
    if (r == 0) {
        char buf[64] = {};
        ssize_t len = read(fds[0], buf, sizeof(buf) - 1);
        if (len > 0)
            result = strtol(buf, nullptr, 10);
        waitpid(pid, nullptr, 0);
    }
    close(fds[0]);
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    // Handled before any setup, so that the child's memory holds little besides the load itself.
    if (argc == 3 && strcmp(argv[1], "--peak") == 0) {
        orb_message_redirect(silent_handler, nullptr);
        printf("%ld\n", measure_peak_kib(argv[2]));
        return 0;
    }
    if (argc == 3 && strcmp(argv[1], "--load") == 0) {
        orb_firmware *fw = nullptr;
        if (orb_firmware_load(argv[2], nullptr, &fw) < 0)
            return 1;
        printf("%zu\n", fw->size);
        orb_firmware_unref(fw);
        return 0;
    }

    char tmpl[] = "/tmp/orbfw-bench-XXXXXX";
    if (!mkdtemp(tmpl)) {
        perror("mkdtemp");
        return 1;
    }
    scratch = tmpl;
    have_objcopy = run({"objcopy", "--version"});
    orb_message_redirect(silent_handler, nullptr);

    // The fixed seed gives the same images on every run, which keeps results comparable.
    std::mt19937 rng(42);
    for (Input &input : inputs) {
        std::string stem = scratch + "/" + input.name;
        input.hex_path = stem + ".hex";
        input.elf_path = stem + ".elf";
        input.bin_path = stem + ".bin";
        input.out_path = stem + ".out.bin";

        std::vector<uint8_t> image(input.size);
        for (uint8_t &b : image)
            b = static_cast<uint8_t>(rng());
        write_file(input.bin_path, std::string(image.begin(), image.end()));
        write_file(input.elf_path, make_elf(image, input.base));
        char base[16];
        snprintf(base, sizeof(base), "0x%X", input.base);
        if (!have_objcopy || !run({"objcopy", "-I", "binary", "-O", "ihex", "--change-addresses",
                                   base, input.bin_path, input.hex_path}))
            write_file(input.hex_path, make_hex(image, input.base));

        for (const std::string &path : {input.hex_path, input.elf_path}) {
            orb_firmware *check = nullptr;
            // The size is compared before memcmp(), which would otherwise read past a shorter
            // image.
            if (orb_firmware_load(path.c_str(), nullptr, &check) < 0 ||
                check->size != image.size() || check->base != input.base ||
                memcmp(check->image, image.data(), image.size()) != 0) {
                fprintf(stderr, "the generated file '%s' does not load back into the image\n",
                        path.c_str());
                return 1;
            }
            orb_firmware_unref(check);
        }
        register_benchmarks(input);
    }

    benchmark::Initialize(&argc, argv);
    SummaryReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    for (const Input &input : inputs) {
        std::string suffix = std::string("/") + input.name;
        printf("\n%s: %zu bytes linked at 0x%X\n", input.name, input.size, input.base);
        auto ihex = reporter.medians.find("BM_LoadIhex" + suffix);
        auto elf = reporter.medians.find("BM_LoadElf" + suffix);
        auto objcopy = reporter.medians.find("BM_ObjcopyIhexToBinary" + suffix);
        // Megabytes of 10^6 bytes: 1 MiB is 1.048576 MB, so a median of 2 ms prints as 524.3 MB/s.
        double mb = static_cast<double>(input.size) / 1e6;
        if (ihex != reporter.medians.end() && ihex->second > 0)
            printf("  Intel HEX load: %.1f MB/s of image\n", mb / ihex->second);
        if (elf != reporter.medians.end() && elf->second > 0)
            printf("  ELF load: %.1f MB/s of image\n", mb / elf->second);
        // A benchmark that was filtered out or skipped leaves no median, and its line is then
        // omitted.
        if (ihex != reporter.medians.end() && objcopy != reporter.medians.end() &&
            objcopy->second > 0)
            printf("  Intel HEX load / objcopy conversion (medians): %.3f\n",
                   ihex->second / objcopy->second);
        printf("  Peak memory added by one load: Intel HEX %ld KiB, ELF %ld KiB (image %zu KiB)\n",
               load_peak_kib(input.hex_path), load_peak_kib(input.elf_path), input.size / 1024);
        for (const std::string &p :
             {input.hex_path, input.elf_path, input.bin_path, input.out_path})
            unlink(p.c_str());
    }
    // Works only on an empty directory, hence after the files are unlinked.
    rmdir(scratch.c_str());
    return 0;
}
