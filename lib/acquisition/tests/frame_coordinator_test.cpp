/*
 * Drives the frame coordinator of a live context with scripted cameras and checks how it numbers,
 * averages, matches and loses frames. A test stores frames in a camera and calls deliver, which
 * hands the trigger to the coordinator; the coordinator fetches the frames on a thread of its own
 * and puts the finished measurement into the measurement queue. A lost frame is counted by cause,
 * raised as an event and, depending on cause and averaging, takes a sequence number or fails the
 * pending capture. Because of the second thread, tests wait with eventually, wait_asked or next
 * before they check a result.
 */
#include "acquisition_test_devices.hpp"
#include "frame_devices.hpp"
#include "live_acquisition_context_impl.hpp"

#include "vexlar/acquisition/acquisition_context.hpp"
#include "vexlar/common/event_queue.hpp"
#include "vexlar/common/exceptions.hpp"

#include "vexlar/common/settings_file.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/ProfileData.h"
#include "vexlar/data/StringData.h"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/event_delivery.hpp"
#include "hspex_test/fresh_process.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::acquisition {
namespace {

using namespace std::chrono_literals;
using test::device;
using test::eventually;
using drop_cause = AcquisitionContext::drop_cause;
using test::frame_cam;
using measurement_ptr = AcquisitionContext::pimpl::measurement_ptr;

// A live context over frame cameras, ready and with its trigger bookkeeping reset.
struct coordinated {
    // The comma operator registers the "FrameCam" plug-in before the context is built, since the
    // context creates its devices from the calibration that names it.
    explicit coordinated(std::string const& devices, std::string const& operation = "")
        : made((test::register_frame_cam(), test::calibration_with(devices, operation)), false) {
        // A constructor cannot use the ASSERT macros, which return from the function, so a context
        // that never gets ready is only recorded as a failure here.
        EXPECT_TRUE(eventually([&] { return made.ready.load(); }));
    }
    frame_cam& cam(std::string const& id) { return test::frame_cam_of(made.devices.get(id).device.get()); }
    // The next measurement of the queue, null when none comes within a minute.
    measurement_ptr next() {
        // The deadline turns a measurement that never comes into a null result instead of a test
        // that hangs.
        auto const taken = made.measurement_queue.pop_until(std::chrono::steady_clock::now() + 60s);
        return taken ? *taken : nullptr;
    }
    std::uint32_t sequence_no() { return made.credentials->get_accessor()->sequence_no; }
    // The measurement of one more frame of the primary "cam1".
    measurement_ptr measure(std::uint64_t frame) {
        // The frame is stored before the trigger is delivered, because the coordinator may fetch
        // it at once. The result is the oldest measurement in the queue, so the queue has to be
        // empty beforehand.
        cam("cam1").add_frame(frame, 1);
        cam("cam1").deliver(frame);
        return next();
    }

