// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <liborb/system.h>

namespace
{

class TimerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(orb_timer_new(&timer), 0);
        // The 3 passed here is the value orb_poll() returns in these tests once the timer's
        // descriptor is ready; a return of 0 means that the time ran out first.
        orb_timer_get_descriptors(timer, &set, 3);
    }
    void TearDown() override { orb_timer_free(timer); }

    orb_timer *timer = nullptr;
    orb_descriptor_set set = {};
};

TEST_F(TimerTest, NewTimerIsDisarmed)
{
    ASSERT_EQ(set.count, 1u);
    EXPECT_EQ(orb_descriptor_get_modes(set.desc[0]), 0);
    EXPECT_EQ(orb_poll(&set, 0), 0);
    EXPECT_EQ(orb_timer_rearm(timer), 0u);
}

TEST_F(TimerTest, ZeroMakesTheDescriptorReadableAtOnce)
{
    ASSERT_EQ(orb_timer_set(timer, 0, 0), 0);
    EXPECT_EQ(orb_poll(&set, 0), 3);
    EXPECT_EQ(orb_timer_rearm(timer), 1u);
    // The call before this one took the pending expiration with it, so a second call counts 0 and
    // the descriptor is no longer readable.
    EXPECT_EQ(orb_timer_rearm(timer), 0u);
    EXPECT_EQ(orb_poll(&set, 0), 0);

    // It works again, also over a running periodic timer.
    ASSERT_EQ(orb_timer_set(timer, 100000, 0), 0);
    ASSERT_EQ(orb_timer_set(timer, 0, 0), 0);
    EXPECT_EQ(orb_poll(&set, 0), 3);
    EXPECT_EQ(orb_timer_rearm(timer), 1u);
}

TEST_F(TimerTest, DisarmingANeverArmedTimerSucceeds)
{
    EXPECT_EQ(orb_timer_set(timer, -1, 0), 0);
    EXPECT_EQ(orb_poll(&set, 0), 0);
}

TEST_F(TimerTest, OneShotExpiresOnce)
{
    // The clock is read before the timer is armed: a thread preempted between the two
    // would otherwise see less than the whole delay.
    uint64_t start = orb_millis();
    ASSERT_EQ(orb_timer_set(timer, 20, ORB_TIMER_ONESHOT), 0);
    EXPECT_EQ(orb_poll(&set, 10000), 3);
    EXPECT_GE(orb_millis() - start, 19u);
    EXPECT_EQ(orb_timer_rearm(timer), 1u);
    EXPECT_EQ(orb_poll(&set, 60), 0);
}

TEST_F(TimerTest, PeriodicTimerKeepsExpiringUntilDisarmed)
{
    ASSERT_EQ(orb_timer_set(timer, 10, 0), 0);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(orb_poll(&set, 10000), 3);
        // The count may exceed 1: if this thread is held up for 35 ms, several 10 ms periods have
        // passed by the time it asks.
        EXPECT_GE(orb_timer_rearm(timer), 1u);
    }
    ASSERT_EQ(orb_timer_set(timer, -1, 0), 0);
    // Disarming also discards an expiration that came after the last rearm in the loop, so nothing
    // is left to count or to poll.
    EXPECT_EQ(orb_timer_rearm(timer), 0u);
    EXPECT_EQ(orb_poll(&set, 50), 0);
}

TEST_F(TimerTest, NewSettingReplacesTheOldOne)
{
    ASSERT_EQ(orb_timer_set(timer, 10, ORB_TIMER_ONESHOT), 0);
    ASSERT_EQ(orb_timer_set(timer, 100000, ORB_TIMER_ONESHOT), 0);
    // The first setting would have expired after 10 ms, well within this 60 ms wait, so a timeout
    // shows that it is gone.
    EXPECT_EQ(orb_poll(&set, 60), 0);
}

TEST(Timer, FreeAcceptsNull)
{
    orb_timer_free(nullptr);
}

} // namespace
