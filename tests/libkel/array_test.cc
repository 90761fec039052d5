// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <libkel/array.h>
#include <libkel/common.h>

namespace
{

// Checks the growable array: how capacity grows and shrinks, what unused slots hold, and how a
// failed growth leaves things. The macros work on one kel_array holding values, count and
// allocated, and take the element type from an argument or from the pushed variable. Expanding
// makes room without changing count, so a test that fills by hand sets it. The fixture's array
// starts zeroed and is released after each test, even one that stopped early.
class ArrayTest : public ::testing::Test
{
protected:
    void TearDown() override { _kel_array_release_(&array); }
    kel_array array = {};
};

TEST_F(ArrayTest, GrowsByHalfFromFour)
{
    std::vector<size_t> capacities;
    for (uint32_t i = 0; i < 141; i++) {
        ASSERT_EQ(_kel_array_push(&array, i), 0);
        if (capacities.empty() || capacities.back() != array.allocated)
            capacities.push_back(array.allocated);
    }
    // Each step adds half, rounded down: 9 + 4 = 13, 13 + 6 = 19. The last step, 94 + 47, gives
    // exactly the 141 values pushed.
    EXPECT_EQ(capacities, (std::vector<size_t>{4, 6, 9, 13, 19, 28, 42, 63, 94, 141}));
    ASSERT_EQ(array.count, 141u);
    for (uint32_t i = 0; i < 141; i++)
        ASSERT_EQ(_kel_array_get(&array, uint32_t, i), i);
}

TEST_F(ArrayTest, ExpandCapacities)
{
    const struct {
        size_t count_before;
        size_t need;
        // The capacity comes from the series 4, 6, 9, 13, 19, 28, 42 and not from the current one:
        // 5 + 1 gives 6, where growing 5 by half would give 7. For 9 + 20 = 29, 28 is too small,
        // so 42 is taken.
        size_t allocated;
    } cases[] = {{0, 1, 4}, {0, 5, 6}, {0, 4, 4}, {6, 1, 9}, {5, 1, 6}, {9, 20, 42}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.count_before << " + " << c.need);
        kel_array a = {};
        if (c.count_before) {
            ASSERT_EQ(_kel_array_expand(&a, int, c.count_before), 0);
            a.count = c.count_before;
            // Cuts the allocation to the count, so that the next expansion has no spare room to
            // use.
            _kel_array_shrink(&a, int);
            ASSERT_EQ(a.allocated, c.count_before);
        }
        EXPECT_EQ(_kel_array_expand(&a, int, c.need), 0);
        EXPECT_EQ(a.allocated, c.allocated);
        _kel_array_release_(&a);
    }
}

TEST_F(ArrayTest, ExpandWithRoomChangesNothing)
{
    ASSERT_EQ(_kel_array_expand(&array, int, 3), 0);
    void *values = array.values;
    // The request counts from the elements in use, still 0 here, so 4 fits the 4 slots already
    // allocated.
    EXPECT_EQ(_kel_array_expand(&array, int, 4), 0);
    EXPECT_EQ(array.values, values);
    EXPECT_EQ(array.allocated, 4u);
}

TEST_F(ArrayTest, UnusedSlotsReadZero)
{
    for (int i = 1; i <= 9; i++)
        ASSERT_EQ(_kel_array_push(&array, i), 0);
    ASSERT_EQ(array.allocated, 9u);
    _kel_array_remove(&array, int, 2, 3); // 6 left, not at most half: no shrink
    ASSERT_EQ(array.allocated, 9u);
    // Slots 6 to 8 held 7, 8 and 9 before the removal, so this catches both leftovers and fresh
    // memory that was not cleared. Room for 16 takes the capacity to 19.
    ASSERT_EQ(_kel_array_expand(&array, int, 10), 0);
    for (size_t i = array.count; i < array.allocated; i++)
        ASSERT_EQ(_kel_array_get(&array, int, i), 0) << i;
}

TEST_F(ArrayTest, RemoveMovesDownAndShrinksAtHalf)
{
    for (int i = 0; i < 9; i++)
        ASSERT_EQ(_kel_array_push(&array, i), 0);
    ASSERT_EQ(array.allocated, 9u);

    _kel_array_remove(&array, int, 1, 2);
    EXPECT_EQ(array.count, 7u);
    EXPECT_EQ(array.allocated, 9u);
    EXPECT_EQ(std::vector<int>(_kel_array_data(&array, int), _kel_array_data(&array, int) + 7),
              (std::vector<int>{0, 3, 4, 5, 6, 7, 8}));

    _kel_array_remove(&array, int, 6, 1);
    EXPECT_EQ(array.count, 6u);
    EXPECT_EQ(array.allocated, 9u); // 6 > 9 / 2

    _kel_array_remove(&array, int, 0, 2);
    EXPECT_EQ(array.count, 4u);
    EXPECT_EQ(array.allocated, 4u); // 4 <= 9 / 2: fitted
    EXPECT_EQ(std::vector<int>(_kel_array_data(&array, int), _kel_array_data(&array, int) + 4),
              (std::vector<int>{4, 5, 6, 7}));

    // Removing the last elements frees the storage as well, back to the state of a new array.
    _kel_array_remove(&array, int, 0, 4);
    EXPECT_EQ(array.count, 0u);
    EXPECT_EQ(array.allocated, 0u);
    EXPECT_EQ(array.values, nullptr);
}

TEST_F(ArrayTest, ReleaseEmpties)
{
    int v = 1;
    ASSERT_EQ(_kel_array_push(&array, v), 0);
    // TearDown() releases the same array again, so a release has to leave it in a state that can
    // be released once more.
    _kel_array_release_(&array);
    EXPECT_EQ(array.values, nullptr);
    EXPECT_EQ(array.allocated, 0u);
    EXPECT_EQ(array.count, 0u);
}

TEST_F(ArrayTest, ImpossibleSizeIsMemoryErrorAndLeavesArray)
{
    kel_error_mask(KEL_ERROR_MEMORY);
    int v = 7;
    ASSERT_EQ(_kel_array_push(&array, v), 0);
    void *values = array.values;
    // Here the size in bytes overflows: 8 times SIZE_MAX / 4 is about twice SIZE_MAX. In the next
    // call 1 + (SIZE_MAX - 1) is exactly SIZE_MAX, so nothing wraps, but no such block can be
    // allocated.
    EXPECT_EQ(_kel_array_expand_(&array, 8, SIZE_MAX / 4), KEL_ERROR_MEMORY);
    EXPECT_EQ(_kel_array_expand_(&array, 1, SIZE_MAX - 1), KEL_ERROR_MEMORY);
    EXPECT_STREQ(kel_error_last_message(), "Memory error");
    kel_error_unmask();
    // A failed expansion must keep the old storage, or the value already pushed would be lost.
    EXPECT_EQ(array.values, values);
    EXPECT_EQ(array.allocated, 4u);
    EXPECT_EQ(array.count, 1u);
    EXPECT_EQ(_kel_array_get(&array, int, 0), 7);
}

} // namespace
