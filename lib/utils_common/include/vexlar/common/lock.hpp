#pragma once
// The library's locks (counterparts of std::lock_guard, std::unique_lock, std::scoped_lock and std::shared_lock),
// its condition variables, which wait on them, and its waits for other threads (a future's result, a join).
//
// A thread that runs application code, or waits for another library thread, while it holds a lock that a call of
// the C interface can take may deadlock with an application callback that calls back into the library. Built with
// HSPEX_LOCK_AUDIT (test builds), every thread keeps the locks it holds with the place each was taken, and the
// check points below report such a call or wait on standard error, with those places, and abort. Without it the
// locks and waits are the std ones, at no cost.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <utility>

namespace vexlar::common {

namespace lock_audit {

#ifdef HSPEX_LOCK_AUDIT
inline constexpr bool enabled = true;
#else
inline constexpr bool enabled = false;
#endif

// Receives a report; by default it is written to standard error and the process aborts. The audit's own tests
// catch reports instead. Returns the handler it replaces.
using handler_t = void (*)(std::string const& report);

#ifdef HSPEX_LOCK_AUDIT
handler_t set_handler(handler_t handler) noexcept;

// Check points, each named by what this thread is about to do ("run an application callback").
// Application code is about to run on this thread: no library lock may be held.
void application_call(char const* what);
// This thread is about to log: a sink may hand the line to the application at once, unless callbacks are held
// (see callback_safe_lock.hpp), so no library lock may be held unless they are.
void log_line();
// This thread is about to wait for another library thread: no library lock may be held but the one the wait
// releases for its duration (`released`, a mutex).
void wait(char const* what, void const* released = nullptr);
// The number of library locks this thread holds.
int held_count() noexcept;

// While it lives, the waits of this thread are not checked: for a wait that cannot deadlock by design, and only
// that one, with the reason why beside it.
class wait_exemption {
public:
    explicit wait_exemption(char const* reason) noexcept;
    ~wait_exemption();
    wait_exemption(wait_exemption const&) = delete;
    wait_exemption& operator=(wait_exemption const&) = delete;

private:
    char const* const previous;
};
#else
inline handler_t set_handler(handler_t) noexcept { return nullptr; }
inline void application_call(char const*) {}
inline void log_line() {}
inline void wait(char const*, void const* = nullptr) {}
inline int held_count() noexcept { return 0; }
class wait_exemption {
public:
    explicit wait_exemption(char const*) noexcept {}
};
#endif

namespace detail {

#ifdef HSPEX_LOCK_AUDIT
// One lock this thread holds: a link of the thread's list, entered when the lock is taken and left when it is
// released (or the object that held it goes), in any order.
class held {
public:
    held(char const* file, unsigned line) noexcept : file(file), line(line) {}
    held(held&& other) noexcept : file(other.file), line(other.line) { take_over(other); }
    held& operator=(held&& other) noexcept {
        leave();
        file = other.file;
        line = other.line;
        take_over(other);
        return *this;
    }
    ~held() { leave(); }

    void enter(void const* lock_mutex) noexcept;
    void enter(void const* lock_mutex, char const* at_file, unsigned at_line) noexcept {
        file = at_file;
        line = at_line;
        enter(lock_mutex);
    }
    void leave() noexcept;

private:
    friend struct held_list;
    void take_over(held& other) noexcept {
        if (!other.entered) return;
        auto const* const lock_mutex = other.mutex;
        other.leave();
        enter(lock_mutex);
    }

    void const* mutex = nullptr;
    char const* file;
    unsigned line;
    held* previous = nullptr;
    held* next = nullptr;
    bool entered = false;
};
#else
class held {
public:
    held(char const*, unsigned) noexcept {}
    void enter(void const*) noexcept {}
    void enter(void const*, char const*, unsigned) noexcept {}
    void leave() noexcept {}
};
#endif

}  // namespace detail
}  // namespace lock_audit

template <class Mutex>
class lock_guard {
public:
    using mutex_type = Mutex;

    explicit lock_guard(Mutex& mutex, char const* file = __builtin_FILE(), unsigned line = __builtin_LINE())
        : inner(mutex), record(file, line) {
        record.enter(&mutex);
    }
    lock_guard(Mutex& mutex, std::adopt_lock_t, char const* file = __builtin_FILE(), unsigned line = __builtin_LINE())
        : inner(mutex, std::adopt_lock), record(file, line) {
        record.enter(&mutex);
    }
    lock_guard(lock_guard const&) = delete;
    lock_guard& operator=(lock_guard const&) = delete;

private:
    std::lock_guard<Mutex> inner;
    [[no_unique_address]] lock_audit::detail::held record;  // declared last: left before the mutex is released
};

template <class... Mutexes>
class scoped_lock {
public:
    explicit scoped_lock(Mutexes&... mutexes, char const* file = __builtin_FILE(), unsigned line = __builtin_LINE())
        : inner(mutexes...), record(file, line) {
        record.enter(&std::get<0>(std::tie(mutexes...)));
    }
    scoped_lock(scoped_lock const&) = delete;
    scoped_lock& operator=(scoped_lock const&) = delete;

private:
    std::scoped_lock<Mutexes...> inner;
    [[no_unique_address]] lock_audit::detail::held record;
};

template <class... Mutexes>
scoped_lock(Mutexes&...) -> scoped_lock<Mutexes...>;

namespace detail {

// What unique_lock and shared_lock share: the std lock `Lock` and the record of the audit, entered while the lock
// is owned.
template <class Lock>
class movable_lock {
public:
    using mutex_type = typename Lock::mutex_type;

