// SPDX-License-Identifier: MIT
/*
 * The simulator's clock of delayed actions: one thread shared by every virtual board that
 * runs posted actions in deadline order (moves between shapes, timed plugs, the lines of
 * talking programs). Internal to the simulator.
 */

#ifndef KELSIM_SCHEDULER_H
#define KELSIM_SCHEDULER_H

#include "virtual_bus.h"

#include <libkel/backend.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace kel_virtual
{

using Clock = std::chrono::steady_clock;

/* One thread that runs delayed actions in deadline order. */
class Scheduler
{
public:
    static Scheduler &get() { return process_wide<Scheduler>(); }

    /* Throws when memory or a thread cannot be had; nothing is queued then. */
    void post(Clock::time_point when, std::function<void()> fn)
    {
        {
            std::lock_guard lock(mutex_);
            if (!thread_.joinable())
                thread_ = start_signal_free_thread([this] { run(); });
            queue_.push({when, seq_++, std::move(fn)});
        }
        cond_.notify_all();
    }

private:
    struct Item {
        Clock::time_point when;
        uint64_t seq;
        std::function<void()> fn;
        bool operator>(const Item &other) const
        {
            return when != other.when ? when > other.when : seq > other.seq;
        }
    };

    void run()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (queue_.empty()) {
                cond_.wait(lock);
                continue;
            }
            auto when = queue_.top().when;
            if (Clock::now() < when) {
                cond_.wait_until(lock, when);
                continue;
            }
            auto fn = std::move(const_cast<Item &>(queue_.top()).fn);
            queue_.pop();
            lock.unlock();
            // An action that runs out of memory is reported and dropped: its board stays
            // as it was, or off the bus, as a board that vanished.
            kel_backend_guard([&] { fn(); });
            fn = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cond_;
    std::priority_queue<Item, std::vector<Item>, std::greater<>> queue_;
    uint64_t seq_ = 0;
    std::thread thread_;
};

} // namespace kel_virtual

#endif
