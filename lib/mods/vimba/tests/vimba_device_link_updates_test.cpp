// How settings asked of the driver reach the camera, and how their futures end.
#include "vimba_driver_fixture.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/CamDataInfo.h"

namespace vexlar::mods::vimba::test {
namespace {

using data::TriggerMode::TriggerMode;

// Runs a whole driver with its worker against the simulated camera C1. A test changes settings,
// waits for their futures and then looks at what the camera was told since the mark, so the many
// writes of the start-up do not get in the way.
class VimbaUpdates : public VimbaDriverTest {
protected:
    void TearDown() override {
        // The driver goes before the base fixture cleans up, so its worker no longer uses the
        // camera by then.
        driver.reset();
        VimbaDriverTest::TearDown();
    }

    // The driver online on camera C1.
    void start(sim::camera setup = camera("C1"), hspex_test::device_element const& device = element()) {
        // The camera has to exist before the driver is made, or the driver would have nothing to
        // come online with.
        world().add_camera(std::move(setup));
        driver = make_driver(device);
        ASSERT_TRUE(driver);
        ASSERT_TRUE(online(*driver));
        // The first synchronisation is over once online; what comes after is the test's.
        mark = world().journal("C1").size();
    }

    // Takes the journal from the mark to its present end; a test that wants to leave out its own
    // preparations moves the mark forward first.
    std::vector<std::string> since() const { return journal_since("C1", mark); }

