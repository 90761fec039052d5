/*
 * Allocation failures at every step of the main paths of both libraries, on the virtual bus.
 *
 * This executable replaces the allocators (below). While armed, the Nth allocation fails (a
 * throwing operator new throws std::bad_alloc, the other forms return null), in whatever
 * thread it happens, the simulator's included.
 * Each walk runs one call with N = 1, 2, 3, ... until a run in which no allocation failed,
 * and after every failing run checks that the call returned success or an error code whose
 * message was reported (the process did not end: no exception crossed a C entry point),
 * that the same call succeeds again with the same result once allocations succeed, and,
 * under LeakSanitizer, that nothing leaked.
 */

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include <libkel/common.h>
#include <libkel/device.h>
#include <libkel/monitor.h>
#include <libkel/virtual_bus.h>
#include <libkel/virtual_teensy.h>
#include <liborb/board.h>

#include "firmware_test_support.h"

#if defined(__SANITIZE_ADDRESS__)
#define HAVE_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HAVE_LEAK_CHECK 1
#endif
#endif
#ifdef HAVE_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

/* ---- The failing allocator ---------------------------------------------------------------- */

/*
 * Both allocators are replaced: operator new in every form, and malloc, calloc, realloc,
 * the aligned allocations, strdup and strndup, which the libraries' C-style code uses. The
 * malloc family forwards to the next definition in the process (the C library's, or the
 * sanitizer's, which intercepts it), found with dlsym(RTLD_NEXT); what dlsym itself
 * allocates before that is known comes from a small static arena that is never freed.
 */

namespace
{

std::atomic<bool> armed{false};
/* Allocations left before the one that fails, while armed. */
std::atomic<long> countdown{0};
std::atomic<bool> injected{false};

bool fail_this_allocation()
{
    if (!armed.load(std::memory_order_relaxed))
        return false;
    if (countdown.fetch_sub(1, std::memory_order_relaxed) != 1)
        return false;
    injected.store(true, std::memory_order_relaxed);
    return true;
}

/* Makes the @n-th allocation from now fail (counting every thread). */
void arm(long n)
{
    injected.store(false);
    countdown.store(n);
    armed.store(true);
}

/* Stops failing; true when an allocation failed since arm(). */
bool disarm()
{
    armed.store(false);
    return injected.load();
}

struct NextAllocator {
    void *(*malloc)(size_t);
    void *(*calloc)(size_t, size_t);
    void *(*realloc)(void *, size_t);
    void (*free)(void *);
    int (*posix_memalign)(void **, size_t, size_t);
    void *(*aligned_alloc)(size_t, size_t);
    void *(*memalign)(size_t, size_t);
    char *(*strdup)(const char *);
    char *(*strndup)(const char *, size_t);
};
NextAllocator next_allocator;
std::atomic<int> next_state{0}; /* 0: unknown, 1: being looked up, 2: known */

alignas(std::max_align_t) char arena[64 * 1024];
std::atomic<size_t> arena_used{0};

bool in_arena(const void *p)
{
    return p >= arena && p < arena + sizeof(arena);
}

void *arena_allocate(size_t size)
{
    const size_t align = alignof(std::max_align_t);
    size = (size + align - 1) / align * align;
    size_t offset = arena_used.fetch_add(size);
    return offset + size <= sizeof(arena) ? arena + offset : nullptr;
}

/* False while the next allocator is being looked up (allocate from the arena then). */
bool next_known()
{
    int state = next_state.load(std::memory_order_acquire);
    if (state == 2)
        return true;
    int unknown = 0;
    if (state == 1 || !next_state.compare_exchange_strong(unknown, 1))
        return next_state.load(std::memory_order_acquire) == 2;
    auto find = [](auto &fn, const char *name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(RTLD_NEXT, name));
    };
    find(next_allocator.malloc, "malloc");
    find(next_allocator.calloc, "calloc");
    find(next_allocator.realloc, "realloc");
    find(next_allocator.free, "free");
    find(next_allocator.posix_memalign, "posix_memalign");
    find(next_allocator.aligned_alloc, "aligned_alloc");
    find(next_allocator.memalign, "memalign");
    find(next_allocator.strdup, "strdup");
    find(next_allocator.strndup, "strndup");
    next_state.store(2, std::memory_order_release);
    return true;
}

void *next_malloc(size_t size)
{
    return next_known() ? next_allocator.malloc(size) : arena_allocate(size);
}

void *allocate(size_t size, size_t alignment)
{
    if (fail_this_allocation())
        return nullptr;
    if (!size)
        size = 1;
    if (alignment <= alignof(std::max_align_t))
        return next_malloc(size);
    void *p = nullptr;
    return next_known() && next_allocator.posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

void *allocate_or_throw(size_t size, size_t alignment)
{
    void *p = allocate(size, alignment);
    if (!p)
        throw std::bad_alloc();
    return p;
}

void release(void *p)
{
    if (p && !in_arena(p) && next_known())
        next_allocator.free(p);
}

void *failed_allocation()
{
    errno = ENOMEM;
    return nullptr;
}

} // namespace

