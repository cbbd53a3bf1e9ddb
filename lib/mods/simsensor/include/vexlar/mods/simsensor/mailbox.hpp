#pragma once
// Events of a simulated device waiting to be polled. Bounded: when full, posting drops the oldest event and
// counts it, so a test that raises events faster than a driver polls loses the stale ones first. Every member
// may be called from any thread; posting never blocks, polling waits at most its time-out.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace vexlar::mods::simsensor {

template <class T>
class mailbox {
public:
    // A capacity below 1 holds one event.
    explicit mailbox(std::size_t capacity) : capacity(std::max<std::size_t>(capacity, 1)) {}

    void post(T event) {
        {
            std::lock_guard lock(mutex);
            if (events.size() == capacity) {
                events.pop_front();
                ++drops;
            }
            events.push_back(std::move(event));
        }
        arrived.notify_one();
    }

    // The oldest event, waiting up to `timeout` (steady clock) for one; none when none came.
    std::optional<T> poll(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex);
        if (!arrived.wait_for(lock, timeout, [this] { return !events.empty(); })) return std::nullopt;
        T event = std::move(events.front());
        events.pop_front();
        return event;
    }

    void clear() {
        std::lock_guard lock(mutex);
        events.clear();
    }

    std::uint64_t dropped() const {
        std::lock_guard lock(mutex);
        return drops;
    }

private:
    std::size_t const capacity;
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::deque<T> events;
    std::uint64_t drops = 0;
};

}  // namespace vexlar::mods::simsensor
