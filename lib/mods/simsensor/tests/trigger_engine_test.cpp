/*
 * Checks paced frame times, the choice of trigger and the setup builders. The tests pass made-up
 * times to the engine, so none of them sleeps or reads a clock. The paced() helper sets kind and
 * rate and leaves the other fields at their defaults.
 */
#include "vexlar/mods/simsensor/trigger_engine.hpp"

#include <gtest/gtest.h>

namespace simsensor = vexlar::mods::simsensor;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

simsensor::trigger_setup paced(simsensor::trigger_kind kind, double frames_per_second) {
    simsensor::trigger_setup setup;
    setup.kind = kind;
    setup.frames_per_second = frames_per_second;
    return setup;
}

TEST(TriggerEngine, PacedFramesAreDueAtExactMultiplesOfThePeriodEachOnce) {
    simsensor::trigger_engine engine;
    engine.start(seconds(3), paced(simsensor::trigger_kind::frame_rate, 50));
    // At 50 frames a second the period is 20 ms, so nothing is due after 19 ms.
    EXPECT_TRUE(engine.take_due(seconds(3) + milliseconds(19)).empty());
    auto const due = engine.take_due(seconds(4));
    // The limit is inclusive: the frame at exactly four seconds counts, which makes 50 and not 49.
    ASSERT_EQ(due.size(), 50u);
    for (std::size_t k = 0; k < due.size(); ++k) EXPECT_EQ(due[k], seconds(3) + milliseconds(20) * (k + 1));
    // Asking again for the same time gives nothing, as those frames were already handed out.
    EXPECT_TRUE(engine.take_due(seconds(4)).empty());
    EXPECT_EQ(engine.next_due(), seconds(4) + milliseconds(20));
}

TEST(TriggerEngine, ThirtyFramesASecondDoNotDriftOverAMinute) {
    simsensor::trigger_engine engine;
    engine.start(nanoseconds(0), paced(simsensor::trigger_kind::free_run, 30));
    // Frame 1800 falls on exactly 60 s. Adding up a period rounded to 33,333,334 ns would bring it
    // 1,200 ns late and leave only 1799.
    EXPECT_EQ(engine.take_due(seconds(60)).size(), 1800u);
}

TEST(TriggerEngine, ARateChangeWhileRunningPacesFromThatMoment) {
    simsensor::trigger_engine engine;
    engine.start(nanoseconds(0), paced(simsensor::trigger_kind::frame_rate, 10));
    engine.change(milliseconds(150), paced(simsensor::trigger_kind::frame_rate, 10));  // same setup: no change
    // The pace still counts from 0, and the frame at 100 ms was never taken, so it stays the next
    // one although 150 ms have passed.
    EXPECT_EQ(engine.next_due(), milliseconds(100));
    engine.change(milliseconds(150), paced(simsensor::trigger_kind::frame_rate, 100));
    // The new pace counts from 150 ms with a period of 10 ms, and the untaken frame of the old
    // pace is gone.
    EXPECT_EQ(engine.next_due(), milliseconds(160));
}

TEST(TriggerEngine, OnlyTheConfiguredTriggerFiresAndNothingWhileStopped) {
    simsensor::trigger_engine engine;
    EXPECT_FALSE(engine.fires_on_software_trigger());
    // The empty setup waits for a software trigger; it has no pace, so no next frame time either.
    engine.start(nanoseconds(0), {});
    EXPECT_TRUE(engine.fires_on_software_trigger());
    EXPECT_FALSE(engine.next_due());
    auto line = paced(simsensor::trigger_kind::line, 0);
    line.line = "Line1";
    line.rising_edge = false;
    engine.start(nanoseconds(0), line);
    EXPECT_FALSE(engine.fires_on_software_trigger());
    EXPECT_TRUE(engine.fires_on_edge("Line1", false));
    // Edge and line must both match: this call has the wrong edge, the next one the wrong line.
    EXPECT_FALSE(engine.fires_on_edge("Line1", true));
    EXPECT_FALSE(engine.fires_on_edge("Line0", false));
    engine.stop();
    // The same line and edge fired above, so only stop() can make the difference.
    EXPECT_FALSE(engine.fires_on_edge("Line1", false));
}

TEST(TriggerSetups, SayHowACameraMakesItsFrames) {
    // With a rate given, the top rate of 120 is ignored; without one, the camera runs free at that
    // top rate.
    EXPECT_EQ(simsensor::untriggered(25.0, 120),
              (simsensor::trigger_setup{simsensor::trigger_kind::frame_rate, 25.0, "", true}));
    EXPECT_EQ(simsensor::untriggered(std::nullopt, 120),
              (simsensor::trigger_setup{simsensor::trigger_kind::free_run, 120, "", true}));
    // The edge is dropped for a software trigger, so passing false still gives the default setup.
    EXPECT_EQ(simsensor::triggered("Software", false), simsensor::trigger_setup{});
    EXPECT_EQ(simsensor::triggered("Line1", false),
              (simsensor::trigger_setup{simsensor::trigger_kind::line, 0, "Line1", false}));
}
