// SPDX-License-Identifier: MIT
/*
 * Growable array of fixed-size values, used inside the device and board libraries (not
 * installed; each library carries its own hidden copy of the code).
 *
 * A kel_array is used by value inside its owner and typed by its user: every operation takes
 * the size of one value. A zero-filled kel_array is a valid empty array. Capacity grows by
 * half, starting at 4 (4, 6, 9, 13, 19, 28, 42, ...); a removal that leaves the array at most
 * half full fits the storage to the values in use. Slots that were never used read as zero.
 * There is no lock: the owner serialises access.
 *
 * Typical use, for an array of pointers:
 *
 * @code
 *     kel_array boards = {0};
 *     orb_board *board = ...;
 *     if (_kel_array_push(&boards, board) < 0) ...
 *     orb_board *first = _kel_array_get(&boards, orb_board *, 0);
 *     _kel_array_remove(&boards, orb_board *, 0, 1);
 *     _kel_array_release_(&boards);
 * @endcode
 */

#ifndef LIBKEL_ARRAY_H
#define LIBKEL_ARRAY_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/** A growable array, used by value (see above). */
typedef struct kel_array {
    /** Storage of allocated values, null when nothing is allocated. */
    void *values;
    /** Capacity, in values. */
    size_t allocated;
    /** Number of values in use, never above allocated. */
    size_t count;
} kel_array;

/*
 * Makes room for need more values after count. Returns 0, or KEL_ERROR_MEMORY (reported,
 * array unchanged). Does nothing when allocated - count >= need.
 */
int _kel_array_expand_(kel_array *array, size_t value_size, size_t need);

/* Appends the value_size bytes at value (expand by one, copy, increment count). Returns 0 or
 * KEL_ERROR_MEMORY (array unchanged). */
int _kel_array_push_(kel_array *array, size_t value_size, const void *value);

/*
 * Removes n values starting at offset (offset + n must not exceed count): the following values
 * move down, count drops by n, and the storage is fitted to count when count <= allocated / 2
 * afterwards (freed when count is 0).
 */
void _kel_array_remove_(kel_array *array, size_t value_size, size_t offset, size_t n);

/* Fits the storage to count: freed when count is 0; when reallocation fails the array stays as
 * it was (no error is reported). */
void _kel_array_shrink_(kel_array *array, size_t value_size);

/* Frees the storage and empties the array (values null, allocated and count 0). */
void _kel_array_release_(kel_array *array);

/* Typed helpers. value must be an lvalue of the element type. */
#define _kel_array_push(array, value) _kel_array_push_((array), sizeof(value), &(value))
#define _kel_array_remove(array, Type, offset, n) \
    _kel_array_remove_((array), sizeof(Type), (offset), (n))
#define _kel_array_expand(array, Type, need) _kel_array_expand_((array), sizeof(Type), (need))
#define _kel_array_shrink(array, Type)       _kel_array_shrink_((array), sizeof(Type))
/* The value at index i (an lvalue of Type); i must be below count. */
#define _kel_array_get(array, Type, i) (((Type *)(array)->values)[(i)])
/* Pointer to the first value, as Type *. */
#define _kel_array_data(array, Type) ((Type *)(array)->values)

#ifdef __cplusplus
}
#endif

#endif
