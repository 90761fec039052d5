// SPDX-License-Identifier: MIT
/*
 * Error reporting, logging, version and time.
 *
 * The error and log paths format into fixed stack buffers and allocate nothing, so they stay
 * usable when memory runs out. The last error message and the mask stack are per thread; the
 * handler is a plain process-wide pair, set before other threads start.
 */

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <sys/utsname.h>

#include <libkel/common.h>

#include "platform_priv.h"

namespace
{

constexpr unsigned int mask_capacity = 32;

struct thread_errors {
    char last_message[KEL_MESSAGE_SIZE];
    int mask[mask_capacity];
    unsigned int mask_count;
};

thread_local thread_errors errors;

kel_log_handler_func log_handler = kel_log_default_handler;
void *log_handler_udata = nullptr;

bool is_masked_here(int code)
{
    if (code >= 0)
        return false;
    unsigned int count = errors.mask_count < mask_capacity ? errors.mask_count : mask_capacity;
    for (unsigned int i = 0; i < count; i++) {
        if (errors.mask[i] == code)
            return true;
    }
    return false;
}

// Formats into a KEL_MESSAGE_SIZE buffer, cut at 511 characters; a format that fails leaves
// an empty message.
KEL_PRINTF_FORMAT(2, 0) void format_message(char *buf, const char *fmt, va_list ap)
{
    if (vsnprintf(buf, KEL_MESSAGE_SIZE, fmt, ap) < 0)
        buf[0] = 0;
}

} // namespace

static const char *_kel_error_default_message(int code)
{
    if (code >= 0)
        return "Success";

    switch (static_cast<kel_error_code>(code)) {
    case KEL_ERROR_MEMORY:
        return "Memory error";
    case KEL_ERROR_NOT_FOUND:
        return "Not found";
    case KEL_ERROR_ACCESS:
        return "Permission error";
    case KEL_ERROR_IO:
        return "I/O error";
    case KEL_ERROR_PARSE:
        return "Parse error";
    case KEL_ERROR_SYSTEM:
        return "System error";
    }
    return "Unknown error";
}

int kel_error(int code, const char *fmt, ...)
{
    char buf[KEL_MESSAGE_SIZE];

    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        format_message(buf, fmt, ap);
        va_end(ap);
    } else {
        snprintf(buf, sizeof(buf), "%s", _kel_error_default_message(code));
    }

    memcpy(errors.last_message, buf, sizeof(buf));

    if (is_masked_here(code))
        return code;

    log_handler(KEL_LOG_ERROR, code, buf, log_handler_udata);
    return code;
}

const char *kel_error_last_message(void)
{
    return errors.last_message;
}

void kel_error_mask(int code)
{
    // Callers pair mask and unmask and never nest deeper than the stack; staying inside the
    // array on misuse costs nothing.
    if (errors.mask_count < mask_capacity)
        errors.mask[errors.mask_count] = code;
    errors.mask_count++;
}

void kel_error_unmask(void)
{
    if (errors.mask_count > 0)
        errors.mask_count--;
}

bool kel_error_is_masked(int code)
{
    return is_masked_here(code);
}

void kel_log_set_handler(kel_log_handler_func handler, void *udata)
{
    log_handler = handler ? handler : kel_log_default_handler;
    log_handler_udata = udata;
}

void kel_log(kel_log_level level, const char *fmt, ...)
{
    char buf[KEL_MESSAGE_SIZE];

    va_list ap;
    va_start(ap, fmt);
    format_message(buf, fmt, ap);
    va_end(ap);

    log_handler(level, 0, buf, log_handler_udata);
}

void kel_log_default_handler(kel_log_level level, int err, const char *msg, void *udata)
{
    (void)err;
    (void)udata;

    if (level == KEL_LOG_DEBUG && !getenv("LIBKEL_DEBUG"))
        return;

    // One call, so that a line of another thread (a HID reader) cannot land between the text
    // and its newline.
    fprintf(stderr, "%s\n", msg);
}

uint32_t kel_version(void)
{
    return KEL_VERSION;
}

const char *kel_version_string(void)
{
    return KEL_VERSION_STRING;
}

uint32_t _kel_kernel_version_from_release(const char *release)
{
    unsigned int major = 0, minor = 0, patch = 0;
    sscanf(release, "%u.%u.%u", &major, &minor, &patch);
    return major * 10000 + minor * 100 + patch;
}

uint32_t kel_darwin_version(void)
{
    // Initialised once, by whichever thread comes first.
    static const uint32_t version = [] {
        struct utsname name;
        return uname(&name) == 0 ? _kel_kernel_version_from_release(name.release) : 0u;
    }();
    return version;
}

uint64_t kel_millis(void)
{
    struct timespec ts;
    // CLOCK_MONOTONIC cannot fail with a valid pointer; its unit is already nanoseconds.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

int kel_adjust_timeout(int timeout, uint64_t start)
{
    if (timeout < 0)
        return -1;

    uint64_t now = kel_millis();
    uint64_t end = start + static_cast<uint64_t>(timeout);
    if (end < now)
        return 0;
    // A start in the future must not turn into a wait longer than asked for.
    uint64_t left = end - now;
    return left > static_cast<uint64_t>(timeout) ? timeout : static_cast<int>(left);
}