extern "C" {

void *malloc(size_t size)
{
    return fail_this_allocation() ? failed_allocation() : next_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    if (!next_known()) {
        if (size && count > SIZE_MAX / size)
            return nullptr;
        void *p = arena_allocate(count * size);
        if (p)
            memset(p, 0, count * size);
        return p;
    }
    return fail_this_allocation() ? failed_allocation() : next_allocator.calloc(count, size);
}

void *realloc(void *p, size_t size)
{
    if (fail_this_allocation())
        return failed_allocation();
    if (in_arena(p)) {
        // Arena blocks are tiny and few; copying what fits is enough.
        void *q = next_malloc(size);
        if (q)
            memcpy(q, p, std::min(size, static_cast<size_t>(arena + sizeof(arena) -
                                                           static_cast<char *>(p))));
        return q;
    }
    return next_known() ? next_allocator.realloc(p, size) : nullptr;
}

void free(void *p)
{
    release(p);
}

int posix_memalign(void **rp, size_t alignment, size_t size)
{
    if (fail_this_allocation())
        return ENOMEM;
    return next_known() ? next_allocator.posix_memalign(rp, alignment, size) : ENOMEM;
}

void *aligned_alloc(size_t alignment, size_t size)
{
    if (fail_this_allocation())
        return failed_allocation();
    return next_known() ? next_allocator.aligned_alloc(alignment, size) : nullptr;
}

void *memalign(size_t alignment, size_t size)
{
    if (fail_this_allocation())
        return failed_allocation();
    return next_known() ? next_allocator.memalign(alignment, size) : nullptr;
}

char *strdup(const char *s)
{
    if (fail_this_allocation())
        return static_cast<char *>(failed_allocation());
    return next_known() ? next_allocator.strdup(s) : nullptr;
}

char *strndup(const char *s, size_t n)
{
    if (fail_this_allocation())
        return static_cast<char *>(failed_allocation());
    return next_known() ? next_allocator.strndup(s, n) : nullptr;
}

} // extern "C"

void *operator new(size_t size)
{
    return allocate_or_throw(size, 0);
}
void *operator new[](size_t size)
{
    return allocate_or_throw(size, 0);
}
void *operator new(size_t size, const std::nothrow_t &) noexcept
{
    return allocate(size, 0);
}
void *operator new[](size_t size, const std::nothrow_t &) noexcept
{
    return allocate(size, 0);
}
void *operator new(size_t size, std::align_val_t al)
{
    return allocate_or_throw(size, static_cast<size_t>(al));
}
void *operator new[](size_t size, std::align_val_t al)
{
    return allocate_or_throw(size, static_cast<size_t>(al));
}
void *operator new(size_t size, std::align_val_t al, const std::nothrow_t &) noexcept
{
    return allocate(size, static_cast<size_t>(al));
}
void *operator new[](size_t size, std::align_val_t al, const std::nothrow_t &) noexcept
{
    return allocate(size, static_cast<size_t>(al));
}
void operator delete(void *p) noexcept
{
    release(p);
}
void operator delete[](void *p) noexcept
{
    release(p);
}
void operator delete(void *p, size_t) noexcept
{
    release(p);
}
void operator delete[](void *p, size_t) noexcept
{
    release(p);
}
void operator delete(void *p, const std::nothrow_t &) noexcept
{
    release(p);
}
void operator delete[](void *p, const std::nothrow_t &) noexcept
{
    release(p);
}
void operator delete(void *p, std::align_val_t) noexcept
{
    release(p);
}
void operator delete[](void *p, std::align_val_t) noexcept
{
    release(p);
}
void operator delete(void *p, size_t, std::align_val_t) noexcept
{
    release(p);
}
void operator delete[](void *p, size_t, std::align_val_t) noexcept
{
    release(p);
}
void operator delete(void *p, std::align_val_t, const std::nothrow_t &) noexcept
{
    release(p);
}
void operator delete[](void *p, std::align_val_t, const std::nothrow_t &) noexcept
{
    release(p);
}

/* ---- The walks ------------------------------------------------------------------------------ */

namespace
{

using namespace std::chrono_literals;
using kel_virtual::TeensyShape;
using kel_virtual::VirtualTeensy;

/*
 * Error reports of the libraries, kept without allocating (the handler runs while
 * allocations fail): the code and text of the last one, and how many there were.
 */
struct ErrorLog {
    std::mutex mutex;
    int count = 0;
    int last_code = 0;
    char last_text[512] = {};

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        count = 0;
        last_code = 0;
        last_text[0] = 0;
    }
};
ErrorLog error_log;

