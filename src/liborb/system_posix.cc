// SPDX-License-Identifier: MIT
/* POSIX system services: the monotonic clock (clock_gettime), sleeping (nanosleep), waiting
 * on descriptor sets (poll, so descriptors of any number work), descriptor classification
 * (fstat, isatty) and standard directories (/proc/self/exe and the XDG base-directory
 * variables). */

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "common_priv.h"
#include "system.h"

// Provides the clock, sleeping, descriptor waits and directory lookup directly on POSIX calls,
// keeping no state between calls. orb_poll() copies the set into a pollfd array and takes one
// start time from orb_millis(), from which orb_adjust_timeout() derives the wait of each retry.
// orb_standard_get_paths() picks a helper by kind; both helpers write through build_path() into
// the caller's buffers and return a count, or -1 when a path does not fit, which becomes one
// reported error and a result of 0.
uint64_t orb_millis(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000 + (uint64_t)ts.tv_nsec / 1000000;
}

void orb_delay(unsigned int ms)
{
    // nanosleep() rejects a tv_nsec of a full second or more, hence the split: 1500 ms becomes 1 s
    // and 500000000 ns.
    struct timespec req = {.tv_sec = (time_t)(ms / 1000), .tv_nsec = (long)(ms % 1000) * 1000000};
    struct timespec rem;

    while (nanosleep(&req, &rem) < 0) {
        if (errno != EINTR) {
            char err[128];
            orb_error(ORB_ERROR_SYSTEM, "nanosleep() failed: %s",
                      _orb_strerror(errno, err, sizeof(err)));
            return;
        }
        req = rem;
    }
}

int orb_poll(const orb_descriptor_set *set, int timeout)
{
    struct pollfd pfd[ORB_DESCRIPTOR_SET_MAX];
    unsigned int count = set->count < ORB_DESCRIPTOR_SET_MAX ? set->count : ORB_DESCRIPTOR_SET_MAX;

    for (unsigned int i = 0; i < count; i++) {
        pfd[i].fd = set->desc[i];
        pfd[i].events = POLLIN;
        pfd[i].revents = 0;
    }

    uint64_t start = orb_millis();
    int r;
    do {
        // Recomputed on each retry: a 1000 ms wait interrupted after 300 ms resumes with 700,
        // while a negative timeout stays -1.
        r = poll(pfd, count, orb_adjust_timeout(timeout, start));
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        char err[128];
        return orb_error(ORB_ERROR_SYSTEM, "poll() failed: %s",
                         _orb_strerror(errno, err, sizeof(err)));
    }
    if (!r)
        return 0;

    // All entries are checked before an id is returned, so an invalid descriptor late in the set
    // fails the call even when an earlier one is readable.
    for (unsigned int i = 0; i < count; i++) {
        /* A closed or foreign descriptor would make every later wait return at once. */
        if (pfd[i].revents & POLLNVAL) {
            char err[128];
            return orb_error(ORB_ERROR_SYSTEM, "poll() failed: %s",
                             _orb_strerror(EBADF, err, sizeof(err)));
        }
    }
    for (unsigned int i = 0; i < count; i++) {
        /* Hang-up and error conditions are readable too: the next read reports them. */
        if (pfd[i].revents & (POLLIN | POLLHUP | POLLERR))
            return set->id[i];
    }
    return 0;
}

int orb_descriptor_get_modes(orb_descriptor desc)
{
    struct stat sb;
    if (fstat(desc, &sb) < 0)
        return 0;

    if (S_ISFIFO(sb.st_mode) || S_ISSOCK(sb.st_mode))
        return ORB_DESCRIPTOR_MODE_FIFO;
    if (S_ISCHR(sb.st_mode) || S_ISBLK(sb.st_mode)) {
        int modes = ORB_DESCRIPTOR_MODE_DEVICE;
        if (isatty(desc))
            modes |= ORB_DESCRIPTOR_MODE_TERMINAL;
        return modes;
    }
    if (S_ISREG(sb.st_mode))
        return ORB_DESCRIPTOR_MODE_FILE;
    return 0;
}

