#pragma once
// Where application code (log, event and data callbacks) runs. It may call back into the library, so it never runs
// while the calling thread holds a lock that such a call could take, and never on a thread the library made for its
// own work, which other library threads may wait for.
//
// Code that holds such a lock keeps a `callbacks_held` alive for as long as it holds it, or takes the lock through
// `callback_safe_lock`; application calls handed to `call_when_unlocked` meanwhile wait and go, in order, when the
// thread's last hold ends. On the application's own threads they then run there; on the library's threads (see
// thread.hpp) they go to the delivery thread, one thread of the library that runs them in the order they came and
// that nothing of the library waits for but shut-down.
#include "vexlar/threads/mutex.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace vexlar::threads {

namespace detail {
void hold_callbacks() noexcept;
// Sends the waiting calls on their way when this was the thread's last hold.
void release_callbacks() noexcept;
}  // namespace detail

class callbacks_held {
public:
    callbacks_held() noexcept { detail::hold_callbacks(); }
    ~callbacks_held() { detail::release_callbacks(); }
    callbacks_held(callbacks_held const&) = delete;
    callbacks_held& operator=(callbacks_held const&) = delete;
};

// True while this thread holds callbacks.
bool callbacks_are_held() noexcept;

// Runs `call` now on an application thread that holds no callbacks; otherwise queues it as said above. `call`
// reports its own failures; an exception that leaves it is reported on standard error and dropped.
void call_when_unlocked(std::function<void()> call);

// Holds callbacks on this thread while it works for another thread that holds a lock of its own and waits (a
// pool task whose caller waits for it; the pool's waited runs do this for a caller that holds callbacks). When
// it ends, the calls queued meanwhile are appended to `destination` instead of going anywhere from here; the other
// thread hands them to call_when_unlocked.
class callbacks_handed_on : private callbacks_held {
public:
    explicit callbacks_handed_on(std::vector<std::function<void()>>& destination) noexcept;
    ~callbacks_handed_on();
    callbacks_handed_on(callbacks_handed_on const&) = delete;
    callbacks_handed_on& operator=(callbacks_handed_on const&) = delete;

private:
    std::vector<std::function<void()>>& destination;
    std::size_t first;  // calls before this one were queued by the thread's outer holds
};

// While it lives, the application calls of this thread go to the delivery thread, never run on this one: for a
// thread the library did not make but must treat as its own (a camera SDK's frame or notification thread, whose
// stop the driver's worker waits for).
class callbacks_passed_on {
public:
    callbacks_passed_on() noexcept;
    ~callbacks_passed_on();
    callbacks_passed_on(callbacks_passed_on const&) = delete;
    callbacks_passed_on& operator=(callbacks_passed_on const&) = delete;
};

// A std lock (std::lock_guard, std::unique_lock, std::shared_lock) that holds callbacks while it lives: the hold
// begins before the mutex is taken and ends after it is released.
template <class Mutex, template <class> class Lock = std::lock_guard>
class callback_safe_lock : private callbacks_held, public Lock<Mutex> {
public:
    using Lock<Mutex>::Lock;
};

// The delivery thread's queue holds at most this many calls; a call beyond it is dropped, never waited for.
inline constexpr std::size_t delivery_queue_limit = 16384;

// The calls dropped so far: the queue was full, or the delivery thread could not be started. The first drop is
// reported on standard error.
std::uint64_t dropped_deliveries() noexcept;

// Runs every call queued for delivery, then ends and joins the delivery thread; a later call starts it anew. On the
// delivery thread itself (a callback that shuts the library down) it returns at once and the thread ends once its
// queue is empty.
void stop_delivery();

// True on the delivery thread.
bool on_delivery_thread() noexcept;

}  // namespace vexlar::threads
