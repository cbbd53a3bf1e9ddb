#pragma once
// Keyed hand-over in key order: producers insert elements in any order, one worker thread of the executer
// hands them to a callback in ascending key order, waiting a bounded time for a missing key.
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/condition_variable.hpp"
#include "vexlar/threads/future.hpp"
#include "vexlar/threads/thread.hpp"
#include "vexlar/common/locked_type.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/translate.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vexlar::common {

// A sorted map with unique keys and a hard limit on the number of elements. Not synchronised.
template <class Key, class Value, class Item = std::pair<Key, Value>, class Map = std::map<Key, Value>>
class limited_sorted_queue {
public:
    // True when the element is now held: the queue was below its limit (or the element may go beyond it) and the
    // key was new.
    [[nodiscard]] bool try_insert(Key const& key, Value&& value, bool beyond_limit = false) {
        if ((!beyond_limit && elements.size() >= hard_limit) || elements.contains(key)) return false;
        elements.emplace(key, std::move(value));
        return true;
    }

    std::optional<Key> smallest_key() const {
        if (elements.empty()) return std::nullopt;
        return elements.begin()->first;
    }

    std::optional<Item> take_smallest() {
        if (elements.empty()) return std::nullopt;
        auto node = elements.extract(elements.begin());
        return Item(std::move(node.key()), std::move(node.mapped()));
    }

    std::uint64_t size() const { return elements.size(); }
    std::uint64_t get_hard_limit() const { return hard_limit; }

    // A limit below the number held drops the smallest keys, undelivered, until the count fits.
    void set_hard_limit(std::uint64_t limit) {
        hard_limit = limit;
        while (elements.size() > hard_limit) elements.erase(elements.begin());
    }

    void clear() { elements.clear(); }

private:
    Map elements;
    std::uint64_t hard_limit = std::numeric_limits<std::uint64_t>::max();
};

// The sorted queue under one mutex with one condition variable. Every change the worker or a waiting producer
// acts on notifies it; the waits are still timed (one wait step at most) as a safety net.
template <class Item, class Inner, std::int64_t wait_step_ms = 100>
class waiting_queue {
public:
    static constexpr std::chrono::milliseconds wait_step{wait_step_ms};

    template <class Key, class Value>
    [[nodiscard]] bool try_insert(Key const& key, Value&& value, bool beyond_limit = false) {
        bool placed;
        {
            std::lock_guard lock(mutex);
            placed = inner.try_insert(key, std::forward<Value>(value), beyond_limit);
        }
        if (placed) changed.notify_all();
        return placed;
    }

    std::optional<Item> take_smallest() {
        std::optional<Item> item;
        {
            std::lock_guard lock(mutex);
            item = inner.take_smallest();
        }
        // Producers waiting for room or for their key to leave see it at once.
        if (item) changed.notify_all();
        return item;
    }

    auto smallest_key() const {
        std::lock_guard lock(mutex);
        return inner.smallest_key();
    }

    std::uint64_t size() const {
        std::lock_guard lock(mutex);
        return inner.size();
    }

    std::uint64_t get_hard_limit() const {
        std::lock_guard lock(mutex);
        return inner.get_hard_limit();
    }

    void set_hard_limit(std::uint64_t limit) {
        std::lock_guard lock(mutex);
        inner.set_hard_limit(limit);
    }

    void clear() {
        std::lock_guard lock(mutex);
        inner.clear();
    }

    // Ends the worker's current or next wait: a flush, a stop or new tuning values are waiting for it.
    void wake_worker() {
        {
            std::lock_guard lock(mutex);
            worker_woken = true;
        }
        changed.notify_all();
    }

    // Ends the waits of producers for good.
    void close() {
        {
            std::lock_guard lock(mutex);
            closed = true;
        }
        changed.notify_all();
    }

    // The worker's wait: until the count differs from `seen`, it is woken, or `limit` (one wait step at most)
    // has passed.
    void wait_for_work(std::uint64_t seen, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::min(limit, wait_step), [&] { return inner.size() != seen || worker_woken; });
        worker_woken = false;
    }

    // A producer's wait for room or for its key to leave: until the count differs from `seen`, the queue is
    // closed, or one wait step has passed. The worker is woken to make room for it.
    void wait_as_producer(std::uint64_t seen) {
        std::unique_lock lock(mutex);
        ++waiting_producers;
        worker_woken = true;
        changed.notify_all();
        changed.wait_for(lock, wait_step, [&] { return inner.size() != seen || closed; });
        --waiting_producers;
    }

    bool producers_waiting() const {
        std::lock_guard lock(mutex);
        return waiting_producers > 0;
    }

