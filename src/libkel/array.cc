// SPDX-License-Identifier: MIT
/*
 * Growable array of fixed-size values: capacity grows by half starting at 4, shrinks to fit on
 * a removal that leaves it at most half full.
 */

#include <cstdlib>
#include <cstring>

#include <libkel/array.h>
#include <libkel/common.h>

int _kel_array_expand_(kel_array *array, size_t value_size, size_t need)
{
    if (array->allocated - array->count >= need)
        return 0;

    // Capacities run 4, 6, 9, 13, 19, 28, ...; a request that cannot be expressed in bytes is
    // a memory error, not a wrapped size.
    size_t capacity = 4;
    while (capacity < array->count || capacity - array->count < need) {
        if (capacity > SIZE_MAX - capacity / 2)
            return kel_error(KEL_ERROR_MEMORY, nullptr);
        capacity += capacity / 2;
    }
    if (value_size && capacity > SIZE_MAX / value_size)
        return kel_error(KEL_ERROR_MEMORY, nullptr);
    void *values = realloc(array->values, capacity * value_size);
    if (!values)
        return kel_error(KEL_ERROR_MEMORY, nullptr);
    memset(static_cast<char *>(values) + array->allocated * value_size, 0,
           (capacity - array->allocated) * value_size);

    array->values = values;
    array->allocated = capacity;
    return 0;
}

int _kel_array_push_(kel_array *array, size_t value_size, const void *value)
{
    int r = _kel_array_expand_(array, value_size, 1);
    if (r < 0)
        return r;

    memcpy(static_cast<char *>(array->values) + array->count * value_size, value, value_size);
    array->count++;
    return 0;
}

void _kel_array_remove_(kel_array *array, size_t value_size, size_t offset, size_t n)
{
    if (offset >= array->count || !n)
        return;
    if (n > array->count - offset)
        n = array->count - offset;

    char *values = static_cast<char *>(array->values);
    memmove(values + offset * value_size, values + (offset + n) * value_size,
            (array->count - offset - n) * value_size);
    array->count -= n;
    // Zero the vacated tail so that slots past count keep reading as zero.
    memset(values + array->count * value_size, 0, n * value_size);

    if (array->count <= array->allocated / 2)
        _kel_array_shrink_(array, value_size);
}

void _kel_array_shrink_(kel_array *array, size_t value_size)
{
    if (!array->count) {
        free(array->values);
        array->values = nullptr;
        array->allocated = 0;
        return;
    }

    void *values = realloc(array->values, array->count * value_size);
    if (!values)
        return;
    array->values = values;
    array->allocated = array->count;
}

void _kel_array_release_(kel_array *array)
{
    free(array->values);
    array->values = nullptr;
    array->allocated = 0;
    array->count = 0;
}
