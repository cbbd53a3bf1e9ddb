#pragma once
// The time of a simulated world and the tick counters of its cameras. The clock follows the steady clock
// until a test drives it; from then on it moves only when the test advances it.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace vexlar::mods::simsensor {

// Time since the clock was made. Every member may be called from any thread.
class world_clock {
public:
    using duration = std::chrono::nanoseconds;

    world_clock();

    duration now() const;
    bool driven() const;
    // The steady-clock instant of a world time; meaningful only while the clock follows the steady clock.
    std::chrono::steady_clock::time_point steady_time(duration time) const;

    // Stops at the present time; only advance moves it from then on. Driving a driven clock changes nothing.
    void drive();
    // Moves a driven clock forward. A clock that is not driven, or a negative step, raises
    // exception_invalid_state.
    void advance(duration step);

private:
    std::chrono::steady_clock::time_point const epoch;
    std::atomic<bool> is_driven{false};
    std::atomic<std::int64_t> driven_ns{0};
};

// A camera's timestamp counter: ticks at `frequency` per second of world time since its zero, which
// restart() moves. Not locked: its owner guards it.
class tick_counter {
public:
    tick_counter(std::uint64_t frequency, world_clock::duration zero);

    std::uint64_t frequency() const { return ticks_per_second; }
    // The count at a world time; 0 before the zero.
    std::uint64_t ticks(world_clock::duration time) const;
    // The counter reads 0 at `time`.
    void restart(world_clock::duration time);

private:
    std::uint64_t ticks_per_second;
    world_clock::duration zero;
};

}  // namespace vexlar::mods::simsensor
