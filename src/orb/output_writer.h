// SPDX-License-Identifier: MIT
/*
 * The writer of standard output and standard error. Whatever orb prints is queued here and
 * written by a thread of its own, in the order it was queued (both streams in one queue, so
 * that data on standard output and the bars on standard error of one terminal stay in
 * order). The session's thread, which drives the boards, therefore never waits for a reader:
 * a slow or stopped reader of a pipe holds up only this thread.
 *
 * The queue is bounded. Past PROGRESS_LIMIT bytes queued, progress (a line that a later one
 * supersedes) is dropped; past QUEUE_LIMIT, everything else is dropped too, which is a loss
 * of output like a failed write. A stream whose write fails (a closed pipe, a full disk) is
 * lost: the failure is reported once on standard error, nothing more is written to it, and
 * the program's exit code says so (see incomplete()).
 */

#ifndef ORB_OUTPUT_WRITER_H
#define ORB_OUTPUT_WRITER_H

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stddef.h>
#include <string>
#include <string_view>
#include <thread>

namespace orbcli
{

class OutputWriter
{
public:
    enum Stream { STDOUT = 0, STDERR = 1 };
    /* What may be dropped when the reader falls behind. */
    enum Kind {
        /* Superseded by a later line (progress): dropped past PROGRESS_LIMIT. */
        PROGRESS,
        /* Everything else: dropped only past QUEUE_LIMIT. */
        NORMAL,
    };
    /* Bytes queued past which progress is dropped. */
    static constexpr size_t PROGRESS_LIMIT = 1 << 20;
    /* Bytes queued past which everything is dropped. */
    static constexpr size_t QUEUE_LIMIT = 16 << 20;

    /* Starts the writing thread for the descriptors of the two streams. */
    explicit OutputWriter(int out_fd = 1, int err_fd = 2);
    /* Waits for the queue to be written, then ends the thread. */
    ~OutputWriter();
    OutputWriter(const OutputWriter &) = delete;
    OutputWriter &operator=(const OutputWriter &) = delete;

    /* Whether the writer could set up its wake-up descriptors. */
    bool ready() const { return event_fd_ >= 0 && idle_fd_ >= 0; }

    /* Queues bytes for a stream; never waits for the reader. */
    void write(Stream stream, std::string_view bytes, Kind kind = NORMAL);

    /* While held, what is queued waits for release(), which wakes the writing thread once
     * for all of it: the session's thread holds the writer while it handles a batch of
     * events, so that a rack's burst of lines costs one wake-up, not one per line. Any
     * thread may write meanwhile; drain() releases too. */
    void hold();
    void release();

    /*
     * Waits until everything queued is written (or dropped with its lost stream), or until
     * interrupt_fd (-1: none) is readable. Returns false in the second case: the thread may
     * then be stuck in a write, and the caller must end the process with _exit() instead of
     * destroying the writer.
     */
    bool drain(int interrupt_fd);

    /* Readable when a stream has been lost; clear_event() empties it. */
    int event_descriptor() const { return event_fd_; }
    void clear_event();

    /* Marks a stream lost (its reader has gone, err is the errno that says why), reports it
     * on standard error unless that is the stream, and drops what it still has queued. Only
     * the first call for a stream has an effect. */
    void lose(Stream stream, int err);
    bool lost(Stream stream) const { return lost_[stream].load(); }

    /* Whether output has been lost: a stream failed, or lines other than progress were
     * dropped. */
    bool incomplete() const;

private:
    struct Chunk {
        Stream stream;
        std::string bytes;
    };

    int fd_[2];
    int event_fd_ = -1;
    int idle_fd_ = -1;
    std::atomic<bool> lost_[2] = {false, false};
    std::atomic<bool> dropped_{false};

    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::deque<Chunk> queue_;
    size_t queued_bytes_ = 0;
    /* The thread is writing a chunk it has taken from the queue. */
    bool busy_ = false;
    /* Between hold() and release(): writes do not wake the thread. */
    bool held_ = false;
    bool stopping_ = false;
    std::thread thread_;

    void run();
    /* Takes the first chunk of the queue, with the chunks of the same stream that follow
     * it, up to a bound (mutex_ held). */
    Chunk take_run();
    bool write_all(int fd, const std::string &bytes, int *err);
    void notify(int fd);
};

} // namespace orbcli

#endif
