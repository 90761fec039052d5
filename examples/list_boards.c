// SPDX-License-Identifier: MIT
/*
 * Lists the boards present through liborb's board monitor, then follows their changes.
 *
 *     list_boards [SECONDS]
 *
 * Without an argument it prints the boards present and ends. With SECONDS it then prints
 * every board event (added, changed, disappeared, dropped) for that long, waiting on the
 * monitor's descriptors the way an event loop would. Exit code 0 on success, 1 on a
 * failure, 2 on a bad argument.
 */

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <liborb/board.h>

static void print_board(orb_board *board, const char *what)
{
    char capabilities[64] = "";

    for (int i = 0; i < ORB_BOARD_CAPABILITY_COUNT; i++) {
        if (orb_board_get_capabilities(board) & (1 << i)) {
            if (capabilities[0])
                strcat(capabilities, ",");
            strcat(capabilities, orb_board_capability_get_name(i));
        }
    }
    printf("%-11s %-24s %-14s %-12s %s\n", what, orb_board_get_tag(board),
           orb_models[orb_board_get_model(board)].name, orb_board_get_location(board),
           capabilities);
}

static int print_present(orb_board *board, orb_monitor_event event, void *udata)
{
    (void)event;
    (void)udata;
    print_board(board, "present");
    return 0;
}

static int print_event(orb_board *board, orb_monitor_event event, void *udata)
{
    static const char *const names[] = {"added", "changed", "disappeared", "dropped"};

    (void)udata;
    print_board(board, names[event]);
    return 0;
}

/* Refreshes the monitor whenever one of its descriptors is readable, until time is up. */
static int follow(orb_monitor *monitor, int timeout)
{
    orb_descriptor_set set = {0};
    uint64_t start = orb_millis();
    int r;

    if ((r = orb_monitor_register_callback(monitor, print_event, NULL)) < 0)
        return r;
    orb_monitor_get_descriptors(monitor, &set, 1);
    while ((r = orb_poll(&set, orb_adjust_timeout(timeout, start))) > 0) {
        if ((r = orb_monitor_refresh(monitor)) < 0)
            return r;
        fflush(stdout);
    }
    return r;
}

/* SECONDS as a whole number from 1 to 86400, or 0 when the text is anything else. */
static long parse_seconds(const char *text)
{
    char *end;
    long seconds = strtol(text, &end, 10);

    return end != text && !*end && seconds > 0 && seconds <= 86400 ? seconds : 0;
}

int main(int argc, char **argv)
{
    long seconds = 0;
    orb_monitor *monitor;
    int r;

    if (argc > 2 || (argc == 2 && !(seconds = parse_seconds(argv[1])))) {
        fprintf(stderr, "Usage: %s [SECONDS]   (SECONDS from 1 to 86400)\n", argv[0]);
        return 2;
    }

    /* Device-library errors then reach this program as board-library messages. */
    kel_log_set_handler(orb_libkel_log_handler, NULL);

    if (orb_monitor_new(&monitor) < 0)
        return 1;
    r = orb_monitor_start(monitor);
    if (r >= 0)
        r = orb_monitor_list(monitor, print_present, NULL);
    fflush(stdout);
    if (r >= 0 && seconds)
        r = follow(monitor, (int)(seconds * 1000));
    orb_monitor_free(monitor);
    return r < 0 ? 1 : 0;
}
