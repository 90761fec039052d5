// SPDX-License-Identifier: MIT
/*
 * Allocation failures at every step of the main paths of both libraries, on the virtual bus.
 *
 * This executable replaces the allocators (below). While armed, the Nth allocation fails (a
 * throwing operator new throws std::bad_alloc, the other forms return null), in whatever
 * thread it happens, the simulator's included.
 * Each walk runs one call with N = 1, 2, 3, ... until a run in which no allocation failed,
 * and after every failing run checks that the call returned success or an error code whose
 * message was reported, once (the process did not end: no exception crossed a C entry point),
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
#include <kelsim/virtual_bus.h>
#include <kelsim/virtual_teensy.h>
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
 * sanitizer's, which intercepts it), looked up with dlsym(RTLD_NEXT) by a constructor of
 * this program. What the libraries loaded before it (the dynamic loader, the sanitizer and
 * C++ run-times) allocate earlier comes from a static arena that is never given back.
 *
 * These functions run before the sanitizers are set up, so they are not instrumented, and
 * they use atomic built-ins rather than std::atomic, whose member functions would be.
 */

#define ALLOCATOR_FUNCTION __attribute__((no_sanitize("address", "thread", "undefined")))

namespace
{

bool armed;
/* Allocations left before the one that fails, while armed. */
long countdown;
bool injected;

ALLOCATOR_FUNCTION bool fail_this_allocation()
{
    if (!__atomic_load_n(&armed, __ATOMIC_RELAXED))
        return false;
    if (__atomic_fetch_sub(&countdown, 1, __ATOMIC_RELAXED) != 1)
        return false;
    __atomic_store_n(&injected, true, __ATOMIC_RELAXED);
    return true;
}

/*
 * The malloc family fails only for calls from this program and the project's own shared
 * libraries: the C library and the sanitizer run-times allocate for themselves inside calls
 * such as pthread_create(), and some of them cannot survive that (the sanitizers stop the
 * process). Decisions are kept per loaded object.
 */
constexpr int OBJECT_CACHE_SIZE = 32;
void *object_bases[OBJECT_CACHE_SIZE];
bool object_ours[OBJECT_CACHE_SIZE];
bool object_ready[OBJECT_CACHE_SIZE];
int object_count;
void *program_base;

ALLOCATOR_FUNCTION bool name_has(const char *name, const char *part)
{
    for (; *name; name++) {
        size_t i = 0;
        while (part[i] && name[i] == part[i])
            i++;
        if (!part[i])
            return true;
    }
    return false;
}

ALLOCATOR_FUNCTION bool called_from_ours(void *caller)
{
    Dl_info info;
    if (!dladdr(caller, &info))
        return false;
    int count = __atomic_load_n(&object_count, __ATOMIC_RELAXED);
    for (int i = 0; i < count && i < OBJECT_CACHE_SIZE; i++) {
        if (__atomic_load_n(&object_ready[i], __ATOMIC_ACQUIRE) &&
            object_bases[i] == info.dli_fbase)
            return object_ours[i];
    }
    const char *name = info.dli_fname ? info.dli_fname : "";
    bool ours = info.dli_fbase == program_base || name_has(name, "libkel") ||
                name_has(name, "liborb") || name_has(name, "kelsim");
    // Two threads may both add one object; the list only has to be right, not unique.
    int slot = __atomic_fetch_add(&object_count, 1, __ATOMIC_RELAXED);
    if (slot < OBJECT_CACHE_SIZE) {
        object_bases[slot] = info.dli_fbase;
        object_ours[slot] = ours;
        __atomic_store_n(&object_ready[slot], true, __ATOMIC_RELEASE);
    }
    return ours;
}

/* Whether a malloc-family call made from @caller fails. */
ALLOCATOR_FUNCTION bool fail_call_from(void *caller)
{
    return __atomic_load_n(&armed, __ATOMIC_RELAXED) && called_from_ours(caller) &&
           fail_this_allocation();
}

/* Makes the @n-th allocation from now fail (counting every thread). */
void arm(long n)
{
    __atomic_store_n(&injected, false, __ATOMIC_SEQ_CST);
    __atomic_store_n(&countdown, n, __ATOMIC_SEQ_CST);
    __atomic_store_n(&armed, true, __ATOMIC_SEQ_CST);
}

/* Stops failing; true when an allocation failed since arm(). */
bool disarm()
{
    __atomic_store_n(&armed, false, __ATOMIC_SEQ_CST);
    return __atomic_load_n(&injected, __ATOMIC_SEQ_CST);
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
bool next_known;

constexpr size_t ARENA_SIZE = 1 << 20;
alignas(64) char arena[ARENA_SIZE];
size_t arena_used;

ALLOCATOR_FUNCTION bool in_arena(const void *p)
{
    return p >= arena && p < arena + ARENA_SIZE;
}

/* Fresh zeroed memory from the arena (nothing in it is ever reused). */
ALLOCATOR_FUNCTION void *arena_allocate(size_t size, size_t alignment = 64)
{
    size = (size + alignment - 1) / alignment * alignment;
    size_t offset = __atomic_fetch_add(&arena_used, size, __ATOMIC_RELAXED);
    return offset + size <= ARENA_SIZE ? arena + offset : nullptr;
}

ALLOCATOR_FUNCTION bool forwarding()
{
    return __atomic_load_n(&next_known, __ATOMIC_ACQUIRE);
}

template <typename Fn> void find_next(Fn &fn, const char *name)
{
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

__attribute__((constructor(101))) void find_next_allocator()
{
    NextAllocator next;
    find_next(next.malloc, "malloc");
    find_next(next.calloc, "calloc");
    find_next(next.realloc, "realloc");
    find_next(next.free, "free");
    find_next(next.posix_memalign, "posix_memalign");
    find_next(next.aligned_alloc, "aligned_alloc");
    find_next(next.memalign, "memalign");
    find_next(next.strdup, "strdup");
    find_next(next.strndup, "strndup");
    next_allocator = next;
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&find_next_allocator), &info))
        program_base = info.dli_fbase;
    __atomic_store_n(&next_known, true, __ATOMIC_RELEASE);
}

