// SPDX-License-Identifier: MIT
/*
 * The board library's chief header compiles as C11 and brings every public liborb header:
 * this program uses a few functions of each from plain C.
 */

#include <liborb/board.h>

#include <stdio.h>
#include <string.h>

// Calls a few functions from each part of the library and counts the results that differ from what
// is expected. A failed CHECK prints its condition and adds to this counter without stopping, so
// one run reports each broken check it meets. The message handler, the error mask and the last
// error are library state that carries over from one check to the next, so the order of the error
// checks matters. main turns the counter into the exit status.
static int failures;

// The do/while wrapper makes the macro a single statement, so it takes a semicolon and works in an
// unbraced if.
#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            failures++;                                                              \
        }                                                                            \
    } while (0)

static unsigned int logs;

static void count_logs(const orb_message_data *msg, void *udata)
{
    (void)udata;
    if (msg->type == ORB_MESSAGE_LOG)
        logs++;
}

int main(void)
{
    CHECK(strcmp(orb_version_string(), "0.8.7") == 0);

    /* Errors and messages. */
    orb_message_redirect(count_logs, NULL);
    CHECK(orb_error(ORB_ERROR_NOT_FOUND, NULL) == ORB_ERROR_NOT_FOUND);
    CHECK(strcmp(orb_error_last_message(), "Not found") == 0);
    orb_error_mask(ORB_ERROR_IO);
    CHECK(orb_error(ORB_ERROR_IO, "masked") == ORB_ERROR_IO);
    orb_error_unmask();
    // Of the two errors above, the masked one returns its code but never reaches count_logs, so
    // the count is 1.
    CHECK(logs == 1);
    orb_message_redirect(orb_message_default_handler, NULL);

    /* Models and capabilities. */
    CHECK(orb_models_find("Teensy 3.2") == ORB_MODEL_TEENSY32);
    CHECK(orb_model_is_real(ORB_MODEL_TEENSY32));
    CHECK(!orb_model_is_real(ORB_MODEL_TEENSY));
    CHECK(strcmp(orb_board_capability_get_name(ORB_BOARD_CAPABILITY_REBOOT), "reboot") == 0);
    orb_usb_id ids[1];
    // The result is larger than the capacity of 1, so it cannot be read as the number of entries
    // stored.
    CHECK(orb_models_get_usb_ids(ids, 1) > 1 && ids[0].vid == 0x16C0);

    /* Firmware records. */
    orb_firmware *fw = NULL;
    CHECK(orb_firmware_new("/tmp/blink.hex", &fw) == 0);
    if (fw) {
        CHECK(strcmp(fw->name, "blink.hex") == 0);
        CHECK(orb_firmware_identify(fw, NULL, 0) == 0);
        orb_firmware_unref(fw);
    }

    /* System services. */
    orb_descriptor_set set;
    orb_descriptor_set_clear(&set);
    CHECK(orb_poll(&set, 0) == 0);
    CHECK(orb_adjust_timeout(-1, orb_millis()) == -1);

    /* Tasks and pools. */
    orb_pool *pool = NULL;
    CHECK(orb_pool_new(&pool) == 0);
    CHECK(orb_pool_get_max_threads(pool) == 16);
    orb_pool_free(pool);

    /* Board task flags and limits. */
    CHECK(ORB_UPLOAD_WAIT == 1 && ORB_UPLOAD_NORESET == 2 && ORB_UPLOAD_NOCHECK == 4);
    CHECK(ORB_UPLOAD_MAX_FIRMWARES == 256);
    // These calls return nothing to check: they pass if null is accepted without a crash.
    orb_board_unref(NULL);
    orb_board_interface_unref(NULL);
    orb_board_interface_close(NULL);

    if (failures)
        fprintf(stderr, "%d failure(s)\n", failures);
    return failures ? 1 : 0;
}
