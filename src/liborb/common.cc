// SPDX-License-Identifier: MIT
/* Errors, messages and the console handler of the board library.
 *
 * Nothing on these paths allocates: texts are formatted into 512-byte buffers on the
 * emitter's stack, so even a memory error can be reported. */

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "common_priv.h"
#include "system.h"
#include "task_priv.h"

namespace
{

// Bounds both the code array and the scan in orb_error_is_masked().
constexpr unsigned MASK_STACK_SIZE = 16;

struct mask_stack {
    int32_t codes[MASK_STACK_SIZE];
    /* May exceed MASK_STACK_SIZE after unbalanced nesting; only the first entries count. */
    unsigned int count;
};

// Per thread, so masking a code on one thread leaves reports from the others untouched. Static
// zero initialisation makes the stack start empty.
thread_local mask_stack masks;
thread_local char last_error[ORB_MESSAGE_BUFFER_SIZE];
// Set through _orb_task_set_current(); orb_message() reads it to attribute a message to a task.
thread_local orb_task *current_task;

// Never null: orb_message_redirect() substitutes the default handler, so orb_message() calls it
// without a test.
orb_message_func *handler = orb_message_default_handler;
void *handler_udata;

/* Indexed by code + 13. */
const char *const error_texts[] = {
    "Parse error",          /* -13 */
    "System error",         /* -12 */
    "Out of range error",   /* -11 */
    "Timeout error",        /* -10 */
    "Wrong mode",           /* -9 */
    "I/O error",            /* -8 */
    "Busy error",           /* -7 */
    "Permission error",     /* -6 */
    "Already exists",       /* -5 */
    "Not found",            /* -4 */
    "Option not supported", /* -3 */
    "Incorrect parameter",  /* -2 */
    "Memory error",         /* -1 */
};

/* Cached flags; two threads computing them at once compute the same value. */
std::atomic<int> debug_flag{-1};
std::atomic<int> progress_flag{-1};

// The environment is read once, and -1 marks the value as not yet known. Only the variable's
// presence counts, so an empty value also enables debug output, and later changes to the
// environment go unnoticed.
bool debug_enabled()
{
    int flag = debug_flag.load(std::memory_order_relaxed);
    if (flag < 0) {
        flag = getenv("ORBKIT_DEBUG") != nullptr;
        debug_flag.store(flag, std::memory_order_relaxed);
    }
    return flag;
}

/* Standard output can be examined, is a character or block device and is a terminal. */
bool progress_on_terminal()
{
    int flag = progress_flag.load(std::memory_order_relaxed);
    if (flag < 0) {
        flag = (orb_descriptor_get_modes(orb_standard_get_descriptor(1)) &
                ORB_DESCRIPTOR_MODE_TERMINAL) != 0;
        progress_flag.store(flag, std::memory_order_relaxed);
    }
    return flag;
}

// dest must hold ORB_MESSAGE_BUFFER_SIZE bytes. The length is capped one below that, so a longer
// text is cut and the terminator still fits.
void copy_text(char *dest, const char *src)
{
    size_t len = strnlen(src, ORB_MESSAGE_BUFFER_SIZE - 1);
    memcpy(dest, src, len);
    dest[len] = 0;
}

void format_text(char *buf, const char *fmt, va_list ap)
{
    // vsnprintf() cuts long text and terminates it; a negative result means that formatting
    // failed, and the text then becomes an empty string.
    int r = vsnprintf(buf, ORB_MESSAGE_BUFFER_SIZE, fmt, ap);
    if (r < 0)
        buf[0] = 0;
}

void print_context(FILE *fp, const char *ctx)
{
    if (ctx)
        fprintf(fp, "%28s  ", ctx);
}

void print_log(const orb_message_data *msg)
{
    // A higher number is less severe: at verbosity 2 (info), a debug line (3) is dropped and an
    // error (0) is printed.
    if (!debug_enabled() && (int)msg->log.level > orb_config_verbosity)
        return;

    if (msg->log.level == ORB_LOG_INFO) {
        print_context(stdout, msg->ctx);
        fputs(msg->log.msg, stdout);
        fputc('\n', stdout);
        // Standard output may be buffered while standard error is not; flushing keeps the two
        // streams in order.
        fflush(stdout);
    } else {
        print_context(stderr, msg->ctx);
        fprintf(stderr, "%s\n", msg->log.msg);
    }
}

void print_progress(const orb_message_data *msg)
{
    // Progress ranks with info lines, so a verbosity of warning or lower hides it.
    if (!debug_enabled() && orb_config_verbosity < ORB_LOG_INFO)
        return;

    const orb_message_progress &p = msg->progress;
    if (progress_on_terminal()) {
        /* An empty action (max 0) counts as complete rather than dividing by zero. */
        unsigned long long percent = p.max ? p.value * 100 / p.max : 100;
        print_context(stdout, msg->ctx);
        // With value 50 and max 200 this prints 25% and a carriage return, so the next message
        // overwrites the line. Once value reaches max, a newline ends it.
        printf("%s... %llu%%%c", p.action, percent, p.value < p.max ? '\r' : '\n');
        // A carriage return does not flush a line-buffered stream, so without this the steps would
        // not show as they happen.
        fflush(stdout);
    } else if (!p.value) {
        print_context(stdout, msg->ctx);
        printf("%s...\n", p.action);
        fflush(stdout);
    }
}

} // namespace

