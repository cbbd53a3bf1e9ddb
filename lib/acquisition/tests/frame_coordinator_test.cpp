#include "acquisition_test_devices.hpp"
#include "live_acquisition_context_impl.hpp"

#include "vexlar/acquisition/acquisition_context.hpp"
#include "vexlar/common/event_queue.hpp"
#include "vexlar/common/exceptions.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::acquisition {
namespace {

using namespace std::chrono_literals;
using test::device;
using test::eventually;
using drop_cause = AcquisitionContext::drop_cause;

std::string const two_cams =
    device("AcqCam", "cam1", R"(primary="yes" link="required")") + device("AcqCam", "cam2", R"(link="required")");

// The dropped-frame events raised while it lives.
class event_recorder {
public:
    event_recorder() {
        id = get_event_queue().register_external_callback<common::dropped_frame_event>(
            [this](unsigned long, std::shared_ptr<common::dropped_frame_event> event) {
                std::scoped_lock const lock(mutex);
                seen.push_back(std::move(event));
            });
    }
    ~event_recorder() { get_event_queue().unregister_external_callback(id); }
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
    event_recorder recorder;
    AcquisitionContext::pimpl made(test::calibration_with(two_cams), false);
    auto& pending = made.pending_captures[AcquisitionContext::pimpl::pending_capture_key];
    pending.expected_frame_id = 10;
    auto captured = pending.promise.get_future();

    made.account_dropped_frame(drop_cause::frame_set_incomplete, 9);
    EXPECT_EQ(captured.wait_for(0s), std::future_status::timeout);
    made.account_dropped_frame(drop_cause::trigger_queue_full, 10);
    ASSERT_EQ(captured.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(test::message_of([&] { captured.get(); }), "The frame of the capture was lost.");
    EXPECT_TRUE(made.pending_captures.empty());
    made.account_dropped_frame(drop_cause::measurement_queue_full, 11);
    made.account_dropped_frame(drop_cause::capture_queue_full, 12);

    for (auto cause : {drop_cause::trigger_queue_full, drop_cause::frame_set_incomplete,
                       drop_cause::measurement_queue_full, drop_cause::capture_queue_full})
        EXPECT_EQ(made.dropped_frames(cause), 1u);
    // Only the losses before a measurement was numbered leave a gap of their own.
    EXPECT_EQ(made.credentials->get_accessor()->sequence_no, 2u);
    ASSERT_TRUE(eventually([&] { return recorder.events().size() == 4; }));
    std::vector<std::uint64_t> frames;
    for (auto const& event : recorder.events()) {
        EXPECT_EQ(event->name, "cam1");
        frames.push_back(event->frame_id);
    }
    EXPECT_EQ(frames, (std::vector<std::uint64_t>{9, 10, 11, 12}));
}

TEST(DroppedFrames, LeaveNoGapWhileAveraging) {
    AcquisitionContext::pimpl made(test::calibration_with(two_cams), false);
    made.set_average(3);
    made.account_dropped_frame(drop_cause::frame_set_incomplete, 5);
    made.account_dropped_frame(drop_cause::trigger_queue_full, 6);
    EXPECT_EQ(made.credentials->get_accessor()->sequence_no, 0u);
}

TEST(DroppedFrames, PassTheLastSequenceNumberIntoANewSession) {
    AcquisitionContext::pimpl made(test::calibration_with(two_cams), false);
    *made.credentials->get_mutable_accessor() = {"Auto", 3, 2147483614};
    auto const next = made.advance_sequence();
    EXPECT_EQ(next.session_no, 4u);
    EXPECT_EQ(next.sequence_no, 0u);
    EXPECT_EQ(made.advance_sequence().sequence_no, 1u);
}

}  // namespace
}  // namespace vexlar::acquisition
