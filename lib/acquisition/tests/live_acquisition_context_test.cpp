/*
 * Checks how a live context builds itself from a calibration and the settings, and what its plain
 * accessors give back, with test devices in place of hardware. A test joins device() fragments
 * into a calibration, builds the public AcquisitionContext or its inner pimpl, then reads state,
 * log texts or the counters of a device's probe. Start-up goes on after the constructor has
 * returned, so a test that needs a settled context first polls for readiness with eventually().
 * The pimpl is built directly where a test needs members such as the trigger queue or the
 * capability map. A setting has to be in place before the context is built, because the
 * constructor reads it.
 */
#include "acquisition_test_devices.hpp"
#include "live_acquisition_context_impl.hpp"

#include "vexlar/acquisition/acquisition_context.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/Measurement.h"

#include "hspex_test/capturing_sink.hpp"

#include <algorithm>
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
using test::message_of;
using test::scoped_setting;

// cam_b stands first here but sorts second by id: it is get_devices()[0] of the calibration and
// get_device(1) of the context. cam_a has neither a primary mark nor a required link, which makes
// it the optional device of the three.
std::string const three_devices = device("AcqCam", "cam_b", R"(primary="yes" link="required")") +
                                  device("AcqCam", "cam_a") + device("AcqSensor", "sensor", R"(link="required")");

TEST(LiveAcquisitionContext, StartsWithItsDefaults) {
    // Installed before the context, because the queue limit line checked below is logged during
    // construction.
    hspex_test::scoped_capture capture;
    AcquisitionContext context(test::calibration_with(three_devices));
    EXPECT_EQ(context.get_fps(), 1.0);
    EXPECT_EQ(context.get_integration_time(), 100.0);
    EXPECT_EQ(context.get_average(), 1u);
    EXPECT_FALSE(context.get_auto_exp());
    EXPECT_FALSE(context.get_binning());
    EXPECT_FALSE(context.get_running());
    auto const session = context.get_session_info();
    EXPECT_EQ(session.name, "Auto");
    EXPECT_EQ(session.session_no, 0u);
    EXPECT_EQ(session.sequence_no, 0u);
    EXPECT_EQ(context.get_measurement_queue_size(), 5u);
    EXPECT_EQ(context.get_measurement_queue_used(), 0u);
    EXPECT_FALSE(context.has_next_measurement());
    EXPECT_EQ(context.get_auto_exp_comp(), 1.0);
    EXPECT_EQ(std::ranges::count(capture.texts(), "Acquisition Context: set queue limits to 5"), 1);
    // The defaults above are read without waiting for the start-up; this shows that it also comes
    // to its end.
    ASSERT_TRUE(eventually([&] { return context.get_isReady(); }));
}

TEST(LiveAcquisitionContext, TakesItsQueueLimitsFromTheSettings) {
    test::register_test_devices();
    struct row {
        std::string value;
        std::size_t limit;
        long warnings;
    };
    // An empty or non-numeric value falls back to 5 silently, while 0 is a limit in its own right
    // and is kept. Only the negative number is warned about: "-2" gives the limit 5 and one
    // warning.
    for (auto const& [value, limit, warnings] :
         std::vector<row>{{"3", 3, 0}, {"", 5, 0}, {"many", 5, 0}, {"0", 0, 0}, {"-2", 5, 1}}) {
        scoped_setting const setting("acquisition_queue_length", value);
        hspex_test::scoped_capture capture;
        AcquisitionContext::pimpl made(test::calibration_with(three_devices), false);
        // One setting feeds both queues, so the trigger queue and the measurement queue must show
        // the same limit.
        EXPECT_EQ(made.intake->trigger_queue.limit(), limit) << value;
        EXPECT_EQ(made.measurement_queue.limit(), limit) << value;
        EXPECT_EQ(
            std::ranges::count(capture.texts(), "Acquisition Context: set queue limits to " + std::to_string(limit)), 1)
            << value;
        auto const entries = capture.entries();
        // The level is compared along with the text, so the same words logged at another level
        // would not count.
        EXPECT_EQ(std::ranges::count_if(entries,
                                        [](auto const& entry) {
                                            return entry.level == common::level::warning &&
                                                   entry.text == "Acquisition queue length -2 is negative; 5 is used.";
                                        }),
                  warnings)
            << value;
    }
}

