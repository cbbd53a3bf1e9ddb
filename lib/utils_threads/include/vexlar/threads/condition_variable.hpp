#pragma once
// The library's condition variables. Every wait is a check point of the lock audit (mutex.hpp): the waiting thread
// holds no library lock but the one the wait releases.
#include "vexlar/threads/mutex.hpp"

#include <chrono>
#include <condition_variable>
#include <stop_token>
#include <utility>

namespace vexlar::threads {

namespace detail {

// The waits of condition_variable and condition_variable_any over the std condition variable `Inner`, each a
// template over the lock it releases.
template <class Inner>
class checked_condition {
public:
    void notify_one() noexcept { inner.notify_one(); }
    void notify_all() noexcept { inner.notify_all(); }

    template <class Lock>
    void wait(Lock& lock) {
        check(lock);
        inner.wait(lock);
    }
    template <class Lock, class Predicate>
    void wait(Lock& lock, Predicate stop_waiting) {
        check(lock);
        inner.wait(lock, std::move(stop_waiting));
    }
    template <class Lock, class Rep, class Period>
    std::cv_status wait_for(Lock& lock, std::chrono::duration<Rep, Period> const& limit) {
        check(lock);
        return inner.wait_for(lock, limit);
    }
    template <class Lock, class Rep, class Period, class Predicate>
    bool wait_for(Lock& lock, std::chrono::duration<Rep, Period> const& limit, Predicate stop_waiting) {
        check(lock);
        return inner.wait_for(lock, limit, std::move(stop_waiting));
    }
    template <class Lock, class Clock, class Duration>
    std::cv_status wait_until(Lock& lock, std::chrono::time_point<Clock, Duration> const& deadline) {
        check(lock);
        return inner.wait_until(lock, deadline);
    }
    template <class Lock, class Clock, class Duration, class Predicate>
    bool wait_until(Lock& lock, std::chrono::time_point<Clock, Duration> const& deadline, Predicate stop_waiting) {
        check(lock);
        return inner.wait_until(lock, deadline, std::move(stop_waiting));
    }

protected:
    template <class Lock>
    static void check(Lock& lock) {
        lock_audit::wait("wait on a condition variable", lock.mutex());
    }

    Inner inner;
};

}  // namespace detail

// Waits with std::unique_lock<threads::mutex>. Without the audit it is std::condition_variable underneath; with
// it, std::condition_variable_any, whose waits unlock and relock the audited mutex itself.
#ifdef HSPEX_LOCK_AUDIT
using condition_variable = detail::checked_condition<std::condition_variable_any>;
#else
using condition_variable = detail::checked_condition<std::condition_variable>;
#endif

// Waits with any lock (std::shared_lock of a shared_mutex among them), and the waits that a stop token ends.
class condition_variable_any : public detail::checked_condition<std::condition_variable_any> {
public:
    using checked_condition::wait;
    using checked_condition::wait_for;
    using checked_condition::wait_until;

    template <class Lock, class Predicate>
    bool wait(Lock& lock, std::stop_token stop, Predicate stop_waiting) {
        check(lock);
        return inner.wait(lock, std::move(stop), std::move(stop_waiting));
    }
    template <class Lock, class Rep, class Period, class Predicate>
    bool wait_for(Lock& lock, std::stop_token stop, std::chrono::duration<Rep, Period> const& limit,
                  Predicate stop_waiting) {
        check(lock);
        return inner.wait_for(lock, std::move(stop), limit, std::move(stop_waiting));
    }
    template <class Lock, class Clock, class Duration, class Predicate>
    bool wait_until(Lock& lock, std::stop_token stop, std::chrono::time_point<Clock, Duration> const& deadline,
                    Predicate stop_waiting) {
        check(lock);
        return inner.wait_until(lock, std::move(stop), deadline, std::move(stop_waiting));
    }
};

}  // namespace vexlar::threads