    // The capture time of the frame the next trigger makes.
    ICam::time_point triggered_frame_time() {
        // Asks for the frame by the id its trigger returned, so a frame from an earlier trigger
        // cannot be mistaken for it. If no frame arrives, at() throws and the test fails.
        auto const id = driver->trigger();
        auto const frame = driver->getData(id, 60'000);
        auto const info = std::dynamic_pointer_cast<data::CamDataInfo>(frame.at("raw_info"));
        return info->timestamp;
    }

    std::shared_ptr<Vimba> driver;
    // A position in the journal of C1, not a time: the number of entries to skip.
    std::size_t mark = 0;
};

TEST_F(VimbaUpdates, TheFirstSynchronisationWritesEverySettingAndRestartsAcquisition) {
    scoped_capture capture;
    start();
    // Acquisition runs once before the settings are written and is stopped for them, then started
    // again. TriggerSelector chooses which trigger the next TriggerMode or TriggerSource applies
    // to, so the selector has to come first each time; both triggers are switched off before the
    // software trigger is switched on.
    EXPECT_TRUE(in_order(world().journal("C1"), {"TimestampReset()",
                                                 "AcquisitionMode=Continuous",
                                                 "Stop()",
                                                 "Start(20)",
                                                 "Stop()",
                                                 "ExposureTime=10000",
                                                 "Gain=3",
                                                 "AcquisitionFrameRateEnable=false",
                                                 "TriggerSelector=FrameStart",
                                                 "TriggerMode=Off",
                                                 "TriggerSelector=AcquisitionStart",
                                                 "TriggerMode=Off",
                                                 "AcquisitionFrameRateEnable=false",
                                                 "TriggerSelector=FrameStart",
                                                 "TriggerSource=Software",
                                                 "TriggerMode=On",
                                                 "PixelFormat=Mono8",
                                                 "AcquisitionMode=Continuous",
                                                 "Stop()",
                                                 "Start(20)"}));
    EXPECT_TRUE(
        in_order(capture.texts(), {"cam1 acquisition prepared. Synchronizing device settings.",
                                   "Running Post Start Preparation for device cam1", "***    cam1 => online    ***"}));
    // No trigger id has been given out yet, so the numbering starts without a shift.
    EXPECT_TRUE(logged(capture, "cam1 new offset = 0"));
}

TEST_F(VimbaUpdates, ASecondValueBeforeAPassOverwritesTheFirst) {
    start();
    // Both values are queued before the worker looks at them, so one pass finds just the later
    // one.
    auto const gains = in_one_pass([&] { return driver->set_Gain(5); }, [&] { return driver->set_Gain(7); });
    EXPECT_TRUE(ends(gains[0], status::overwritten));
    EXPECT_TRUE(ends(gains[1], status::done));
    // An exact comparison: the overwritten 5 must not reach the camera, not even for a moment
    // before the 7.
    EXPECT_EQ(since(), std::vector<std::string>{"Gain=7"});
}

TEST_F(VimbaUpdates, ExternalTriggeringWithoutAnInputLineFails) {
    struct trigger_case {
        char const* name;
        hspex_test::device_element device;
    };
    // Neither device names an input line. The second case shows that a configured output line does
    // not stand in for it.
    trigger_case const cases[] = {
        {"without output", element()},
        {"with output", element().device("TriggerOutSource", "ExposureActive").device("TriggerOutLine", "Line1")},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        start(camera("C1"), c.device);
        scoped_capture capture;
        auto const future = driver->set_TriggerMode(data::TriggerMode::External);
        EXPECT_TRUE(fails_with<common::exception_invalid_state>(future));
        EXPECT_TRUE(logged(capture, "cam1 could not set Trigger In, mode not configured"));
        // The driver is released before the world is reset, because the next round adds a new C1
        // and starts a new driver on it.
        driver.reset();
        world().reset();
    }
}

TEST_F(VimbaUpdates, AnOutputLineAlreadyDrivingIsLeftAsItIs) {
    auto setup = camera("C1");
    // The line is already an output when the driver meets it, which is the state the driver would
    // otherwise have to bring about.
    setup.features["LineMode"] = simsensor::setting::enumeration_of({"Input", "Output"}, "Output");
    start(setup, element().device("TriggerOutSource", "ExposureActive").device("TriggerOutLine", "Line1"));
    scoped_capture capture;
    EXPECT_TRUE(ends(driver->set_TriggerMode(data::TriggerMode::Software), status::done));
    EXPECT_TRUE(logged(capture, "cam1 Trigger Out already has right direction"));
    // Kept in a variable because since() returns a new vector at each call, and the begin and end
    // used below must belong to the same one.
    auto const told = since();
    // The line is still selected and given its source; leaving out the direction is the one
    // difference.
    EXPECT_TRUE(in_order(told, {"LineSelector=Line1", "LineSource=ExposureActive", "TriggerSource=Software"}));
    EXPECT_TRUE(
        std::none_of(told.begin(), told.end(), [](auto const& entry) { return entry.starts_with("LineMode="); }));
}

TEST_F(VimbaUpdates, AFreeRunningModeIsNotSupported) {
    start();
    scoped_capture capture;
    // An invalid value, unlike external triggering without a line, which is an invalid state: no
    // configuration of the device is involved here.
    EXPECT_TRUE(fails_with<common::exception_invalid_value>(driver->set_TriggerMode(data::TriggerMode::Free)));
    EXPECT_TRUE(logged(capture, "cam1 mode not supported."));
}

TEST_F(VimbaUpdates, TheInternalClockKeepsTheRateWithinTheExposure) {
    start();
    // An exposure of 20 ms allows at most 1000 / 20 = 50 frames per second, so the 60 asked for
    // cannot be kept. The driver sets 49.5 instead, one percent below that limit.
    auto const changes =
        in_one_pass([&] { return driver->set_IntegrationTime(20); }, [&] { return driver->set_FPS(60); },
                    [&] { return driver->set_TriggerMode(data::TriggerMode::InternalClock); });
    EXPECT_TRUE(ends(changes[2], status::done));
    // The driver's own correction replaces the pending 60, so its future ends as if a later caller
    // had set another rate.
    EXPECT_TRUE(ends(changes[1], status::overwritten));
    EXPECT_EQ(driver->get_FPS(), 49.5);
    // Polled, because the futures may end before the camera has been told everything. The exposure
    // is written in microseconds, 20 becoming 20000, and before the rate that depends on it.
    EXPECT_TRUE(eventually([&] {
        return in_order(since(),
                        {"ExposureTime=20000", "AcquisitionFrameRateEnable=true", "AcquisitionFrameRate=49.5"});
    }));
}

TEST_F(VimbaUpdates, ARateChangeWithoutTheInternalClockWritesNothing) {
    start();
    // The camera is triggered by software here, so the new rate is accepted and its future ends
    // normally, but there is nothing to write to the camera.
    EXPECT_TRUE(ends(driver->set_FPS(12), status::done));
    EXPECT_TRUE(since().empty());
}

TEST_F(VimbaUpdates, APixelFormatChangeRestartsAcquisitionAndKeepsIdsRising) {
    start();
    auto const first = driver->trigger();
    ASSERT_FALSE(driver->getData(first, 60'000).empty());
    auto const second = driver->trigger();
    ASSERT_FALSE(driver->getData(second, 60'000).empty());
    EXPECT_EQ(second, 2u);
    // Moved past the two triggers, so what follows is the format change alone.
    mark = world().journal("C1").size();
    scoped_capture capture;
    EXPECT_TRUE(ends(driver->set_pixelFormat("Mono12"), status::done));
    // The future can end before acquisition runs again, hence the polling. The format is written
    // between the stop and the start.
    ASSERT_TRUE(eventually([&] {
        return in_order(since(), {"Stop()", "PixelFormat=Mono12", "AcquisitionMode=Continuous", "Start(20)"});
    }));
    // Two ids were used before the restart, so the offset becomes 2 and the next trigger gets 2 +
    // 1 = 3. Without the offset, ids already given out would come back.
    EXPECT_TRUE(in_order(capture.texts(), {"cam1 new offset = 2", "Running Post Start Preparation for device cam1"}));
    EXPECT_EQ(driver->get_NextTriggerID(), 3u);
    // A trigger is sent only once the driver is available again after the restart.
    ASSERT_TRUE(eventually([&] { return driver->get_IsAvailable(); }));
    auto const third = driver->trigger();
    EXPECT_EQ(third, 3u);
    EXPECT_FALSE(driver->getData(third, 60'000).empty());
}

TEST_F(VimbaUpdates, StoppingUnderTheInternalClockStopsAcquisition) {
    start();
    EXPECT_TRUE(ends(driver->set_Run(true), status::done));
    EXPECT_TRUE(ends(driver->set_TriggerMode(data::TriggerMode::InternalClock), status::done));
    // A later change settles only after the pass that restarted acquisition.
    EXPECT_TRUE(ends(driver->set_Gain(4), status::done));
    // Set after the gain change has settled, so the restart caused by the mode change lies before
    // the mark and cannot be taken for the stop.
    mark = world().journal("C1").size();
    EXPECT_TRUE(ends(driver->set_Run(false), status::done));
    std::vector<std::string> const stopped{"Stop()", "FlushQueue()"};
    // Compares the entries as a whole: stopping writes no setting and is not followed by a new
    // start.
    EXPECT_TRUE(eventually([&] { return since() == stopped; }));
}

TEST_F(VimbaUpdates, ARefusedExposureFailsAloneInItsPass) {
    start();
    // The feature is made to fail after the start-up, whose own exposure write has to succeed.
    world().fail_feature("C1", "ExposureTime", true);
    scoped_capture capture;
    auto const changes =
        in_one_pass([&] { return driver->set_IntegrationTime(12); }, [&] { return driver->set_Gain(4); });
    EXPECT_TRUE(fails_with<common::exception_invalid_value>(changes[0]));
    EXPECT_TRUE(ends(changes[1], status::done));
    EXPECT_TRUE(logged(capture, "cam1 could not set ExposureTime"));
    // The refused exposure leaves no entry, and the gain queued with it is still written in the
    // same pass.
    EXPECT_EQ(since(), std::vector<std::string>{"Gain=4"});
}

TEST_F(VimbaUpdates, ACameraWithoutGainTakesEveryGain) {
    auto setup = camera("C1");
    setup.absent_features = {"Gain"};
    start(setup);
    scoped_capture capture;
    // The future ends as done although nothing can be written, so a caller need not know whether
    // the camera has a gain; the log line is the sole sign.
    EXPECT_TRUE(ends(driver->set_Gain(4), status::done));
    EXPECT_TRUE(logged(capture, "cam1 could not set Gain - not supported by hardware"));
}

TEST_F(VimbaUpdates, AHeightWithoutOffsetIsWrittenAlone) {
    start(camera("C1"), element().node("ROIHeight", "100"));
    // Reads the whole journal rather than since(), because the height comes from the configuration
    // and is written during the start-up, before the mark.
    auto const journal = world().journal("C1");
    EXPECT_TRUE(in_order(journal, {"Stop()", "Height=100", "Start(20)"}));
    EXPECT_EQ(std::count_if(journal.begin(), journal.end(), [](auto const& e) { return e.starts_with("OffsetY="); }),
              0);
    // The worker goes on: a change still reaches the camera.
    EXPECT_TRUE(ends(driver->set_Gain(6), status::done));
}

TEST_F(VimbaUpdates, ClockAdjustmentsShiftTheFrameTimes) {
    // Switched on before the driver starts. The exact differences checked below rely on no other
    // time passing between the frames.
    world().drive_clock();
    start();
    auto const before = triggered_frame_time();
    EXPECT_TRUE(ends(driver->adjust_internalClock(5), status::done));
    EXPECT_TRUE(ends(driver->adjust_internalClock(5), status::done));
    auto const apart = triggered_frame_time();
    // Each adjustment was waited for before the next was asked for, so they add up: 5 + 5 = 10 ms.
    EXPECT_EQ(apart - before, 10ms);
    auto const adjustments =
        in_one_pass([&] { return driver->adjust_internalClock(5); }, [&] { return driver->adjust_internalClock(5); });
    EXPECT_TRUE(ends(adjustments[0], status::overwritten));
    EXPECT_TRUE(ends(adjustments[1], status::done));
    // Within one pass the second adjustment replaces the first instead of adding to it, so the
    // shift grows by 5 ms and not by 10.
    EXPECT_EQ(triggered_frame_time() - apart, 5ms);
}

TEST_F(VimbaUpdates, ATriggerAskedWhileAwayFiresOnceAfterTheReconnection) {
    // Shortens the wait between attempts to connect. It is static and so must be set before the
    // driver starts to reconnect.
    VimbaDeviceLink::timing.attemptWait = 100ms;
    start();
    world().unplug("C1");
    // Waits until the driver has noticed the loss; a trigger asked for earlier would not test the
    // waiting one.
    ASSERT_TRUE(eventually([&] { return !driver->get_IsAvailable(); }));
    EXPECT_EQ(driver->trigger(), 1u);
    // The journal's length while the camera is away, so that the count below covers what it is
    // told after its return.
    auto const unplugged = world().journal("C1").size();
    world().replug("C1");
    ASSERT_TRUE(online(*driver));
    EXPECT_FALSE(driver->getData(1, 60'000).empty());
    // Exactly one: the waiting trigger is neither lost nor sent again by a later pass.
    EXPECT_EQ(count_of(journal_since("C1", unplugged), "TriggerSoftware()"), 1u);
}

TEST_F(VimbaUpdates, APassWithNothingPendingTellsTheCameraNothing) {
    start();
    std::this_thread::sleep_for(50ms);  // sleep: quiet period: passes run every millisecond meanwhile
    // Settings already written must not be written again by later passes, so the journal may not
    // grow at all.
    EXPECT_TRUE(since().empty());
}

}  // namespace
}  // namespace vexlar::mods::vimba::test
