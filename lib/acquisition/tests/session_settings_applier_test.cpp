/*
 * Tests what happens when an AcquisitionContext is built from a recorded session file: the stored
 * settings go back to the devices on a separate thread, and the context reports ready only after
 * that has run. Most tests write a recording, open it, build a context and compare the probe
 * camera's calls, the context's getters and the log with expected values. The tests hold the
 * calibration that owns the probe camera, so the same camera outlives each context and its
 * recorded calls or changed answers must be cleared between uses. The last test uses a simulated
 * camera and checks dropped-frame events instead.
 */
#include "acquisition_test_devices.hpp"
#include "probe_devices.hpp"
#include "recorded_sessions.hpp"

#include "vexlar/acquisition/acquisition_context.hpp"
#include "vexlar/common/event_queue.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/factory/calibration_cache.hpp"
#include "vexlar/mods/simcam/simcam.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::acquisition {
namespace {

using namespace std::chrono_literals;
using test::eventually;

// The probe camera has no channel name: its item is "_info".
std::string const recorded_calibration = test::calibration_text(
    test::device("ProbeCam", "cam", R"(primary="yes" link="required")"), R"(<start mode="Software"/>)");

// A first stored measurement of integration time `time` and `averages` frames, with the camera's item
// recorded at `camera_time`. (Loading takes a measurement time of 0 from the camera items.)
test::recording recorded(double time, std::uint64_t averages, data::SessionFileHeader header,
                         std::vector<std::uint32_t> sequence_nos = {0, 1}, double camera_time = 40) {
    test::recording made;
    made.calibration = recorded_calibration;
    made.header = header;
    made.sequence_nos = std::move(sequence_nos);
    // The values are captured by copy because the recording keeps this function, which runs after
    // recorded() has returned.
    made.make = [time, averages, camera_time](std::uint32_t sequence_no) {
        auto frame = test::recorded_frame(sequence_no, time, averages);
        auto info = std::make_shared<data::CamDataInfo>();
        // With a camera time of 40 and a measurement time of 20, the expected factor is 40 / 20 =
        // 2, seen by the camera as "set_IntegrationTimeFacts 2.000000".
        info->integration_time = camera_time;
        info->gain = 2.5;
        info->pixel_format = "Mono12";
        info->binning = true;
        frame->addDataElement("_info", {info});
        return frame;
    };
    return made;
}

// The calibration the contexts take from the cache, held by the test so that it can reach the camera before
// a context exists.
std::shared_ptr<factory::Calibration> held_calibration() {
    // The calibration text names the ProbeCam plugin, so the probes are registered before the
    // cache is asked for it.
    test::register_probes();
    return factory::CalibrationCache::get_instance().get_Calibration(recorded_calibration, std::nullopt);
}

// Matches a whole log text, not a part of one, so the expected strings must be complete.
bool logged_text(hspex_test::scoped_capture const& capture, std::string const& text) {
    auto const texts = capture.texts();
    return std::ranges::find(texts, text) != texts.end();
}

// Each row pairs a recording with the calls it must and must not cause. A file without frames
// still yields its header's mode and frame rate, but no camera settings.
TEST(SessionSettingsApplier, BringsTheDevicesBackToTheRecordedSettings) {
    auto const calibration = held_calibration();
    struct row {
        std::string name;
        test::recording what;
        std::vector<std::string> applied;      // calls that the camera must see
        std::vector<std::string> not_applied;  // call prefixes it must not see
        // A recorded count of 4 is kept; a count of 0, or a file without frames, gives 1.
        unsigned averaging;
        data::OperatingMode::OperatingMode mode;
    };
    // In the "time 0" row both times are 0: no factor can be formed, yet an integration time of
    // 0.01 is still set. A header without a frame rate causes no set_FPS call.
    std::vector<row> const rows{
        {"recorded",
         recorded(20, 4, {2, 20.0}),
         {"set_IntegrationTimeFacts 2.000000", "set_Gain 2.500000", "set_pixelFormat Mono12", "set_binning 1",
          "set_IntegrationTime 20.000000", "set_FPS 20.000000"},
         {},
         4,
         data::OperatingMode::Internal},
        {"no frames",
         recorded(20, 4, {3, 7.5}, {}),
         {"set_FPS 7.500000"},
         {"set_IntegrationTimeFacts", "set_Gain", "set_pixelFormat", "set_binning", "set_IntegrationTime"},
         1,
         data::OperatingMode::External},
        {"time 0",
         recorded(0, 1, {2, std::nullopt}, {0, 1}, 0),
         {"set_Gain 2.500000", "set_IntegrationTime 0.010000"},
         {"set_IntegrationTimeFacts", "set_FPS"},
         1,
         data::OperatingMode::Internal},
        {"one frame",
         recorded(20, 0, {0, std::nullopt}),
         {"set_IntegrationTimeFacts 2.000000"},
         {},
         1,
         data::OperatingMode::Software},
    };
    for (auto const& [name, what, applied, not_applied, averaging, mode] : rows) {
        auto const file = test::open_recorded(test::record("applier", what));
        // Capturing starts before the context exists, so that messages from its start are not
        // missed.
        hspex_test::scoped_capture capture;
        AcquisitionContext context(file);
        auto& camera = test::probe(context.get_device(0));
        ASSERT_TRUE(eventually([&] { return context.get_isReady(); })) << name;
        // The calls are polled for, because they need not all have reached the camera at the
        // moment the context turns ready.
        for (auto const& call : applied)
            EXPECT_TRUE(eventually([&] { return !camera.calls_of(call).empty(); })) << name << ": " << call;
        std::this_thread::sleep_for(100ms);  // sleep: quiet period: the calls not applied stay away
        // These are prefixes: "set_IntegrationTime" also covers "set_IntegrationTimeFacts". The
        // "time 0" row therefore lists only the longer one, since it expects set_IntegrationTime
        // itself.
        for (auto const& prefix : not_applied) EXPECT_TRUE(camera.calls_of(prefix).empty()) << name << ": " << prefix;
        EXPECT_EQ(context.get_average(), averaging) << name;
        EXPECT_EQ(context.get_operation_mode(), mode) << name;
        // True for every row but "no frames", the one recording that has no camera item to take a
        // pixel format from.
        EXPECT_EQ(logged_text(capture, "Set saved pixel format for Device: Mono12"),
                  not_applied.empty() || name == "time 0")
            << name;
        if (name == "recorded") {
            EXPECT_TRUE(context.get_binning());
            EXPECT_EQ(context.get_integration_time(), 20.0);
            EXPECT_EQ(context.get_fps(), 20.0);
        }
        if (name == "time 0") {
            EXPECT_TRUE(
                logged_text(capture, "The recorded integration time of 'cam' gives no factor; it is not applied."));
        }
        // All rows share one camera. Without this, the "no frames" row would find the set_Gain
        // call left by the "recorded" row.
        camera.forget();
    }
}

// Mode 9 is skipped rather than stored: the context stays in Software mode, becomes ready, and its
// capabilities can still be queried.
TEST(SessionSettingsApplier, AnUnnamedRecordedModeIsNotApplied) {
    auto const calibration = held_calibration();
    auto const file = test::open_recorded(test::record("unnamed", recorded(20, 1, {9, std::nullopt})));
    hspex_test::scoped_capture capture;
    AcquisitionContext context(file);
    ASSERT_TRUE(eventually([&] { return context.get_isReady(); }));
    EXPECT_EQ(context.get_operation_mode(), data::OperatingMode::Software);
    EXPECT_NO_THROW(context.get_capabilities());
    EXPECT_TRUE(logged_text(capture, "The recorded operating mode 9 has no name and is not applied."));
    test::probe(context.get_device(0)).forget();
}

TEST(SessionSettingsApplier, WaitsForThePrimaryAndEndsWithTheContext) {
    auto const calibration = held_calibration();
    auto* const device = calibration->get_devices().at(0).device.get();
    auto& camera = test::probe(device);
    auto& availability = test::probe_of(device);
    auto const file = test::open_recorded(test::record("waiting", recorded(20, 1, {2, 20.0})));
    // Set before the context is built, so that it never sees the primary as available.
    availability.available = false;
    camera.forget();
    {
        auto context = std::make_unique<AcquisitionContext>(file);
        // The context must use the very device held here; otherwise switching its availability
        // would have no effect on the wait.
        ASSERT_EQ(context->get_device(0), device);
        // Several availability queries show that the wait is really running before its result is
        // judged.
        ASSERT_TRUE(
            eventually([&] { return context->get_hardware_state() == 0 && availability.availability_asked > 3; }));
        std::this_thread::sleep_for(300ms);  // sleep: quiet period: not ready while the primary is away
        EXPECT_FALSE(context->get_isReady());
        auto const start = std::chrono::steady_clock::now();
        // Destroys the context in the middle of the wait, which must end early and without a
        // single setter call.
        context.reset();
        // The applier leaves its wait within 100 ms; the destructor adds its own pause of 100 ms.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
        EXPECT_TRUE(camera.calls_of("set_").empty());
    }
    // Not ready until the applier has run: with the primary back, it does.
    AcquisitionContext context(file);
    std::this_thread::sleep_for(300ms);  // sleep: quiet period: not ready while the primary is away
    EXPECT_FALSE(context.get_isReady());
    // Only this flag changes between the "not ready" check above and the "ready" check below, so
    // it alone releases the applier.
    availability.available = true;
    EXPECT_TRUE(eventually([&] { return context.get_isReady(); }));
    EXPECT_TRUE(eventually([&] { return !camera.calls_of("set_FPS 20.000000").empty(); }));
    camera.forget();
}

TEST(SessionSettingsApplier, AnErrorOnItsThreadLeavesTheContextNotReady) {
    auto const calibration = held_calibration();
    auto& camera = test::probe(calibration->get_devices().at(0).device.get());
    // Must come before the context is built, because the applier calls the camera soon after
    // construction.
    camera.answer_with(test::answer::thrown);
    auto const file = test::open_recorded(test::record("applier_error", recorded(20, 1, {2, 20.0})));
    hspex_test::scoped_capture capture;
    {
        AcquisitionContext context(file);
        ASSERT_TRUE(eventually([&] {
            return logged_text(
                capture, "The recorded settings of the session file were not applied; the context stays not ready.");
        }));
        // A failed applier is final for readiness but not for the hardware state, which still
        // reaches 2.
        EXPECT_FALSE(context.get_isReady());
        EXPECT_EQ(context.get_hardware_state(), 2) << "the context itself goes on";
    }
    // The camera can outlive this test through the calibration, so its normal answers are restored
    // once the context is gone.
    camera.answer_with(test::answer::done);
}

TEST(SessionSettingsApplier, AFileWithoutCalibrationBuildsNoContext) {
    auto what = recorded(20, 1, {2, 20.0});
    what.calibration.reset();
    auto const file = test::open_recorded(test::record("applier_uncalibrated", what));
    // Recording and opening the file happen outside the lambda, so the exception can only come
    // from the context's constructor.
    EXPECT_EQ(test::message_of<common::exception_invalid_argument>([&] { AcquisitionContext context(file); }),
              "Haven't saved calibration file.");
}

TEST(SessionSettingsApplier, TheContextNamesItselfInItsDroppedFrameEvents) {
    test::register_test_devices();
    mods::simcam::register_module();
    // A simulated camera recorded in the Internal mode at 20 frames per second.
    test::recording what;
    what.calibration = test::calibration_text(
        R"(<device plugin="SimCam" displayName="cam" id="cam8" primary="yes" link="required">)"
        R"(<property id="model" value="sim"/><node gain="1" integrationTimeFact="1"/></device>)");
    what.header = {data::OperatingMode::Internal, 20.0};
    what.sequence_nos = {0};
    // Shared ownership is needed here: the event refers to its context through a weak pointer,
    // which the callback locks.
    auto const context =
        std::make_shared<AcquisitionContext>(test::open_recorded(test::record("applier_events", what)));
    ASSERT_TRUE(eventually([&] { return context->get_isReady() && context->get_hardware_state() == 2; }));
    ASSERT_EQ(context->get_fps(), 20.0);
    using update_status = common::relayed_types::update_status;
    ASSERT_EQ(context->set_trigger_mode("cam8", data::TriggerMode::InternalClock).get(), update_status::done);
    // Nobody takes the measurements: the second one meets a full queue.
    context->set_measurement_queue_size(1);
    // Atomic because the callback may run on another thread than the test.
    std::atomic<int> events{0};
    std::atomic<int> naming{0};
    auto const id = get_event_queue().register_external_callback<common::dropped_frame_event>(
        [&](unsigned long, std::shared_ptr<common::dropped_frame_event> event) {
            // Counted before the name is checked, so the two counters end up equal only if every
            // event named this context.
            ++events;
            if (event->acquisition_context.lock().get() == context.get()) ++naming;
        });
    ASSERT_EQ(context->continuous(true).get(), update_status::done);
    // A failed EXPECT lets the test go on, so the acquisition is still stopped and the callback,
    // which refers to local counters, is still unregistered.
    EXPECT_TRUE(eventually([&] { return events.load() > 0; }));
    ASSERT_EQ(context->continuous(false).get(), update_status::done);
    get_event_queue().unregister_external_callback(id);
    EXPECT_GT(naming.load(), 0);
    EXPECT_EQ(naming.load(), events.load());
}

}  // namespace
}  // namespace vexlar::acquisition