private:
    mutable threads::mutex mutex;
    threads::condition_variable changed;
    Inner inner;
    std::uint64_t waiting_producers = 0;
    bool worker_woken = false;
    bool closed = false;
};

// Hands keyed elements to `callback`, one at a time on its own worker thread, in ascending key order.
// When the key that continues the sequence is missing, the worker waits only until `soft_limit` elements
// are held or `max_wait` has passed since the last delivery, then delivers the smallest key it holds
// ("out of line"). In blocking mode it never does so on its own, and a full executer makes producers wait;
// a waiting producer then gets room by an out-of-line delivery, so that no producer waits forever.
// Safe to use from any number of threads. A callback that throws is logged; the element counts as
// delivered and the worker goes on. Inside the callback, on the worker's thread, nothing may wait for the
// worker: a flush, and an insert that would have to wait for room, raise exception_invalid_state there.
template <class Key, class Value, class Item = std::pair<Key, Value>,
          class Queue = waiting_queue<Item, limited_sorted_queue<Key, Value, Item, std::map<Key, Value>>>>
class ordering_executer {
public:
    using callback_t = std::function<void(Item&&)>;

    explicit ordering_executer(callback_t callback)
        : callback(std::move(callback)), worker_data(locked_type<worker_data_t>::make_shared()) {
        // The worker's first pass is the flush of the empty queue.
        (void)flush();
        worker = threads::thread([this] { work(); });
    }

    ~ordering_executer() {
        log_debug("~ordering_executer");
        closing.store(true);
        queue.close();
        try {
            threads::get_result(flush());
        } catch (...) {
            exception_handler(translate("Could not flush buffer while closing"), level::error, false, "hspex_libs");
        }
        stop.store(true);
        queue.wake_worker();
        if (worker.joinable()) worker.join();
        queue.clear();
    }

    ordering_executer(ordering_executer const&) = delete;
    ordering_executer& operator=(ordering_executer const&) = delete;

    // True when the element is now held; false when refused (closing, full, or its key held already). In
    // blocking mode a full executer or a held key makes the caller wait instead, until the element is placed
    // or the executer closes.
    [[nodiscard]] bool insert(Key const& key, Value value) {
        if (closing.load()) return false;
        while (true) {
            if (queue.try_insert(key, std::move(value))) {
                std::string text =
                    "ordering_executer object inserted. Current container stat:  used: " + std::to_string(queue.size());
                if (!blocking.load()) text += ", soft limit: " + std::to_string(get_soft_limit());
                log_debug(text + ", hard limit: " + std::to_string(queue.get_hard_limit()));
                return true;
            }
            if (!blocking.load() || closing.load()) return false;
            refuse_on_worker_thread();
            log_debug("ordering_executer insert currently not possible. Waiting for cache update to check again.");
            queue.wait_as_producer(queue.size());
            if (closing.load()) return false;
        }
    }

    // Holds the element even when the executer is full, without waiting: for the few elements that must never
    // wait for room. False when closing or its key is held already.
    [[nodiscard]] bool insert_beyond_limit(Key const& key, Value value) {
        if (closing.load() || !queue.try_insert(key, std::move(value), true)) return false;
        log_debug("ordering_executer object inserted beyond the limit. Current container stat:  used: " +
                  std::to_string(queue.size()));
        return true;
    }

    // Ready once the worker has delivered every element held, in a drain that began after this request.
    std::future<void> flush() {
        refuse_on_worker_thread();
        std::future<void> done;
        {
            auto data = worker_data->get_mutable_accessor();
            data->flush_promises.emplace_back();
            done = data->flush_promises.back().get_future();
        }
        queue.wake_worker();
        return done;
    }

    // The tuning values take effect at once: the worker is woken to apply them.
    void set_blocking(bool value) {
        blocking.store(value);
        queue.wake_worker();
    }

    void set_soft_limit(std::uint64_t value) {
        worker_data->get_mutable_accessor()->soft_limit = value;
        queue.wake_worker();
    }
    std::uint64_t get_soft_limit() const { return worker_data->get_accessor()->soft_limit; }

