// SPDX-License-Identifier: MIT
/*
 * Board tasks: upload, reset, reboot and serial send, run on a thread pool.
 *
 * Each creator checks that the board is free, builds a task that holds a board reference
 * and its payload, and attaches the task to the board as its current task. The run
 * functions use the direct board operations and wait for the board to come back through
 * its monitor, so they survive the re-enumeration of a reboot or a reset. The finalize
 * functions release the payload and detach the task from the board again.
 *
 * Each run function announces the phases it enters (_orb_task_enter_phase()) just before
 * the step that a phase names, so the phase message comes before the step's log lines; the
 * pool announces the final phase once the run function has returned.
 *
 * The board's current task is guarded by one lock for all boards: the busy check reads the
 * other task's name under it, and a finalize clears the pointer under it before anything
 * of the task can be freed, so the name read is always alive.
 */

#include <inttypes.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>

#include "board.h"
#include "board_priv.h"
#include "common_priv.h"
#include "file_priv.h"
#include "system_priv.h"
#include "task_priv.h"

namespace
{

/* Board tasks wait at most this long for a board to change mode. */
const int BOARD_WAIT_TIMEOUT = 8000;
/* Largest chunk of one serial write of the send tasks. */
const size_t SEND_CHUNK_SIZE = 1024;
/* Task names are cut to 63 characters. */
const size_t TASK_NAME_SIZE = 64;

orb_mutex current_task_lock = ORB_MUTEX_INITIALIZER;

/* Attach task to board unless the board already has a task. On a busy board, copies the
 * other task's name into busy_name and returns false. */
bool attach_task(orb_board *board, orb_task *task, char (&busy_name)[TASK_NAME_SIZE])
{
    _orb_mutex_locker lock(&current_task_lock);
    orb_task *current = board->current_task;
    if (current) {
        snprintf(busy_name, sizeof(busy_name), "%s", orb_task_get_name(current));
        return false;
    }
    board->current_task = task;
    return true;
}

/* Detach task from its board when it is still attached, and release the task's board
 * reference. */
void detach_board(orb_task *task)
{
    orb_board *board = task->board;
    if (!board)
        return;
    {
        /* Cleared under the lock so that wake_cancelled_task() never uses a board that
         * this is about to release. */
        _orb_mutex_locker lock(&current_task_lock);
        if (board->current_task == task)
            board->current_task = nullptr;
        task->board = nullptr;
    }
    orb_board_unref(board);
}

/* Cancel hook of the board tasks: a task that sleeps in a wait for its board is woken so
 * that the wait sees the cancellation. */
void wake_cancelled_task(orb_task *task)
{
    orb_board *board = nullptr;
    {
        _orb_mutex_locker lock(&current_task_lock);
        if (task->board)
            board = orb_board_ref(task->board);
    }
    if (board)
        _orb_monitor_wake_board(board);
    orb_board_unref(board);
}

int report_busy(orb_board *board, const char *other)
{
    return orb_error(ORB_ERROR_BUSY, "Board '%s' is busy on task '%s'", orb_board_get_tag(board),
                     other);
}

/* The verb of the names of the board tasks of a kind. */
const char *task_verb(orb_task_kind kind)
{
    switch (kind) {
    case ORB_TASK_KIND_UPLOAD:
        return "upload";
    case ORB_TASK_KIND_RESET:
        return "reset";
    case ORB_TASK_KIND_REBOOT:
        return "reboot";
    case ORB_TASK_KIND_SEND:
        return "send";
    case ORB_TASK_KIND_OTHER:
        break;
    }
    return "task";
}

/*
 * Create a task of a kind, named "<verb>@<tag>", attach it to the board and give it a board
 * reference and its run and finalize functions. The caller fills the payload; on failure
 * it releases the task with orb_task_unref(), which finalizes it and frees the board.
 */
int new_board_task(orb_board *board, orb_task_kind kind, orb_task_func *run,
                   void (*finalize)(orb_task *task), orb_task **rtask)
{
    char name[TASK_NAME_SIZE];
    snprintf(name, sizeof(name), "%s@%s", task_verb(kind), orb_board_get_tag(board));

    orb_task *task;
    int r = orb_task_new(name, run, &task);
    if (r < 0)
        return r;

    /* Checking and attaching in one step keeps two creators from both taking the board. */
    char busy_name[TASK_NAME_SIZE];
    if (!attach_task(board, task, busy_name)) {
        orb_task_unref(task);
        return report_busy(board, busy_name);
    }
    task->kind = kind;
    task->board = orb_board_ref(board);
    task->program_timeout = ORB_PROGRAM_WAIT_TIMEOUT;
    task->task_finalize = finalize;
    task->task_cancel = wake_cancelled_task;

    *rtask = task;
    return 0;
}

/* ---- Upload ---------------------------------------------------------------------------- */

void unref_upload_firmware(void *ptr)
{
    orb_firmware_unref(static_cast<orb_firmware *>(ptr));
}

int select_compatible_firmware(orb_board *board, orb_firmware *const *fws, unsigned int count,
                               orb_firmware **rfw)
{
    orb_model model = orb_board_get_model(board);
    int models[ORB_FIRMWARE_MAX_MODELS];
    unsigned int models_count = 0;

    for (unsigned int i = 0; i < count; i++) {
        models_count = orb_firmware_identify(fws[i], models, ORB_FIRMWARE_MAX_MODELS);
        for (unsigned int j = 0; j < models_count; j++) {
            if (models[j] == model) {
                *rfw = fws[i];
                return 0;
            }
        }
    }

    if (count > 1)
        return orb_error(ORB_ERROR_UNSUPPORTED, "No firmware is compatible with '%s' (%s)",
                         orb_board_get_tag(board), orb_models[model].name);

    if (models_count) {
        char list[256];
        size_t len = 0;
        list[0] = 0;
        for (unsigned int j = 0; j < models_count && len < sizeof(list) - 1; j++) {
            const char *sep = "";
            if (j && j == models_count - 1) {
                sep = " and ";
            } else if (j) {
                sep = ", ";
            }
            int n =
                snprintf(list + len, sizeof(list) - len, "%s%s", sep, orb_models[models[j]].name);
            if (n < 0)
                break;
            len += (size_t)n;
        }
        return orb_error(ORB_ERROR_UNSUPPORTED, "Firmware '%s' is only compatible with %s",
                         fws[0]->name, list);
    }

    return orb_error(ORB_ERROR_UNSUPPORTED, "Firmware '%s' is not compatible with '%s'",
                     fws[0]->name, orb_board_get_tag(board));
}

int upload_progress_callback(const orb_board *board, const orb_firmware *fw, size_t uploaded,
                             size_t flash_size, void *)
{
    orb_task *task = orb_task_get_current();
    if (task && orb_task_is_cancelled(task))
        return orb_error(ORB_ERROR_CANCELLED, "Upload to board '%s' cancelled",
                         orb_board_get_tag(board));
    if (!uploaded) {
        if (fw->base) {
            orb_log(ORB_LOG_INFO, "Firmware: %s (linked at 0x%08X)", fw->name,
                    (unsigned int)fw->base);
        } else {
            orb_log(ORB_LOG_INFO, "Firmware: %s", fw->name);
        }
        double usage = flash_size ? (double)fw->size / (double)flash_size * 100.0 : 0.0;
        if (fw->size < 1024) {
            orb_log(ORB_LOG_INFO, "Flash usage: %zu bytes (%.1f%%)", fw->size, usage);
        } else {
            orb_log(ORB_LOG_INFO, "Flash usage: %zu kiB (%.1f%%)", (fw->size + 1023) / 1024, usage);
        }
    }
    orb_progress("Uploading", uploaded, fw->size);
    return 0;
}

/* Ask the board's program to reboot into the bootloader; the wait for it is the caller's. */
int request_reboot(orb_task *task)
{
    _orb_task_enter_phase(task, ORB_TASK_PHASE_REBOOTING);
    orb_log(ORB_LOG_INFO, "Triggering board reboot");
    int r = orb_board_reboot(task->board);
    if (r < 0)
        return r;
    _orb_task_enter_phase(task, ORB_TASK_PHASE_WAITING_BOOTLOADER);
    return 0;
}

/* Wait up to the usual time for the bootloader after a reboot request, as
 * orb_board_wait_for() does; once the request has gone unanswered for
 * ORB_BUTTON_HINT_DELAY, the task says it now waits for the board's button. */
int wait_after_reboot(orb_task *task)
{
    uint64_t start = orb_millis();
    int r = orb_board_wait_for(task->board, ORB_BOARD_CAPABILITY_UPLOAD,
                               std::min(ORB_BUTTON_HINT_DELAY, BOARD_WAIT_TIMEOUT));
    if (r)
        return r;
    _orb_task_enter_phase(task, ORB_TASK_PHASE_WAITING_BUTTON);
    return orb_board_wait_for(task->board, ORB_BOARD_CAPABILITY_UPLOAD,
                              orb_adjust_timeout(BOARD_WAIT_TIMEOUT, start));
}

/* Wait for the board's bootloader: when a reboot was requested, first for the usual time,
 * and then, or from the start when waiting for the user, without limit for the button. */
int wait_for_bootloader(orb_task *task, bool wait_user)
{
    if (!wait_user) {
        int r = wait_after_reboot(task);
        if (r)
            return r < 0 ? r : 0;
        orb_log(ORB_LOG_INFO, "Reboot didn't work, press button manually");
    }
    for (;;) {
        int r = orb_board_wait_for(task->board, ORB_BOARD_CAPABILITY_UPLOAD, -1);
        if (r)
            return r < 0 ? r : 0;
    }
}

/* Ask for a reset and wait for the board to run its program, as long as the task's
 * program wait allows. */
int reset_and_wait(orb_task *task)
{
    orb_board *board = task->board;
    _orb_task_enter_phase(task, ORB_TASK_PHASE_RESETTING);
    orb_log(ORB_LOG_INFO, "Sending reset command");
    int r = orb_board_reset(board);
    if (r < 0)
        return r;
    _orb_task_enter_phase(task, ORB_TASK_PHASE_WAITING_PROGRAM);
    int timeout = task->program_timeout < 0 ? -1 : task->program_timeout;
    r = orb_board_wait_for(board, ORB_BOARD_CAPABILITY_RUN, timeout);
    if (r < 0)
        return r;
    if (!r)
        return orb_error(ORB_ERROR_TIMEOUT, "Failed to reset board '%s'", orb_board_get_tag(board));
    return 0;
}

int run_upload(orb_task *task)
{
    orb_board *board = task->board;
    orb_firmware **fws = task->upload.fws;
    unsigned int count = task->upload.fws_count;
    int flags = task->upload.flags;
    orb_firmware *fw = nullptr;
    int r;

    if (flags & ORB_UPLOAD_NOCHECK) {
        fw = fws[0];
    } else if (orb_model_is_real(orb_board_get_model(board))) {
        r = select_compatible_firmware(board, fws, count, &fw);
        if (r < 0)
            return r;
    }

    orb_log(ORB_LOG_INFO, "Uploading to board '%s' (%s)", orb_board_get_tag(board),
            orb_models[orb_board_get_model(board)].name);

    bool wait_user = flags & ORB_UPLOAD_WAIT;
    if (!(orb_board_get_capabilities(board) & (1 << ORB_BOARD_CAPABILITY_UPLOAD))) {
        if (wait_user) {
            _orb_task_enter_phase(task, ORB_TASK_PHASE_WAITING_BUTTON);
            orb_log(ORB_LOG_INFO, "Waiting for device (press button to reboot)...");
        } else {
            r = request_reboot(task);
            if (r < 0)
                return r;
        }
    }
    r = wait_for_bootloader(task, wait_user);
    if (r < 0)
        return r;

    if (!fw) {
        r = select_compatible_firmware(board, fws, count, &fw);
        if (r < 0)
            return r;
    }

    _orb_task_enter_phase(task, ORB_TASK_PHASE_WRITING);
    r = orb_board_upload(board, fw, upload_progress_callback, nullptr);
    if (r < 0)
        return r;

    if (flags & ORB_UPLOAD_NORESET) {
        orb_log(ORB_LOG_INFO, "Firmware uploaded, reset the board to use it");
    } else {
        r = reset_and_wait(task);
        if (r < 0)
            return r;
    }

    task->result = orb_firmware_ref(fw);
    task->result_cleanup = unref_upload_firmware;
    return 0;
}

void finalize_upload(orb_task *task)
{
    for (unsigned int i = 0; i < task->upload.fws_count; i++)
        orb_firmware_unref(task->upload.fws[i]);
    free(task->upload.fws);
    task->upload.fws = nullptr;
    task->upload.fws_count = 0;
    detach_board(task);
}

/* ---- Reset and reboot ------------------------------------------------------------------ */

int run_reset(orb_task *task)
{
    orb_board *board = task->board;
    int r;

    orb_log(ORB_LOG_INFO, "Resetting board '%s' (%s)", orb_board_get_tag(board),
            orb_models[orb_board_get_model(board)].name);

    int caps = orb_board_get_capabilities(board);
    if ((caps & (1 << ORB_BOARD_CAPABILITY_REBOOT)) &&
        !(caps & (1 << ORB_BOARD_CAPABILITY_RESET))) {
        r = request_reboot(task);
        if (r < 0)
            return r;
        r = orb_board_wait_for(board, ORB_BOARD_CAPABILITY_RESET, BOARD_WAIT_TIMEOUT);
        if (r <= 0)
            return orb_error(ORB_ERROR_TIMEOUT, "Failed to reboot board '%s'",
                             orb_board_get_tag(board));
    }

    return reset_and_wait(task);
}

int run_reboot(orb_task *task)
{
    orb_board *board = task->board;

    orb_log(ORB_LOG_INFO, "Rebooting board '%s' (%s)", orb_board_get_tag(board),
            orb_models[orb_board_get_model(board)].name);

    if (orb_board_get_capabilities(board) & (1 << ORB_BOARD_CAPABILITY_UPLOAD)) {
        orb_log(ORB_LOG_INFO, "Board is already in bootloader mode");
        return 0;
    }

    int r = request_reboot(task);
    if (r < 0)
        return r;
    r = wait_after_reboot(task);
    if (r < 0)
        return r;
    if (!r)
        return orb_error(ORB_ERROR_TIMEOUT, "Failed to reboot board '%s'",
                         orb_board_get_tag(board));
    return 0;
}

void finalize_plain(orb_task *task)
{
    detach_board(task);
}

/* ---- Send ------------------------------------------------------------------------------ */

/* One serial write of the send tasks: the count written (at least 1) or an error. A write
 * that makes no progress fails, so that a stalled interface cannot keep the task spinning. */
ssize_t write_some(orb_board *board, const char *buf, size_t size)
{
    ssize_t r = orb_board_serial_write(board, buf, size);
    if (!r)
        return orb_error(ORB_ERROR_IO, "I/O error while writing to board '%s'",
                         orb_board_get_tag(board));
    return r;
}

/* Write all of buf to the board's serial interface. */
int write_all(orb_board *board, const char *buf, size_t size)
{
    for (size_t written = 0; written < size;) {
        ssize_t r = write_some(board, buf + written, size - written);
        if (r < 0)
            return (int)r;
        written += (size_t)r;
    }
    return 0;
}

int run_send(orb_task *task)
{
    orb_board *board = task->board;
    const char *buf = static_cast<const char *>(task->send.buf);
    size_t size = task->send.size;
    size_t written = 0;

    _orb_task_enter_phase(task, ORB_TASK_PHASE_WRITING);
    while (written < size) {
        orb_progress("Sending", written, size);
        size_t len = size - written < SEND_CHUNK_SIZE ? size - written : SEND_CHUNK_SIZE;
        ssize_t r = write_some(board, buf + written, len);
        if (r < 0)
            return (int)r;
        written += (size_t)r;
    }
    return 0;
}

void finalize_send(orb_task *task)
{
    free(task->send.buf);
    task->send.buf = nullptr;
    detach_board(task);
}

int run_send_file(orb_task *task)
{
    orb_board *board = task->board;
    FILE *fp = task->send_file.fp;
    uint64_t size = task->send_file.size;
    uint64_t sent = 0;
    char buf[SEND_CHUNK_SIZE];

    _orb_task_enter_phase(task, ORB_TASK_PHASE_WRITING);
    /* Exactly the size measured at creation is sent: a file that shrank since then is an
     * error that says how far the send got, never a success. */
    while (sent < size) {
        orb_progress("Sending", sent, size);
        size_t len =
            fread(buf, 1, size - sent < sizeof(buf) ? (size_t)(size - sent) : sizeof(buf), fp);
        if (!len) {
            if (ferror(fp))
                return orb_error(ORB_ERROR_IO, "I/O error while reading '%s'",
                                 task->send_file.filename);
            return orb_error(ORB_ERROR_IO,
                             "File '%s' shrank while it was sent: %" PRIu64 " of %" PRIu64
                             " bytes sent",
                             task->send_file.filename, sent, size);
        }
        int r = write_all(board, buf, len);
        if (r < 0)
            return r;
        sent += len;
    }
    orb_progress("Sending", size, size);
    return 0;
}

void finalize_send_file(orb_task *task)
{
    if (task->send_file.fp)
        fclose(task->send_file.fp);
    task->send_file.fp = nullptr;
    free(task->send_file.filename);
    task->send_file.filename = nullptr;
    detach_board(task);
}

int open_send_file(const char *filename, FILE **rfp, uint64_t *rsize)
{
    FILE *fp;
    int r = _orb_open_input_file(filename, "File", &fp);
    if (r < 0)
        return r;

    /* A directory opens fine for reading on this platform, and seeking to its end gives a
     * size that means nothing. */
    struct stat st;
    off_t size = -1;
    if (fstat(fileno(fp), &st) == 0 && !S_ISDIR(st.st_mode) && fseeko(fp, 0, SEEK_END) == 0)
        size = ftello(fp);
    if (size <= 0) {
        fclose(fp);
        return orb_error(ORB_ERROR_UNSUPPORTED,
                         "Failed to read size of '%s', is it a regular file?", filename);
    }
    rewind(fp);

    *rfp = fp;
    *rsize = (uint64_t)size;
    return 0;
}

} // namespace

