// SPDX-License-Identifier: MIT
/**
 * @file
 * Board library: error codes, messages (log lines, progress, task status) and logging.
 *
 * Every fallible function of the board library returns an int: 0 or a positive count on
 * success, one of the negative orb_error_code values on failure. The function that detects
 * a failure reports it once, by returning orb_error(), which formats the text, stores it as
 * the calling thread's last error and hands a log message to the process-wide message
 * handler. Callers further up only pass the negative code on.
 *
 * All messages travel as one record, orb_message_data, through one process-wide handler
 * (orb_message_default_handler() until orb_message_redirect() replaces it). A message emitted
 * by a thread that runs a task is also delivered to that task's own message callback.
 */

#ifndef LIBORB_COMMON_H
#define LIBORB_COMMON_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <libkel/common.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
/** Lets the compiler check printf-style formats; fmt and first are 1-based positions. */
#define ORB_PRINTF_FORMAT(fmt, first) __attribute__((__format__(__printf__, fmt, first)))
#else
#define ORB_PRINTF_FORMAT(fmt, first)
#endif

#if defined(__GNUC__) || defined(__clang__)
/** Marks the library's public functions and data: exported from the shared library, whose
    other symbols stay hidden. */
#define ORB_API __attribute__((__visibility__("default")))
#else
#define ORB_API
#endif

/** Version of the board library, also returned by orb_version_string(). */
#define ORB_VERSION_STRING "0.8.7"

/**
 * Error codes. Results are plain signed ints: 0 is success, a positive value is a count or
 * an affirmative answer where a function says so, a negative value is one of these.
 */
typedef enum orb_error_code {
    ORB_ERROR_MEMORY = -1,      /**< "Memory error" */
    ORB_ERROR_PARAMETER = -2,   /**< "Incorrect parameter" */
    ORB_ERROR_UNSUPPORTED = -3, /**< "Option not supported" */
    ORB_ERROR_NOT_FOUND = -4,   /**< "Not found" */
    ORB_ERROR_EXISTS = -5,      /**< "Already exists" */
    ORB_ERROR_PERMISSION = -6,  /**< "Permission error" */
    ORB_ERROR_BUSY = -7,        /**< "Busy error" */
    ORB_ERROR_IO = -8,          /**< "I/O error" */
    ORB_ERROR_MODE = -9,        /**< "Wrong mode" */
    ORB_ERROR_TIMEOUT = -10,    /**< "Timeout error" */
    ORB_ERROR_RANGE = -11,      /**< "Out of range error" */
    ORB_ERROR_SYSTEM = -12,     /**< "System error" */
    ORB_ERROR_PARSE = -13,      /**< "Parse error" */
    ORB_ERROR_OTHER = -14,      /**< "Unknown error" */
    ORB_ERROR_CANCELLED = -15   /**< "Cancelled": the task was asked to stop (orb_task_cancel) */
} orb_error_code;

/**
 * Log levels; a lower number is more severe. The default handler prints info lines on
 * standard output and the other levels on standard error.
 */
typedef enum orb_log_level {
    ORB_LOG_ERROR = 0,   /**< An error, reported through orb_error(). */
    ORB_LOG_WARNING = 1, /**< A warning. */
    ORB_LOG_INFO = 2,    /**< A line of information. */
    ORB_LOG_DEBUG = 3    /**< A debug line. */
} orb_log_level;

/** Kinds of messages; the kind selects the payload of orb_message_data. */
typedef enum orb_message_type {
    ORB_MESSAGE_LOG = 0,      /**< A log line (orb_message_log). */
    ORB_MESSAGE_PROGRESS = 1, /**< Progress of an action (orb_message_progress). */
    ORB_MESSAGE_STATUS = 2,   /**< A task's new status (orb_message_status). */
    ORB_MESSAGE_PHASE = 3     /**< A board task's new phase (orb_message_phase). */
} orb_message_type;

/**
 * Status of a task (see task.h). The values are ordered: a wait for a status is satisfied
 * by that status or any later one. Declared here because status messages carry it.
 */
typedef enum orb_task_status {
    ORB_TASK_STATUS_READY = 0,   /**< created, not started */
    ORB_TASK_STATUS_PENDING = 1, /**< queued on a pool */
    ORB_TASK_STATUS_RUNNING = 2, /**< its run function is executing */
    ORB_TASK_STATUS_FINISHED = 3 /**< its run function has returned; the result is valid */
} orb_task_status;

/** A task of the thread pool (see task.h). */
typedef struct orb_task orb_task;

/** A board (see board.h). */
typedef struct orb_board orb_board;

