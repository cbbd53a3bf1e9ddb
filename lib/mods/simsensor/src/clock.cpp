/*
 * Gives simulated time as a duration since the clock was built and converts such times to device
 * ticks. The clock follows the steady clock until drive() freezes it; after that only advance()
 * moves it. tick_counter reads no clock itself, so its callers pass in the time to convert.
 */
#include "vexlar/mods/simsensor/clock.hpp"

#include "vexlar/common/exceptions.hpp"

namespace vexlar::mods::simsensor {

world_clock::world_clock() : epoch(std::chrono::steady_clock::now()) {}

world_clock::duration world_clock::now() const {
    if (is_driven.load()) return duration(driven_ns.load());
    return std::chrono::duration_cast<duration>(std::chrono::steady_clock::now() - epoch);
}

bool world_clock::driven() const { return is_driven.load(); }

std::chrono::steady_clock::time_point world_clock::steady_time(duration time) const { return epoch + time; }

void world_clock::drive() {
    if (is_driven.load()) return;
    // The current time is stored before the flag is set, so a reader that sees the flag also finds
    // a valid driven_ns, and time goes on from there without a jump.
    driven_ns.store(now().count());
    is_driven.store(true);
}

void world_clock::advance(duration step) {
    if (!is_driven.load())
        throw common::exception_invalid_state(translate("Only a driven simulation clock can be advanced."), 1);
    if (step.count() < 0) throw common::exception_invalid_state(translate("A simulation clock cannot go back."), 1);
    driven_ns.fetch_add(step.count());
}

tick_counter::tick_counter(std::uint64_t frequency, world_clock::duration zero)
    : ticks_per_second(frequency), zero(zero) {}

std::uint64_t tick_counter::ticks(world_clock::duration time) const {
    // A time before zero would become a huge unsigned number in the cast below.
    if (time <= zero) return 0;
    // In 128 bits: nanoseconds times a GHz frequency leave 64 bits after a few seconds.
    auto const elapsed = static_cast<unsigned __int128>((time - zero).count());
    return static_cast<std::uint64_t>(elapsed * ticks_per_second / 1'000'000'000u);
}

void tick_counter::restart(world_clock::duration time) { zero = time; }

}  // namespace vexlar::mods::simsensor
