// SPDX-License-Identifier: MIT
/**
 * @file
 * Device access library: error reporting, logging, version and time.
 *
 * Every fallible call of the library returns an int: 0 or a positive count on success, one of
 * the negative kel_error_code values on failure. The function that detects a failure reports
 * it exactly once by returning kel_error(), which stores the text as the calling thread's last
 * error message and hands it to the log handler (unless the code is masked in that thread).
 * Callers further up only pass the code on.
 *
 * Messages are formatted into fixed 512-byte buffers (at most 511 characters, longer texts are
 * cut); nothing on the error or log path allocates.
 */

#ifndef LIBKEL_COMMON_H
#define LIBKEL_COMMON_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
/** Lets the compiler check printf-style formats; fmt and first are 1-based positions. */
#define KEL_PRINTF_FORMAT(fmt, first) __attribute__((__format__(__printf__, fmt, first)))
#else
#define KEL_PRINTF_FORMAT(fmt, first)
#endif

#if defined(__GNUC__) || defined(__clang__)
/** Marks the library's public functions: exported from the shared library, whose other
    symbols stay hidden. */
#define KEL_API __attribute__((__visibility__("default")))
#else
#define KEL_API
#endif

/** Version of the library: major * 10000 + minor * 100 + patch. */
#define KEL_VERSION 900
/** Version of the library as text. */
#define KEL_VERSION_STRING "0.9.0"

/** Size of every message buffer of the library, terminating zero included. */
#define KEL_MESSAGE_SIZE 512

/**
 * Error codes, with their default messages. A code of 0 or more reads "Success"; a code below
 * -6 reads "Unknown error".
 */
typedef enum kel_error_code {
    KEL_ERROR_MEMORY = -1,    /**< "Memory error" */
    KEL_ERROR_NOT_FOUND = -2, /**< "Not found" */
    KEL_ERROR_ACCESS = -3,    /**< "Permission error" */
    KEL_ERROR_IO = -4,        /**< "I/O error" */
    KEL_ERROR_PARSE = -5,     /**< "Parse error" */
    KEL_ERROR_SYSTEM = -6     /**< "System error" */
} kel_error_code;

/** Log levels; a lower number is more severe. */
typedef enum kel_log_level {
    KEL_LOG_ERROR = 0,   /**< An error, reported through kel_error(). */
    KEL_LOG_WARNING = 1, /**< A warning. */
    KEL_LOG_DEBUG = 2    /**< A debug line. */
} kel_log_level;

/**
 * Log handler: receives every error (level KEL_LOG_ERROR and the failing code) and every log
 * line (code 0). The handler may be called from any thread, including the library's HID
 * reader threads.
 *
 * @param level The level of the line.
 * @param err   The failing code of an error, 0 for any other line.
 * @param msg   The text, without a trailing newline and at most 511 characters; valid only
 *              during the call.
 * @param udata The pointer given to kel_log_set_handler().
 */
typedef void (*kel_log_handler_func)(kel_log_level level, int err, const char *msg, void *udata);

/**
 * Reports a failure and returns @p code unchanged (report and return in one step).
 *
 * The message becomes the calling thread's last error message; unless @p code is masked in the
 * calling thread (kel_error_mask()), it is then passed to the log handler with KEL_LOG_ERROR
 * and @p code.
 *
 * @param code The error code to report, normally a negative kel_error_code.
 * @param fmt  A printf-style format for the message (cut at 511 characters), or null for the
 *             default message of @p code.
 * @param ...  The arguments of @p fmt.
 * @return @p code.
 */
KEL_API int kel_error(int code, const char *fmt, ...) KEL_PRINTF_FORMAT(2, 3);

/**
 * The calling thread's last error message.
 *
 * @return The text ("" before the thread's first error), valid until the same thread reports
 *         its next error.
 */
KEL_API const char *kel_error_last_message(void);

/**
 * Pushes @p code on the calling thread's mask stack: errors with that (negative) code are
 * still returned and remembered as the last message, but no longer logged. Pair every call
 * with one kel_error_unmask() around a short sequence of calls; the stack holds 32 codes and
 * neither overflow nor underflow is checked.
 *
 * @param code The error code to mask.
 */
KEL_API void kel_error_mask(int code);

/** Pops the code pushed last by kel_error_mask() in the calling thread. */
KEL_API void kel_error_unmask(void);

/**
 * Whether @p code is masked in the calling thread.
 *
 * @param code The error code to test.
 * @return True when @p code is negative and present in the calling thread's mask stack.
 */
KEL_API bool kel_error_is_masked(int code);

/**
 * Replaces the process-wide log handler and its user pointer (initially
 * kel_log_default_handler() and null). Not synchronised: set it before other threads use the
 * library.
 *
 * @param handler The new handler; null restores the default.
 * @param udata   The pointer handed to every call of @p handler.
 */
KEL_API void kel_log_set_handler(kel_log_handler_func handler, void *udata);

/**
 * Formats a log line (cut at 511 characters) and passes it to the handler with error code 0.
 *
 * @param level The level of the line.
 * @param fmt   A printf-style format.
 * @param ...   The arguments of @p fmt.
 */
KEL_API void kel_log(kel_log_level level, const char *fmt, ...) KEL_PRINTF_FORMAT(2, 3);

/**
 * The initial handler: writes @p msg and a newline to standard error. Debug lines are written
 * only when the environment variable LIBKEL_DEBUG is present (any value, even empty).
 *
 * @param level The level of the line.
 * @param err   The failing code of an error, 0 for any other line (not printed).
 * @param msg   The text.
 * @param udata Ignored.
 */
KEL_API void kel_log_default_handler(kel_log_level level, int err, const char *msg, void *udata);

/**
 * The library version.
 *
 * @return KEL_VERSION (900).
 */
KEL_API uint32_t kel_version(void);

/**
 * The library version as text.
 *
 * @return KEL_VERSION_STRING ("0.9.0").
 */
KEL_API const char *kel_version_string(void);

/**
 * Milliseconds of the monotonic clock.
 *
 * @return The current time, from an arbitrary origin; only differences matter.
 */
KEL_API uint64_t kel_millis(void);

/**
 * The running kernel's version, from the release field of uname(): its first three numbers
 * (parsed as "%u.%u.%u", a field that does not parse counts as 0) as major × 10000 +
 * minor × 100 + patch. Read on the first call and cached; thread-safe. A Linux release such
 * as "6.1.0-18-amd64" gives 60100.
 *
 * @return The version; 0 when the release cannot be read.
 */
KEL_API uint32_t kel_darwin_version(void);

/**
 * The time left of a wait that began at @p start. Blocking calls take @p start once and pass
 * kel_adjust_timeout(timeout, start) to every wait, retries included, so that retries never
 * extend the total time.
 *
 * @param timeout The whole wait, in milliseconds; negative for no limit.
 * @param start   A kel_millis() value taken when the wait began.
 * @return The milliseconds left: -1 when @p timeout is negative (no limit), 0 once the time
 *         is up.
 */
KEL_API int kel_adjust_timeout(int timeout, uint64_t start);

#ifdef __cplusplus
}
#endif

#endif
