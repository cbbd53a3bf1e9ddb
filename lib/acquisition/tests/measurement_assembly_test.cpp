/*
 * Checks how a live acquisition context turns one set of raw frames into a measurement: its name,
 * merged profiling, capture time, stored items, capabilities and the auto exposure step. The tests
 * build a context over a simulated frame camera, wait until it is ready and then call the assembly
 * on their own thread, so the outcome can be read as soon as the call returns. A result goes
 * either to a planted pending capture or to the measurement queue, from which the tests take it
 * without waiting. The auto exposure tests add a fixed proposal and a hand-moved clock, and look
 * at the context's state and at the changes that reach the camera.
 */
#include "frame_devices.hpp"
#include "live_acquisition_context_impl.hpp"

#include "vexlar/acquisition/auto_exposure_calculator.hpp"
#include "vexlar/data/AutoExposureMetrics.h"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/IGenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/ProfileData.h"
#include "vexlar/data/StringData.h"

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
using test::device;
using test::eventually;
using wall_clock = std::chrono::system_clock;
using credentials_t = GenericAcquisitionContext::file_credentials;
using drop_cause = AcquisitionContext::drop_cause;

// A live context over one frame camera, ready, whose assembly the test calls directly.
struct assembling {
    // The comma expression registers the camera before the calibration that names it is built, and
    // its extra parentheses make both one constructor argument.
    explicit assembling(std::string const& operation = "")
        : made((test::register_frame_cam(),
                test::calibration_with(device("FrameCam", "cam1", R"(primary="yes")"), operation)),
               false) {
        // EXPECT rather than ASSERT, because a fatal assertion returns from its function and does
        // not compile in a constructor.
        EXPECT_TRUE(eventually([&] { return made.ready.load(); }));
    }
    // Runs the assembly on the calling thread under the fixed id 7, which the log checks below
    // look for. True means the measurement was queued or handed to a pending capture; a full queue
    // or a stopped context gives false. The default arrival is taken anew at each call.
    bool deliver(data::shot_data_map frames, credentials_t credentials = {"Auto", 1, 1},
                 wall_clock::time_point arrival = wall_clock::now()) {
        return made.process_raw_data(7, credentials, frames, 10.0, arrival);
    }
    // Takes the oldest queued measurement, or null if there is none. The deadline is the present
    // moment, so this does not wait; it need not, since deliver has finished queueing when it
    // returns.
    AcquisitionContext::pimpl::measurement_ptr queued() {
        auto const taken = made.measurement_queue.pop_until(std::chrono::steady_clock::now());
        return taken ? *taken : nullptr;
    }
    AcquisitionContext::pimpl made;
};

std::shared_ptr<data::CamDataInfo> info_at(wall_clock::time_point stamp) {
    auto info = std::make_shared<data::CamDataInfo>();
    info->timestamp = stamp;
    return info;
}

// Lists step names in stored order, not sorted by time. The measurement must have a non-empty
// "profiling" entry whose first item is profile data: at() throws without the entry, and the cast
// result is used unchecked.
std::vector<std::string> step_names(data::Measurement const& measurement) {
    auto const profile =
        std::dynamic_pointer_cast<data::ProfileData const>(measurement.getData().at("profiling").front());
    std::vector<std::string> names;
    for (auto const& [name, time] : profile->get_steps()) names.push_back(name);
    return names;
}

TEST(MeasurementAssembly, NamesTheMeasurementAfterItsSessionCounters) {
    assembling context;
    struct row {
        credentials_t credentials;
        std::string name;
    };
    // The session number is padded to at least three digits and the sequence number to at least
    // four, but longer numbers are not cut: 7 and 42 give 007_0042, while 1234 and 12345 stay
    // whole.
    for (auto const& [credentials, name] : std::vector<row>{{{"Auto", 1234, 5}, "Auto_1234_0005"},
                                                            {{"Auto", 7, 42}, "Auto_007_0042"},
                                                            {{"Run", 0, 12345}, "Run_000_12345"}}) {
        data::shot_data_map frames{{"cam1_info", {info_at(wall_clock::now())}}};
        auto const measurement =
            context.made.process_measurement(frames, 10.0, credentials, {}, data::OperatingMode::Internal, 20.0, 3);
        EXPECT_EQ(measurement->getName(), name);
        EXPECT_EQ(measurement->get_sessionName(), credentials.name);
        EXPECT_EQ(measurement->get_sequenceNo(), credentials.sequence_no);
        EXPECT_EQ(measurement->get_videoNo(), credentials.session_no);
        EXPECT_EQ(measurement->getFrameID(), 3u);
        EXPECT_EQ(measurement->getOperatingMode(), data::OperatingMode::Internal);
        EXPECT_EQ(measurement->getFPS(), 20.0);
        // Without averaging the count is 0, not 1; the last test covers what that means for the
        // auto exposure.
        EXPECT_EQ(measurement->get_numAvg(), 0u);
        EXPECT_TRUE(measurement->isRecordedNow());
    }
}