orb_descriptor orb_standard_get_descriptor(int stream)
{
    return stream;
}

namespace
{

/* Writes base (len bytes) and the optional "/suffix" into path; false if it does not fit. */
bool build_path(char *path, const char *base, size_t len, const char *suffix)
{
    int r;
    if (suffix) {
        r = snprintf(path, ORB_PATH_SIZE, "%.*s/%s", (int)len, base, suffix);
    } else {
        r = snprintf(path, ORB_PATH_SIZE, "%.*s", (int)len, base);
    }
    // snprintf() returns the length it needed without the terminator, so 4095 still fits and 4096
    // means the path was cut.
    return r >= 0 && r < ORB_PATH_SIZE;
}

/* The XDG rules: unset, empty or relative values count as absent. */
const char *absolute_env(const char *name)
{
    const char *value = getenv(name);
    return value && value[0] == '/' ? value : nullptr;
}

int config_paths(const char *suffix, char (*paths)[ORB_PATH_SIZE], unsigned int max)
{
    unsigned int count = 0;

    // The first buffer is written without looking at max, which relies on orb_standard_get_paths()
    // having turned away a max of 0.
    if (const char *config_home = absolute_env("XDG_CONFIG_HOME")) {
        if (!build_path(paths[count++], config_home, strlen(config_home), suffix))
            return -1;
    } else if (const char *home = getenv("HOME"); home && home[0]) {
        char base[ORB_PATH_SIZE];
        int r = snprintf(base, sizeof(base), "%s/.config", home);
        if (r < 0 || r >= (int)sizeof(base) || !build_path(paths[count++], base, r, suffix))
            return -1;
    }

    const char *dirs = getenv("XDG_CONFIG_DIRS");
    if (!dirs || !dirs[0])
        dirs = "/etc/xdg";
    // Empty and relative entries are skipped without using a buffer: "/a::b:/c" yields /a and /c.
    while (count < max && *dirs) {
        size_t len = strcspn(dirs, ":");
        if (dirs[0] == '/' && !build_path(paths[count++], dirs, len, suffix))
            return -1;
        dirs += len;
        if (*dirs == ':')
            dirs++;
    }

    return (int)count;
}

int executable_paths(const char *suffix, char (*paths)[ORB_PATH_SIZE])
{
    char exe[ORB_PATH_SIZE];
    ssize_t len = readlink("/proc/self/exe", exe, sizeof(exe));
    // readlink() truncates silently, so a completely filled buffer counts as too long; a failed
    // call just yields no path.
    if (len < 0 || len >= (ssize_t)sizeof(exe))
        return len < 0 ? 0 : -1;

    /* The directory without the trailing slash; "/" stays "/" for a binary at the root. */
    ssize_t slash = len;
    // Stops just past the last slash: "/usr/bin/orb" gives 9, hence a dirlen of 8 for "/usr/bin".
    // exe has no terminator, so build_path() depends on this length.
    while (slash > 0 && exe[slash - 1] != '/')
        slash--;
    if (!slash)
        return 0;
    size_t dirlen = slash > 1 ? (size_t)slash - 1 : 1;

    return build_path(paths[0], exe, dirlen, suffix) ? 1 : -1;
}

} // namespace

unsigned int orb_standard_get_paths(int kind, const char *suffix, char (*paths)[ORB_PATH_SIZE],
                                    unsigned int max)
{
    if (!max)
        return 0;

    int r;
    switch (kind) {
    case ORB_PATH_EXECUTABLE_DIRECTORY:
        r = executable_paths(suffix, paths);
        break;
    case ORB_PATH_CONFIG_DIRECTORY:
        r = config_paths(suffix, paths, max);
        break;
    default:
        return 0;
    }
    // Some buffers may already be filled at this point; the result of 0 tells the caller to use
    // none of them.
    if (r < 0) {
        orb_error(ORB_ERROR_SYSTEM, "Ignoring truncated path in orb_standard_get_paths()");
        return 0;
    }
    return (unsigned int)r;
}
