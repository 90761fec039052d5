// SPDX-License-Identifier: MIT
/* The public headers, and the private array and hash table that the board library shares,
   compile as C11 and the basic calls work from C. */
#include <stdio.h>
#include <string.h>

#include <libkel/libkel.h>
#include <libkel/array.h>
#include <libkel/backend.h>
#include <libkel/htable.h>

// Runs one chain of checks in main(), where the first that fails ends the program with status 1.
// The log handler only counts its calls, so that the failed parse can be shown to log once.
static int log_calls;

static void count_log(kel_log_level level, int err, const char *msg, void *udata)
{
    (void)level;
    (void)err;
    (void)msg;
    (void)udata;
    log_calls++;
}

// Returns from the function that uses it, so it fits only functions where returning 1 means
// failure. The do/while makes it a single statement, safe under an unbraced if.
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                                \
        }                                                                            \
    } while (0)

int main(void)
{
    kel_match_spec spec = {0};
    kel_array array = {0};
    kel_htable table = {0};
    int value = 42;

    kel_log_set_handler(count_log, NULL);

    CHECK(kel_version() == 900);
    CHECK(strcmp(kel_version_string(), "0.9.0") == 0);

    CHECK(kel_match_parse("16c0:0478/hid", &spec) == 0);
    CHECK(spec.type == KEL_DEVICE_HID && spec.vid == 0x16c0 && spec.pid == 0x0478);
    CHECK(kel_match_parse("16c0", &spec) == KEL_ERROR_PARSE);
    CHECK(strcmp(kel_error_last_message(), "Malformed device match string '16c0'") == 0);
    // Covers both parses above: the valid string logged nothing, the malformed one once. Any call
    // that logs, placed earlier, changes this total.
    CHECK(log_calls == 1);

    CHECK(_kel_array_push(&array, value) == 0);
    // One push already reserves four slots, so count and allocated differ.
    CHECK(array.count == 1 && array.allocated == 4 && _kel_array_get(&array, int, 0) == 42);
    _kel_array_release_(&array);

    CHECK(_kel_htable_init(&table, 8) == 0);
    _kel_htable_release(&table);

    CHECK(kel_adjust_timeout(-1, kel_millis()) == -1);
    return 0;
}