TEST(MeasurementAssembly, MergesTheDevicesProfilingInOrder) {
    assembling context;
    auto const start = wall_clock::now();
    auto first = std::make_shared<data::ProfileData>(1, start, "cam1");
    auto second = std::make_shared<data::ProfileData>(1, start + 1ms, "cam2");
    // The times run 0, 1, 2 and 3 ms after start, so the expected list is in order both by device
    // and by time.
    second->addProcessingStep("second_extra", start + 2ms);
    ASSERT_TRUE(context.deliver({{"profiling", {first, second}}}, {"Auto", 1, 1}, start + 3ms));
    auto const measurement = context.queued();
    ASSERT_NE(measurement, nullptr);
    EXPECT_EQ(step_names(*measurement),
              (std::vector<std::string>{"sensorReadoutTime_cam1", "sensorReadoutTime_cam2", "second_extra",
                                        "enter_AcquisitionContext", "leave_AcquisitionContext"}));
    EXPECT_EQ(measurement->getData().at("profiling").size(), 1u);
}

TEST(MeasurementAssembly, GivesThePendingCaptureItsMeasurementAndTheTimeOfItsTrigger) {
    hspex_test::scoped_capture capture;
    assembling context;
    auto const sent = wall_clock::now() - 5ms;
    // Plants the entry that a software trigger would be answered through. Delivery erases it, so
    // this reference must not be used afterwards; the future is taken first and outlives the
    // promise.
    auto& pending = context.made.pending_captures[AcquisitionContext::pimpl::pending_capture_key];
    pending.trigger_sent = sent;
    auto future = pending.promise.get_future();
    ASSERT_TRUE(context.deliver({{"profiling", {std::make_shared<data::ProfileData>(1)}}}));
    ASSERT_EQ(future.wait_for(0s), std::future_status::ready);
    auto const measurement = future.get();
    EXPECT_EQ(step_names(*measurement), (std::vector<std::string>{"enter_AcquisitionContext",
                                                                  "leave_AcquisitionContext", "softwareTriggerSent"}));
    auto const steps =
        std::dynamic_pointer_cast<data::ProfileData const>(measurement->getData().at("profiling").front())->get_steps();
    // The trigger's step comes last although its time lies before the delivery, so a reader of the
    // steps cannot take the last one for the latest.
    EXPECT_EQ(steps.back().second, sent);
    EXPECT_TRUE(context.made.pending_captures.empty());
    // A measurement given to a pending capture bypasses the queue and is not logged as
    // spontaneous.
    EXPECT_EQ(context.made.measurement_queue.size(), 0u);
    EXPECT_EQ(std::ranges::count(capture.texts(), "spontaneous measurement id: 7"), 0);
}

TEST(MeasurementAssembly, RefusesProfilingOfAnotherKindAndQueuesNothing) {
    assembling context;
    data::shot_data_map frames{
        {"profiling", {std::make_shared<data::ProfileData>(1), std::make_shared<data::StringData>("not a profile")}}};
    // The error leaves the assembly as an exception, before anything is queued; one wrong item is
    // enough, even after a valid profile.
    EXPECT_EQ(test::message_of<common::exception_cast_error_dynamic>([&] { context.deliver(frames); }),
              "Encountered invalid data type in profile data slot of datamap!");
    EXPECT_EQ(context.made.measurement_queue.size(), 0u);
}

TEST(MeasurementAssembly, ReportsACameraClockAheadOncePerContextAndKeepsTheStartAsCaptureTime) {
    hspex_test::scoped_capture capture;
    // Two contexts with two measurements each make four stamps ahead of the clock but two errors,
    // which tells a report per context from one per measurement (4) or per process (1).
    for (int context_no = 0; context_no < 2; ++context_no) {
        assembling context;
        for (int measurement_no = 0; measurement_no < 2; ++measurement_no) {
            auto const before = wall_clock::now();
            ASSERT_TRUE(context.deliver({{"cam1_info", {info_at(before + 1s)}}}));
            auto const after = wall_clock::now();
            auto const measurement = context.queued();
            ASSERT_NE(measurement, nullptr);
            // The stamp one second ahead is discarded. The capture time falls between the two
            // readings taken around the call, as the default arrival does.
            EXPECT_GE(measurement->getCaptureTime(), before);
            EXPECT_LE(measurement->getCaptureTime(), after);
        }
    }
    long errors = 0;
    for (auto const& entry : capture.entries())
        if (entry.text == "Internal hardware clock malfunction detected.") {
            ++errors;
            EXPECT_EQ(entry.level, common::level::error);
            EXPECT_EQ(entry.channel, "hspex_libs");
        }
    EXPECT_EQ(errors, 2);
}