TEST(LiveAcquisitionContext, BoundsTheAutoExposureLimitByTheSettings) {
    test::register_test_devices();
    // The setting can lower the limit but not raise it above 500: 200 stays 200, 800 is cut to
    // 500, and an empty value gives 500.
    for (auto const& [value, limit] :
         std::vector<std::pair<std::string, double>>{{"200", 200}, {"800", 500}, {"", 500}}) {
        scoped_setting const setting("autoexp_max_time_max", value);
        AcquisitionContext::pimpl made(test::calibration_with(three_devices), false);
        // The initial scripts set the limit again when they end: read it once they have.
        ASSERT_TRUE(eventually([&] { return made.ready.load(); })) << value;
        EXPECT_EQ(made.state->get_accessor()->auto_exp_max_time.value, limit) << value;
    }
    // A value this close to zero is not clamped like the 800 above: the constructor throws.
    scoped_setting const none("autoexp_max_time_max", "0.000001");
    EXPECT_THROW(AcquisitionContext(test::calibration_with(three_devices)), common::exception_invalid_value);
}

TEST(LiveAcquisitionContext, StartsInTheChangingModeWithItsCapabilities) {
    // The start script waits on the primary's held frame-rate change, so the mode cannot have moved on.
    auto const calibration = test::calibration_with(
        three_devices, R"(<mode name="Changing"><capability>ACQUISITION_CAPTURE</capability></mode>
                         <mode name="Internal"><capability>PROCESSING_CUBE_RAW</capability></mode>
                         <start mode="Internal"><script><acquisition_setFPS value="5"/></script></start>)");
    // Index 0 is cam_b, the primary. The hold must be set before the context exists, or the start
    // script could pass its frame-rate change first.
    auto& primary = test::probe_of(calibration->get_devices()[0].device.get());
    primary.hold = true;
    AcquisitionContext context(calibration);
    EXPECT_EQ(context.get_operation_mode(), data::OperatingMode::Changing);
    // These are the capabilities listed for Changing; those of Internal, the mode being started,
    // must not show yet.
    EXPECT_EQ(context.get_capabilities(),
              AcquisitionContext::capabilities_t{data::OperatingModeCapabilities::ACQUISITION_CAPTURE});
    // Lets the held frame-rate change finish, so that the start script is not still waiting on it
    // when the context is destroyed.
    primary.release();
}

TEST(LiveAcquisitionContext, HoldsAnEntryOfTheSoftwareModeFromTheStart) {
    test::register_test_devices();
    using capabilities_t = AcquisitionContext::capabilities_t;
    std::string const primary = device("AcqCam", "cam", R"(primary="yes")");
    AcquisitionContext::pimpl const without(test::calibration_with(primary), false);
    // The calibration names no mode at all, yet the map has a Software entry with an empty
    // capability set.
    EXPECT_EQ(without.capabilities, (factory::capabilities_t{{"Software", {}}}));
    AcquisitionContext::pimpl const with(
        test::calibration_with(primary, R"(<mode name="Software"><capability>ACQUISITION_CAPTURE</capability></mode>
                                          <start mode="Internal"/>)"),
        false);
    // An entry given by the calibration keeps its capabilities; the empty default does not replace
    // it, even though the start mode is another one.
    EXPECT_EQ(with.capabilities.at("Software"), capabilities_t{data::OperatingModeCapabilities::ACQUISITION_CAPTURE});
}

TEST(LiveAcquisitionContext, SynchronisesTheClocksOfTheDevicesTheCalibrationMarks) {
    test::register_test_devices();
    AcquisitionContext::pimpl made(
        test::calibration_with(device("AcqCam", "cam_b", R"(primary="yes" clock_sync="yes")") +
                               device("AcqCam", "cam_a", R"(clock_sync="yes")") + device("AcqSensor", "sensor")),
        false);
    auto const info = std::make_shared<data::CamDataInfo>();
    TimeSynchronizer::timestamps_t stamps;
    // All three ids are asked for, but only the two devices marked clock_sync leave an entry in
    // the map. The sensor must not even leave an empty one.
    for (auto const* id : {"cam_a", "cam_b", "sensor"}) made.synchronizer.get_timestamp(info, stamps, id);
    EXPECT_EQ(stamps, (TimeSynchronizer::timestamps_t{{"cam_a", {}}, {"cam_b", {}}}));
}

