// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include <libkel/htable.h>

namespace
{

// Checks the order, the keys and the removal rules of a hash table whose links are embedded in the
// caller's own structs. Tests put items on the stack, link them by key, and compare the IDs that
// walk() collects with an exact sequence. The fixture's table has 4 buckets, so a key's bucket is
// its remainder modulo 4, and keys are chosen to collide on purpose.
struct item {
    int id;
    kel_htable_head hnode;
};

// The table hands out the embedded heads; _kel_container_of steps back from hnode to the item
// around it. The result keeps the table's iteration order.
std::vector<int> walk(kel_htable *table)
{
    std::vector<int> ids;
    _kel_htable_foreach(cur, table)
    {
        ids.push_back(_kel_container_of(cur, item, hnode)->id);
    }
    return ids;
}

class HtableTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(_kel_htable_init(&table, 4), 0); }
    void TearDown() override { _kel_htable_release(&table); }
    kel_htable table = {};
};

// The hash starts at 0 and takes h * 101 + byte for each character, so "ab" gives 97 * 101 + 98 =
// 9895.
TEST(HtableHash, StringHash)
{
    EXPECT_EQ(_kel_htable_hash_str(""), 0u);
    EXPECT_EQ(_kel_htable_hash_str("a"), 97u);
    EXPECT_EQ(_kel_htable_hash_str("ab"), 97u * 101 + 98);
    // A signed char would contribute -1 here and wrap to 4294967295.
    EXPECT_EQ(_kel_htable_hash_str("\xff"), 255u); // bytes are unsigned
    // Unsigned 32-bit wrap-around.
    uint32_t h = 0;
    // The running value passes 32 bits by the fifth character, so the wrap-around is really
    // exercised.
    for (const char *c = "0123456789abcdef0123"; *c; c++)
        h = h * 101u + static_cast<unsigned char>(*c);
    EXPECT_EQ(_kel_htable_hash_str("0123456789abcdef0123"), h);
}

TEST_F(HtableTest, BucketsInIndexOrderNewestFirst)
{
    EXPECT_TRUE(walk(&table).empty());
    // An empty bucket is a sentinel that points to itself.
    for (uint32_t i = 0; i < table.size; i++)
        EXPECT_EQ(table.heads[i].next, &table.heads[i]);

    // Keys 2 and 6 land in bucket 2, 5 and 9 in bucket 1.
    item items[] = {{2, {}}, {5, {}}, {9, {}}, {6, {}}};
    for (item &it : items)
        _kel_htable_add(&table, static_cast<uint32_t>(it.id), &it.hnode);
    // Bucket 1 comes before bucket 2, and within each the later addition leads: 9 before 5, 6
    // before 2.
    EXPECT_EQ(walk(&table), (std::vector<int>{9, 5, 6, 2}));
    EXPECT_EQ(items[2].hnode.key, 9u);

    // Key 13 was not added. The lookup just maps it to bucket 13 % 4 = 1 and returns the sentinel.
    kel_htable_head *bucket = _kel_htable_get_head(&table, 13);
    EXPECT_EQ(bucket, &table.heads[1]);
    EXPECT_EQ(bucket->next, &items[2].hnode);
}

TEST_F(HtableTest, RemoveAnywhereAndDuringIteration)
{
    // Keys 1, 5, 9 and 13 share bucket 1, which gives it a first, a middle and a last node to
    // remove.
    item items[] = {{1, {}}, {5, {}}, {9, {}}, {13, {}}, {2, {}}};
    for (item &it : items)
        _kel_htable_add(&table, static_cast<uint32_t>(it.id), &it.hnode);
    ASSERT_EQ(walk(&table), (std::vector<int>{13, 9, 5, 1, 2}));

    _kel_htable_remove(&items[1].hnode); // middle
    EXPECT_EQ(items[1].hnode.next, nullptr);
    _kel_htable_remove(&items[3].hnode); // first of its bucket
    _kel_htable_remove(&items[0].hnode); // last of its bucket
    EXPECT_EQ(walk(&table), (std::vector<int>{9, 2}));

    // Removal sets the node's next to null, so the loop has to fetch the following node before its
    // body runs.
    _kel_htable_foreach(cur, &table)
    {
        _kel_htable_remove(cur);
    }
    EXPECT_TRUE(walk(&table).empty());
    for (uint32_t i = 0; i < table.size; i++)
        EXPECT_EQ(table.heads[i].next, &table.heads[i]);
}

// Inserting after a node places the new one right behind it and copies its key. Keys 7 and 11
// share bucket 3, where b leads a, so c lands between them.
TEST_F(HtableTest, InsertTakesPrevKey)
{
    item a = {1, {}}, b = {2, {}}, c = {3, {}};
    _kel_htable_add(&table, 7, &a.hnode);
    _kel_htable_add(&table, 11, &b.hnode);
    _kel_htable_insert(&b.hnode, &c.hnode);
    EXPECT_EQ(c.hnode.key, 11u);
    EXPECT_EQ(walk(&table), (std::vector<int>{2, 3, 1}));

    // After a sentinel the head still belongs to that bucket.
    item d = {4, {}};
    // Key 6 selects bucket 2, which is walked before bucket 3, so d comes first.
    _kel_htable_insert(_kel_htable_get_head(&table, 6), &d.hnode);
    EXPECT_EQ(d.hnode.key % table.size, 2u);
    EXPECT_EQ(walk(&table), (std::vector<int>{4, 2, 3, 1}));
}

TEST_F(HtableTest, ClearEmptiesEveryBucket)
{
    item items[] = {{1, {}}, {2, {}}, {3, {}}};
    for (item &it : items)
        _kel_htable_add(&table, static_cast<uint32_t>(it.id), &it.hnode);
    _kel_htable_clear(&table);
    EXPECT_TRUE(walk(&table).empty());
    // A cleared table is usable again.
    _kel_htable_add(&table, 3, &items[2].hnode);
    EXPECT_EQ(walk(&table), (std::vector<int>{3}));
}

// With no buckets there is no sentinel to visit, so walking and clearing have to cope with zero
// loop rounds.
TEST(HtableEmpty, ZeroBuckets)
{
    kel_htable table = {};
    ASSERT_EQ(_kel_htable_init(&table, 0), 0);
    EXPECT_EQ(table.size, 0u);
    EXPECT_TRUE(walk(&table).empty());
    _kel_htable_clear(&table);
    _kel_htable_release(&table);
}

} // namespace