TEST(MeasurementAssembly, TakesTheEarliestCameraTimeAsCaptureTime) {
    assembling context;
    auto const now = wall_clock::now();
    ASSERT_TRUE(context.deliver({{"cam1_info", {info_at(now - 30ms)}}, {"cam2_info", {info_at(now - 50ms)}}}));
    auto const measurement = context.queued();
    ASSERT_NE(measurement, nullptr);
    EXPECT_EQ(measurement->getCaptureTime(), now - 50ms);
}

TEST(MeasurementAssembly, StoresFrozenFirstItemsAndTheSettingsRenderedOncePerProcess) {
    assembling context;
    auto image = data::GenericData<std::uint16_t>::create(2, 2, 1, {0, true, {}, false});
    ASSERT_TRUE(context.deliver({{"cam1_image", {image}}}));
    {
        // The second measurement is assembled while the setting differs. Its text must still match
        // the first and lack the probe's name, because the rendered text is reused.
        test::scoped_setting const changed("assembly_probe_setting", "changed");
        ASSERT_TRUE(context.deliver({{"cam1_image", {image}}}));
    }
    auto const first = context.queued();
    auto const second = context.queued();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    auto const stored = std::dynamic_pointer_cast<data::IGenericData const>(first->getData().at("cam1_image").front());
    // The comparison below is of addresses, so equal pixels in a copied buffer would fail it.
    ASSERT_NE(stored, nullptr);
    // Frozen over the same memory: no pixel was copied.
    EXPECT_EQ(stored->get_const_anonymous(), image->get_const_anonymous());
    auto const text_of = [](data::Measurement const& measurement) {
        return std::dynamic_pointer_cast<data::StringData const>(measurement.getData().at("settings_rec").front())
            ->get_text();
    };
    EXPECT_FALSE(text_of(*first).empty());
    EXPECT_EQ(text_of(*first), text_of(*second));
    EXPECT_EQ(text_of(*second).find("assembly_probe_setting"), std::string::npos);
}

TEST(MeasurementAssembly, AnEntryWithoutFramesIsLeftOutAndTheOthersAreKept) {
    assembling context;
    auto const now = wall_clock::now();
    auto image = data::GenericData<std::uint16_t>::create(2, 2, 1, {0, true, {}, false});
    // Two entries have empty lists. The empty cam1_info must neither end the search for the
    // earliest time nor supply one, so the capture time comes from cam2_info.
    ASSERT_TRUE(context.deliver(
        {{"cam1_info", {}}, {"cam1_image", {image}}, {"cam2_image", {}}, {"cam2_info", {info_at(now - 50ms)}}}));
    auto const measurement = context.queued();
    ASSERT_NE(measurement, nullptr);
    EXPECT_EQ(measurement->getCaptureTime(), now - 50ms);
    auto const& items = measurement->getData();
    EXPECT_FALSE(items.contains("cam1_info"));
    EXPECT_FALSE(items.contains("cam2_image"));
    ASSERT_TRUE(items.contains("cam1_image"));
    EXPECT_EQ(items.at("cam1_image").size(), 1u);
}

TEST(MeasurementAssembly, DropsTheMeasurementThatMeetsAFullQueue) {
    hspex_test::scoped_capture capture;
    assembling context;
    context.made.measurement_queue.set_limit(1);
    ASSERT_TRUE(context.deliver({{"cam1_info", {info_at(wall_clock::now())}}}));
    EXPECT_FALSE(context.deliver({{"cam1_info", {info_at(wall_clock::now())}}}));
    // Both measurements are logged as spontaneous, including the dropped one, since the message
    // does not depend on the queue having room.
    EXPECT_EQ(std::ranges::count(capture.texts(), "spontaneous measurement id: 7"), 2);
    EXPECT_EQ(std::ranges::count(capture.texts(), "image queue full"), 1);
    EXPECT_EQ(context.made.dropped_frames(drop_cause::measurement_queue_full), 1u);
    EXPECT_EQ(context.made.measurement_queue.size(), 1u);
}

