/*
 * Exercises capture() in the Software mode: when it refuses, how it paces and orders its triggers,
 * and how its future ends, with a measurement or with an error. The test cameras note their
 * triggers in one journal for the whole process, which software_setup() clears before a test
 * builds its context. A frame announced through a camera's data callback is fetched by the context
 * with getData(); the resulting measurement answers the waiting capture, or goes into the queue as
 * a spontaneous one if none waits. With capture(true) a waiter thread also moves the answer into
 * the queue. Further tests capture from the simulated camera and fill the queue through inject(),
 * which needs no trigger.
 */
#include "acquisition_test_devices.hpp"
#include "live_acquisition_context_impl.hpp"

#include "vexlar/acquisition/acquisition_context.hpp"
#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/ForeignDelete.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/MeasurementTools.h"
#include "vexlar/mods/host_factory.hpp"
#include "vexlar/mods/simcam/simcam.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

namespace vexlar::acquisition {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;
using test::device;
using test::eventually;
using test::message_of;
using test::scoped_setting;
namespace mode = data::OperatingMode;

// Every trigger of the test cameras, in the order they came.
class trigger_journal {
public:
    struct entry {
        std::string id;
        clock::time_point at;
    };
    void note(std::string id) {
        std::scoped_lock const lock(mutex);
        // The time is taken under the lock, so the entries' times never run backwards along the
        // vector.
        entries.push_back({std::move(id), clock::now()});
    }
    // Gives a copy, so that a caller can walk the entries without the lock while cameras go on
    // noting triggers.
    std::vector<entry> read() const {
        std::scoped_lock const lock(mutex);
        return entries;
    }
    // Takes no lock itself because read() does; the mutex is not recursive, and locking it here
    // around read() would deadlock.
    std::vector<std::string> ids() const {
        std::vector<std::string> found;
        for (auto const& entry : read()) found.push_back(entry.id);
        return found;
    }
    void clear() {
        std::scoped_lock const lock(mutex);
        entries.clear();
    }

private:
    mutable std::mutex mutex;
    std::vector<entry> entries;
};

// Made on first use and shared by every trigger_cam of the process. Entries therefore outlive a
// context, and a test sees those of the one before unless the journal is cleared.
trigger_journal& journal() {
    static trigger_journal kept;
    return kept;
}

// "TriggerCam": numbers its frames from 1 and notes every trigger in the journal. As its attributes say, it
// delivers the frame through its data callback before trigger() returns, as the simulated camera does
// ("deliver"), hands out a frame of its own for every request ("frames"), or throws from trigger() ("fail").
class trigger_cam : public test::test_cam {
public:
    // A missing attribute reads as false, so a plain device("TriggerCam", ...) gives a camera that
    // counts its triggers but neither announces nor hands out a frame.
    explicit trigger_cam(pugi::xml_node const& element)
        : test_cam(element.attribute("id").value()),
          deliver(element.attribute("deliver").as_bool()),
          frames(element.attribute("frames").as_bool()),
          fail(element.attribute("fail").as_bool()) {}

    std::uint64_t trigger() override {
        // Noted before the failure check, so a trigger that throws still shows in the journal. It
        // uses up no frame number, since made is raised only after the throw.
        journal().note(id);
        if (fail) throw std::runtime_error(id + " cannot trigger");
        auto const frame = ++made;
        if (deliver) {
            // Read before the frame is announced, because the context may fetch it from another
            // thread at once. Read afterwards, the count could already include that fetch, and the
            // wait below would run into its time limit.
            auto const before = fetched.load();
            probe.deliver(frame, 10.0);
            // Returns only once the context has had time to assemble the frame.
            EXPECT_TRUE(eventually([&] { return fetched.load() > before; })) << "the context never fetched the frame";
            std::this_thread::sleep_for(50ms);  // sleep: time for the context to assemble the fetched frame
        }
        return frame;
    }
    // The number the next trigger() will return: 1 on a fresh camera, 2 after one trigger.
    std::uint64_t get_NextTriggerID() const override { return made + 1; }
    // Ignores the frame number asked for and makes a new array on each call, filled with the
    // number of the latest trigger.
    data::frame_data_map getData(std::uint64_t, int) override {
        // Counted even when no frame is handed out, so the wait in trigger() also ends for a
        // camera without frames. It rises before the array is built, which is one reason why
        // trigger() sleeps a little longer after seeing it.
        ++fetched;
        if (!frames) return {};
        auto array = data::genericdata_from_mat(cv::Mat(2, 3, CV_16UC1, cv::Scalar(static_cast<double>(made))));
        {
            std::scoped_lock const lock(mutex);
            // Keeps the address of the pixels, by which a test can tell the camera's own array
            // from a copy.
            handed_out.push_back(array->get_const_anonymous());
        }
        return {{id, array}};
    }
    std::vector<void const*> pixels_handed_out() const {
        std::scoped_lock const lock(mutex);
        return handed_out;
    }