int orb_board_task_set_program_timeout(orb_task *task, int timeout)
{
    if (task->kind != ORB_TASK_KIND_UPLOAD && task->kind != ORB_TASK_KIND_RESET)
        return orb_error(ORB_ERROR_PARAMETER, "Task '%s' does not wait for a program",
                         orb_task_get_name(task));
    if (orb_task_get_status(task) != ORB_TASK_STATUS_READY)
        return orb_error(ORB_ERROR_PARAMETER, "Task '%s' has already been started",
                         orb_task_get_name(task));
    task->program_timeout = timeout;
    return 0;
}

int orb_upload(orb_board *board, orb_firmware **fws, unsigned int fws_count, int flags,
               orb_task **rtask)
{
    if (!fws || !fws_count)
        return orb_error(ORB_ERROR_PARAMETER, "No firmware given for upload to board '%s'",
                         orb_board_get_tag(board));
    for (unsigned int i = 0; i < fws_count && i < ORB_UPLOAD_MAX_FIRMWARES; i++) {
        if (!fws[i])
            return orb_error(ORB_ERROR_PARAMETER, "Missing firmware for upload to board '%s'",
                             orb_board_get_tag(board));
    }

    orb_task *task;
    int r = new_board_task(board, ORB_TASK_KIND_UPLOAD, run_upload, finalize_upload, &task);
    if (r < 0)
        return r;

    if (fws_count > ORB_UPLOAD_MAX_FIRMWARES) {
        orb_log(ORB_LOG_WARNING, "Cannot select more than %d firmwares per upload",
                ORB_UPLOAD_MAX_FIRMWARES);
        fws_count = ORB_UPLOAD_MAX_FIRMWARES;
    }
    if (flags & ORB_UPLOAD_NOCHECK)
        fws_count = 1;

    task->upload.fws = static_cast<orb_firmware **>(malloc(fws_count * sizeof(*fws)));
    if (!task->upload.fws) {
        orb_task_unref(task);
        return orb_error(ORB_ERROR_MEMORY, nullptr);
    }
    for (unsigned int i = 0; i < fws_count; i++)
        task->upload.fws[i] = orb_firmware_ref(fws[i]);
    task->upload.fws_count = fws_count;
    task->upload.flags = flags;

    *rtask = task;
    return 0;
}