    movable_lock() noexcept : record(nullptr, 0) {}
    explicit movable_lock(mutex_type& mutex, char const* file, unsigned line) : inner(mutex), record(file, line) {
        record.enter(&mutex);
    }
    template <class Tag>
    movable_lock(mutex_type& mutex, Tag tag, char const* file, unsigned line) : inner(mutex, tag), record(file, line) {
        if (inner.owns_lock()) record.enter(&mutex);
    }
    movable_lock(movable_lock&&) noexcept = default;
    movable_lock& operator=(movable_lock&& other) noexcept {
        record.leave();  // before the mutex it held is released by the assignment
        inner = std::move(other.inner);
        record = std::move(other.record);
        return *this;
    }
    movable_lock(movable_lock const&) = delete;
    movable_lock& operator=(movable_lock const&) = delete;

    void unlock() {
        record.leave();
        inner.unlock();
    }
    bool owns_lock() const noexcept { return inner.owns_lock(); }
    explicit operator bool() const noexcept { return inner.owns_lock(); }
    mutex_type* mutex() const noexcept { return inner.mutex(); }

    // The std lock, for the condition variables.
    Lock& std_lock() noexcept { return inner; }

protected:
    ~movable_lock() { record.leave(); }

    void entered(char const* file, unsigned line) { record.enter(inner.mutex(), file, line); }
    bool entered_if_owned(char const* file, unsigned line) {
        if (inner.owns_lock()) entered(file, line);
        return inner.owns_lock();
    }

    Lock inner;
    [[no_unique_address]] lock_audit::detail::held record;
};

}  // namespace detail

template <class Mutex>
class unique_lock : public detail::movable_lock<std::unique_lock<Mutex>> {
    using base = detail::movable_lock<std::unique_lock<Mutex>>;

public:
    unique_lock() noexcept = default;
    explicit unique_lock(Mutex& mutex, char const* file = __builtin_FILE(), unsigned line = __builtin_LINE())
        : base(mutex, file, line) {}
    unique_lock(Mutex& mutex, std::defer_lock_t tag, char const* file = __builtin_FILE(),
                unsigned line = __builtin_LINE()) noexcept
        : base(mutex, tag, file, line) {}
    unique_lock(Mutex& mutex, std::try_to_lock_t tag, char const* file = __builtin_FILE(),
                unsigned line = __builtin_LINE())
        : base(mutex, tag, file, line) {}
    unique_lock(Mutex& mutex, std::adopt_lock_t tag, char const* file = __builtin_FILE(),
                unsigned line = __builtin_LINE())
        : base(mutex, tag, file, line) {}
    template <class Clock, class Duration>
    unique_lock(Mutex& mutex, std::chrono::time_point<Clock, Duration> const& deadline,
                char const* file = __builtin_FILE(), unsigned line = __builtin_LINE())
        : base(mutex, deadline, file, line) {}
    template <class Rep, class Period>
    unique_lock(Mutex& mutex, std::chrono::duration<Rep, Period> const& limit, char const* file = __builtin_FILE(),
                unsigned line = __builtin_LINE())
        : base(mutex, limit, file, line) {}

    void lock(char const* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
        this->inner.lock();
        this->entered(file, line);
    }
    bool try_lock(char const* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
        this->inner.try_lock();
        return this->entered_if_owned(file, line);
    }
};

template <class Mutex>
class shared_lock : public detail::movable_lock<std::shared_lock<Mutex>> {
    using base = detail::movable_lock<std::shared_lock<Mutex>>;

public:
    shared_lock() noexcept = default;
    explicit shared_lock(Mutex& mutex, char const* file = __builtin_FILE(), unsigned line = __builtin_LINE())
        : base(mutex, file, line) {}
    shared_lock(Mutex& mutex, std::defer_lock_t tag, char const* file = __builtin_FILE(),
                unsigned line = __builtin_LINE()) noexcept
        : base(mutex, tag, file, line) {}
    shared_lock(Mutex& mutex, std::try_to_lock_t tag, char const* file = __builtin_FILE(),
                unsigned line = __builtin_LINE())
        : base(mutex, tag, file, line) {}
    shared_lock(Mutex& mutex, std::adopt_lock_t tag, char const* file = __builtin_FILE(),
                unsigned line = __builtin_LINE())
        : base(mutex, tag, file, line) {}