/**
 * Phase of a board task: what the task is doing with its board now. Phase messages add to
 * the status messages and never replace one; a task that is not a board task has no phase.
 * The order in which a task goes through the phases is given with each task function in
 * board.h; a phase may be skipped (a board already in its bootloader is not rebooted), and a
 * task that fails or is cancelled goes straight to ORB_TASK_PHASE_DONE.
 */
typedef enum orb_task_phase {
    ORB_TASK_PHASE_NONE = 0,               /**< "none": not started, or not a board task */
    ORB_TASK_PHASE_REBOOTING = 1,          /**< "rebooting": asking the program to reboot */
    ORB_TASK_PHASE_WAITING_BOOTLOADER = 2, /**< "waiting_bootloader": rebooted, waiting for
                                                the bootloader to show */
    ORB_TASK_PHASE_WAITING_BUTTON = 3,     /**< "waiting_button": waiting for the user to
                                                press the board's button (asked for with
                                                ORB_UPLOAD_WAIT, or a reboot request that has
                                                gone unanswered for ORB_BUTTON_HINT_DELAY) */
    ORB_TASK_PHASE_WRITING = 4,            /**< "writing": writing the image (or, for a send
                                                task, the data) */
    ORB_TASK_PHASE_RESETTING = 5,          /**< "resetting": the image is written, the reset
                                                is being sent */
    ORB_TASK_PHASE_WAITING_PROGRAM = 6,    /**< "waiting_program": reset sent, waiting for the
                                                board to run its program */
    ORB_TASK_PHASE_DONE = 7                /**< "done": the task has ended, successfully or
                                                not; its status message follows */
} orb_task_phase;

/** Milliseconds that a reboot request may go unanswered before a task moves from
    ORB_TASK_PHASE_WAITING_BOOTLOADER to ORB_TASK_PHASE_WAITING_BUTTON. */
#define ORB_BUTTON_HINT_DELAY 3000

/** Payload of a log message. */
typedef struct orb_message_log {
    /** The level of the line. */
    orb_log_level level;
    /** The error code for a message produced by orb_error() or by a device-library error,
     * 0 for every other log message. */
    int32_t err;
    /** NUL-terminated text, at most 511 characters. */
    const char *msg;
} orb_message_log;

/** Payload of a progress message: value out of max, in the same unit. */
typedef struct orb_message_progress {
    /** NUL-terminated label such as "Uploading". */
    const char *action;
    /** The amount done. */
    uint64_t value;
    /** The whole amount. */
    uint64_t max;
} orb_message_progress;

/** Payload of a status message: the new status of the message's task. */
typedef struct orb_message_status {
    /** The new status. */
    orb_task_status status;
} orb_message_status;

/** Payload of a phase message: the task (the message's task) entered a new phase. */
typedef struct orb_message_phase {
    /** The new phase. */
    orb_task_phase phase;
    /** The board of the task; valid during the dispatch (the task holds a reference). */
    orb_board *board;
    /** When the phase started, on the orb_millis() clock. */
    uint64_t started;
} orb_message_phase;

/**
 * One message. The record and every string that it points to live only for the duration
 * of the dispatch: emitters build it on their own stack, and a handler or callback that
 * keeps anything must copy it.
 */
typedef struct orb_message_data {
    /** Context label printed in front of the text, or NULL. When the message belongs to a
     * task and the emitter left it NULL, the dispatch sets it to the task's name. */
    const char *ctx;
    /** The task to which the message belongs, or NULL. */
    orb_task *task;
    /** Selects the member of the union below. */
    orb_message_type type;
    union {
        orb_message_log log;           /**< ORB_MESSAGE_LOG */
        orb_message_progress progress; /**< ORB_MESSAGE_PROGRESS */
        orb_message_status status;     /**< ORB_MESSAGE_STATUS */
        orb_message_phase phase;       /**< ORB_MESSAGE_PHASE */
    };
} orb_message_data;

/**
 * A message handler, also the type of a task's message callback. Handlers run
 * synchronously in the emitting thread, from any thread, without any library lock held.
 *
 * @param msg   The message, valid only during the call.
 * @param udata The pointer given with the handler or callback.
 */
typedef void orb_message_func(const orb_message_data *msg, void *udata);

/**
 * The most detailed log level that the default handler prints; ORB_LOG_INFO initially.
 * With ORBKIT_DEBUG in the environment (any value) every level is printed.
 */
ORB_API extern int orb_config_verbosity;

/**
 * The version of the board library.
 *
 * @return "0.8.7" (ORB_VERSION_STRING).
 */
ORB_API const char *orb_version_string(void);

