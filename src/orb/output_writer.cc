// SPDX-License-Identifier: MIT
/* The queue of orb's output and the thread that writes it. */

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "output_writer.h"

namespace orbcli
{

namespace
{

// Passes output from the threads that queue it to one thread that writes it. write() appends
// chunks under the mutex, and run() takes them off, writes them with the mutex released and then
// settles the byte count. A failed write goes through lose(), which purges that stream's chunks
// and signals the event descriptor. The idle descriptor wakes drain() so that it can look at the
// queue again.
const char *stream_name(OutputWriter::Stream stream)
{
    return stream == OutputWriter::STDOUT ? "standard output" : "standard error";
}

} // namespace

OutputWriter::OutputWriter(int out_fd, int err_fd) : fd_{out_fd, err_fd}
{
    // Nonblocking, so that clear_event() and drain() can read a counter that is zero without
    // getting stuck.
    event_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    idle_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    /* Signals are for the session's thread: this one must not be interrupted in a write. */
    sigset_t all, old;
    sigfillset(&all);
    // A new thread inherits its creator's signal mask, so everything is blocked just for the
    // creation and restored right after.
    pthread_sigmask(SIG_SETMASK, &all, &old);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

OutputWriter::~OutputWriter()
{
    drain(-1);
    {
        // Setting the flag under the mutex keeps it from slipping in between the thread's test of
        // its condition and its sleep, which would leave join() waiting forever.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    cond_.notify_one();
    thread_.join();
    if (event_fd_ >= 0)
        close(event_fd_);
    if (idle_fd_ >= 0)
        close(idle_fd_);
}

void OutputWriter::write(Stream stream, std::string_view bytes, Kind kind)
{
    // This test runs without the mutex, so a chunk may still be queued just after the stream is
    // lost; run() then discards it.
    if (bytes.empty() || lost_[stream].load())
        return;
    bool report = false;
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        wake = !held_;
        size_t limit = kind == PROGRESS ? PROGRESS_LIMIT : QUEUE_LIMIT;
        // Bytes being written still count here. With 1,048,000 queued, a 1,000-byte progress line
        // passes the limit of 1,048,576 and is dropped, while a normal line is still queued.
        if (queued_bytes_ + bytes.size() > limit) {
            if (kind == PROGRESS)
                return;
            // exchange() returns the old value, so only the first drop adds the report, while the
            // flag stays set for incomplete().
            report = !dropped_.exchange(true);
        } else {
            queue_.push_back({stream, std::string(bytes)});
            queued_bytes_ += bytes.size();
        }
        if (report) {
            /* Past the limit on purpose: the one line that says output is missing. */
            std::string text = std::string("orb: ") + stream_name(stream) + " is more than " +
                               std::to_string(QUEUE_LIMIT >> 20) +
                               " MiB behind its reader: output is dropped\n";
            queued_bytes_ += text.size();
            queue_.push_back({STDERR, std::move(text)});
        }
    }
    if (wake)
        cond_.notify_one();
}

void OutputWriter::hold()
{
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = true;
}

void OutputWriter::release()
{
    bool wake;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        wake = !queue_.empty();
    }
    if (wake)
        cond_.notify_one();
}

// Call it without mutex_ held, as run() does: it locks the mutex itself. A chunk already taken for
// writing is no longer in the queue, and run() subtracts its size.
void OutputWriter::lose(Stream stream, int err)
{
    if (lost_[stream].exchange(true))
        return;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = queue_.begin(); it != queue_.end();) {
            if (it->stream == stream) {
                queued_bytes_ -= it->bytes.size();
                it = queue_.erase(it);
            } else {
                ++it;
            }
        }
        if (stream != STDERR && !lost_[STDERR].load()) {
            std::string text = std::string("orb: cannot write to ") + stream_name(stream) + ": " +
                               strerror(err) + "\n";
            queued_bytes_ += text.size();
            queue_.push_back({STDERR, std::move(text)});
        }
    }
    cond_.notify_one();
    notify(event_fd_);
    // The purge may have emptied the queue, so a waiting drain() has to look again.
    notify(idle_fd_);
}

bool OutputWriter::incomplete() const
{
    return lost_[STDOUT].load() || lost_[STDERR].load() || dropped_.load();
}

void OutputWriter::clear_event()
{
    uint64_t count;
    if (read(event_fd_, &count, sizeof(count)) < 0) {
        /* Nothing was pending. */
    }
}

void OutputWriter::notify(int fd)
{
    uint64_t one = 1;
    if (::write(fd, &one, sizeof(one)) < 0) {
        /* The counter is saturated: a wake-up is pending anyway. */
    }
}

// The eventfd keeps its count, so a signal that arrives between the check of the queue and poll()
// is not missed. An old count only costs one more round.
bool OutputWriter::drain(int interrupt_fd)
{
    release();
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.empty() && !busy_)
                return true;
        }
        struct pollfd fds[2] = {{idle_fd_, POLLIN, 0}, {interrupt_fd, POLLIN, 0}};
        int r = poll(fds, interrupt_fd >= 0 ? 2 : 1, -1);
        if (r < 0 && errno != EINTR)
            return false;
        if (interrupt_fd >= 0 && (fds[1].revents & (POLLIN | POLLERR | POLLHUP)))
            return false;
        uint64_t count;
        if (read(idle_fd_, &count, sizeof(count)) < 0) {
            /* A wake-up without news: look again. */
        }
    }
}

bool OutputWriter::write_all(int fd, const std::string &bytes, int *err)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take only part of the bytes; the next round goes on from there.
        ssize_t r = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            *err = errno;
            return false;
        }
        done += (size_t)r;
    }
    return true;
}

// The queue must not be empty. Merging stops at a chunk of the other stream, which keeps the order
// between both, and a first chunk above the bound goes out alone.
OutputWriter::Chunk OutputWriter::take_run()
{
    /* The lines queued for one stream while the last write went on leave in one write: a
     * rack of boards reports many short lines at once. */
    static const size_t RUN_BYTES = 64 * 1024;
    Chunk chunk = std::move(queue_.front());
    queue_.pop_front();
    while (!queue_.empty() && queue_.front().stream == chunk.stream &&
           chunk.bytes.size() + queue_.front().bytes.size() <= RUN_BYTES) {
        chunk.bytes += queue_.front().bytes;
        queue_.pop_front();
    }
    return chunk;
}

void OutputWriter::run()
{
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cond_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        // An empty queue here means stopping_ is set, so whatever was queued before is handled
        // before the thread ends.
        if (queue_.empty())
            return;
        Chunk chunk = take_run();
        // Set before the mutex is released; otherwise drain() could see an empty queue and return
        // while this chunk is still being written.
        busy_ = true;
        lock.unlock();

        int err = 0;
        bool written =
            lost_[chunk.stream].load() || write_all(fd_[chunk.stream], chunk.bytes, &err);
        if (!written)
            lose(chunk.stream, err);

        lock.lock();
        queued_bytes_ -= chunk.bytes.size();
        busy_ = false;
        if (queue_.empty())
            notify(idle_fd_);
    }
}

} // namespace orbcli