int orb_config_verbosity = ORB_LOG_INFO;

const char *orb_version_string(void)
{
    return ORB_VERSION_STRING;
}

const char *_orb_error_default_text(int err)
{
    if (err >= 0)
        return "Success";
    // Tested before the range check below, because -15 lies outside the table and would otherwise
    // yield the unknown text.
    if (err == ORB_ERROR_CANCELLED)
        return "Cancelled";
    if (err < -13)
        return "Unknown error";
    // Only -13 to -1 get here: -13 selects entry 0 and -1 entry 12.
    return error_texts[err + 13];
}

const char *_orb_strerror(int errnum, char *buf, size_t size)
{
    if (!size)
        return buf;
        /* The XSI and GNU variants differ; both forms are handled. */
#if (_POSIX_C_SOURCE >= 200112L) && !defined(_GNU_SOURCE)
    if (strerror_r(errnum, buf, size))
        snprintf(buf, size, "Unknown error %d", errnum);
#else
    // The GNU variant may return a string of its own and leave buf unfilled, so that text is
    // copied to give the caller its own buffer in both cases.
    const char *s = strerror_r(errnum, buf, size);
    if (s != buf)
        snprintf(buf, size, "%s", s);
#endif
    return buf;
}

orb_task *orb_task_get_current(void)
{
    return current_task;
}

// Returns the task it replaces, so that a caller can put it back afterwards.
orb_task *_orb_task_set_current(orb_task *task)
{
    orb_task *previous = current_task;
    current_task = task;
    return previous;
}

void orb_message(orb_message_data *msg)
{
    // The task must be settled first, since the context below is taken from it.
    if (!msg->task)
        msg->task = current_task;
    if (msg->task && !msg->ctx)
        msg->ctx = msg->task->name;

    handler(msg, handler_udata);
    if (msg->task && msg->task->user_callback)
        msg->task->user_callback(msg, msg->task->user_callback_udata);
}

/* Phases are shown only to whoever asks for debug output: at the usual levels the log
 * lines of the tasks already say what they do. */
static void print_phase(const orb_message_data *msg)
{
    if (!debug_enabled() && orb_config_verbosity < ORB_LOG_DEBUG)
        return;
    print_context(stderr, msg->ctx);
    fprintf(stderr, "Phase: %s\n", orb_task_phase_name(msg->phase.phase));
}

void orb_message_redirect(orb_message_func *f, void *udata)
{
    handler = f ? f : orb_message_default_handler;
    handler_udata = f ? udata : nullptr;
}

void orb_message_default_handler(const orb_message_data *msg, void *)
{
    switch (msg->type) {
    case ORB_MESSAGE_LOG:
        print_log(msg);
        break;
    case ORB_MESSAGE_PROGRESS:
        print_progress(msg);
        break;
    case ORB_MESSAGE_PHASE:
        print_phase(msg);
        break;
    default:
        break;
    }
}