    void lock(char const* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
        this->inner.lock();
        this->entered(file, line);
    }
    bool try_lock(char const* file = __builtin_FILE(), unsigned line = __builtin_LINE()) {
        this->inner.try_lock();
        return this->entered_if_owned(file, line);
    }
};

// A condition variable whose waits release a unique_lock of std::mutex. Every wait is a check point of the audit:
// the waiting thread holds no library lock but the one the wait releases.
class condition_variable {
public:
    void notify_one() noexcept { condition.notify_one(); }
    void notify_all() noexcept { condition.notify_all(); }

    void wait(unique_lock<std::mutex>& lock) {
        check(lock);
        condition.wait(lock.std_lock());
    }
    template <class Predicate>
    void wait(unique_lock<std::mutex>& lock, Predicate stop_waiting) {
        check(lock);
        condition.wait(lock.std_lock(), std::move(stop_waiting));
    }
    template <class Rep, class Period>
    std::cv_status wait_for(unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> const& limit) {
        check(lock);
        return condition.wait_for(lock.std_lock(), limit);
    }
    template <class Rep, class Period, class Predicate>
    bool wait_for(unique_lock<std::mutex>& lock, std::chrono::duration<Rep, Period> const& limit,
                  Predicate stop_waiting) {
        check(lock);
        return condition.wait_for(lock.std_lock(), limit, std::move(stop_waiting));
    }
    template <class Clock, class Duration>
    std::cv_status wait_until(unique_lock<std::mutex>& lock, std::chrono::time_point<Clock, Duration> const& deadline) {
        check(lock);
        return condition.wait_until(lock.std_lock(), deadline);
    }
    template <class Clock, class Duration, class Predicate>
    bool wait_until(unique_lock<std::mutex>& lock, std::chrono::time_point<Clock, Duration> const& deadline,
                    Predicate stop_waiting) {
        check(lock);
        return condition.wait_until(lock.std_lock(), deadline, std::move(stop_waiting));
    }

private:
    static void check(unique_lock<std::mutex>& lock) { lock_audit::wait("wait on a condition variable", lock.mutex()); }

    std::condition_variable condition;
};

// The same for the other locks of this header (unique_lock of any mutex, shared_lock), with the waits that a stop
// token ends.
class condition_variable_any {
public:
    void notify_one() noexcept { condition.notify_one(); }
    void notify_all() noexcept { condition.notify_all(); }

    template <class Lock, class Predicate>
    void wait(Lock& lock, Predicate stop_waiting) {
        check(lock);
        condition.wait(lock.std_lock(), std::move(stop_waiting));
    }
    template <class Lock, class Predicate>
    bool wait(Lock& lock, std::stop_token stop, Predicate stop_waiting) {
        check(lock);
        return condition.wait(lock.std_lock(), std::move(stop), std::move(stop_waiting));
    }
    template <class Lock, class Rep, class Period, class Predicate>
    bool wait_for(Lock& lock, std::chrono::duration<Rep, Period> const& limit, Predicate stop_waiting) {
        check(lock);
        return condition.wait_for(lock.std_lock(), limit, std::move(stop_waiting));
    }
    template <class Lock, class Rep, class Period, class Predicate>
    bool wait_for(Lock& lock, std::stop_token stop, std::chrono::duration<Rep, Period> const& limit,
                  Predicate stop_waiting) {
        check(lock);
        return condition.wait_for(lock.std_lock(), std::move(stop), limit, std::move(stop_waiting));
    }
    template <class Lock, class Clock, class Duration, class Predicate>
    bool wait_until(Lock& lock, std::chrono::time_point<Clock, Duration> const& deadline, Predicate stop_waiting) {
        check(lock);
        return condition.wait_until(lock.std_lock(), deadline, std::move(stop_waiting));
    }
    template <class Lock, class Clock, class Duration, class Predicate>
    bool wait_until(Lock& lock, std::stop_token stop, std::chrono::time_point<Clock, Duration> const& deadline,
                    Predicate stop_waiting) {
        check(lock);
        return condition.wait_until(lock.std_lock(), std::move(stop), deadline, std::move(stop_waiting));
    }

private:
    template <class Lock>
    static void check(Lock& lock) {
        lock_audit::wait("wait on a condition variable", lock.mutex());
    }

    std::condition_variable_any condition;
};

// Waits for the result of another thread: future::get, wait, wait_for and wait_until (of std::future and
// std::shared_future) and thread::join, each a check point of the audit.
template <class Future>
decltype(auto) get_result(Future&& future) {
    lock_audit::wait("wait for a future's result");
    return future.get();
}
template <class Future>
void wait_result(Future const& future) {
    lock_audit::wait("wait for a future's result");
    future.wait();
}
template <class Future, class Rep, class Period>
std::future_status wait_result_for(Future const& future, std::chrono::duration<Rep, Period> const& limit) {
    lock_audit::wait("wait for a future's result");
    return future.wait_for(limit);
}
template <class Future, class Clock, class Duration>
std::future_status wait_result_until(Future const& future, std::chrono::time_point<Clock, Duration> const& deadline) {
    lock_audit::wait("wait for a future's result");
    return future.wait_until(deadline);
}
inline void join_thread(std::thread& thread) {
    lock_audit::wait("join a thread");
    thread.join();
}

}  // namespace vexlar::common
