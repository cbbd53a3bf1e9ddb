#pragma once
// The library's mutexes and the lock audit.
//
// A thread that runs application code, or waits for another library thread, while it holds a lock that a call of
// the C interface can take may deadlock with an application callback that calls back into the library. Built with
// HSPEX_LOCK_AUDIT (the test command's builds), every mutex of this header notes itself in its thread's list of
// held locks when it is locked and leaves it when it is unlocked, so that the std guards (std::lock_guard,
// std::unique_lock, std::scoped_lock, std::shared_lock), std::lock and raw lock() calls are all audited as they
// are. The check points (application_call, log_line, wait; the waits of condition_variable.hpp, future.hpp and
// thread.hpp) report such a call or wait on standard error, with the places the held mutexes were declared, and
// abort. Without the audit the mutexes are the std ones, at no cost.
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace vexlar::threads {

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
// Application code is about to run on this thread: no library lock may be held, and the thread is not one that
// the library made for its own work (see thread.hpp): only delivery threads and the application's own run it.
void application_call(char const* what);
// This thread is about to log: a sink may hand the line to the application at once, unless callbacks are held
// (see callbacks.hpp) or the thread is the library's, so no library lock may be held unless they are.
void log_line();
// This thread is about to wait for another library thread: no library lock may be held but `released`, a
// mutex: the one the wait releases for its duration, or one that the threads waited for never take.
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

namespace detail {
// Where a mutex was declared, kept for the reports.
struct site {
    char const* file;
    unsigned line;
};
void locked(void const* mutex, site const& declared) noexcept;
void unlocked(void const* mutex) noexcept;
}  // namespace detail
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

}  // namespace lock_audit

#ifdef HSPEX_LOCK_AUDIT
namespace detail {

// A std mutex `Inner` that notes itself in the holding thread's list while it is locked, exclusively or shared.
template <class Inner>
class audited_mutex {
public:
    // The place of the declaration: a member's is its class's constructor, which is close enough to find it.
    constexpr audited_mutex(char const* file = __builtin_FILE(), unsigned line = __builtin_LINE()) noexcept
        : declared{file, line} {}
    audited_mutex(audited_mutex const&) = delete;
    audited_mutex& operator=(audited_mutex const&) = delete;

    void lock() {
        inner.lock();
        lock_audit::detail::locked(this, declared);
    }
    bool try_lock() { return noted(inner.try_lock()); }
    void unlock() {
        lock_audit::detail::unlocked(this);
        inner.unlock();
    }

    template <class Rep, class Period>
    bool try_lock_for(std::chrono::duration<Rep, Period> const& limit) requires requires(Inner& m) {
        m.try_lock_for(limit);
    }
    { return noted(inner.try_lock_for(limit)); }
    template <class Clock, class Duration>
    bool try_lock_until(std::chrono::time_point<Clock, Duration> const& deadline) requires requires(Inner& m) {
        m.try_lock_until(deadline);
    }
    { return noted(inner.try_lock_until(deadline)); }

    void lock_shared() requires requires(Inner& m) { m.lock_shared(); }
    {
        inner.lock_shared();
        lock_audit::detail::locked(this, declared);
    }
    bool try_lock_shared() requires requires(Inner& m) { m.try_lock_shared(); }
    { return noted(inner.try_lock_shared()); }
    void unlock_shared() requires requires(Inner& m) { m.unlock_shared(); }
    {
        lock_audit::detail::unlocked(this);
        inner.unlock_shared();
    }

private:
    bool noted(bool owned) {
        if (owned) lock_audit::detail::locked(this, declared);
        return owned;
    }

    Inner inner;
    lock_audit::detail::site const declared;
};

}  // namespace detail

using mutex = detail::audited_mutex<std::mutex>;
using timed_mutex = detail::audited_mutex<std::timed_mutex>;
using recursive_mutex = detail::audited_mutex<std::recursive_mutex>;
using shared_mutex = detail::audited_mutex<std::shared_mutex>;
#else
using mutex = std::mutex;
using timed_mutex = std::timed_mutex;
using recursive_mutex = std::recursive_mutex;
using shared_mutex = std::shared_mutex;
#endif

}  // namespace vexlar::threads
