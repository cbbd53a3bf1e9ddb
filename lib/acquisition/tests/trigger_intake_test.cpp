/*
 * Calls primary_trigger_callback directly and checks the three fates of a trigger: queued, lost
 * because the queue is full, or discarded because a script is running. The callback reads busy
 * first: a non-zero count means discard, so the tests about queuing set it to 0 before they feed
 * frames. Consumers pop trigger_queue and then ask take_lost for the frames that were lost, so the
 * order of those two calls is what the first test pins down.
 */
#include "manual_clock.hpp"
#include "trigger_intake.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/gate.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::acquisition {
namespace {

using namespace std::chrono_literals;
using clock = statistics_calculator::clock;

std::string const queued = "m_signalTriggerAvail  = true -> primaryTriggerCallback has a image available";

// With a limit of 2, frames 1 and 2 are queued while 3 and 4 are lost. After 1 is popped nothing
// is due, because 2 still waits ahead of the losses. Frame 5 fills the freed slot and 6 is lost;
// popping 2 releases 3 and 4, but 6 stays back until 5 has been taken too.
TEST(TriggerIntake, HandsOutTheLostTriggersOnceTheTriggersQueuedBeforeThemAreTaken) {
    trigger_intake intake;
    intake.busy = 0;
    intake.trigger_queue.set_limit(2);
    for (std::uint64_t frame = 1; frame <= 4; ++frame) intake.primary_trigger_callback(frame, 10.0);
    EXPECT_TRUE(intake.take_lost(0).empty());
    ASSERT_TRUE(intake.trigger_queue.pop_until(clock::now()).has_value());
    EXPECT_TRUE(intake.take_lost(1).empty());
    intake.primary_trigger_callback(5, 10.0);  // queued behind the lost ones
    intake.primary_trigger_callback(6, 10.0);  // lost after them
    ASSERT_TRUE(intake.trigger_queue.pop_until(clock::now()).has_value());
    EXPECT_EQ(intake.take_lost(2), (std::vector<std::uint64_t>{3, 4}));
    ASSERT_TRUE(intake.trigger_queue.pop_until(clock::now()).has_value());
    // The queue is empty: whatever was lost is due.
    EXPECT_EQ(intake.take_lost(0), (std::vector<std::uint64_t>{6}));
    // Lost frames are handed out once, so a further call has nothing left to return.
    EXPECT_TRUE(intake.take_lost(3).empty());
}

TEST(TriggerIntake, QueuesTriggersUpToItsLimitAndDropsTheArrivingOnes) {
    trigger_intake intake;
    intake.busy = 0;
    intake.trigger_queue.set_limit(2);
    hspex_test::scoped_capture capture;
    for (std::uint64_t frame = 1; frame <= 4; ++frame) intake.primary_trigger_callback(frame, 10.0 * frame);
    EXPECT_EQ(intake.trigger_queue.size(), 2u);
    EXPECT_EQ(intake.trigger_queue.dropped(), 2u);
    // The line is logged for all four triggers although only two found room, so it does not prove
    // that a trigger was queued.
    EXPECT_EQ(std::ranges::count(capture.texts(), queued), 4);
    for (std::uint64_t frame = 1; frame <= 2; ++frame) {
        auto const taken = intake.trigger_queue.pop_until(clock::now());
        ASSERT_TRUE(taken);
        EXPECT_EQ(taken->frame_id, frame);
        EXPECT_EQ(taken->integration_time, 10.0 * frame);
    }
    // Room again: the next one is taken.
    intake.primary_trigger_callback(5, 50.0);
    EXPECT_EQ(intake.trigger_queue.pop_until(clock::now())->frame_id, 5u);
}

TEST(TriggerIntake, DiscardsTriggersWhileAnyScriptRunsAndRestartsTheStatistics) {
    test::manual_clock time{clock::time_point{} + 1h};
    trigger_intake intake(time.function());
    // An outer script and a nested one that has already ended: the outer one still runs.
    for (int scripts : {1, 2, 1}) {
        intake.busy = scripts;
        time.now += 40ms;
        // Moves the frame period away from 1000, so that its return to that value below can only
        // come from the discard.
        intake.statistics.display_fps(0.0, 1);
        ASSERT_NE(intake.statistics.frame_period_ms(), 1000.0);
        hspex_test::scoped_capture capture;
        intake.primary_trigger_callback(7, 10.0);
        EXPECT_EQ(std::ranges::count(capture.texts(), "discarded trigger"), 1) << scripts;
        EXPECT_EQ(std::ranges::count(capture.texts(), queued), 0) << scripts;
        EXPECT_EQ(intake.trigger_queue.size(), 0u) << scripts;
        EXPECT_EQ(intake.statistics.delivered_share(), 1.0) << scripts;
        EXPECT_EQ(intake.statistics.frame_period_ms(), 1000.0) << scripts;
    }
    // The statistics restart from the time of the discard: 40 ms later the period is 1000 x 0.75 + 40 x 0.25.
    time.now += 40ms;
    intake.statistics.display_fps(1.0, 1);
    EXPECT_EQ(intake.statistics.frame_period_ms(), 760.0);
}

TEST(TriggerIntake, TakesTriggersFromManyThreadsWhileTheStatisticsAreFed) {
    trigger_intake intake;
    intake.busy = 0;
    intake.trigger_queue.set_limit(1000);
    hspex_test::gate go;
    std::vector<std::thread> threads;
    for (int thread = 0; thread < 4; ++thread)
        threads.emplace_back([&, thread] {
            go.pass();
            for (int frame = 0; frame < 100; ++frame) {
                // All threads share busy, so another thread may change it between this store and
                // the callback's read. How many triggers get queued therefore varies from run to
                // run, and the test can only check bounds: at most 4 x 100 = 400, well below the
                // limit of 1000.
                intake.busy = (frame % 10 == 0) ? 1 : 0;
                intake.primary_trigger_callback(thread * 1000 + frame + 1, 1.0);
                intake.statistics.display_fps(1.0, 0);
            }
        });
    go.open();
    for (auto& thread : threads) thread.join();
    EXPECT_LE(intake.trigger_queue.size(), 400u);
    EXPECT_GT(intake.trigger_queue.size(), 0u);
}

}  // namespace
}  // namespace vexlar::acquisition