/**
 * Reports a failure and returns @p err unchanged, so that a caller can report and return in
 * one step. The text becomes the calling thread's last error, whether or not @p err is
 * masked; unless @p err is masked on this thread, an error-level log message with
 * log.err = @p err is dispatched. Never allocates; cannot fail.
 *
 * @param err The error code, normally a negative orb_error_code.
 * @param fmt A printf-style format for the text (cut at 511 characters), or NULL for the
 *            default text of @p err.
 * @param ... The arguments of @p fmt.
 * @return @p err.
 */
ORB_API int orb_error(int err, const char *fmt, ...) ORB_PRINTF_FORMAT(2, 3);

/**
 * Formats a log line (cut at 511 characters) and dispatches it with log.err 0. Leaves the
 * last error alone and ignores the masks.
 *
 * @param level The level of the line.
 * @param fmt   A printf-style format.
 * @param ...   The arguments of @p fmt.
 */
ORB_API void orb_log(orb_log_level level, const char *fmt, ...) ORB_PRINTF_FORMAT(2, 3);

/**
 * Dispatches a progress message. Emitters send value 0 when an action starts and then one
 * message per step.
 *
 * @param action The label of the action ("Processing" when NULL).
 * @param value  The amount done.
 * @param max    The whole amount.
 */
ORB_API void orb_progress(const char *action, uint64_t value, uint64_t max);

/**
 * Dispatches a filled message record, completing it in place: a NULL task becomes the
 * calling thread's current task, and a NULL ctx of a task's message becomes the task's
 * name. The record goes to the process-wide handler first, then to the task's message
 * callback if it has one; both run before this returns.
 *
 * @param msg The message.
 */
ORB_API void orb_message(orb_message_data *msg);

/**
 * Replaces the process-wide message handler and its user pointer. Not synchronised with
 * dispatch: set it before starting threads that emit, restore it after they have stopped.
 *
 * @param f     The new handler; NULL restores orb_message_default_handler().
 * @param udata Handed to every call of @p f.
 */
ORB_API void orb_message_redirect(orb_message_func *f, void *udata);

/**
 * The initial handler: prints log lines and progress on the console. Info lines go to
 * standard output, the other levels to standard error, each preceded by the context
 * right-aligned in 28 columns and two blanks when there is one. Debug lines appear only
 * with ORBKIT_DEBUG (or a raised orb_config_verbosity). On a terminal, progress is one line
 * rewritten in place ("Uploading... 50%"); off a terminal only the start of an action is
 * printed ("Uploading..."). Status messages print nothing.
 *
 * @param msg   The message.
 * @param udata Ignored.
 */
ORB_API void orb_message_default_handler(const orb_message_data *msg, void *udata);

/**
 * Pushes @p err on the calling thread's mask stack (16 entries deep): a masked error
 * returns its code and sets the last error text, but emits no message. Pair every call with
 * one orb_error_unmask() on the same thread.
 *
 * @param err The error code to mask.
 */
ORB_API void orb_error_mask(int err);

/** Pops the most recent entry of the calling thread's mask stack. */
ORB_API void orb_error_unmask(void);

/**
 * Whether @p err is masked on the calling thread.
 *
 * @param err The error code to test.
 * @return True when @p err is negative and masked on the calling thread.
 */
ORB_API bool orb_error_is_masked(int err);

/**
 * The calling thread's last error text. Later successes do not clear it.
 *
 * @return The text (empty until the thread's first error), valid until this thread reports
 *         its next error.
 */
ORB_API const char *orb_error_last_message(void);

/**
 * The task that the calling thread is running.
 *
 * @return The task, or NULL.
 */
ORB_API orb_task *orb_task_get_current(void);

/**
 * Translates a device-library error code into a board-library code. Reports nothing: the
 * device library has already reported the failure.
 *
 * @param err A device-library result.
 * @return 0 and positive values unchanged; KEL_ERROR_MEMORY/NOT_FOUND/ACCESS/IO/PARSE/SYSTEM
 *         as ORB_ERROR_MEMORY/NOT_FOUND/PERMISSION/IO/PARSE/SYSTEM; anything else as
 *         ORB_ERROR_OTHER.
 */
ORB_API int orb_libkel_translate_error(int err);

/**
 * A device-library log handler (install it with kel_log_set_handler(), NULL udata) that
 * turns device-library reports into board-library log messages: errors become error-level
 * messages with the translated code (and set this library's last error text, unless
 * masked here too), warnings become warnings and debug lines debug lines. The text is
 * passed on as is; the message is dispatched like any other, so it also reaches the
 * callback of the task that the calling thread runs.
 *
 * @param level The device-library level.
 * @param err   The device-library error code, 0 for a log line.
 * @param msg   The text.
 * @param udata Ignored.
 */
ORB_API void orb_libkel_log_handler(kel_log_level level, int err, const char *msg, void *udata);

#ifdef __cplusplus
}
#endif

#endif