void capture_errors(const orb_message_data *msg, void *)
{
    if (msg->type != ORB_MESSAGE_LOG || msg->log.level != ORB_LOG_ERROR)
        return;
    std::lock_guard<std::mutex> lock(error_log.mutex);
    error_log.count++;
    error_log.last_code = msg->log.err;
    snprintf(error_log.last_text, sizeof(error_log.last_text), "%s", msg->log.msg);
}

class AllocationFailureTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        kel_virtual::Bus::get().enable();
        kel_log_set_handler(orb_libkel_log_handler, nullptr);
        orb_message_redirect(capture_errors, nullptr);
    }
    static void TearDownTestSuite() { orb_message_redirect(nullptr, nullptr); }

    std::vector<std::shared_ptr<VirtualTeensy>> boards;

    void TearDown() override
    {
        // Each walk is a test of its own: say how long it was.
        RecordProperty("steps", std::to_string(steps));
    }

    std::shared_ptr<VirtualTeensy> plug(const char *model, TeensyShape shape)
    {
        kel_virtual::TeensyOptions opts;
        opts.model = kel_virtual::find_teensy_model(model);
        opts.shape = shape;
        std::string error;
        auto vt = VirtualTeensy::create(opts, &error);
        EXPECT_TRUE(vt) << error;
        if (vt) {
            EXPECT_TRUE(vt->plug());
        }
        boards.push_back(vt);
        return vt;
    }

    /*
     * Runs @call, which returns a negative error code or a non-negative result, first with
     * every allocation succeeding (the expected result), then with the Nth allocation
     * failing for N = 1, 2, ... until a run in which none failed. @call must not allocate
     * itself while allocations fail, except through the libraries and the simulator.
     */
    void walk(const std::function<int()> &call)
    {
        const int expected = call();
        ASSERT_GE(expected, 0) << "without failures: " << orb_error_last_message();

        for (long n = 1;; n++) {
            ASSERT_LT(n, 100000) << "the walk does not end";
            error_log.clear();
            arm(n);
            int r = call();
            bool failed = disarm();
            if (!failed) {
                EXPECT_EQ(r, expected) << "run without a failure";
                steps = n - 1;
                return;
            }

            if (r < 0) {
                std::lock_guard<std::mutex> lock(error_log.mutex);
                EXPECT_GE(error_log.count, 1) << "allocation " << n << ": error " << r
                                              << " returned without a report";
                EXPECT_STRNE(error_log.last_text, "") << "allocation " << n;
            } else {
                EXPECT_LE(r, expected) << "allocation " << n << ": more than without failures";
            }
            EXPECT_EQ(call(), expected) << "allocation " << n << " failed; the call after it";
#ifdef HAVE_LEAK_CHECK
            EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "leak after allocation " << n;
#endif
            if (HasFailure())
                return;
        }
    }

    long steps = 0;
};

int count_device(kel_device *, void *udata)
{
    ++*static_cast<int *>(udata);
    return 0;
}

/* Enumeration of HID and serial devices: the number of devices found. */
TEST_F(AllocationFailureTest, Enumerate)
{
    plug("teensy3.2", TeensyShape::SERIAL);
    plug("teensylc", TeensyShape::SEREMU);
    plug("teensy3.6", TeensyShape::BOOTLOADER);

    walk([] {
        int count = 0;
        int r = kel_enumerate(nullptr, 0, count_device, &count);
        return r < 0 ? r : count;
    });
}

int count_board(orb_board *, orb_monitor_event, void *udata)
{
    ++*static_cast<int *>(udata);
    return 0;
}

/* A board monitor started over present boards, then refreshed after a board arrives: the
 * number of boards listed. */
TEST_F(AllocationFailureTest, MonitorStartAndRefresh)
{
    plug("teensy3.2", TeensyShape::SERIAL);
    plug("teensy3.6", TeensyShape::BOOTLOADER);
    kel_virtual::TeensyOptions opts;
    opts.model = kel_virtual::find_teensy_model("teensylc");
    opts.shape = TeensyShape::SEREMU;
    auto arriving = VirtualTeensy::create(opts);
    ASSERT_TRUE(arriving);

    walk([&] {
        orb_monitor *monitor = nullptr;
        int r = orb_monitor_new(&monitor);
        if (r == 0)
            r = orb_monitor_start(monitor);
        if (r == 0) {
            arriving->plug();
            r = orb_monitor_refresh(monitor);
        }
        int count = 0;
        if (r == 0)
            r = orb_monitor_list(monitor, count_board, &count);
        orb_monitor_free(monitor);
        arriving->unplug();
        return r < 0 ? r : count;
    });
}