    void set_max_wait(std::chrono::milliseconds value) {
        worker_data->get_mutable_accessor()->max_wait = value;
        queue.wake_worker();
    }

    // Lowering the limit below the number held drops the smallest keys without delivering them.
    void set_hard_limit(std::uint64_t value) { queue.set_hard_limit(value); }

    // Elements held; the one being delivered is not counted.
    std::uint64_t size() const { return queue.size(); }

    // The thread that runs the callback.
    std::thread::id worker_thread() const { return worker.get_id(); }

    // Raises exception_invalid_state on the worker's thread (inside the callback), where a wait for the worker
    // could never end.
    void refuse_on_worker_thread() const {
        if (std::this_thread::get_id() == worker_thread())
            throw exception_invalid_state(
                translate("The ordered writer cannot be waited for on its own thread, inside one of its callbacks."),
                1);
    }

private:
    struct worker_data_t {
        // Requests not yet taken up by a drain; a drain fulfils those it took when it began.
        std::vector<std::promise<void>> flush_promises;
        std::chrono::milliseconds max_wait{10000};
        std::uint64_t soft_limit = 10;
    };

    struct delivery_state {
        std::optional<Key> last_key;
        std::chrono::steady_clock::time_point last_time = std::chrono::steady_clock::now();
    };

    void work() {
        log_debug("ordering_executer worker started");
        delivery_state state;
        while (!stop.load()) {
            std::uint64_t soft_limit;
            std::chrono::milliseconds max_wait;
            std::vector<std::promise<void>> requests;
            {
                auto data = worker_data->get_mutable_accessor();
                soft_limit = data->soft_limit;
                max_wait = data->max_wait;
                requests.swap(data->flush_promises);
            }
            if (!requests.empty()) {
                log_debug("flush ordering_executer");
                // Only what is held now: a producer that keeps inserting must not keep the flush from ending.
                for (auto held = queue.size(); held > 0 && queue.size() > 0 && !stop.load(); --held) deliver(state);
                for (auto& request : requests) request.set_value();
                continue;
            }
            deliver_or_wait(state, soft_limit, max_wait);
        }
        log_debug("ordering_executer worker stopped");
    }

    void deliver_or_wait(delivery_state& state, std::uint64_t soft_limit, std::chrono::milliseconds max_wait) {
        auto const smallest = queue.smallest_key();
        if (smallest && (!state.last_key || *smallest == *state.last_key + 1)) {
            log_debug("ordering_executer write element in line");
            deliver(state);
            return;
        }
        auto const count = queue.size();
        auto limit = Queue::wait_step;
        if (smallest && blocking.load() && queue.producers_waiting()) {
            log_debug("ordering_executer producer waiting, write element out of line");
            deliver(state);
            return;
        }
        if (smallest && !blocking.load()) {
            if (count >= soft_limit) {
                log_debug("ordering_executer (soft) limit exceeded, write element out of line (" +
                          std::to_string(count) + " >= " + std::to_string(soft_limit) + ")");
                deliver(state);
                return;
            }
            auto const elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - state.last_time);
            if (elapsed > max_wait) {
                log_debug("ordering_executer wait time exceeded, write element out of line (" +
                          std::to_string(elapsed.count()) + "ms > " + std::to_string(max_wait.count()) + "ms)");
                deliver(state);
                return;
            }
            limit = max_wait - elapsed + std::chrono::milliseconds(1);  // wake when the wait is over
        }
        queue.wait_for_work(count, limit);
    }

    void deliver(delivery_state& state) {
        auto item = queue.take_smallest();
        if (!item) return;  // a lowered hard limit emptied the queue meanwhile
        state.last_key = item->first;
        try {
            callback(std::move(*item));
        } catch (...) {
            exception_handler(translate("An element of the ordering executer could not be delivered."), level::error,
                              false, "hspex_libs");
        }
        state.last_time = std::chrono::steady_clock::now();
        log_debug("ordering_executer call action. Remaining elements: " + std::to_string(queue.size()));
    }

    threads::thread worker;
    std::atomic<bool> closing{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> blocking{false};
    callback_t callback;
    std::shared_ptr<locked_type<worker_data_t>> worker_data;
    Queue queue;
};

}  // namespace vexlar::common