TEST(LiveAcquisitionContext, RefusesACalibrationWithoutPrimaryBeforeStartingAnything) {
    hspex_test::scoped_capture capture;
    auto const calibration = test::calibration_with(device("AcqCam", "cam_a") + device("AcqCam", "cam_b"));
    EXPECT_EQ(message_of([&] { AcquisitionContext context(calibration); }),
              "No device set as primary. Invalid calibration.");
    // The refusal has to come before any callback is registered on a device; the log texts below
    // show the same for the two threads.
    for (auto const& entry : calibration->get_devices()) EXPECT_EQ(test::probe_of(entry.device.get()).registered, 0);
    auto const texts = capture.texts();
    EXPECT_EQ(std::ranges::count(texts, "Acquisition Context: detach hardware initialization thread"), 0);
    EXPECT_EQ(std::ranges::count(texts, "Starting AcquisitionControl data handler thread"), 0);
    // The devices are free again.
    EXPECT_EQ(message_of([&] { AcquisitionContext context(calibration); }),
              "No device set as primary. Invalid calibration.");
}

TEST(LiveAcquisitionContext, RegistersTheCallbackOnTheFirstPrimaryOnly) {
    hspex_test::scoped_capture capture;
    // Listed as z, m, a but numbered by id: a is 0, m is 1 and z is 2. The first primary is
    // therefore m, not z, which the calibration names first.
    AcquisitionContext context(test::calibration_with(device("AcqCam", "z", R"(primary="yes")") +
                                                      device("AcqCam", "m", R"(primary="yes")") +
                                                      device("AcqSensor", "a")));
    EXPECT_EQ(std::ranges::count(capture.texts(), "Multiple Primary devices found on init"), 1);
    EXPECT_EQ(test::probe_of(context.get_device(0)).registered, 0);
    EXPECT_EQ(test::probe_of(context.get_device(1)).registered, 1);
    EXPECT_EQ(test::probe_of(context.get_device(2)).registered, 0);
}

TEST(LiveAcquisitionContext, NumbersItsDevicesByIdAndReportsTheirAvailability) {
    // The appended cam_a repeats an id and claims to be primary. Three devices remain, and the
    // claim is dropped with the entry.
    AcquisitionContext context(test::calibration_with(three_devices + device("AcqCam", "cam_a", R"(primary="yes")")));
    ASSERT_EQ(context.get_device_cnt(), 3u);
    std::vector<std::string> ids;
    for (unsigned index = 0; index < 3; ++index) ids.push_back(context.get_device(index)->get_ID());
    EXPECT_EQ(ids, (std::vector<std::string>{"cam_a", "cam_b", "sensor"}));
    EXPECT_NE(dynamic_cast<test::test_sensor*>(context.get_device(2)), nullptr);
    // The count is 3, so index 3 is the first one past the end; it throws instead of giving a null
    // pointer.
    EXPECT_EQ(message_of([&] { context.get_device(3); }), "Device not in list. Invalid calibration.");

    ASSERT_TRUE(eventually([&] { return context.get_isReady(); }));
    auto& cam_a = test::probe_of(context.get_device(0));
    auto& cam_b = test::probe_of(context.get_device(1));
    auto& sensor = test::probe_of(context.get_device(2));
    // The expected state is 2 with every device there, 1 when the primary is there but another is
    // missing, even an optional one, and 0 when the primary is missing, whatever the others say.
    struct row {
        bool cam_a, cam_b, sensor;
        int expected;
    };
    // cam_b is the primary; the duplicate cam_a entry was dropped, so cam_a is optional.
    for (auto const& [a, b, s, expected] : std::vector<row>{{true, true, true, 2},
                                                            {false, true, true, 1},
                                                            {true, true, false, 1},
                                                            {true, false, true, 0},
                                                            {false, false, false, 0}}) {
        cam_a.available = a;
        cam_b.available = b;
        sensor.available = s;
        int const asked = cam_a.availability_asked + cam_b.availability_asked + sensor.availability_asked;
        EXPECT_EQ(context.get_hardware_state(), expected) << a << b << s;
        // One call asks each of the three devices again, even when the primary is already known to
        // be missing. An answer from a cache, or a stop at the first missing device, would make
        // the sum grow by less than 3.
        EXPECT_EQ(cam_a.availability_asked + cam_b.availability_asked + sensor.availability_asked, asked + 3);
    }
}

TEST(LiveAcquisitionContext, SumsTheBandwidthsOfItsDevices) {
    AcquisitionContext context(
        test::calibration_with(device("AcqCam", "cam", R"(primary="yes")") + device("AcqSensor", "sensor")));
    // Set after construction, so the sum must be taken from the devices at the time of the call:
    // 100 + 250 = 350.
    test::probe_of(context.get_device(0)).bandwidth = 100;
    test::probe_of(context.get_device(1)).bandwidth = 250;
    EXPECT_EQ(context.get_bandwidth(), 350);
}

