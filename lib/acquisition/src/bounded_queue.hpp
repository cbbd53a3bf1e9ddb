#pragma once
// A first-in-first-out queue with a limit. Overflow policy: a full queue drops the arriving entry and keeps the
// queued ones; lowering the limit drops entries from the newest end. Both kinds of drop are counted. A closed
// queue takes and hands out nothing, and its waiters return at once.
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/condition_variable.hpp"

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

    // False when the queue was full or closed and `entry` was dropped. Wakes one waiter.
    [[nodiscard]] bool push(T entry) {
        {
            std::scoped_lock const lock(mutex);
            if (is_closed || entries.size() >= max_entries) {
                ++rejected;
                return false;
            }
            entries.push_back(std::move(entry));
        }
        available.notify_one();
        return true;
    }

    // The oldest entry, waiting until `deadline` for one; empty when none came or the queue is closed.
    template <class Clock, class Duration>
    std::optional<T> pop_until(std::chrono::time_point<Clock, Duration> const& deadline) {
        std::optional<T> front;
        {
            std::unique_lock lock(mutex);
            if (!available.wait_until(lock, deadline, [&] { return is_closed || !entries.empty(); }) || is_closed)
                return std::nullopt;
            front.emplace(std::move(entries.front()));
            entries.pop_front();
        }
        room.notify_one();
        return front;
    }

    // Waits until the queue has room for one more entry; false when it was closed first.
    bool wait_for_room() {
        std::unique_lock lock(mutex);
        room.wait(lock, [&] { return is_closed || entries.size() < max_entries; });
        return !is_closed;
    }
    // As wait_for_room, giving up at `deadline`: false when the queue is still full, or closed.
    template <class Clock, class Duration>
    bool wait_for_room_until(std::chrono::time_point<Clock, Duration> const& deadline) {
        std::unique_lock lock(mutex);
        return room.wait_until(lock, deadline, [&] { return is_closed || entries.size() < max_entries; }) && !is_closed;
    }

    // Drops the queued entries (uncounted: they were taken away, not lost), refuses every later one and wakes
    // every waiter. A closed queue stays closed.
    void close() {
        std::deque<T> dropped;
        {
            std::scoped_lock const lock(mutex);
            is_closed = true;
            dropped.swap(entries);
        }
        available.notify_all();
        room.notify_all();
    }

    // Keeps the `limit` oldest entries; the others count as dropped.
    void set_limit(std::size_t limit) {
        std::deque<T> dropped;
        {
            std::scoped_lock const lock(mutex);
            max_entries = limit;
            while (entries.size() > limit) {
                dropped.push_back(std::move(entries.back()));
                entries.pop_back();
            }
            rejected += dropped.size();
        }
        room.notify_all();
    }

    // Empties the queue; the entries taken away are not counted as dropped.
    void clear() {
        std::deque<T> taken;
        {
            std::scoped_lock const lock(mutex);
            taken.swap(entries);
        }
        room.notify_all();
    }

    std::size_t limit() const {
        std::scoped_lock const lock(mutex);
        return max_entries;
    }
    std::size_t size() const {
        std::scoped_lock const lock(mutex);
        return entries.size();
    }
    // Entries refused because the queue was full or closed, and entries a lower limit removed.
    std::uint64_t dropped() const {
        std::scoped_lock const lock(mutex);
        return rejected;
    }

private:
    mutable threads::mutex mutex;
    threads::condition_variable available;  // an entry came, or the queue closed
    threads::condition_variable room;       // an entry went or the limit rose, or the queue closed
    std::deque<T> entries;
    std::size_t max_entries;
    std::uint64_t rejected = 0;
    bool is_closed = false;
};

}  // namespace vexlar::acquisition
