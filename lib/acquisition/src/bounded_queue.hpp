#pragma once
// A first-in-first-out queue with a limit. A full queue drops the arriving entry and keeps the queued ones;
// lowering the limit drops entries from the newest end.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace vexlar::acquisition {

// Safe to use from any number of threads. Entries dropped by the queue are released after its lock.
template <class T>
class bounded_queue {
public:
    explicit bounded_queue(std::size_t limit = std::numeric_limits<std::size_t>::max()) : max_entries(limit) {}

    // False when the queue was full and `entry` was dropped. Wakes one waiter.
    bool push(T entry) {
        {
            std::scoped_lock const lock(mutex);
            if (entries.size() >= max_entries) {
                ++rejected;
                return false;
            }
            entries.push_back(std::move(entry));
        }
        available.notify_one();
        return true;
    }

    // The oldest entry, waiting until `deadline` for one; empty when none came.
    template <class Clock, class Duration>
    std::optional<T> pop_until(std::chrono::time_point<Clock, Duration> const& deadline) {
        std::unique_lock lock(mutex);
        if (!available.wait_until(lock, deadline, [&] { return !entries.empty(); })) return std::nullopt;
        T front = std::move(entries.front());
        entries.pop_front();
        return front;
    }

    // Keeps the `limit` oldest entries.
    void set_limit(std::size_t limit) {
        std::deque<T> dropped;
        std::scoped_lock const lock(mutex);
        max_entries = limit;
        while (entries.size() > limit) {
            dropped.push_back(std::move(entries.back()));
            entries.pop_back();
        }
    }

    void clear() {
        std::deque<T> dropped;
        std::scoped_lock const lock(mutex);
        dropped.swap(entries);
    }

    std::size_t limit() const {
        std::scoped_lock const lock(mutex);
        return max_entries;
    }
    std::size_t size() const {
        std::scoped_lock const lock(mutex);
        return entries.size();
    }
    // Entries refused because the queue was full.
    std::uint64_t dropped() const {
        std::scoped_lock const lock(mutex);
        return rejected;
    }

private:
    mutable std::mutex mutex;
    std::condition_variable available;
    std::deque<T> entries;
    std::size_t max_entries;
    std::uint64_t rejected = 0;
};

}  // namespace vexlar::acquisition