static void emit_error(int err, const char *text)
{
    // Stored before the mask test, so that a masked error can still be read with
    // orb_error_last_message().
    copy_text(last_error, text);
    if (orb_error_is_masked(err))
        return;

    // Zeroing leaves task and ctx null, which lets orb_message() fill them in.
    orb_message_data msg = {};
    msg.type = ORB_MESSAGE_LOG;
    msg.log.level = ORB_LOG_ERROR;
    msg.log.err = err;
    msg.log.msg = text;
    orb_message(&msg);
}

int orb_error(int err, const char *fmt, ...)
{
    // Formatting into a separate buffer lets the arguments include orb_error_last_message(), whose
    // storage is overwritten only afterwards.
    char buf[ORB_MESSAGE_BUFFER_SIZE];
    if (fmt) {
        va_list ap;
        va_start(ap, fmt);
        format_text(buf, fmt, ap);
        va_end(ap);
    } else {
        copy_text(buf, _orb_error_default_text(err));
    }

    emit_error(err, buf);
    return err;
}

void orb_log(orb_log_level level, const char *fmt, ...)
{
    char buf[ORB_MESSAGE_BUFFER_SIZE];
    va_list ap;
    va_start(ap, fmt);
    format_text(buf, fmt, ap);
    va_end(ap);

    orb_message_data msg = {};
    msg.type = ORB_MESSAGE_LOG;
    msg.log.level = level;
    msg.log.err = 0;
    msg.log.msg = buf;
    orb_message(&msg);
}

void orb_progress(const char *action, uint64_t value, uint64_t max)
{
    orb_message_data msg = {};
    msg.type = ORB_MESSAGE_PROGRESS;
    msg.progress.action = action ? action : "Processing";
    msg.progress.value = value;
    msg.progress.max = max;
    orb_message(&msg);
}

void orb_error_mask(int err)
{
    // A push on a full stack is counted but not recorded, so its matching unmask removes that push
    // and not an older entry. After 17 pushes the first 16 apply, and one unmask leaves those 16
    // in force.
    if (masks.count < MASK_STACK_SIZE)
        masks.codes[masks.count] = err;
    masks.count++;
}

void orb_error_unmask(void)
{
    // An unmatched call on an empty stack does nothing; decrementing would wrap the unsigned count
    // and bring stale entries back into force.
    if (masks.count)
        masks.count--;
}

bool orb_error_is_masked(int err)
{
    if (err >= 0)
        return false;

    // The count can exceed the array: at 18, only 16 entries are scanned.
    unsigned int used = masks.count < MASK_STACK_SIZE ? masks.count : MASK_STACK_SIZE;
    for (unsigned int i = 0; i < used; i++) {
        // A code pushed twice stays masked until both entries are popped.
        if (masks.codes[i] == err)
            return true;
    }
    return false;
}

const char *orb_error_last_message(void)
{
    return last_error;
}

int orb_libkel_translate_error(int err)
{
    if (err >= 0)
        return err;

    switch (err) {
    case KEL_ERROR_MEMORY:
        return ORB_ERROR_MEMORY;
    case KEL_ERROR_NOT_FOUND:
        return ORB_ERROR_NOT_FOUND;
    case KEL_ERROR_ACCESS:
        return ORB_ERROR_PERMISSION;
    case KEL_ERROR_IO:
        return ORB_ERROR_IO;
    case KEL_ERROR_PARSE:
        return ORB_ERROR_PARSE;
    case KEL_ERROR_SYSTEM:
        return ORB_ERROR_SYSTEM;
    default:
        return ORB_ERROR_OTHER;
    }
}

void orb_libkel_log_handler(kel_log_level level, int err, const char *text, void *)
{
    orb_message_data msg = {};
    msg.type = ORB_MESSAGE_LOG;
    // A null text becomes an empty one, since copy_text() and the console printing need a real
    // string.
    msg.log.msg = text ? text : "";

    switch (level) {
    case KEL_LOG_ERROR:
        msg.log.level = ORB_LOG_ERROR;
        // Translated before the mask test, because the masks hold board-library codes.
        msg.log.err = orb_libkel_translate_error(err);
        copy_text(last_error, msg.log.msg);
        if (orb_error_is_masked(msg.log.err))
            return;
        break;
    case KEL_LOG_WARNING:
        msg.log.level = ORB_LOG_WARNING;
        break;
    default:
        // Any level other than error or warning ends up here, and its err stays 0.
        msg.log.level = ORB_LOG_DEBUG;
        break;
    }

    orb_message(&msg);
}
