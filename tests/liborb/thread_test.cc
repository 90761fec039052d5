// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include <liborb/system.h>

namespace
{

TEST(Mutex, InitAndReleaseAreSafeTwice)
{
    orb_mutex mutex = {};
    orb_cond cond = {};
    ASSERT_EQ(orb_mutex_init(&mutex), 0);
    ASSERT_EQ(orb_cond_init(&cond), 0);
    EXPECT_TRUE(mutex.init);
    EXPECT_TRUE(cond.init);
    orb_mutex_lock(&mutex);
    orb_mutex_unlock(&mutex);
    // Each object is released twice, so the second call meets one whose init flag the first should
    // already have cleared.
    orb_cond_release(&cond);
    orb_cond_release(&cond);
    orb_mutex_release(&mutex);
    orb_mutex_release(&mutex);
    EXPECT_FALSE(mutex.init);
    EXPECT_FALSE(cond.init);
}

struct Shared {
    orb_mutex mutex = {};
    orb_cond cond = {};
    bool flag = false;
    uint64_t thread_id = 0;

    Shared()
    {
        // EXPECT rather than ASSERT, because a fatal gtest assertion returns from the function and
        // cannot be used in a constructor.
        EXPECT_EQ(orb_mutex_init(&mutex), 0);
        EXPECT_EQ(orb_cond_init(&cond), 0);
    }
    ~Shared()
    {
        orb_cond_release(&cond);
        orb_mutex_release(&mutex);
    }
};

TEST(Cond, WaitTimesOutWithoutSignal)
{
    Shared s;
    orb_mutex_lock(&s.mutex);
    EXPECT_FALSE(orb_cond_wait(&s.cond, &s.mutex, 0));
    uint64_t start = orb_millis();
    EXPECT_FALSE(orb_cond_wait(&s.cond, &s.mutex, 30));
    EXPECT_GE(orb_millis() - start, 30u);
    orb_mutex_unlock(&s.mutex);
}

int signal_flag(void *udata)
{
    Shared *s = (Shared *)udata;
    orb_mutex_lock(&s->mutex);
    s->flag = true;
    s->thread_id = orb_thread_get_self_id();
    orb_cond_broadcast(&s->cond);
    orb_mutex_unlock(&s->mutex);
    return 0;
}

TEST(Cond, WaitWakesOnSignalFromAnotherThread)
{
    Shared s;
    orb_thread thread = {};
    // Locking before the thread starts makes signal_flag block until the wait below gives up the
    // mutex. Otherwise the flag could be set first, the loop skipped and woken left false.
    orb_mutex_lock(&s.mutex);
    ASSERT_EQ(orb_thread_create(&thread, signal_flag, &s), 0);
    bool woken = false;
    uint64_t start = orb_millis();
    // The flag is rechecked after each wait, and every retry measures from the same start, so all
    // waits share one 10000 ms budget.
    while (!s.flag && orb_adjust_timeout(10000, start))
        woken |= orb_cond_wait(&s.cond, &s.mutex, orb_adjust_timeout(10000, start));
    orb_mutex_unlock(&s.mutex);
    EXPECT_TRUE(s.flag);
    EXPECT_TRUE(woken);
    EXPECT_NE(s.thread_id, orb_thread_get_self_id());
    // Join before s is destroyed, as the worker holds a pointer to it.
    EXPECT_EQ(orb_thread_join(&thread), 0);
}

int return_value(void *udata)
{
    // The pointer carries the number itself, not an address: -8 is widened through intptr_t and
    // narrowed back to -8.
    return (int)(intptr_t)udata;
}

TEST(Thread, JoinReturnsTheThreadResult)
{
    for (int value : {0, 42, -8, 1 << 30}) {
        orb_thread thread = {};
        ASSERT_EQ(orb_thread_create(&thread, return_value, (void *)(intptr_t)value), 0);
        EXPECT_TRUE(thread.init);
        EXPECT_EQ(orb_thread_join(&thread), value);
        EXPECT_FALSE(thread.init);
    }
}

TEST(Thread, JoinOfAThreadThatDoesNotRunFails)
{
    // Mutes messages during the failing join; the default handler is put back afterwards for later
    // tests.
    orb_message_redirect([](const orb_message_data *, void *) {}, nullptr);
    orb_thread thread = {};
    EXPECT_EQ(orb_thread_join(&thread), ORB_ERROR_PARAMETER);
    orb_message_redirect(orb_message_default_handler, nullptr);
}

// Atomic because no mutex guards these flags, and global so they outlive the test body if the
// detached thread is still running.
std::atomic<bool> detached_go{false};
std::atomic<bool> detached_done{false};

int wait_for_flag(void *)
{
    while (!detached_go.load())
        orb_delay(1);
    detached_done = true;
    return 0;
}

TEST(Thread, DetachClearsInit)
{
    orb_thread thread = {};
    ASSERT_EQ(orb_thread_create(&thread, wait_for_flag, nullptr), 0);
    orb_thread_detach(&thread);
    EXPECT_FALSE(thread.init);
    orb_thread_detach(&thread);
    detached_go = true;

    // The detached thread still runs to its end.
    uint64_t start = orb_millis();
    // A detached thread cannot be joined, so its end is polled for, with a limit of 30000 ms to
    // avoid hanging.
    while (!detached_done && orb_millis() - start < 30000)
        orb_delay(1);
    EXPECT_TRUE(detached_done);
}

int record_id(void *udata)
{
    *(uint64_t *)udata = orb_thread_get_self_id();
    return 0;
}

TEST(Thread, SelfIdsDifferBetweenThreads)
{
    uint64_t ids[4];
    orb_thread threads[4] = {};
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(orb_thread_create(&threads[i], record_id, &ids[i]), 0);
    // Each thread writes only its own slot, so joining them all is enough before ids is read.
    for (auto &t : threads)
        orb_thread_join(&t);
    std::set<uint64_t> unique(ids, ids + 4);
    unique.insert(orb_thread_get_self_id());
    // The set drops duplicates: four worker ids plus this thread's give 5 only if all differ.
    EXPECT_EQ(unique.size(), 5u);
    EXPECT_EQ(orb_thread_get_self_id(), orb_thread_get_self_id());
}

} // namespace