/* A firmware load: the size of the image. */
int load_size(const std::string &path)
{
    orb_firmware *fw = nullptr;
    int r = orb_firmware_load(path.c_str(), nullptr, &fw);
    if (r < 0)
        return r;
    r = static_cast<int>(fw->size);
    orb_firmware_unref(fw);
    return r;
}

TEST_F(AllocationFailureTest, HexLoad)
{
    orbfw_test::TempDir dir;
    std::vector<uint8_t> data(16, 0x5A);
    std::string hex = orbfw_test::hex_linear(0) + orbfw_test::hex_data(0, data) +
                      orbfw_test::hex_data(16, data) + orbfw_test::hex_eof;
    std::string path = dir.write("blink.hex", hex);

    walk([&] { return load_size(path); });
}

TEST_F(AllocationFailureTest, ElfLoad)
{
    orbfw_test::TempDir dir;
    orbfw_test::ElfFile elf;
    elf.with_sections = true;
    orbfw_test::ElfSegment seg;
    seg.data.assign(100, 0xA5);
    elf.segments.push_back(seg);
    std::string path = dir.write("blink.elf", elf.build());

    walk([&] { return load_size(path); });
}

/* A patch file that renames a model and adds a device entry. */
TEST_F(AllocationFailureTest, PatchFile)
{
    orbfw_test::TempDir dir;
    std::string path = dir.write("orbkit.ini", "[Models]\n"
                                               "Teensy 3.2 = Teensy 3.2 (patched)\n"
                                               "[Devices]\n"
                                               "1234:5678/serial = Generic\n");

    walk([&] { return orb_models_load_patch(path.c_str()); });
}

/* The board at @location on a started monitor, or null. */
orb_board *find_board(orb_monitor *monitor, const std::string &location)
{
    struct Ctx {
        const std::string *location;
        orb_board *board;
    } ctx = {&location, nullptr};
    orb_monitor_list(
        monitor,
        [](orb_board *b, orb_monitor_event, void *udata) -> int {
            auto c = static_cast<Ctx *>(udata);
            if (*c->location != orb_board_get_location(b))
                return 0;
            c->board = b;
            return 1;
        },
        &ctx);
    return ctx.board;
}

/* An upload to a board in its bootloader, without the reset. */
TEST_F(AllocationFailureTest, Upload)
{
    auto vt = plug("teensylc", TeensyShape::BOOTLOADER);
    orb_monitor *monitor = nullptr;
    ASSERT_EQ(orb_monitor_new(&monitor), 0);
    ASSERT_EQ(orb_monitor_start(monitor), 0);
    orb_board *board = find_board(monitor, vt->location());
    ASSERT_TRUE(board);

    orb_firmware *fw = nullptr;
    ASSERT_EQ(orb_firmware_new("blink.hex", &fw), 0);
    ASSERT_EQ(orb_firmware_expand_image(fw, 2048), 0);
    memset(fw->image, 0x11, fw->size);
    // The Teensy LC's reset vector and signature, so that the class accepts the image.
    const uint8_t reset_vector[4] = {0xC1, 0, 0, 0}, signature[4] = {0x82, 0x3F, 0, 0};
    memcpy(fw->image + 4, reset_vector, 4);
    memcpy(fw->image + 0x3F0, signature, 4);

    walk([&] {
        orb_task *task = nullptr;
        int r = orb_upload(board, &fw, 1, ORB_UPLOAD_NORESET, &task);
        if (r == 0)
            r = orb_task_join(task);
        orb_task_unref(task);
        // A failure may have dropped the board's interface: the monitor puts it back.
        orb_monitor_refresh(monitor);
        return r;
    });
    std::vector<uint8_t> flash = vt->flash();
    EXPECT_TRUE(std::equal(fw->image, fw->image + fw->size, flash.begin()));

    orb_firmware_unref(fw);
    orb_monitor_free(monitor);
}

int add_one(orb_task *task)
{
    (void)task;
    return 1;
}

/* A pool running a few tasks: the sum of their results. */
TEST_F(AllocationFailureTest, PoolWithTasks)
{
    walk([] {
        orb_pool *pool = nullptr;
        int r = orb_pool_new(&pool);
        orb_task *tasks[3] = {};
        int sum = 0;
        for (orb_task *&task : tasks) {
            if (r < 0)
                break;
            r = orb_task_new("add", add_one, &task);
            if (r == 0) {
                orb_task_set_pool(task, pool);
                r = orb_task_start(task);
            }
        }
        for (orb_task *task : tasks) {
            if (!task)
                continue;
            int value = orb_task_join(task);
            if (value < 0 && r == 0)
                r = value;
            sum += value > 0 ? value : 0;
            orb_task_unref(task);
        }
        orb_pool_free(pool);
        return r < 0 ? r : sum;
    });
}

} // namespace
