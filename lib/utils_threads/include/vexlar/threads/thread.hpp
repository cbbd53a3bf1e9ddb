#pragma once
// The library's threads. A thread started here is the library's own: application code never runs on it (its
// application calls go to the delivery thread, see callbacks.hpp), since other library threads may wait for it.
// Its join is a check point of the lock audit (mutex.hpp).
#include "vexlar/threads/mutex.hpp"

#include <functional>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

namespace vexlar::threads {

// Who runs on a thread, for where its application calls go.
enum class thread_kind {
    application,  // a thread the library did not make: callbacks of its calls run on it
    library,      // made by the library for its own work: never runs application code
    delivery,     // made by the library to run application code, which nothing of the library waits for
};

thread_kind this_thread_kind() noexcept;
// Marks the calling thread, which the library made, as one of its delivery threads (the event queue's, a safe log
// callback's).
void this_thread_delivers() noexcept;

namespace detail {
void mark_library_thread() noexcept;

// Runs `body` marked as a library thread. Invocable exactly as `body` is, so that std::jthread still sees whether
// it takes a stop token.
template <class Body>
struct library_body {
    Body body;

    template <class... Args>
    auto operator()(Args&&... args) -> std::invoke_result_t<Body&, Args...> {
        mark_library_thread();
        return std::invoke(body, std::forward<Args>(args)...);
    }
};

template <class Body>
library_body<std::decay_t<Body>> as_library_thread(Body&& body) {
    return {std::forward<Body>(body)};
}
}  // namespace detail

// std::thread started as a library thread; joined before it goes (std::thread would terminate the process).
class thread {
public:
    using id = std::thread::id;

    thread() noexcept = default;
    template <class Body, class... Args>
    requires(!std::is_same_v<std::remove_cvref_t<Body>, thread>) explicit thread(Body&& body, Args&&... args)
        : inner(detail::as_library_thread(std::forward<Body>(body)), std::forward<Args>(args)...) {}
    thread(thread&&) noexcept = default;
    thread& operator=(thread&& other) noexcept {
        if (this != &other) {
            join_if_joinable();
            inner = std::move(other.inner);
        }
        return *this;
    }
    ~thread() { join_if_joinable(); }

    bool joinable() const noexcept { return inner.joinable(); }
    id get_id() const noexcept { return inner.get_id(); }
    std::thread::native_handle_type native_handle() { return inner.native_handle(); }
    void join() {
        lock_audit::wait("join a thread");
        inner.join();
    }
    // Joins the thread, but on that very thread (its owner let go of by the thread's own work) leaves it to end by
    // itself, as no thread can join itself.
    void join_unless_self() {
        if (!inner.joinable()) return;
        if (inner.get_id() == std::this_thread::get_id())
            inner.detach();
        else
            join();
    }

private:
    void join_if_joinable() {
        if (inner.joinable()) join();
    }

    std::thread inner;
};

// std::jthread started as a library thread: asked to stop and joined when it goes.
class jthread {
public:
    jthread() noexcept = default;
    template <class Body, class... Args>
    requires(!std::is_same_v<std::remove_cvref_t<Body>, jthread>) explicit jthread(Body&& body, Args&&... args)
        : inner(detail::as_library_thread(std::forward<Body>(body)), std::forward<Args>(args)...) {}
    jthread(jthread&&) noexcept = default;
    jthread& operator=(jthread&& other) noexcept {
        if (this != &other) {
            stop_and_join();
            inner = std::move(other.inner);
        }
        return *this;
    }
    ~jthread() { stop_and_join(); }

private:
    void stop_and_join() {
        if (!inner.joinable()) return;
        inner.request_stop();
        lock_audit::wait("join a thread");
        inner.join();
    }

    std::jthread inner;
};

}  // namespace vexlar::threads
