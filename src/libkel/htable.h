// SPDX-License-Identifier: MIT
/*
 * Intrusive hash table with a fixed number of buckets, used inside the device and board
 * libraries (not installed; each library carries its own hidden copy of the code).
 *
 * Each element embeds a kel_htable_head; the table links heads and never allocates or frees
 * elements. An element belongs to bucket key % size. Each bucket is a circular singly linked
 * list that starts and ends at its sentinel (an empty bucket's sentinel links to itself);
 * within a bucket elements appear newest first. The table never resizes. There is no lock:
 * the owner serialises access.
 *
 * Iterating every element (an element may be unlinked inside the body, because the next link
 * is read before the body runs; break only leaves the current bucket):
 *
 * @code
 *     _kel_htable_foreach(cur, &table) {
 *         my_record *rec = _kel_container_of(cur, my_record, hnode);
 *         ...
 *     }
 * @endcode
 *
 * Iterating one bucket:
 *
 * @code
 *     kel_htable_head *sentinel = _kel_htable_get_head(&table, key);
 *     for (kel_htable_head *cur = sentinel->next; cur != sentinel; cur = cur->next) ...
 * @endcode
 */

#ifndef LIBKEL_HTABLE_H
#define LIBKEL_HTABLE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** The link that each element of a table embeds; also a bucket's sentinel. */
typedef struct kel_htable_head {
    /** The following head of the bucket (the sentinel after the last element); null when the
     * element is not linked. */
    struct kel_htable_head *next;
    /** Hash key of the element; a sentinel holds its bucket index. */
    uint32_t key;
} kel_htable_head;

/** An intrusive hash table with a fixed number of buckets (see above). */
typedef struct kel_htable {
    /** Number of buckets, fixed at initialisation. */
    uint32_t size;
    /** The size bucket sentinels. */
    kel_htable_head *heads;
} kel_htable;

/* Allocates size buckets, all empty. A size of 0 gives a table without buckets (nothing can be
 * added). Returns 0 or KEL_ERROR_MEMORY (reported). */
int _kel_htable_init(kel_htable *table, unsigned int size);
/* Frees the sentinels (not the elements); the table is then empty and without buckets. */
void _kel_htable_release(kel_htable *table);
/* Empties every bucket; the unlinked elements are not touched. */
void _kel_htable_clear(kel_htable *table);

/* The sentinel of bucket key % size. The table must have at least one bucket. */
kel_htable_head *_kel_htable_get_head(kel_htable *table, uint32_t key);
/* Sets head->key and links head at the front of its bucket. */
void _kel_htable_add(kel_htable *table, uint32_t key, kel_htable_head *head);
/* Links head right after prev (an element, or a sentinel, whose key is its bucket index), giving
 * head prev's key. */
void _kel_htable_insert(kel_htable_head *prev, kel_htable_head *head);
/* Unlinks head from its bucket (linear in the bucket's length) and sets head->next to null. */
void _kel_htable_remove(kel_htable_head *head);

/* Hash of a text: h = h * 101 + c for each byte, unsigned 32-bit, terminating zero excluded. */
uint32_t _kel_htable_hash_str(const char *str);

/* The record that embeds head as its member. */
#define _kel_container_of(head, Type, member) ((Type *)((char *)(head)-offsetof(Type, member)))

/* Walks every element, bucket by bucket in index order, newest first within a bucket. */
#define _kel_htable_foreach(cur, table)                                                         \
    for (uint32_t _kel_bucket_ = 0; _kel_bucket_ < (table)->size; _kel_bucket_++)               \
        for (kel_htable_head *cur = (table)->heads[_kel_bucket_].next, *_kel_next_ = cur->next; \
             cur != &(table)->heads[_kel_bucket_]; cur = _kel_next_, _kel_next_ = cur->next)

#ifdef __cplusplus
}
#endif

#endif
