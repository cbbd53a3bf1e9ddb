#pragma once
// Waits for the result of another thread, each a check point of the lock audit (mutex.hpp): get_result,
// wait_result, wait_result_for and wait_result_until of a std::future or std::shared_future, and async, whose
// result waits for its task when it goes. result_status only looks.
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/thread.hpp"

#include <chrono>
#include <future>
#include <type_traits>
#include <utility>

namespace vexlar::threads {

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

// Where the result stands now, without waiting: ready, deferred (its task has not started) or timeout (still to
// come). A look, not a wait, so no check point: it may be taken under a lock.
template <class Future>
std::future_status result_status(Future const& future) {
    return future.wait_for(std::chrono::seconds(0));
}

// The result of a task that async runs on a library thread of its own. Like the future of std::async, it waits for
// the task when it goes; that wait, too, is a check point.
template <class T>
class async_result {
public:
    async_result() noexcept = default;
    explicit async_result(std::future<T>&& inner) noexcept : inner(std::move(inner)) {}
    async_result(async_result&&) noexcept = default;
    async_result& operator=(async_result&& other) noexcept {
        if (this != &other) {
            wait_if_valid();
            inner = std::move(other.inner);
        }
        return *this;
    }
    ~async_result() { wait_if_valid(); }

    // Whether the task has ended; a look, not a wait.
    bool ready() const { return result_status(inner) == std::future_status::ready; }
    T get() { return get_result(inner); }
    template <class Rep, class Period>
    std::future_status wait_for(std::chrono::duration<Rep, Period> const& limit) const {
        return wait_result_for(inner, limit);
    }

private:
    void wait_if_valid() {
        if (inner.valid()) wait_result(inner);
    }

    std::future<T> inner;
};

// Runs `body` with `args` on a new library thread, as std::async with std::launch::async does.
template <class Body, class... Args>
auto async(Body&& body, Args&&... args) {
    using result = std::invoke_result_t<std::decay_t<Body>, std::decay_t<Args>...>;
    return async_result<result>(std::async(std::launch::async, detail::as_library_thread(std::forward<Body>(body)),
                                           std::forward<Args>(args)...));
}

}  // namespace vexlar::threads
