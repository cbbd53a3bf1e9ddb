/*
 * Checks that a driven clock stands still between advances and throws when misused, and that tick
 * counts follow from frequency and zero.
 */
#include "vexlar/mods/simsensor/clock.hpp"

#include "vexlar/common/exceptions.hpp"

#include <gtest/gtest.h>

namespace simsensor = vexlar::mods::simsensor;
using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(WorldClock, ADrivenClockMovesOnlyWhenAdvanced) {
    simsensor::world_clock clock;
    EXPECT_THROW(clock.advance(seconds(1)), vexlar::common::exception_invalid_state);
    clock.drive();
    // Read rather than taken as zero, because drive() freezes whatever time has passed since
    // construction.
    auto const start = clock.now();
    EXPECT_EQ(clock.now(), start);
    clock.advance(seconds(1));
    EXPECT_EQ(clock.now(), start + seconds(1));
    EXPECT_THROW(clock.advance(-seconds(1)), vexlar::common::exception_invalid_state);
}

TEST(TickCounter, CountsAtItsFrequencyFromItsZero) {
    simsensor::tick_counter counter(125'000'000, seconds(2));
    EXPECT_EQ(counter.frequency(), 125'000'000u);
    // One second lies before the counter's zero at two seconds.
    EXPECT_EQ(counter.ticks(seconds(1)), 0u);
    EXPECT_EQ(counter.ticks(seconds(2) + milliseconds(8)), 1'000'000u);
    // Hours of nanoseconds times a GHz frequency overflow 64 bits in the product only.
    simsensor::tick_counter fast(1'000'000'000, seconds(0));
    // Ten hours are 3.6e13 ns; times 1e9 that is 3.6e22, above the 64-bit limit of about 1.8e19,
    // while the quotient fits easily.
    EXPECT_EQ(fast.ticks(std::chrono::hours(10)), 36'000'000'000'000u);
    counter.restart(seconds(5));
    EXPECT_EQ(counter.ticks(seconds(6)), 125'000'000u);
}
