/*
 * Exercises how the Baumer device link prepares a camera, applies changed settings and recovers
 * from refused writes. A typical test sets up camera S1, builds a state from configuration items
 * and makes a link on it; most use a halted link, so that the test itself can call the update,
 * prepare and reconnect steps in a fixed order. Changes go in through the state's mutable
 * accessor, and the outcome is read from the journal of camera writes, the log, the state's
 * pending flags and the futures that `set` returns. Journal positions or counts are taken just
 * before a step, so that writes made by the connection do not count.
 */
#include "baumer_link_fixture.hpp"

#include <future>
#include <set>

namespace vexlar::mods::baumer::testing_support {
namespace {

using namespace std::chrono_literals;
using access = link_test_access;
using common::relayed_types::update_status;

element_items in_mode(std::string const& mode) { return element_items{}.with_device("init_triggerMode", mode); }

TEST_F(BaumerLink, EachTriggerModeIsWrittenInItsOrder) {
    struct mode_case {
        element_items items;
        std::vector<std::string> writes;
    };
    // External and Passive expect the same writes, so the list is shared. The line is selected and
    // made an input twice, and the trigger is switched on between the two.
    std::vector<std::string> const external{"TriggerSource=Line0", "LineSelector=Line0",           "TriggerMode=On",
                                            "LineMode=Input",      "TriggerActivation=RisingEdge", "LineSelector=Line0",
                                            "LineMode=Input"};
    // InternalClock and Free both switch the trigger off and differ only in whether the camera's
    // own frame rate control is enabled.
    mode_case const cases[] = {
        {in_mode("Software"), {"TriggerMode=On", "TriggerSource=Software", "AcquisitionFrameRateEnable=false"}},
        {in_mode("InternalClock"), {"TriggerSource=Off", "TriggerMode=Off", "AcquisitionFrameRateEnable=true"}},
        {in_mode("Free"), {"TriggerSource=Off", "TriggerMode=Off", "AcquisitionFrameRateEnable=false"}},
        {in_mode("External").with_device("TriggerInLine", "Line0"), external},
        {in_mode("Passive").with_device("TriggerInLine", "Line0"), external},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.writes.front() + " ...");
        // The framework has already called SetUp once before the body; calling it again gives
        // every case its own start. The previous case's link has gone out of scope by then.
        SetUp();
        one_camera();
        auto link = halted_link(make_state(c.items));
        EXPECT_TRUE(contains_run(journal(), c.writes));
    }
}

TEST_F(BaumerLink, AnExternalModeWithoutLineStaysPendingAndIsPreparedOncePerPass) {
    one_camera();
    auto state = make_state(in_mode("External"));
    auto link = make_link(state);
    ASSERT_TRUE(online(*link));
    // Three passes that find the change pending, plus the preparation made by the connection, give
    // the minimum of 4 expected in the counts below.
    EXPECT_TRUE(eventually([&] { return logged("cam updateParams -> needing to re-initialize") >= 3; }));
    // Halted before counting, so that no further pass adds entries between two of the comparisons.
    link_test_access::halt(*link);

    EXPECT_GE(logged("cam's  trigger mode could not be updated to External"), 4u);
    EXPECT_GE(logged("Could not swtich acquisition mode on device cam."), 4u);
    // No nesting: the connection's preparation, then one for every pass that found the change pending.
    EXPECT_EQ(logged("cam prepare acquisition"), logged("cam updateParams -> needing to re-initialize") + 1);
    EXPECT_TRUE(state->get_accessor()->stopped_vars.pending);
    auto const writes = journal();
    // The refused trigger mode does not cut the preparation short: pixel format, binning and flip
    // are still written each time.
    EXPECT_GE(count(writes, "PixelFormat=Mono8"), 4u);
    EXPECT_GE(count(writes, "BinningHorizontal=1"), 4u);
    EXPECT_GE(count(writes, "ReverseX=false"), 4u);
    // Preparation reports success even though the mode is still refused; only the pending flag
    // keeps the change alive.
    EXPECT_TRUE(access::prepare(*link));
}

TEST_F(BaumerLink, BinningFollowsTheHardwareFactorsOrThePreview) {
    struct binning_case {
        char const* name;
        Baumer2DeviceState::binning_t hardware;
        bool preview;
        std::set<std::string> absent;
        std::vector<std::string> writes;
        std::vector<std::string> not_written;
    };
    // Hardware factors other than 1 x 1 win over the preview, and only the axis with a factor
    // above 1 gets a mode. With 1 x 1 the preview asks for 2 x 2 averaging; if the camera lacks
    // the mode nodes, brightness correction is switched on instead. Without a preview both factors
    // are written as 1.
    binning_case const cases[] = {
        {"hardware 2 x 1",
         {2, 1},
         true,
         {},
         {"BinningHorizontal=2", "BinningVertical=1", "BinningHorizontalMode=Sum"},
         {"BinningVerticalMode=Sum", "BinningHorizontalMode=Average"}},
        {"preview with modes",
         {1, 1},
         true,
         {},
         {"BinningHorizontal=2", "BinningVertical=2", "BinningHorizontalMode=Average", "BinningVerticalMode=Average"},
         {"BrightnessCorrection=On"}},
        {"preview without modes",
         {1, 1},
         true,
         {"BinningHorizontalMode", "BinningVerticalMode"},
         {"BinningHorizontal=2", "BinningVertical=2", "BrightnessCorrection=On"},
         {}},
        {"no preview", {1, 1}, false, {}, {"BinningHorizontal=1", "BinningVertical=1"}, {"BrightnessCorrection=On"}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        auto setup = camera("S1");
        setup.absent_nodes = c.absent;
        one_camera(setup);
        auto state = make_state({});
        {
            // The inner scope gives the accessor back before the link is made, since the link
            // works on the same state.
            auto locked = state->get_mutable_accessor();
            locked->hardware_binning = c.hardware;
            auto stopped = locked->stopped_vars.value;
            stopped.binning = c.preview;
            locked->stopped_vars = stopped;
        }
        auto link = halted_link(state);
        auto const writes = journal();
        EXPECT_TRUE(contains_run(writes, c.writes));
        for (auto const& entry : c.not_written) EXPECT_EQ(count(writes, entry), 0u) << entry;
    }
}

// The configured range is 0.01 to 500. The lower limit rises to the camera's 0.02 while the upper
// one stays, so the result is the overlap of both ranges and the value has to lie inside it.
TEST_F(BaumerLink, TheCameraNarrowsTheExposureLimits) {
    one_camera();
    auto state =
        make_state(element_items{}.with_node("integrationTime_min", "0.01").with_node("integrationTime_max", "500"));
    auto link = halted_link(state);
    auto const time = state->get_accessor()->exposure.value.effective_integration_time;
    EXPECT_DOUBLE_EQ(time.minimum, 0.02);
    EXPECT_DOUBLE_EQ(time.maximum, 500);
    EXPECT_GE(time.value, 0.02);
}

// A missing node is reported once and does not keep the link from being made.
TEST_F(BaumerLink, AFlipWithoutItsNodeIsReported) {
    auto setup = camera("S1");
    setup.absent_nodes = {"ReverseX"};
    one_camera(setup);
    auto items = element_items{};
    items.flip_x = "true";
    auto link = halted_link(make_state(items));
    EXPECT_EQ(logged("Failed to set sensor flip on device cam."), 1u);
}

TEST_F(BaumerLink, AFailedStopEndsThePreparation) {
    one_camera();
    auto link = halted_link(make_state({}));
    world().fail_node("S1", "AcquisitionStop", false);
    // Taken after the connection's writes and with the stop already set to fail. An unchanged size
    // proves that preparation gives up before it writes a single setting.
    auto const before = journal().size();
    EXPECT_FALSE(access::prepare(*link));
    EXPECT_EQ(logged("Problems with device cam. Stop before preparing acquisition."), 1u);
    EXPECT_EQ(journal().size(), before);
}

TEST_F(BaumerLink, AnUpdateWithNothingPendingTouchesNeitherCameraNorSdk) {
    one_camera();
    auto link = halted_link(make_state({}));
    auto const before = journal();
    // The test holds the SDK mutex during the whole pass, so a pass that tried to take it would
    // block and miss the 10 seconds. The pass needs its own thread for that, as this one owns the
    // lock.
    std::unique_lock sdk(Baumer2DeviceLink::baumer_sdk_static_mutex);
    auto update = std::async(std::launch::async, [&] { access::update(*link, false); });
    bool const finished = update.wait_for(10s) == std::future_status::ready;
    // Released before the second wait: a pass stuck on the mutex can then finish, and the test
    // fails on `finished` where it would otherwise hang.
    sdk.unlock();
    update.wait();
    EXPECT_TRUE(finished);
    EXPECT_EQ(journal(), before);
}

TEST_F(BaumerLink, AForcedUpdateInSoftwareModeRestartsAndWritesEverything) {
    one_camera();
    auto state = make_state({});
    auto link = halted_link(state);
    std::shared_future<update_status> rate;
    {
        auto locked = state->get_mutable_accessor();
        // Setting the value it already has still yields a future to be settled, which lets the
        // test see that the pass completes the request without a change of rate.
        rate = locked->fps.set(locked->fps.value);
        auto exposure = locked->exposure.value;
        exposure.effective_integration_time.set(2.5);
        locked->exposure = exposure;
        // These stand for a run that had reached frame 40 on top of an offset of 100. The restart
        // must fold them together: 100 + 40 = 140, with the last id back at 0.
        locked->block_offset = 100;
        locked->last_frame_id = 40;
    }
    auto const before = journal().size();
    access::update(*link, true);
    auto const writes = journal();
    // Only the writes of this pass are compared, and as a whole, so an extra or reordered write
    // fails the test. The exposure of 2.5 reaches the camera multiplied by 1000, as 2500.
    std::vector<std::string> const tail(writes.begin() + static_cast<std::ptrdiff_t>(before), writes.end());
    // Synchronised before the start, so that no frame of the run comes before its synchronisation.
    EXPECT_EQ(tail, (std::vector<std::string>{"AcquisitionStop()", "TimestampLatch()", "AcquisitionStart()",
                                              "ExposureTime=2500", "Gain=1"}));
    // The pass ran on this thread, so the future must be ready without waiting. The assertion also
    // keeps get() from blocking forever if it is not.
    ASSERT_EQ(rate.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(rate.get(), update_status::done);
    EXPECT_EQ(logged("cam copy block offsets: 100 + 40"), 1u);
    auto const locked = state->get_accessor();
    EXPECT_EQ(locked->block_offset, 140u);
    EXPECT_EQ(locked->last_frame_id, 0u);
}

TEST_F(BaumerLink, AStoppedExternalCameraIsStoppedTwiceAndNotStarted) {
    one_camera();
    auto state = make_state(in_mode("External").with_device("TriggerInLine", "Line0"));
    auto link = halted_link(state);
    // The accessor is a temporary that ends with this statement, so it is no longer held when
    // update works on the state.
    auto const running = state->get_mutable_accessor()->running.set(false);
    auto const before = journal().size();
    access::update(*link, false);
    auto const writes = journal();
    EXPECT_EQ(std::vector<std::string>(writes.begin() + static_cast<std::ptrdiff_t>(before), writes.end()),
              (std::vector<std::string>{"AcquisitionStop()", "AcquisitionStop()"}));
    // A request to stop counts as done although the camera was not running before.
    ASSERT_EQ(running.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(running.get(), update_status::done);
    EXPECT_EQ(logged("cam copy block offsets: 0 + 0"), 0u);  // never started, not even by the connection
}

TEST_F(BaumerLink, TheFrameRateKeepsWithinTheCameraRange) {
    auto setup = camera("S1");
    setup.frame_rate_max = 20;
    one_camera(setup);
    auto state = make_state(in_mode("InternalClock").with_device("init_fps", "30").with_node("fps_max", "30"));
    auto link = halted_link(state);
    EXPECT_EQ(world().node_value("S1", "AcquisitionFrameRate"), "20");
    // The connection has already written the narrowed rate, so its count is the base for the one
    // write expected from the next pass.
    auto const written = count(journal(), "AcquisitionFrameRate=20");
    {
        auto locked = state->get_mutable_accessor();
        EXPECT_EQ(locked->fps.value.maximum, 20);
        // Configured again from outside: the next pass narrows it again and forgets the frame times.
        locked->fps = common::clampy<double>(30, 1, 30);
        // Filled by hand so that the list being empty after the pass shows it was cleared, and not
        // that it never held anything.
        access::frame_intervals(*link) = {33333, 33334};
    }
    access::update(*link, false);
    EXPECT_TRUE(access::frame_intervals(*link).empty());
    EXPECT_EQ(state->get_accessor()->fps.value.value, 20);
    EXPECT_EQ(count(journal(), "AcquisitionFrameRate=20"), written + 1);
}

TEST_F(BaumerLink, AFrameRateModeSwitchedOffMakesTheNextPassPrepareAgain) {
    one_camera();
    auto state = make_state(in_mode("InternalClock"));
    auto link = halted_link(state);
    // Switched off directly on the camera's node, behind the link's back, so the state still holds
    // a mode that needs the frame rate control.
    access::device(*link)->GetRemoteNode("AcquisitionFrameRateEnable")->SetBool(false);
    {
        auto locked = state->get_mutable_accessor();
        // Marks the rate as changed, with the same value, so that the next pass deals with the
        // frame rate and comes upon the disabled control.
        locked->fps.set(locked->fps.value);
    }
    // The first pass only marks the stopped settings as pending; the second one prepares again and
    // clears the mark. That is why the log line is expected exactly once after both.
    access::update(*link, false);
    EXPECT_TRUE(state->get_accessor()->stopped_vars.pending);
    access::update(*link, false);
    EXPECT_EQ(logged("cam updateParams -> needing to re-initialize"), 1u);
    EXPECT_FALSE(state->get_accessor()->stopped_vars.pending);
}

TEST_F(BaumerLink, AClockAdjustmentMovesTheSynchronisationTime) {
    one_camera();
    auto state = make_state({});
    auto link = halted_link(state);
    auto const before = state->get_accessor()->clock_sync_time;
    // The adjustment is in milliseconds: -5 moves the synchronisation time back by 5,000,000 ns.
    auto const adjusted = state->get_mutable_accessor()->internal_clock_adjust.set(-5);
    access::update(*link, false);
    EXPECT_EQ(state->get_accessor()->clock_sync_time, before - std::chrono::nanoseconds(5'000'000));
    EXPECT_EQ(adjusted.wait_for(0s), std::future_status::ready);
}

TEST_F(BaumerLink, ARelayedValueIsDoneAfterThePassThatWritesIt) {
    one_camera();
    auto state = make_state({});
    // This link is not halted, so its own thread has to pick up the change, and the test waits for
    // the future with a generous limit.
    auto link = make_link(state);
    ASSERT_TRUE(online(*link));  // after the connection's own writes, which would overwrite an earlier change
    auto const gain = state->get_mutable_accessor()->gain.set(common::clampy<double>(3, 0, 10));
    ASSERT_EQ(gain.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(gain.get(), update_status::done);
    EXPECT_EQ(world().node_value("S1", "Gain"), "3");
}

TEST_F(BaumerLink, ARefusedGainMarksTheLinkOfflineAndWaitsForTheReconnection) {
    one_camera();
    auto state = make_state({});
    auto link = halted_link(state);
    world().fail_node("S1", "Gain", false);
    auto const gain = state->get_mutable_accessor()->gain.set(common::clampy<double>(4, 0, 10));
    // The refused write leaves the request open: the gain stays pending and its future unsettled,
    // so whoever waits on it is not told of success too early.
    access::update(*link, false);
    EXPECT_EQ(logged("Failed to set gain on device cam."), 1u);
    EXPECT_TRUE(access::offline(*link));
    EXPECT_TRUE(state->get_accessor()->gain.pending);
    EXPECT_EQ(gain.wait_for(0s), std::future_status::timeout);

    // The reconnection writes it.
    access::detect_loss(*link);
    // Handling the loss drops the device before the reconnection sets up a new one.
    EXPECT_EQ(access::device(*link), nullptr);
    access::reconnect(*link);
    EXPECT_TRUE(link->is_online());
    // The same future, given out before the loss, is settled by the reconnection, so a caller need
    // not repeat the request.
    ASSERT_EQ(gain.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(world().node_value("S1", "Gain"), "4");
}

}  // namespace
}  // namespace vexlar::mods::baumer::testing_support
