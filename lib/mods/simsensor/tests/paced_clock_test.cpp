#include "vexlar/mods/simsensor/paced_clock.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace simsensor = vexlar::mods::simsensor;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Two paced cameras behind one driven clock: advancing makes exactly the frames that became due, in each
// camera's own rhythm.
TEST(PacedClock, AdvancingADrivenClockMakesTheFramesDue) {
    std::mutex world_mutex;
    std::vector<simsensor::trigger_engine> triggers(2);
    std::vector<std::pair<std::size_t, simsensor::world_clock::duration>> made;
    simsensor::paced_clock clock(
        world_mutex,
        [&](simsensor::world_clock::duration now) {
            std::vector<std::size_t> cameras{0, 1};
            return simsensor::produce_due(
                cameras, now, [&](std::size_t camera) -> simsensor::trigger_engine& { return triggers[camera]; },
                [&](std::size_t camera, simsensor::world_clock::duration when) { made.emplace_back(camera, when); });
        },
        "test_pacer");
    std::unique_lock lock(world_mutex);
    clock.drive_locked();
    auto const start = clock.now();
    simsensor::trigger_setup paced;
    paced.kind = simsensor::trigger_kind::frame_rate;
    paced.frames_per_second = 10;
    triggers[0].start(start, paced);
    paced.frames_per_second = 4;
    triggers[1].start(start, paced);
    clock.pacing_changed_locked();
    clock.advance_locked(milliseconds(500));
    EXPECT_EQ(clock.now() - start, milliseconds(500));
    std::size_t first = 0, second = 0;
    for (auto const& [camera, when] : made) (camera == 0 ? first : second) += 1;
    EXPECT_EQ(first, 5u);
    EXPECT_EQ(second, 2u);
    // A reset clock follows the steady clock again, from its new start.
    clock.reset(lock);
    EXPECT_LT(clock.now(), seconds(60));
}