    AcquisitionContext::pimpl made;
};

std::string const primary_and_secondary =
    device("FrameCam", "cam1", R"(primary="yes" link="required")") + device("FrameCam", "cam2", R"(link="required")");

std::string const two_acq_cams =
    device("AcqCam", "cam1", R"(primary="yes" link="required")") + device("AcqCam", "cam2", R"(link="required")");

// The dropped-frame events raised while it lives; those of earlier cases, still on their way, are not.
class event_recorder {
public:
    event_recorder() {
        EXPECT_TRUE(hspex_test::wait_for_delivery());
        // The callback keeps a pointer to this object, so the recorder must stay in place until
        // its destructor has unregistered it.
        id = get_event_queue().register_external_callback<common::dropped_frame_event>(
            [this](unsigned long, std::shared_ptr<common::dropped_frame_event> event) {
                std::scoped_lock const lock(mutex);
                seen.push_back(std::move(event));
            });
    }
    ~event_recorder() { get_event_queue().unregister_external_callback(id); }
    // Returns a copy taken under the lock, so a caller can walk through it while further events
    // arrive.
    std::vector<std::shared_ptr<common::dropped_frame_event>> events() const {
        std::scoped_lock const lock(mutex);
        return seen;
    }

private:
    unsigned long id = 0;
    mutable std::mutex mutex;
    std::vector<std::shared_ptr<common::dropped_frame_event>> seen;
};

TEST(DroppedFrames, AreCountedRaisedAndFailTheCaptureWaitingForThem) {
    // Declared before the context and so destroyed after it: the recorder still listens while the
    // context shuts down.
    event_recorder recorder;
    AcquisitionContext::pimpl made(test::calibration_with(two_acq_cams), false);
    auto& pending = made.pending_captures[AcquisitionContext::pimpl::pending_capture_key];
    // The capture waits for frame 10. The loss of frame 9 leaves it waiting, and the loss of frame
    // 10 fails it.
    pending.expected_frame_id = 10;
    auto captured = pending.promise.get_future();

    made.account_dropped_frame(drop_cause::frame_set_incomplete, 9);
    EXPECT_EQ(captured.wait_for(0s), std::future_status::timeout);
    // Failing the capture also erases its entry from the map, so the reference `pending` must not
    // be used after this call.
    made.account_dropped_frame(drop_cause::trigger_queue_full, 10);
    ASSERT_EQ(captured.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(test::message_of([&] { captured.get(); }), "The frame of the capture was lost.");
    EXPECT_TRUE(made.pending_captures.empty());
    // A measurement that met a full queue was no pending capture's: a newer capture keeps waiting.
    auto& newer = made.pending_captures[AcquisitionContext::pimpl::pending_capture_key];
    // The expected id equals that of the next loss, so it is the cause alone that keeps this
    // capture waiting.
    newer.expected_frame_id = 11;
    auto still_waiting = newer.promise.get_future();
    made.account_dropped_frame(drop_cause::measurement_queue_full, 11);
    made.account_dropped_frame(drop_cause::capture_queue_full, 12);
    EXPECT_EQ(still_waiting.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(made.pending_captures.size(), 1u);

    for (auto cause : {drop_cause::trigger_queue_full, drop_cause::frame_set_incomplete,
                       drop_cause::measurement_queue_full, drop_cause::capture_queue_full})
        EXPECT_EQ(made.dropped_frames(cause), 1u);
    // Only the losses before a measurement was numbered leave a gap of their own.
    EXPECT_EQ(made.credentials->get_accessor()->sequence_no, 2u);
    // Events are delivered asynchronously, so the test waits for all four before it looks at their
    // order.
    ASSERT_TRUE(eventually([&] { return recorder.events().size() == 4; })) << recorder.events().size();
    std::vector<std::uint64_t> frames;
    for (auto const& event : recorder.events()) {
        // The event carries the id of the primary camera, though the loss was reported without
        // naming a device.
        EXPECT_EQ(event->name, "cam1");
        frames.push_back(event->frame_id);
    }
    EXPECT_EQ(frames, (std::vector<std::uint64_t>{9, 10, 11, 12}));
}

TEST(DroppedFrames, LeaveNoGapWhileAveraging) {
    AcquisitionContext::pimpl made(test::calibration_with(two_acq_cams), false);
    // An averaged group yields one measurement with one number, so single frames lost from it take
    // none: after two losses the sequence number is still 0.
    made.set_average(3);
    made.account_dropped_frame(drop_cause::frame_set_incomplete, 5);
    made.account_dropped_frame(drop_cause::trigger_queue_full, 6);
    EXPECT_EQ(made.credentials->get_accessor()->sequence_no, 0u);
}

TEST(DroppedFrames, PassTheLastSequenceNumberIntoANewSession) {
    AcquisitionContext::pimpl made(test::calibration_with(two_acq_cams), false);
    *made.credentials->get_mutable_accessor() = {"Auto", 3, 2147483614};
    // Session 3 stands at its last number, so this advance opens session 4 at 0 and the following
    // one gives 1.
    auto const next = made.advance_sequence();
    EXPECT_EQ(next.session_no, 4u);
    EXPECT_EQ(next.sequence_no, 0u);
    EXPECT_EQ(made.advance_sequence().sequence_no, 1u);
}

TEST(FrameCoordinator, ALostPrimaryFrameLeavesAGapAtAveragingOneOnly) {
    for (unsigned averaging : {1u, 3u}) {
        coordinated context(primary_and_secondary);
        context.made.set_average(averaging);
        // The ids must be set before init_datahandler, which takes them as the starting points of
        // the trigger bookkeeping.
        context.cam("cam1").next_trigger_id = 10;
        context.cam("cam2").next_trigger_id = 100;
        context.made.init_datahandler();
        // Frame id 0 with a negative integration time is how the driver announces a lost primary
        // frame.
        context.cam("cam1").deliver(0, -1.0);
        // The statistics change first: wait for the loss's last effects, the secondary's advance and, at
        // averaging 1, the gap.
        ASSERT_TRUE(eventually([&] {
            std::scoped_lock const lock(context.made.trigger_ids_mutex);
            return context.made.next_trigger_ids.at("cam2") == 101u;
        }));
        ASSERT_TRUE(eventually([&] { return context.sequence_no() == (averaging == 1 ? 1u : 0u); })) << averaging;
        // From 1.0 and 1000 ms a first 0.0 weighs a quarter.
        EXPECT_DOUBLE_EQ(context.made.intake->statistics.delivered_share(), 0.75);
        {
            std::scoped_lock const lock(context.made.trigger_ids_mutex);
            // The loss moves the secondary from 100 to 101 but leaves the primary's entry at 10.
            EXPECT_EQ(context.made.next_trigger_ids.at("cam1"), 10u);
        }
        if (averaging != 1) continue;
        // The secondary's frame for the next trigger is the one after the lost one.
        context.cam("cam1").add_frame(11, 1);
        context.cam("cam2").add_frame(102, 2);
        context.cam("cam1").deliver(11);
        auto const measurement = context.next();
        ASSERT_NE(measurement, nullptr);
        // The lost frame took number 1, so the first real measurement carries 2.
        EXPECT_EQ(measurement->get_sequenceNo(), 2u);
        EXPECT_TRUE(measurement->has_tag("cam2_image"));
    }
}

TEST(FrameCoordinator, AveragesAGroupUnderItsFirstFrameId) {
    hspex_test::scoped_capture capture;
    coordinated context(primary_and_secondary);
    context.made.set_average(3);
    context.cam("cam1").next_trigger_id = 10;
    context.cam("cam2").next_trigger_id = 50;
    context.made.init_datahandler();
    // The triggers 10, 11 and 12 pair with the secondary's frames 50, 51 and 52, an offset of 40
    // that follows from the two starting ids.
    for (std::uint64_t trigger : {10u, 11u, 12u}) {
        context.cam("cam1").add_frame(trigger, static_cast<std::uint16_t>(trigger));
        context.cam("cam2").add_frame(trigger + 40, 7);
        context.cam("cam1").deliver(trigger);
        // Each trigger causes one request to the primary, so trigger 10 waits for the first, 11
        // for the second and 12 for the third. The next trigger is sent only after that.
        ASSERT_TRUE(context.cam("cam1").wait_asked(trigger - 9));
    }
    auto const measurement = context.next();
    ASSERT_NE(measurement, nullptr);
    EXPECT_EQ(measurement->getFrameID(), 10u);
    EXPECT_EQ(measurement->get_numAvg(), 3u);
    // Three frames used up a single sequence number.
    EXPECT_EQ(measurement->getName(), "Auto_000_0001");
    // Only the first two frames are reported as being collected; the third completes the group.
    EXPECT_EQ(std::ranges::count(capture.texts(), "Averaging mode: Collecting frames... 1"), 1);
    EXPECT_EQ(std::ranges::count(capture.texts(), "Averaging mode: Collecting frames... 2"), 1);
    // The secondary was asked for its frames by number, with the tolerance and the margin as time-out.
    EXPECT_EQ(context.cam("cam2").asked_frames(),
              (std::vector<std::pair<std::uint64_t, int>>{{50, 2000}, {51, 2000}, {52, 2000}}));
    EXPECT_EQ(context.made.measurement_queue.size(), 0u);
}

// "opt1" has no required link, so its frame is optional. With the clocks synchronised, the
// secondaries' frames are searched by timestamp instead of being counted by trigger number.
std::string const synchronised = device("FrameCam", "cam1", R"(primary="yes" link="required" clock_sync="yes")") +
                                 device("FrameCam", "cam2", R"(link="required" clock_sync="yes")") +
                                 device("FrameCam", "opt1", R"(clock_sync="yes")");

TEST(FrameCoordinator, DropsAFrameSetWhoseRequiredFrameIsTooFarOff) {
    hspex_test::scoped_capture capture;
    coordinated context(synchronised, R"(<start mode="External"/>)");
    context.made.init_datahandler();
    context.cam("cam1").add_frame(1, 1);
    // Frame 5 is the closest one but lies 150 ms from the primary's timestamp, which is beyond the
    // tolerance. "opt1" matches exactly, so "cam2" alone causes the loss.
    context.cam("cam2").closest = {5, 150};
    context.cam("cam2").add_frame(5, 2);
    context.cam("opt1").closest = {9, 0};
    context.cam("opt1").add_frame(9, 3);
    context.cam("cam1").deliver(1);
    ASSERT_TRUE(eventually([&] { return context.made.dropped_frames(drop_cause::frame_set_incomplete) == 1; }));
    EXPECT_EQ(
        std::ranges::count(capture.texts(), "Too much deviation from primary device timestamp: 150ms! Dropping frame."),
        1);
    EXPECT_EQ(std::ranges::count(capture.texts(), "Empty or unfinished - dropping the frame"), 1);
    EXPECT_EQ(context.made.measurement_queue.size(), 0u);
    // The lost frame set leaves its gap.
    EXPECT_EQ(context.sequence_no(), 1u);
    // Every camera dropped the buffers older than the reference frame.
    for (auto const* id : {"cam1", "cam2", "opt1"}) EXPECT_EQ(context.cam(id).buffer_drops, 1) << id;
}

TEST(FrameCoordinator, MakesTheMeasurementWithoutAnOptionalDevicesFrame) {
    hspex_test::scoped_capture capture;
    coordinated context(synchronised, R"(<start mode="External"/>)");
    context.made.init_datahandler();
    context.cam("cam1").add_frame(1, 1);
    // A deviation of -20 ms is within the tolerance. "opt1" has no frame stored and returns an
    // empty map, which would lose the set if the device were required.
    context.cam("cam2").closest = {5, -20};
    context.cam("cam2").add_frame(5, 2);
    context.cam("cam1").deliver(1);
    auto const measurement = context.next();
    ASSERT_NE(measurement, nullptr);
    EXPECT_TRUE(measurement->has_tag("cam2_image"));
    EXPECT_FALSE(measurement->has_tag("opt1_image"));
    EXPECT_EQ(std::ranges::count(capture.texts(), "Frame missing on opt1"), 1);
    EXPECT_EQ(
        std::ranges::count(capture.texts(), "opt1 not dropping frame, component's data is not required (optional)"), 1);
}

// The setting is read once per process.
void takes_a_frame_far_off_with_partial_measurements_kept() {
    // Must come before the context is made, since the first read of the setting fixes it for the
    // whole process.
    common::settings_file::instance("").force_property("drop_partial_measurements", "false");
    coordinated context(synchronised, R"(<start mode="External"/>)");
    context.made.init_datahandler();
    context.cam("cam1").add_frame(1, 1);
    // The same 150 ms lose the frame set when partial measurements are dropped.
    context.cam("cam2").closest = {5, 150};
    context.cam("cam2").add_frame(5, 2);
    context.cam("cam1").deliver(1);
    auto const measurement = context.next();
    ASSERT_NE(measurement, nullptr);
    EXPECT_TRUE(measurement->has_tag("cam2_image"));
}

TEST(FrameCoordinator, TakesAFrameFarOffWhenPartialMeasurementsAreKept) {
    // A process of its own lets the forced value take effect whatever ran before, and keeps it
    // away from the other cases.
    HSPEX_IN_FRESH_PROCESS(takes_a_frame_far_off_with_partial_measurements_kept());
}

TEST(FrameCoordinator, AccountsTheTriggersAFullQueueLost) {
    event_recorder recorder;
    coordinated context(device("FrameCam", "cam1", R"(primary="yes" link="required")"));
    // Trigger 1 is held in the fetch, 2 and 3 fill the two places of the queue, and 4 and 5 find
    // it full.
    context.made.intake->trigger_queue.set_limit(2);
    auto& cam = context.cam("cam1");
    for (std::uint64_t frame = 1; frame <= 5; ++frame) cam.add_frame(frame, 1);
    cam.set_hold(true);
    cam.deliver(1);
    // Trigger 1 must have left the queue before the others come, or it would occupy one of the two
    // places and trigger 3 would be lost too.
    ASSERT_TRUE(cam.wait_asked(1));
    for (std::uint64_t frame = 2; frame <= 5; ++frame) cam.deliver(frame);
    cam.set_hold(false);
    std::vector<std::uint32_t> numbers;
    for (int made = 0; made < 3; ++made) {
        auto const measurement = context.next();
        ASSERT_NE(measurement, nullptr);
        numbers.push_back(measurement->get_sequenceNo());
    }
    ASSERT_TRUE(eventually([&] { return recorder.events().size() == 2; }));
    // Triggers 4 and 5 were lost while 1 was still being fetched, yet their numbers come after
    // those of the queued triggers, so the measurements run 1, 2, 3 without a gap.
    EXPECT_EQ(numbers, (std::vector<std::uint32_t>{1, 2, 3}));
    EXPECT_EQ(context.made.dropped_frames(drop_cause::trigger_queue_full), 2u);
    EXPECT_EQ(recorder.events()[0]->frame_id, 4u);
    EXPECT_EQ(recorder.events()[1]->frame_id, 5u);
    // The two lost triggers hold the numbers 4 and 5: the next measurement carries 6.
    EXPECT_EQ(context.sequence_no(), 5u);
    auto const after = context.measure(6);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(after->get_sequenceNo(), 6u);
}

TEST(FrameCoordinator, PassesTheLastSequenceNumberIntoANewSession) {
    coordinated context(device("FrameCam", "cam1", R"(primary="yes")"));
    *context.made.credentials->get_mutable_accessor() = {"Auto", 3, 2147483614};
    auto const measurement = context.measure(1);
    ASSERT_NE(measurement, nullptr);
    // The name shows the new session 4 with sequence number 0, as the old session had no number
    // left.
    EXPECT_EQ(measurement->getName(), "Auto_004_0000");
}

TEST(FrameCoordinator, GivesEveryMeasurementANumberOfItsOwnBesideConcurrentAdvances) {
    coordinated context(device("FrameCam", "cam1", R"(primary="yes")"));
    // Both limits lie above the 1000 triggers, so no frame is lost to a full queue and each
    // trigger yields a measurement.
    context.made.intake->trigger_queue.set_limit(2000);
    context.made.measurement_queue.set_limit(2000);
    auto& cam = context.cam("cam1");
    cam.add_frame(1, 1);
    std::vector<std::uint32_t> numbers;
    std::thread injecting([&] {
        for (int made = 0; made < 200; ++made) numbers.push_back(context.made.advance_sequence().sequence_no);
    });
    for (std::uint64_t frame = 1; frame <= 1000; ++frame) cam.deliver(frame);
    // The thread appends to `numbers` without a lock, so it must have ended before the loop below
    // appends to the same vector.
    injecting.join();
    for (int made = 0; made < 1000; ++made) {
        auto const measurement = context.next();
        ASSERT_NE(measurement, nullptr);
        numbers.push_back(measurement->get_sequenceNo());
    }
    // 200 direct advances and 1000 measurements make 1200 distinct numbers; a number given out
    // twice would make the set smaller.
    EXPECT_EQ(std::set<std::uint32_t>(numbers.begin(), numbers.end()).size(), 1200u);
}

TEST(FrameCoordinator, GoesOnAfterACycleFailed) {
    hspex_test::scoped_capture capture;
    coordinated context(device("FrameCam", "cam1", R"(primary="yes")"));
    auto& cam = context.cam("cam1");
    // Profiling of the wrong kind makes the assembly fail.
    cam.add_items(1, {{"profiling", std::make_shared<data::StringData>("a")},
                      {"cam1_info", std::make_shared<data::CamDataInfo>()}});
    cam.add_items(2, {{"profiling", std::make_shared<data::StringData>("b")}});
    // With an average of 2, frames 1 and 2 form one group, and the failure comes when that group
    // is put together.
    context.made.set_average(2);
    context.made.init_datahandler();
    cam.deliver(1);
    ASSERT_TRUE(cam.wait_asked(1));
    cam.deliver(2);
    // The failure must have happened before the averaging is changed, or the group of two would
    // not be finished as intended.
    ASSERT_TRUE(eventually([&] {
        return std::ranges::count(capture.texts(), "Encountered invalid data type in profile data slot of datamap!") >=
               1;
    }));
    context.made.set_average(1);
    // A further measurement proves that the coordinator's thread survived the error and kept
    // nothing of the failed group.
    auto const measurement = context.measure(3);
    ASSERT_NE(measurement, nullptr);
    EXPECT_EQ(measurement->getFrameID(), 3u);
}

TEST(FrameCoordinator, ATriggerWhoseReferenceFailsIsDroppedAndLogged) {
    hspex_test::scoped_capture capture;
    coordinated context(device("FrameCam", "cam1", R"(primary="yes")"));
    // Makes getData throw. The coordinator catches the error, logs it and counts the trigger as an
    // incomplete frame set.
    context.cam("cam1").failing = true;
    context.cam("cam1").deliver(1);
    ASSERT_TRUE(eventually([&] { return context.made.dropped_frames(drop_cause::frame_set_incomplete) == 1; }));
    EXPECT_EQ(std::ranges::count(capture.texts(), "Error in acquisition control while retrieving data from device."),
              1);
}

TEST(FrameCoordinator, AResetDuringACycleDiscardsTheHalfCollectedGroup) {
    coordinated context(device("FrameCam", "cam1", R"(primary="yes")"));
    auto& cam = context.cam("cam1");
    context.made.set_average(3);
    cam.next_trigger_id = 1;
    context.made.init_datahandler();
    for (std::uint64_t frame = 1; frame <= 4; ++frame) cam.add_frame(frame, 1);
    cam.deliver(1);
    ASSERT_TRUE(cam.wait_asked(1));
    // Set only after frame 1 has been fetched, so that it is the request for frame 2 that blocks.
    cam.set_hold(true);
    cam.deliver(2);
    ASSERT_TRUE(cam.wait_asked(2));
    // The reset comes while the second frame set is fetched; it wins over the coordinator's advance.
    context.made.init_datahandler();
    cam.set_hold(false);
    for (std::uint64_t frame = 3; frame <= 5; ++frame) {
        cam.add_frame(frame, 1);
        cam.deliver(frame);
    }
    auto const measurement = context.next();
    ASSERT_NE(measurement, nullptr);
    // Frames 3, 4 and 5 form the group. Had frame 1 been kept over the reset, the measurement
    // would carry id 1.
    EXPECT_EQ(measurement->getFrameID(), 3u);
    EXPECT_EQ(measurement->get_numAvg(), 3u);
}

TEST(FrameCoordinator, FailsThePendingCaptureWhoseFrameIsLost) {
    struct row {
        std::uint64_t trigger;  // 0: a lost frame announced by the driver
        bool reference_fails;
    };
    // The frame is lost in two ways: the driver announces the loss, or the trigger arrives but
    // fetching its frame throws.
    for (auto const& [trigger, reference_fails] : std::vector<row>{{0, false}, {4, true}}) {
        coordinated context(device("FrameCam", "cam1", R"(primary="yes")"));
        std::future<measurement_ptr> waiting;
        {
            // The coordinator is already running and uses the same map. The lock ends with this
            // block, before the trigger is delivered, so that the coordinator can take it to fail
            // the capture.
            std::scoped_lock const lock(context.made.pending_captures_mutex);
            auto& pending = context.made.pending_captures[AcquisitionContext::pimpl::pending_capture_key];
            pending.expected_frame_id = 4;
            waiting = pending.promise.get_future();
        }
        context.cam("cam1").failing = reference_fails;
        context.cam("cam1").deliver(trigger);
        ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready) << trigger;
        EXPECT_EQ(test::message_of([&] { waiting.get(); }), "The frame of the capture was lost.") << trigger;
    }
}

}  // namespace
}  // namespace vexlar::acquisition