ALLOCATOR_FUNCTION void *failed_allocation()
{
    errno = ENOMEM;
    return nullptr;
}

/* Allocates for operator new (@may_fail true) and the malloc family (which has checked). */
ALLOCATOR_FUNCTION void *allocate(size_t size, size_t alignment, bool may_fail = true)
{
    if (may_fail && fail_this_allocation())
        return nullptr;
    if (!size)
        size = 1;
    if (!forwarding())
        return arena_allocate(size, alignment > 64 ? alignment : 64);
    if (alignment <= alignof(std::max_align_t))
        return next_allocator.malloc(size);
    void *p = nullptr;
    return next_allocator.posix_memalign(&p, alignment, size) == 0 ? p : nullptr;
}

void *allocate_or_throw(size_t size, size_t alignment)
{
    void *p = allocate(size, alignment);
    if (!p)
        throw std::bad_alloc();
    return p;
}

ALLOCATOR_FUNCTION void release(void *p)
{
    if (p && !in_arena(p))
        next_allocator.free(p);
}

ALLOCATOR_FUNCTION size_t string_length(const char *s, size_t max)
{
    size_t n = 0;
    while (n < max && s[n])
        n++;
    return n;
}

ALLOCATOR_FUNCTION char *arena_strndup(const char *s, size_t max)
{
    size_t n = string_length(s, max);
    char *copy = static_cast<char *>(arena_allocate(n + 1));
    for (size_t i = 0; copy && i < n; i++)
        copy[i] = s[i];
    return copy;
}

} // namespace

