/*
 * Offers two kinds of time behind one interface, fixed at construction: the system clock with real
 * waits, or a stored time that advance() moves under the mutex before waking the waiters.
 */
#include "vexlar/mods/simcam/sim_clock.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/threads/mutex.hpp"

namespace vexlar::mods::simcam {

sim_clock::sim_clock(bool is_driven, time_point start) : is_driven(is_driven), driven_now(start) {}

std::shared_ptr<sim_clock> sim_clock::system() {
    static threads::immortal<std::shared_ptr<sim_clock> const> const clock(std::make_shared<sim_clock>(false));
    return *clock;
}

std::shared_ptr<sim_clock> sim_clock::driven(time_point start) { return std::make_shared<sim_clock>(true, start); }

sim_clock::time_point sim_clock::now() const {
    if (!is_driven) return std::chrono::system_clock::now();
    std::lock_guard const lock(mutex);
    return driven_now;
}

bool sim_clock::wait_until(time_point until, std::stop_token const& stop) const {
    std::unique_lock lock(mutex);
    // The predicate is constantly false, so a spurious wake-up goes back to sleep and only the
    // deadline or a stop ends a real wait.
    if (!is_driven)
        moved.wait_until(lock, stop, until, [] { return false; });
    else
        moved.wait(lock, stop, [&] { return driven_now >= until; });
    return !stop.stop_requested();
}

void sim_clock::advance(duration step) {
    if (!is_driven)
        throw common::exception_invalid_state(translate("Only a driven simulation clock can be advanced."), 1);
    if (step.count() < 0) throw common::exception_invalid_state(translate("A simulation clock cannot go back."), 1);
    {
        // The mutex keeps a waiter that has just compared against the old time from missing the
        // wake-up below.
        std::lock_guard const lock(mutex);
        driven_now += step;
    }
    moved.notify_all();
}

}  // namespace vexlar::mods::simcam
