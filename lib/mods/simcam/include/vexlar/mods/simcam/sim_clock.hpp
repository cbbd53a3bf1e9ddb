#pragma once
// The time of the simulated cameras: the system clock, or, once a test drives it, a time that stands still
// until the test advances it. A camera takes from it its current time and waits on it through its boot;
// its worker's cycle stays real time, so that triggers and settings are served while a driven clock stands still.
#include "vexlar/threads/mutex.hpp"
#include "vexlar/threads/condition_variable.hpp"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

namespace vexlar::mods::simcam {

// Every member may be called from any thread.
class sim_clock {
public:
    using time_point = std::chrono::system_clock::time_point;
    using duration = std::chrono::nanoseconds;

    // The system clock and real waits: what the cameras of the device factory use.
    static std::shared_ptr<sim_clock> system();
    // A clock standing at `start`.
    static std::shared_ptr<sim_clock> driven(time_point start);

    time_point now() const;
    // Waits until this clock has reached `until`; false when `stop` was requested first.
    bool wait_until(time_point until, std::stop_token const& stop) const;
    // Moves a driven clock forward and wakes its waiters. The system clock, or a negative step, raises
    // exception_invalid_state.
    void advance(duration step);

    explicit sim_clock(bool is_driven, time_point start = {});

private:
    bool const is_driven;
    mutable threads::mutex mutex;
    mutable threads::condition_variable_any moved;
    time_point driven_now;  // only under `mutex`
};

}  // namespace vexlar::mods::simcam