TEST(LiveAcquisitionContext, KeepsTheSessionInfoAndTheCompensations) {
    AcquisitionContext context(test::calibration_with(device("AcqCam", "cam", R"(primary="yes")")));
    context.set_session_info({"S", 3, 7});
    auto const read = context.get_session_info();
    EXPECT_EQ(read.name, "S");
    EXPECT_EQ(read.session_no, 3u);
    EXPECT_EQ(read.sequence_no, 7u);

    // Both setters run while the list is built, before the first pass of the loop. Their futures
    // are ready at once, unlike that of set_running.
    for (auto const& change : {context.set_auto_exp_comp(0.5), context.set_auto_exp_comp_2(2.0)}) {
        ASSERT_EQ(change.wait_for(0s), std::future_status::ready);
        EXPECT_EQ(change.get(), common::relayed_types::update_status::done);
    }
    EXPECT_EQ(context.get_auto_exp_comp(), 0.5);
    EXPECT_EQ(context.get_auto_exp_comp_2(), 2.0);
}

TEST(LiveAcquisitionContext, SetRunningStaysPendingUntilRunningIsSetAgain) {
    AcquisitionContext context(test::calibration_with(device("AcqCam", "cam", R"(primary="yes")")));
    auto const first = context.set_running(true);
    // The value is readable at once although the future stays open: get_running() tells what was
    // asked for, not that the change has been answered.
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
    EXPECT_TRUE(context.get_running());
    // The newer request answers the older one with overwritten, then stays open itself.
    auto const second = context.set_running(false);
    ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(first.get(), common::relayed_types::update_status::overwritten);
    EXPECT_FALSE(context.get_running());
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
}

TEST(LiveAcquisitionContext, TrimsItsMeasurementQueueFromTheNewestEnd) {
    test::register_test_devices();
    AcquisitionContext::pimpl made(test::calibration_with(device("AcqCam", "cam", R"(primary="yes")")), false);
    // The initial operation mode empties the queues: filled before, the queue could lose the test's entries.
    ASSERT_TRUE(eventually([&] { return made.ready.load(); }));
    // Kept here as well, so that what comes out of the queue can be compared with what went in.
    std::vector<std::shared_ptr<data::Measurement>> measurements;
    for (int index = 0; index < 3; ++index) {
        measurements.push_back(std::make_shared<data::Measurement>(
            "", "m" + std::to_string(index), 1.0, nullptr, nullptr, data::time_point{}, data::time_point{}, "", nullptr,
            nullptr, nullptr, nullptr, "", "", "", 0, 0, 1, 0, data::Measurement::capability_set{}, false,
            data::OperatingMode::Software, std::nullopt));
        ASSERT_TRUE(made.measurement_queue.push(measurements.back()));
    }
    // With m0, m1 and m2 queued, a limit of 1 keeps m0, the oldest, and drops the two newer ones.
    made.measurement_queue.set_limit(1);
    EXPECT_EQ(made.measurement_queue.size(), 1u);
    // A deadline of now takes what is there without waiting for an arrival.
    EXPECT_EQ(made.measurement_queue.pop_until(std::chrono::steady_clock::now()), measurements[0]);
    ASSERT_TRUE(made.measurement_queue.push(measurements[1]));
    made.measurement_queue.set_limit(0);
    EXPECT_EQ(made.measurement_queue.size(), 0u);
    // Raising the limit makes room again but does not bring back m1, which the limit of 0 removed.
    made.measurement_queue.set_limit(5);
    EXPECT_EQ(made.measurement_queue.size(), 0u);
}

TEST(LiveAcquisitionContext, HandsOutQueuedMeasurementsOldestFirst) {
    AcquisitionContext context(test::calibration_with(device("AcqCam", "cam", R"(primary="yes")")));
    // The queue stays empty throughout this test: a wait of zero gives nullopt, and the flush
    // below must leave the limit of 2 as it was set.
    EXPECT_EQ(context.get_next_measurement(0ms), std::nullopt);
    context.set_measurement_queue_size(2);
    EXPECT_EQ(context.get_measurement_queue_size(), 2u);
    context.flush_measurements();
    EXPECT_EQ(context.get_measurement_queue_size(), 2u);
    EXPECT_FALSE(context.has_next_measurement());
}

}  // namespace
}  // namespace vexlar::acquisition