extern "C" {

ALLOCATOR_FUNCTION void *malloc(size_t size)
{
    if (fail_call_from(__builtin_return_address(0)))
        return failed_allocation();
    return allocate(size, 0, false);
}

ALLOCATOR_FUNCTION void *calloc(size_t count, size_t size)
{
    if (fail_call_from(__builtin_return_address(0)))
        return failed_allocation();
    if (!forwarding()) {
        if (size && count > SIZE_MAX / size)
            return nullptr;
        return arena_allocate(count * size != 0 ? count * size : 1);
    }
    return next_allocator.calloc(count, size);
}

ALLOCATOR_FUNCTION void *realloc(void *p, size_t size)
{
    if (fail_call_from(__builtin_return_address(0)))
        return failed_allocation();
    if (!forwarding())
        return nullptr;
    if (!in_arena(p))
        return next_allocator.realloc(p, size);
    // A block of the arena has no recorded size: copy what the arena can hold after it.
    char *q = static_cast<char *>(next_allocator.malloc(size ? size : 1));
    const char *from = static_cast<const char *>(p);
    size_t room = static_cast<size_t>(arena + ARENA_SIZE - from);
    for (size_t i = 0; q && i < size && i < room; i++)
        q[i] = from[i];
    return q;
}

ALLOCATOR_FUNCTION void free(void *p)
{
    release(p);
}

ALLOCATOR_FUNCTION int posix_memalign(void **rp, size_t alignment, size_t size)
{
    if (fail_call_from(__builtin_return_address(0)))
        return ENOMEM;
    void *p = allocate(size, alignment, false);
    if (!p)
        return ENOMEM;
    *rp = p;
    return 0;
}

ALLOCATOR_FUNCTION void *aligned_alloc(size_t alignment, size_t size)
{
    if (fail_call_from(__builtin_return_address(0)))
        return failed_allocation();
    return allocate(size, alignment, false);
}

ALLOCATOR_FUNCTION void *memalign(size_t alignment, size_t size)
{
    if (fail_call_from(__builtin_return_address(0)))
        return failed_allocation();
    return allocate(size, alignment, false);
}

ALLOCATOR_FUNCTION char *strdup(const char *s)
{
    if (fail_call_from(__builtin_return_address(0)))
        return static_cast<char *>(failed_allocation());
    return forwarding() ? next_allocator.strdup(s) : arena_strndup(s, SIZE_MAX);
}

ALLOCATOR_FUNCTION char *strndup(const char *s, size_t n)
{
    if (fail_call_from(__builtin_return_address(0)))
        return static_cast<char *>(failed_allocation());
    return forwarding() ? next_allocator.strndup(s, n) : arena_strndup(s, n);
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

            {
                // One failure, one report: where it was detected, never again further up.
                std::lock_guard<std::mutex> lock(error_log.mutex);
                EXPECT_LE(error_log.count, 1) << "allocation " << n << ": reported more than once";
                if (r < 0) {
                    EXPECT_EQ(error_log.count, 1)
                        << "allocation " << n << ": error " << r << " returned without a report";
                    EXPECT_EQ(error_log.last_code, r)
                        << "allocation " << n << ": " << error_log.last_text;
                    EXPECT_STRNE(error_log.last_text, "") << "allocation " << n;
                } else {
                    EXPECT_LE(r, expected) << "allocation " << n << ": more than without failures";
                }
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

/* A virtual board's life, in each of its shapes: created (which may throw std::bad_alloc,
 * like any C++ constructor), plugged, talking, unplugged and destroyed. The result is the
 * number of shapes that appeared on the bus; a board left on the bus afterwards is an error
 * without a report. */
TEST_F(AllocationFailureTest, VirtualBoardLife)
{
    const kel_virtual::TeensyModel *model = kel_virtual::find_teensy_model("teensy3.2");
    walk([model] {
        int plugged = 0;
        for (TeensyShape shape : {TeensyShape::SERIAL, TeensyShape::SEREMU, TeensyShape::RAWHID,
                                  TeensyShape::BOOTLOADER}) {
            kel_virtual::TeensyOptions opts;
            opts.model = model;
            opts.shape = shape;
            try {
                auto vt = VirtualTeensy::create(opts);
                if (vt && vt->plug()) {
                    plugged += kel_virtual::Bus::get().device_count() == 1;
                    vt->print("hello");
                    vt->unplug();
                }
            } catch (const std::bad_alloc &) {
            }
            if (kel_virtual::Bus::get().device_count())
                return -100;
        }
        return plugged;
    });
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

/* A patch file that renames models and adds device entries. Each name stays as it is, so
 * that every load takes the same path. */
TEST_F(AllocationFailureTest, PatchFile)
{
    orbfw_test::TempDir dir;
    std::string path = dir.write("orbkit.ini", "[Models]\n"
                                               "Teensy 3.2 = Teensy 3.2\n"
                                               "Teensy LC = Teensy LC\n"
                                               "[Devices]\n"
                                               "1234:5678/serial = Generic\n"
                                               "1234:5679 = Teensy\n");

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
