// SPDX-License-Identifier: MIT
/*
 * Intrusive hash table: fixed buckets, each a circular singly linked list through its
 * sentinel.
 */

#include <cstdlib>

#include <libkel/common.h>
#include <libkel/htable.h>

// Keeps caller-owned links in circular bucket lists. Initialisation comes first, since adding goes
// through the sentinels allocated here; removal needs only the element itself, because following
// the circle leads back to its predecessor.
int _kel_htable_init(kel_htable *table, unsigned int size)
{
    kel_htable_head *heads = nullptr;
    if (size) {
        heads = static_cast<kel_htable_head *>(calloc(size, sizeof(*heads)));
        if (!heads)
            return kel_error(KEL_ERROR_MEMORY, nullptr);
    }

    table->size = size;
    table->heads = heads;
    for (unsigned int i = 0; i < size; i++) {
        heads[i].next = &heads[i];
        // A sentinel carries its bucket index, so that a head inserted right after it still
        // belongs to that bucket.
        heads[i].key = i;
    }
    return 0;
}

void _kel_htable_release(kel_htable *table)
{
    free(table->heads);
    table->heads = nullptr;
    table->size = 0;
}

void _kel_htable_clear(kel_htable *table)
{
    // Elements keep their old next links, so none may go to _kel_htable_remove() afterwards: its
    // walk would never meet the element.
    for (uint32_t i = 0; i < table->size; i++)
        table->heads[i].next = &table->heads[i];
}

kel_htable_head *_kel_htable_get_head(kel_htable *table, uint32_t key)
{
    return &table->heads[key % table->size];
}

void _kel_htable_add(kel_htable *table, uint32_t key, kel_htable_head *head)
{
    kel_htable_head *sentinel = _kel_htable_get_head(table, key);
    head->key = key;
    head->next = sentinel->next;
    sentinel->next = head;
}

void _kel_htable_insert(kel_htable_head *prev, kel_htable_head *head)
{
    head->key = prev->key;
    head->next = prev->next;
    prev->next = head;
}

void _kel_htable_remove(kel_htable_head *head)
{
    // A null next marks an unlinked element, which makes a second removal harmless.
    if (!head->next)
        return;

    kel_htable_head *prev = head->next;
    // Without back links, the predecessor is found by going round from the successor; for a lone
    // element it is the sentinel, which then links to itself again.
    while (prev->next != head)
        prev = prev->next;
    prev->next = head->next;
    head->next = nullptr;
}

uint32_t _kel_htable_hash_str(const char *str)
{
    uint32_t hash = 0;
    // Bytes are read as unsigned, so the hash does not depend on the signedness of char: "ab"
    // gives 97 * 101 + 98 = 9895.
    for (const unsigned char *c = reinterpret_cast<const unsigned char *>(str); *c; c++)
        hash = hash * 101 + *c;
    return hash;
}
