#pragma once
// Application code (log, event and data callbacks) may call back into the library, so it must never run while
// the calling thread holds a lock that such a call could take. Code that holds one keeps a `callbacks_held`
// alive for as long as it holds the lock, or takes the lock through `callback_safe_lock`; application calls
// handed to `call_when_unlocked` in the meantime wait on this thread and run, in order, when its last
// `callbacks_held` ends.
#include "vexlar/common/lock.hpp"

#include <cstddef>
#include <functional>
#include <vector>

namespace vexlar::common {

namespace detail {
void hold_callbacks() noexcept;
// Runs the waiting calls when this was the thread's last hold.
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

// Runs `call` now, or, while this thread holds callbacks, when its last hold ends. `call` reports its own
// failures; an exception that leaves it is reported on standard error and dropped.
void call_when_unlocked(std::function<void()> call);

// Holds callbacks on this thread while it works for another thread that holds a lock of its own and waits (a
// pool task whose caller waits for it; the pool's waited runs do this for a caller that holds callbacks). When
// it ends, the calls queued meanwhile are appended to `destination` instead of running here; the other thread
// hands them to call_when_unlocked.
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

// A lock of lock.hpp (lock_guard, unique_lock, shared_lock) that holds callbacks while it lives: the hold begins
// before the mutex is taken and ends after it is released.
template <class Mutex, template <class> class Lock = lock_guard>
class callback_safe_lock : private callbacks_held, public Lock<Mutex> {
public:
    using Lock<Mutex>::Lock;
};

}  // namespace vexlar::common