    // Atomic because tests switch these on a live context, whose own threads may be calling the
    // camera.
    std::atomic<bool> deliver;
    std::atomic<bool> frames;
    std::atomic<bool> fail;
    std::atomic<std::uint64_t> made{0};
    std::atomic<int> fetched{0};

private:
    mutable std::mutex mutex;
    std::vector<void const*> handed_out;
};

void register_trigger_cam() {
    static std::once_flag once;
    // Nearly every test comes through here, but the plugin name is to be registered once per
    // process.
    std::call_once(once, [] {
        test::register_test_devices();
        mods::HostFactory<mods::IDevice>::register_module(
            {"TriggerCam", "MODS_DEVICE_TRIGGERCAM", "Capture Test Camera", [](auto const& element) {
                 // The shared pointer gives the device back through static_release instead of a
                 // plain delete.
                 return std::shared_ptr<mods::IDevice>(new trigger_cam(element), &data::ForeignDelete::static_release);
             }});
    });
}

std::shared_ptr<factory::Calibration> software_setup(std::string const& devices,
                                                     std::string const& operation = R"(<start mode="Software"/>)") {
    register_trigger_cam();
    // Cleared before the caller builds its context, so a trigger fired during start-up would show
    // up as an extra entry. As the journal is shared, two such contexts must not be used side by
    // side.
    journal().clear();
    return test::calibration_with(devices, operation);
}

// The index follows the order of the ids, not that of the calibration. A device of another class
// ends in std::bad_cast.
trigger_cam& cam(GenericAcquisitionContext const& context, unsigned index) {
    return dynamic_cast<trigger_cam&>(*context.get_device(index));
}

// cam_b is the primary, yet cam_a comes first in each trigger pass because the devices go by id.
// Neither camera delivers, so a capture on this pair stays open.
std::string const two_trigger_cams =
    device("TriggerCam", "cam_a") + device("TriggerCam", "cam_b", R"(primary="yes" link="required")");

// The broken promise or missing state a capture's future ends with.
std::future_errc error_of(std::shared_future<AcquisitionContext::measurement_ptr> const& future) {
    // Blocks until the future is ready. Only a future_error is turned into its code; any other
    // exception passes on to the test.
    try {
        future.get();
    } catch (std::future_error const& error) {
        return static_cast<std::future_errc>(error.code().value());
    }
    // Reached when the future held a measurement. The value is zero, which the standard gives to
    // no future_errc, so it cannot be taken for an error.
    return std::future_errc{};
}

TEST(LiveContextCapture, RefusesWithoutTouchingTheCounters) {
    auto const calibration = software_setup(
        two_trigger_cams, R"(<start mode="Software"><script><acquisition_setFPS value="5"/></script></start>
                     <mode name="Internal"/><mode name="Software"/>)");
    // Index 1 in the calibration is cam_b, the primary, on whose frame-rate change the start
    // script will hang.
    auto& primary = test::probe_of(calibration->get_devices()[1].device.get());
    primary.hold = true;  // the start script waits for it: the context is not initialised yet
    AcquisitionContext::pimpl context(calibration, false);
    // Starts from 7 rather than 0, so that a reset of the counter would be noticed as well as an
    // increment.
    context.credentials->get_mutable_accessor()->session_no = 7;
    auto const unchanged = [&] {
        auto const read = context.credentials->get_accessor();
        return read->session_no == 7 && read->sequence_no == 0 && journal().read().empty();
    };
    EXPECT_EQ(message_of([&] { context.capture(false); }), "Cannot capture, camera is not initialized.");
    EXPECT_TRUE(unchanged());
    // The release frees the change that waits now; clearing hold keeps later ones, such as those
    // of the mode changes below, from waiting again.
    primary.release();
    primary.hold = false;
    ASSERT_TRUE(eventually([&] { return context.ready.load(); }));
    ASSERT_NO_THROW(context.set_operation_mode(mode::Internal).get());
    EXPECT_EQ(message_of([&] { context.capture(true); }), "Cannot capture, operating mode 'Software' is required.");
    EXPECT_TRUE(unchanged());
    ASSERT_NO_THROW(context.set_operation_mode(mode::Software).get());
    // Set straight in the state, past the public setters, to bring about the busy refusal while
    // the mode is still Software.
    context.state->get_mutable_accessor()->continuous = true;
    EXPECT_EQ(message_of([&] { context.capture(false); }), "Cannot capture, device is busy.");
    EXPECT_TRUE(unchanged());
    // No waiter was started for the refused capture into the queue.
    EXPECT_TRUE(eventually([&] { return context.operation_threads.running() == 0; }));
}

TEST(LiveContextCapture, SpacesItsTriggerPassesByTheWaitTime) {
    // The wait falls between passes, so averaging n has n - 1 of them, each made of integration
    // time, offset and a 100 ms base. The first row has only the base left: 2 x 100 = 200 ms. The
    // third comes to 100 - 1000 + 100 = -800 ms, which means no wait and one warning, not one for
    // each gap. The last has a single pass and nothing to wait for.
    struct row {
        std::vector<std::pair<std::string, std::string>> settings;
        unsigned averaging;
        std::chrono::milliseconds least;
        std::chrono::milliseconds most;
        long warnings;
    };
    std::string const negative =
        "The settings file variables wait_time_* result in a negative value being added to the current readout "
        "time. This might or might not be what you intended.";
    std::vector<std::pair<std::string, std::string>> const zero = {{"wait_time_integration_time_factor", "0"},
                                                                   {"wait_time_integration_time_offset", "0"}};
    for (auto const& [settings, averaging, least, most, warnings] : std::vector<row>{
             {zero, 3, 200ms, 60s, 0},
             {{}, 2, 500ms, 60s, 0},  // 100 ms integration time, 300 ms offset, 100 ms base
             {{{"wait_time_integration_time_offset", "-1000"}}, 3, 0ms, 200ms, 1},
             {{}, 1, 0ms, 500ms, 0},
         }) {
        // Declared before the context and so destroyed after it: the settings hold for the
        // context's whole life. The pointers let each setting stay where it was made while the
        // vector grows.
        std::vector<std::unique_ptr<scoped_setting>> set;
        for (auto const& [key, value] : settings) set.push_back(std::make_unique<scoped_setting>(key, value));
        AcquisitionContext context(software_setup(two_trigger_cams));
        ASSERT_TRUE(eventually([&] { return context.get_isReady(); }));
        // The future is waited for, so the capture below already runs with the new averaging.
        ASSERT_NO_THROW(context.set_average(averaging).get());
        hspex_test::scoped_capture capture;
        auto const started = clock::now();
        auto const captured = context.capture(false);
        auto const took = clock::now() - started;
        EXPECT_GE(took, least) << averaging;
        EXPECT_LT(took, most) << averaging;
        EXPECT_EQ(std::ranges::count(capture.texts(), negative), warnings) << averaging;
        std::vector<std::string> expected;
        // The passes are complete rounds: averaging 2 expects cam_a, cam_b, cam_a, cam_b, not both
        // triggers of one camera in a row.
        for (unsigned pass = 0; pass < averaging; ++pass) expected.insert(expected.end(), {"cam_a", "cam_b"});
        EXPECT_EQ(journal().ids(), expected) << averaging;
        // The id announced is that of the first pass. With averaging 3 the cameras count to 3, but
        // the line still says 1.
        EXPECT_EQ(std::ranges::count(capture.texts(),
                                     "capture: expecting trigger id no 1 with averaging " + std::to_string(averaging)),
                  1);
        // The session number counts captures, not passes.
        EXPECT_EQ(context.get_session_info().session_no, 1u);
        EXPECT_EQ(captured.wait_for(0s), std::future_status::timeout);
    }
}

TEST(LiveContextCapture, WaitsForAFrameThatComesBeforeTheTriggerReturns) {
    AcquisitionContext context(software_setup(device("TriggerCam", "cam", R"(primary="yes" deliver="1" frames="1")")));
    ASSERT_TRUE(eventually([&] { return context.get_isReady(); }));
    hspex_test::scoped_capture capture;
    // The camera announces frame 1 from inside this call, before capture() has been told the
    // trigger's number. The context must already know of the capture by then, or the frame would
    // be queued as a spontaneous measurement.
    auto const captured = context.capture(false);
    // The measurement was made while trigger() still ran; it answers the capture and is not queued.
    ASSERT_EQ(captured.wait_for(0s), std::future_status::ready);
    auto const measurement = captured.get();
    EXPECT_EQ(measurement->getFrameID(), 1u);
    // Built from the session name, the session number and the sequence number: Auto, 1 and 1.
    EXPECT_EQ(measurement->getName(), "Auto_001_0001");
    EXPECT_EQ(context.get_measurement_queue_used(), 0u);
    auto const texts = capture.texts();
    EXPECT_EQ(std::ranges::count(texts, "spontaneous measurement id: 1"), 0);
    auto const line = std::ranges::find(texts, "capture: expecting trigger id no 1 with averaging 1");
    ASSERT_NE(line, texts.end());
    // The line follows the trigger call, so it comes after the frame went through the context.
    EXPECT_LT(std::ranges::find(texts, "create measurement 'Auto_001_0001'") - texts.begin(), line - texts.begin());
    // The measurement holds the driver's pixels, not a copy of them.
    auto const array = std::dynamic_pointer_cast<data::IGenericData const>(measurement->getData().at("cam").front());
    ASSERT_TRUE(array);
    // The expected vector has one element, so this also shows that the frame was handed out just
    // once.
    EXPECT_EQ(cam(context, 0).pixels_handed_out(), std::vector<void const*>{array->get_const_anonymous()});
}

TEST(LiveContextCapture, ALaterCaptureReplacesTheOneThatWaits) {
    AcquisitionContext context(software_setup(device("TriggerCam", "cam", R"(primary="yes" frames="1")")));
    ASSERT_TRUE(eventually([&] { return context.get_isReady(); }));
    hspex_test::scoped_capture capture;
    auto const first = context.capture(false);
    EXPECT_EQ(first.wait_for(0s), std::future_status::timeout);
    // Switched on only now: frame 1 is never announced, and the second capture's trigger makes and
    // announces frame 2.
    cam(context, 0).deliver = true;
    auto const second = context.capture(false);
    ASSERT_EQ(first.wait_for(0s), std::future_status::ready);
    // The replaced capture is not left open: its future is answered with a broken promise by the
    // time the second call returns.
    EXPECT_EQ(error_of(first), std::future_errc::broken_promise);
    EXPECT_EQ(std::ranges::count(capture.texts(), "Device already triggered. Overwriting with new trigger."), 1);
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(second.get()->getFrameID(), 2u);
    // The replaced capture used up session number 1, so the next one is 2 even though no
    // measurement bears the first.
    EXPECT_EQ(second.get()->getName(), "Auto_002_0001");
    EXPECT_EQ(context.get_measurement_queue_used(), 0u);
}

// A sink through which the application captures once more when it reads that a capture was replaced.
class recapturing_sink : public hspex_test::capturing_sink {
public:
    explicit recapturing_sink(AcquisitionContext& context) : capturing_sink("recapturing"), context(context) {}
    void log(message_t const& message, common::level value, std::string const& channel) override {
        // The new capture replaces one as well and so logs the same text again; without the fired
        // flag this would go on without end. It goes through call_when_unlocked because log() runs
        // in the middle of the capture() that wrote the line.
        if (get_msgid(message) == "Device already triggered. Overwriting with new trigger." && !fired.exchange(true))
            threads::call_when_unlocked([this] { again = context.capture(false); });
        capturing_sink::log(message, value, channel);
    }