TEST(MeasurementAssembly, DeliversNothingOnceTheContextStops) {
    assembling context;
    context.made.stop = true;
    // The queue has room and no capture is pending, so the false result comes from the stop flag.
    EXPECT_FALSE(context.deliver({{"cam1_info", {info_at(wall_clock::now())}}}));
    EXPECT_EQ(context.made.measurement_queue.size(), 0u);
}

TEST(MeasurementAssembly, GivesEmptyCapabilitiesWithoutASoftwareEntry) {
    assembling context;
    ASSERT_TRUE(context.made.capabilities.contains("Software"));
    EXPECT_TRUE(context.made.capabilities.at("Software").empty());
    ASSERT_TRUE(context.deliver({{"cam1_info", {info_at(wall_clock::now())}}}));
    auto const measurement = context.queued();
    ASSERT_NE(measurement, nullptr);
    EXPECT_TRUE(measurement->get_Capabilities().empty());
}

// An auto exposure that proposes 100 ms / 0.125 = 800 ms; its clock stands still until the test moves it.
struct proposing_800 {
    // The setting is in force only while the calculator is constructed. The clock captures this
    // object, so it must stay in place and outlive any frame delivered with auto exposure on.
    explicit proposing_800(AcquisitionContext::pimpl& made) {
        test::scoped_setting const unlimited("apply_auto_exposure_exposure_limit", "false");
        made.auto_exposure = std::make_shared<AutoExposureCalculator>(
            [](auto const&) {
                return data::AutoExposureMetrics{0.125, 0.0};
            },
            [this] { return base + offset.load(); });
    }
    // Two seconds back, so that stamps such as base + 300 ms still lie before the real arrival
    // time and are not rejected as a camera clock running ahead.
    wall_clock::time_point const base = wall_clock::now() - 2s;
    std::atomic<wall_clock::duration> offset{wall_clock::duration::zero()};
};

TEST(MeasurementAssembly, SetsTheProposedIntegrationTimeWithinTheLimitOnce) {
    struct row {
        double current;
        int changes;
    };
    // From 100 ms the proposal of 800 ms is cut to 500 ms, one change. From 500 ms the cut value
    // equals the current one, so the camera must get none.
    for (auto const& [current, changes] : std::vector<row>{{100.0, 1}, {500.0, 0}}) {
        assembling context;
        proposing_800 proposing(context.made);
        // Written straight into the state, which sends nothing to the camera and leaves its change
        // count at zero.
        context.made.state->get_mutable_accessor()->integration_time.value.set(current);
        context.made.set_auto_exp(true);
        proposing.offset = 500ms;
        // The frame was taken well after the last change: base + 300 ms.
        data::shot_data_map frames{{"cam1_info", {info_at(proposing.base + 300ms)}}};
        ASSERT_TRUE(context.made.process_raw_data(7, {"Auto", 1, 1}, frames, 100.0, wall_clock::now()));
        // The state already holds the new value when the call returns; the camera gets it later,
        // hence the wait below.
        EXPECT_EQ(context.made.state->get_accessor()->integration_time.value.value, 500.0) << current;
        auto& cam = test::frame_cam_of(context.made.devices.get("cam1").device.get());
        if (changes) {
            // A named capture: clang 14 cannot capture structured bindings.
            ASSERT_TRUE(eventually([&cam, changes = changes] { return cam.integration_changes == changes; }));
        }
        std::this_thread::sleep_for(50ms);  // sleep: quiet period: no further change reaches the camera
        EXPECT_EQ(cam.integration_changes, changes) << current;
    }
}

TEST(MeasurementAssembly, CountsAnUnaveragedMeasurementAsOneFrameForTheAutoExposure) {
    assembling context;
    proposing_800 proposing(context.made);
    context.made.set_auto_exp(true);
    proposing.offset = 500ms;
    // 150 ms after the last change: enough for no frame (100 ms), too early for one frame of 100 ms (200 ms).
    auto const measurement_time = proposing.base + 150ms;
    data::shot_data_map frames{{"cam1_info", {info_at(measurement_time)}}};
    ASSERT_TRUE(context.made.process_raw_data(7, {"Auto", 1, 1}, frames, 100.0, wall_clock::now()));
    // Taking the count of 0 literally would accept this frame and move the value to 500, as in the
    // test above. An unchanged 100 shows that it was counted as one frame.
    EXPECT_EQ(context.made.state->get_accessor()->integration_time.value.value, 100.0);
}

}  // namespace
}  // namespace vexlar::acquisition