int orb_reset(orb_board *board, orb_task **rtask)
{
    return new_board_task(board, ORB_TASK_KIND_RESET, run_reset, finalize_plain, rtask);
}

int orb_reboot(orb_board *board, orb_task **rtask)
{
    return new_board_task(board, ORB_TASK_KIND_REBOOT, run_reboot, finalize_plain, rtask);
}

int orb_send(orb_board *board, const void *buf, size_t size, orb_task **rtask)
{
    if (size && !buf)
        return orb_error(ORB_ERROR_PARAMETER, nullptr);

    orb_task *task;
    int r = new_board_task(board, ORB_TASK_KIND_SEND, run_send, finalize_send, &task);
    if (r < 0)
        return r;

    task->send.buf = malloc(size ? size : 1);
    if (!task->send.buf) {
        orb_task_unref(task);
        return orb_error(ORB_ERROR_MEMORY, nullptr);
    }
    if (size)
        memcpy(task->send.buf, buf, size);
    task->send.size = size;

    *rtask = task;
    return 0;
}

int orb_send_file(orb_board *board, const char *filename, orb_task **rtask)
{
    orb_task *task;
    int r = new_board_task(board, ORB_TASK_KIND_SEND, run_send_file, finalize_send_file, &task);
    if (r < 0)
        return r;

    r = open_send_file(filename, &task->send_file.fp, &task->send_file.size);
    if (r < 0) {
        orb_task_unref(task);
        return r;
    }
    task->send_file.filename = strdup(filename);
    if (!task->send_file.filename) {
        orb_task_unref(task);
        return orb_error(ORB_ERROR_MEMORY, nullptr);
    }

    *rtask = task;
    return 0;
}