    // Held by reference, so the sink has to be removed from the logger before the context goes.
    AcquisitionContext& context;
    std::atomic<bool> fired{false};
    std::shared_future<AcquisitionContext::measurement_ptr> again;
};

TEST(LiveContextCapture, ALogCallbackMayCaptureAgain) {
    AcquisitionContext context(software_setup(device("TriggerCam", "cam", R"(primary="yes")")));
    ASSERT_TRUE(eventually([&] { return context.get_isReady(); }));
    auto owned = std::make_unique<recapturing_sink>(context);
    // The logger takes ownership in the next step; this reference stays good until remove_sink().
    auto& sink = *owned;
    get_logger().add_sink(std::move(owned));
    // The second capture replaces the first and logs it, and the sink's capture then replaces the
    // second. That gives three triggers, two broken promises and one capture still open.
    auto const first = context.capture(false);
    auto const second = context.capture(false);
    auto const again = sink.again;  // removing the sink destroys it
    get_logger().remove_sink("recapturing");
    EXPECT_EQ(journal().ids(), (std::vector<std::string>{"cam", "cam", "cam"}));
    EXPECT_EQ(error_of(first), std::future_errc::broken_promise);
    EXPECT_EQ(error_of(second), std::future_errc::broken_promise);
    ASSERT_TRUE(again.valid());
    EXPECT_EQ(again.wait_for(0s), std::future_status::timeout);
}

TEST(LiveContextCapture, AFailingLaterDeviceLeavesNoCaptureBehind) {
    AcquisitionContext::pimpl context(software_setup(device("TriggerCam", "cam_a", R"(primary="yes" frames="1")") +
                                                     device("TriggerCam", "cam_b", R"(fail="1")")),
                                      false);
    ASSERT_TRUE(eventually([&] { return context.ready.load(); }));
    // The start-up's script thread may still be on its way out once its script has ended.
    ASSERT_TRUE(eventually([&] { return context.operation_threads.running() == 0; }));
    // The camera's exception comes out of capture() itself, so the caller gets no future that
    // could stay open.
    EXPECT_THROW(context.capture(true), std::runtime_error);
    // cam_a had already been triggered when cam_b threw, so a frame of cam_a can still come for a
    // capture that no longer exists.
    EXPECT_EQ(journal().ids(), (std::vector<std::string>{"cam_a", "cam_b"}));
    {
        // The context's own threads use this container too, hence its mutex even for a look.
        std::scoped_lock const lock(context.pending_captures_mutex);
        EXPECT_TRUE(context.pending_captures.empty());
    }
    EXPECT_EQ(context.operation_threads.running(), 0u);  // no waiter for a capture that failed
    // The next frame is a spontaneous measurement.
    hspex_test::scoped_capture capture;
    // Frame 1 is the very number cam_a gave to the failed capture. Had that capture been left
    // behind, it would take this measurement and the queue would stay empty.
    test::probe_of(context.devices.at(0)).deliver(1, 10.0);
    auto const queued = context.measurement_queue.pop_until(clock::now() + 10s);
    ASSERT_TRUE(queued);
    EXPECT_EQ((*queued)->getFrameID(), 1u);
    EXPECT_EQ(std::ranges::count(capture.texts(), "spontaneous measurement id: 1"), 1);
}

TEST(LiveContextCapture, AveragingZeroGivesAFutureWithoutAMeasurement) {
    AcquisitionContext context(software_setup(two_trigger_cams));
    ASSERT_TRUE(eventually([&] { return context.get_isReady(); }));
    // Zero means no trigger pass at all, so no frame can ever answer the capture and its future
    // must be ready from the start.
    ASSERT_NO_THROW(context.set_average(0).get());
    hspex_test::scoped_capture capture;
    auto const captured = context.capture(false);
    // The future is valid and ready; what it holds is a no_state error, thrown by get().
    ASSERT_TRUE(captured.valid());
    ASSERT_EQ(captured.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(error_of(captured), std::future_errc::no_state);
    EXPECT_TRUE(journal().read().empty());
    // The capture still counts as a session although nothing was triggered.
    EXPECT_EQ(context.get_session_info().session_no, 1u);
    auto const queued = context.capture(true);
    EXPECT_EQ(error_of(queued), std::future_errc::no_state);
    EXPECT_EQ(context.get_session_info().session_no, 2u);
    // Polled because the waiter runs on a thread of its own and may log after capture(true) has
    // returned. It finds the error in the future and queues nothing.
    EXPECT_TRUE(eventually([&] {
        auto const entries = capture.entries();
        return std::ranges::count(entries,
                                  hspex_test::capturing_sink::entry{
                                      common::level::error, "failed to capture record measurement", "hspex_libs"}) == 1;
    }));
    EXPECT_EQ(context.get_measurement_queue_used(), 0u);
}

TEST(LiveContextCapture, FailsWhenItsFrameSetIsDropped) {
    // The required secondary never has a frame: the frame set of the capture's trigger is dropped.
    AcquisitionContext context(software_setup(device("TriggerCam", "cam_a", R"(primary="yes" frames="1")") +
                                              device("TriggerCam", "cam_b", R"(link="required")")));
    ASSERT_TRUE(eventually([&] { return context.get_isReady(); }));
    // Only cam_a announces and hands out a frame. cam_b answers getData() with an empty map, and
    // its required link makes the set incomplete.
    cam(context, 0).deliver = true;
    auto const captured = context.capture(false);
    ASSERT_EQ(captured.wait_for(10s), std::future_status::ready);
    // The future must end with an error instead of staying open; which exception it is, the test
    // leaves open.
    EXPECT_ANY_THROW(captured.get());
    EXPECT_EQ(context.get_dropped_frames(AcquisitionContext::drop_cause::frame_set_incomplete), 1u);
}

TEST(LiveContextCapture, FailsWhenItsFrameIsAnnouncedLost) {
    AcquisitionContext context(software_setup(device("TriggerCam", "cam", R"(primary="yes" frames="1")")));
    ASSERT_TRUE(eventually([&] { return context.get_isReady(); }));
    auto const captured = context.capture(false);
    EXPECT_EQ(captured.wait_for(0s), std::future_status::timeout);
    // The announcement carries the frame number 0 and a negative exposure, not the number of the
    // trigger, and still ends the capture that waits.
    test::probe_of(context.get_device(0)).deliver(0, -1.0);
    ASSERT_EQ(captured.wait_for(10s), std::future_status::ready);
    EXPECT_ANY_THROW(captured.get());
}

TEST(LiveContextCapture, MovesItsMeasurementIntoTheQueueAndAccountsAFullOne) {
    AcquisitionContext context(software_setup(device("TriggerCam", "cam", R"(primary="yes" deliver="1" frames="1")")));
    ASSERT_TRUE(eventually([&] { return context.get_isReady(); }));
    auto const into_queue = context.capture(true);
    // The future can be ready before the waiter has queued the measurement, hence a wait here
    // instead of a look at the queue.
    auto const queued = context.get_next_measurement(10s);
    ASSERT_TRUE(queued);
    // The queue and the future share one measurement.
    EXPECT_EQ(*queued, into_queue.get());
    // A full queue drops the captured measurement; who kept the future still has it.
    context.set_measurement_queue_size(0);
    auto const dropped = context.capture(true);
    ASSERT_EQ(dropped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(dropped.get()->getFrameID(), 2u);
    // The waiter raises the count only after the future is ready, so it may still be 0 at this
    // point and is polled.
    EXPECT_TRUE(eventually(
        [&] { return context.get_dropped_frames(AcquisitionContext::drop_cause::capture_queue_full) == 1; }));
    EXPECT_EQ(context.get_measurement_queue_used(), 0u);
}

TEST(LiveContextCapture, EndsItsWaiterWithTheContext) {
    // Declared outside the block, so that it can be looked at after the context has gone.
    std::shared_future<AcquisitionContext::measurement_ptr> captured;
    {
        AcquisitionContext context(software_setup(two_trigger_cams));
        ASSERT_TRUE(eventually([&] { return context.get_isReady(); }));
        captured = context.capture(true);
        EXPECT_EQ(captured.wait_for(0s), std::future_status::timeout);
    }
    // No wait is allowed here: the future must be answered by the time the destructor returns,
    // although neither camera ever delivered.
    ASSERT_EQ(captured.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(error_of(captured), std::future_errc::broken_promise);
}

// The simulated camera boots for a second: one context serves every check.
TEST(LiveContextCaptureSimCam, CapturesMeasurementsInTheSoftwareMode) {
    mods::simcam::register_module();
    test::register_test_devices();
    AcquisitionContext context(test::calibration_with(
        R"(<device plugin="SimCam" displayName="cam" id="cam7" primary="yes" link="required">)"
        R"(<property id="model" value="sim"/><property id="res_x" value="64"/>)"
        R"(<property id="init_running" value="true"/><node gain="1" integrationTimeFact="1"><channel id="raw"/></node></device>)",
        R"(<start mode="Software"><script><acquisition_setFPS value="5"/>)"
        R"(<acquisition_setIntegrationTime value="20"/></script></start>)"));
    // Readiness alone does not tell that the camera has booted; state 2 adds that every device is
    // available.
    ASSERT_TRUE(eventually([&] { return context.get_isReady() && context.get_hardware_state() == 2; }));
    ASSERT_EQ(context.get_operation_mode(), mode::Software);
    // One session number for each capture, with the sequence number back at 1 each time.
    for (std::string const name : {"Auto_001_0001", "Auto_002_0001"}) {
        auto const measurement = context.capture(false).get();
        EXPECT_EQ(measurement->getName(), name);
        // A measurement without averaging reports 0, not 1; the averaged one below reports 3.
        EXPECT_EQ(measurement->get_numAvg(), 0u);
        EXPECT_EQ(measurement->getOperatingMode(), mode::Software);
        EXPECT_EQ(measurement->getFPS(), 5.0);
        // The frame's exposure, as the driver reported it with the trigger.
        EXPECT_DOUBLE_EQ(measurement->get_integrationTime(), 20.0);
        EXPECT_NE(measurement->getFrameID(), 0u);
        auto const& items = measurement->getData();
        // The keys come from the channel id in the calibration: raw for the image and raw_info for
        // its CamDataInfo.
        EXPECT_EQ(items.count("raw_info"), 1u);
        EXPECT_EQ(items.count("settings_rec"), 1u);
        ASSERT_EQ(items.count("raw"), 1u);
        auto const image =
            std::dynamic_pointer_cast<data::GenericData<std::uint16_t const> const>(items.at("raw").front());
        ASSERT_TRUE(image);
        EXPECT_EQ(image->getRows(), 64u);
        EXPECT_EQ(image->getColumns(), 64u);
        EXPECT_EQ(image->getChannels(), 1u);
    }
    ASSERT_NO_THROW(context.set_average(3).get());
    hspex_test::scoped_capture capture;
    // get() returns only when the frames of all three passes have gone into the measurement.
    auto const averaged = context.capture(false).get();
    EXPECT_EQ(averaged->get_numAvg(), 3u);
    EXPECT_EQ(averaged->getName(), "Auto_003_0001");
    auto const texts = capture.texts();
    // The trigger number depends on how many frames the camera has made so far, so the line is
    // found by its two ends. Its number is then compared with the frame id that the measurement
    // bears.
    auto const line = std::ranges::find_if(texts, [](auto const& text) {
        return text.starts_with("capture: expecting trigger id no ") && text.ends_with(" with averaging 3");
    });
    ASSERT_NE(line, texts.end());
    EXPECT_EQ(*line,
              "capture: expecting trigger id no " + std::to_string(averaged->getFrameID()) + " with averaging 3");
    EXPECT_EQ(context.get_measurement_queue_used(), 0u);
}

// On a loaded machine the camera may boot, and make the frame of its pending start-up trigger, before the
// context's start script has set its integration time. That frame answers no trigger of the context: the
// first capture carries the frame of its own trigger, exposed as the script set it.
TEST(LiveContextCaptureSimCam, AFrameMadeBeforeTheStartScriptsSettingAnswersNoCapture) {
    mods::simcam::register_module();
    test::register_test_devices();
    auto const calibration = test::calibration_with(
        R"(<device plugin="SimCam" displayName="cam" id="cam7" primary="yes" link="required">)"
        R"(<property id="model" value="sim"/><property id="res_x" value="64"/>)"
        R"(<property id="init_running" value="true"/><node gain="1" integrationTimeFact="1"><channel id="raw"/></node></device>)",
        R"(<start mode="Software"><script><acquisition_setIntegrationTime value="20"/></script></start>)");
    auto const devices = calibration->get_devices();
    ASSERT_EQ(devices.size(), 1u);
    auto const* const cam = dynamic_cast<mods::ICam const*>(devices.front().device.get());
    ASSERT_NE(cam, nullptr);
    // Waits for the start-up frame before any context exists, which brings about on every run the
    // order that otherwise needs a loaded machine.
    ASSERT_TRUE(eventually([&] { return cam->get_availableFramesCount() == 1; }));
    AcquisitionContext context(calibration);
    ASSERT_TRUE(eventually([&] { return context.get_isReady() && context.get_hardware_state() == 2; }));
    auto const measurement = context.capture(false).get();
    ASSERT_NE(measurement, nullptr);
    // The early frame was made before the script asked for 20 ms. The measurement and, below, the
    // camera's own info must both show 20, so the capture took neither that frame nor its data.
    EXPECT_DOUBLE_EQ(measurement->get_integrationTime(), 20.0);
    auto const& items = measurement->getData();
    ASSERT_EQ(items.count("raw_info"), 1u);
    auto const info = std::dynamic_pointer_cast<data::CamDataInfo const>(items.at("raw_info").front());
    ASSERT_NE(info, nullptr);
    EXPECT_DOUBLE_EQ(info->integration_time, 20.0);
}

// The measurement queue, filled with injected measurements whose frame id is their number.
class MeasurementQueue : public ::testing::Test {
protected:
    // GoogleTest makes a new fixture for each test, so every test starts with its own context, an
    // empty queue and the default limit of 5.
    void SetUp() override {
        std::filesystem::create_directories(folder);
        ASSERT_TRUE(cv::imwrite(image.string(), cv::Mat(2, 2, CV_8UC1, cv::Scalar(1))));
        // Entering the initial mode empties the queue: it must be over before the first arrival.
        ASSERT_TRUE(eventually([&] { return context.get_isReady(); }));
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    // True only if inject() reports 1, the measurement having gone into the queue; a full queue
    // gives false. The number becomes the frame id by which take_all() tells the measurements
    // apart.
    bool arrive(unsigned long number) { return context.inject(number, {{"x", image}}) == 1; }
    // Empties the queue as it reads. The timeout of zero ends the loop at the first empty look.
    std::vector<std::uint64_t> take_all() {
        std::vector<std::uint64_t> taken;
        while (auto const next = context.get_next_measurement(0ms)) taken.push_back((*next)->getFrameID());
        return taken;
    }

    // The process id keeps test processes that run at the same time out of each other's folder,
    // which TearDown removes whole. The member must stay ahead of image, which is built from it.
    std::filesystem::path const folder =
        std::filesystem::temp_directory_path() / ("hspex_queue_" + std::to_string(::getpid()));
    std::filesystem::path const image = folder / "x.png";
    AcquisitionContext context{test::calibration_with(device("AcqCam", "cam", R"(primary="yes")"))};
};

TEST_F(MeasurementQueue, DropsTheArrivingMeasurementWhenFull) {
    for (unsigned long number = 1; number <= 5; ++number) ASSERT_TRUE(arrive(number));
    // Installed after the queue has been filled, so only the lines of the sixth arrival are
    // caught.
    hspex_test::scoped_capture capture;
    EXPECT_FALSE(arrive(6));
    auto const texts = capture.texts();
    auto const spontaneous = std::ranges::find(texts, "spontaneous measurement id: 6");
    ASSERT_NE(spontaneous, texts.end());
    // The search starts at the spontaneous line, so the order counts: the measurement is announced
    // first and then turned away.
    EXPECT_NE(std::find(spontaneous, texts.end(), "image queue full"), texts.end());
    EXPECT_EQ(context.get_dropped_frames(AcquisitionContext::drop_cause::measurement_queue_full), 1u);
    // The sixth is the one that is lost; the five already queued stay as they were.
    EXPECT_EQ(take_all(), (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
}

TEST_F(MeasurementQueue, KeepsTheOldestWhenItsLimitShrinks) {
    for (unsigned long number = 1; number <= 5; ++number) ASSERT_TRUE(arrive(number));
    // From 1 to 5, a limit of 2 keeps 1 and 2: shrinking drops from the newest end, just as a full
    // queue turns away the newest.
    context.set_measurement_queue_size(2);
    EXPECT_EQ(context.get_measurement_queue_used(), 2u);
    EXPECT_EQ(take_all(), (std::vector<std::uint64_t>{1, 2}));
    ASSERT_TRUE(arrive(6));
    // Removes number 6, which was waiting, and turns away 7. With the limit back at 1 there is
    // room for 8, and neither of the others returns.
    context.set_measurement_queue_size(0);
    EXPECT_FALSE(context.has_next_measurement());
    EXPECT_FALSE(arrive(7));
    context.set_measurement_queue_size(1);
    EXPECT_TRUE(arrive(8));
    EXPECT_EQ(take_all(), (std::vector<std::uint64_t>{8}));
}

TEST_F(MeasurementQueue, WaitsForAnArrivalUntilTheTimeout) {
    auto started = clock::now();
    EXPECT_EQ(context.get_next_measurement(0ms), std::nullopt);
    // A negative timeout acts like zero and does not wait.
    EXPECT_EQ(context.get_next_measurement(-5ms), std::nullopt);
    EXPECT_LT(clock::now() - started, 100ms);
    // Taken before the thread starts, so its 200 ms sleep lies wholly inside the measured time and
    // the lower bound holds however late the thread runs.
    started = clock::now();
    auto arrival = std::async(std::launch::async, [&] {
        std::this_thread::sleep_for(200ms);  // sleep: pacing: the arrival comes 200 ms into the wait it ends
        return arrive(1);
    });
    auto const taken = context.get_next_measurement(500ms);
    auto const waited = clock::now() - started;
    ASSERT_TRUE(taken);
    EXPECT_EQ((*taken)->getFrameID(), 1u);
    EXPECT_GE(waited, 200ms);
    // Below the timeout of 500 ms: the arrival itself ended the wait, not a last look when the
    // time was up.
    EXPECT_LT(waited, 480ms);
    EXPECT_TRUE(arrival.get());
    started = clock::now();
    EXPECT_EQ(context.get_next_measurement(300ms), std::nullopt);
    // With nothing arriving, the wait must last its full time and not end early.
    EXPECT_GE(clock::now() - started, 300ms);
}

TEST_F(MeasurementQueue, FlushingKeepsTheLimit) {
    context.flush_measurements();
    EXPECT_EQ(context.get_measurement_queue_size(), 5u);
    context.set_measurement_queue_size(3);
    for (unsigned long number = 1; number <= 3; ++number) ASSERT_TRUE(arrive(number));
    // The queue is full at this point, 3 of 3. The flush frees every place, so the next arrival is
    // taken, while the limit stays at 3.
    context.flush_measurements();
    EXPECT_EQ(context.get_measurement_queue_used(), 0u);
    EXPECT_EQ(context.get_measurement_queue_size(), 3u);
    EXPECT_TRUE(arrive(4));
}

}  // namespace
}  // namespace vexlar::acquisition
