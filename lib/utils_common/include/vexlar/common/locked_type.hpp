#pragma once
// One value behind one lock, reachable only through accessors that hold the lock while they live.
#include "vexlar/threads/callbacks.hpp"
#include "vexlar/threads/mutex.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace vexlar::common {

namespace detail {
// Log and raise the lock failures (kept out of the template so that every instance shares them).
[[noreturn]] void raise_lock_reentry();
[[noreturn]] void raise_lock_timeout();
[[noreturn]] void raise_null_locked_value();

// The lock of an accessor: releasing it first clears the holder, so that the holder always names the
// thread that holds the mutex at this moment, or nobody. Application callbacks wait while it is held, and it
// counts as a lock this thread holds.
class held_lock {
public:
    held_lock(std::atomic<std::thread::id>& holder, std::unique_lock<threads::timed_mutex>&& lock)
        : holder(&holder), lock(std::move(lock)) {
        threads::detail::hold_callbacks();
        this->holder->store(std::this_thread::get_id());
    }
    held_lock(held_lock&& other) noexcept = default;
    held_lock& operator=(held_lock&& other) noexcept {
        release();
        holder = other.holder;
        lock = std::move(other.lock);
        return *this;
    }
    ~held_lock() { release(); }

private:
    void release() {
        if (lock.owns_lock()) {
            holder->store(std::thread::id{});
            lock.unlock();
            threads::detail::release_callbacks();
        }
    }

    std::atomic<std::thread::id>* holder;
    std::unique_lock<threads::timed_mutex> lock;
};
}  // namespace detail

// Owns one value of T (possibly null). Every access goes through an accessor that holds the lock; one
// accessor exists at a time, const or mutable. Asking again from the thread that holds an accessor raises
// exception_lock_error instead of deadlocking. Safe to use from any number of threads; no accessor may
// outlive its locked_type, and an accessor is released on the thread that took it.
template <class T>
class locked_type {
public:
    template <class S>
    class const_accessor {
    public:
        const_accessor(const_accessor&&) noexcept = default;
        const_accessor& operator=(const_accessor&&) noexcept = default;

        S const& operator*() const { return *value; }
        S const* operator->() const { return value; }

    private:
        friend class locked_type;
        const_accessor(detail::held_lock&& lock, S const* value) : lock(std::move(lock)), value(value) {}

        detail::held_lock lock;
        S const* value;
    };

    template <class S>
    class mutable_accessor {
    public:
        mutable_accessor(mutable_accessor&&) noexcept = default;
        mutable_accessor& operator=(mutable_accessor&&) noexcept = default;

        S& operator*() const { return *value; }
        S* operator->() const { return value; }

    private:
        friend class locked_type;
        mutable_accessor(detail::held_lock&& lock, S* value) : lock(std::move(lock)), value(value) {}

        detail::held_lock lock;
        S* value;
    };

    // Takes ownership of `value`.
    explicit locked_type(T* value) : value(value) {}
    locked_type(locked_type const&) = delete;
    locked_type& operator=(locked_type const&) = delete;

    template <class... Args>
    static std::shared_ptr<locked_type> make_shared(Args&&... args) {
        return std::make_shared<locked_type>(new T(std::forward<Args>(args)...));
    }

    template <class S = T>
    const_accessor<S> get_accessor() const {
        return const_accessor<S>(acquire(), value.get());
    }

    template <class S = T>
    mutable_accessor<S> get_mutable_accessor() {
        return mutable_accessor<S>(acquire(), value.get());
    }

    // Gives up with exception_lock_timeout when the lock is not free within `limit`.
    template <class S = T, class Rep, class Period>
    mutable_accessor<S> get_mutable_accessor(std::chrono::duration<Rep, Period> const& limit) {
        return mutable_accessor<S>(acquire_within(limit), value.get());
    }

private:
    // A null value is refused before anything is locked.
    void check_reentry() const {
        if (!value) detail::raise_null_locked_value();
        // Only this thread can have stored its own id, and it clears it before it releases the mutex.
        if (holder.load() == std::this_thread::get_id()) detail::raise_lock_reentry();
    }

    detail::held_lock acquire() const {
        check_reentry();
        return detail::held_lock(holder, std::unique_lock(mutex));
    }

    template <class Rep, class Period>
    detail::held_lock acquire_within(std::chrono::duration<Rep, Period> const& limit) const {
        check_reentry();
        // Against the system clock: the thread sanitizer of our compiler sees only that form of timed lock
        // (pthread_mutex_timedlock) and takes the steady-clock form for an unlock of a free mutex.
        std::unique_lock lock(mutex, std::chrono::system_clock::now() + limit);
        if (!lock.owns_lock()) detail::raise_lock_timeout();
        return detail::held_lock(holder, std::move(lock));
    }

    mutable threads::timed_mutex mutex;
    mutable std::atomic<std::thread::id> holder{};
    std::unique_ptr<T> value;
};

}  // namespace vexlar::common
