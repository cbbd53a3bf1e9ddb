// The whole frame road over the simulated camera: its own frame clock drives the coordinator, the assembly
// and the measurement queue, and every frame lost on the way is accounted for.
#include "acquisition_test_devices.hpp"

#include "vexlar/acquisition/acquisition_context.hpp"
#include "vexlar/common/event_queue.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/mods/simcam/simcam.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/event_delivery.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::acquisition {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using drop_cause = AcquisitionContext::drop_cause;
using update_status = common::relayed_types::update_status;

std::string const announced_line = "m_signalTriggerAvail  = true -> primaryTriggerCallback has a image available";

// A live context over one simulated camera, running by its own clock at 20 frames per second.
struct simulated {
    simulated() {
        test::register_test_devices();
        mods::simcam::register_module();
        context = std::make_shared<AcquisitionContext>(test::calibration_with(
            R"(<device plugin="SimCam" displayName="cam" id="cam7" primary="yes" link="required">)"
            R"(<property id="model" value="sim"/><node gain="1" integrationTimeFact="1"/></device>)"));
        EXPECT_TRUE(eventually([&] { return context->get_isReady() && context->get_hardware_state() == 2; }));
        EXPECT_EQ(context->set_fps(20).get(), update_status::done);
        EXPECT_EQ(context->set_operation_mode(data::OperatingMode::Internal).get(), update_status::done);
        EXPECT_EQ(context->set_trigger_mode("cam7", data::TriggerMode::InternalClock).get(), update_status::done);
    }
    std::uint64_t dropped() const {
        std::uint64_t total = 0;
        for (auto cause : {drop_cause::trigger_queue_full, drop_cause::frame_set_incomplete,
                           drop_cause::measurement_queue_full, drop_cause::capture_queue_full})
            total += context->get_dropped_frames(cause);
        return total;
    }

    std::shared_ptr<AcquisitionContext> context;
};

TEST(ContinuousAcquisition, DeliversOrAccountsForEveryFrameTheCameraAnnounced) {
    hspex_test::scoped_capture capture;
    simulated camera;
    auto& context = *camera.context;
    std::vector<std::shared_ptr<data::Measurement>> taken;
    ASSERT_EQ(context.continuous(true).get(), update_status::done);
    // However slowly the machine runs, measurements must come; the limit only ends a run where none do.
    EXPECT_TRUE(eventually(
        [&] {
            if (auto next = context.get_next_measurement(100ms)) taken.push_back(*next);
            return taken.size() > 20;
        },
        2min));
    ASSERT_EQ(context.continuous(false).get(), update_status::done);
    auto const announced = std::ranges::count(capture.texts(), announced_line);
    // Stopped: every announced frame still comes as a measurement or is counted as lost, and no more.
    EXPECT_TRUE(eventually([&] {
        while (auto next = context.get_next_measurement(0ms)) taken.push_back(*next);
        return static_cast<long>(taken.size() + camera.dropped()) >= announced;
    })) << taken.size()
        << " taken and " << camera.dropped() << " lost of " << announced;
    EXPECT_FALSE(context.get_next_measurement(100ms).has_value());
    EXPECT_EQ(std::ranges::count(capture.texts(), announced_line), announced);
    ASSERT_GT(taken.size(), 20u);
    for (std::size_t index = 1; index < taken.size(); ++index) {
        EXPECT_GT(taken[index]->getFrameID(), taken[index - 1]->getFrameID());
        EXPECT_GT(taken[index]->get_sequenceNo(), taken[index - 1]->get_sequenceNo());
    }
    auto const dropped = camera.dropped();
    EXPECT_EQ(static_cast<long>(taken.size() + dropped), announced);
    // Every loss holds its own sequence number: the numbers are consecutive with the losses in between.
    EXPECT_EQ(taken.back()->get_sequenceNo() - taken.front()->get_sequenceNo() + 1, taken.size() + dropped);
    if (dropped == 0) {
        EXPECT_EQ(taken.back()->get_sequenceNo(), taken.size());
    }
}

TEST(ContinuousAcquisition, AFullQueueWithoutConsumerRaisesCountsAndGapsThatAgree) {
    hspex_test::scoped_capture capture;
    simulated camera;
    auto& context = *camera.context;
    context.set_measurement_queue_size(1);
    std::mutex mutex;
    std::vector<std::uint64_t> event_frames;
    std::atomic<int> naming{0};
    std::atomic<int> queried{0};
    // Events of earlier cases of this process, still on their way, would count as this context's.
    ASSERT_TRUE(hspex_test::wait_for_delivery());
    auto const id = get_event_queue().register_external_callback<common::dropped_frame_event>(
        [&](unsigned long, std::shared_ptr<common::dropped_frame_event> event) {
            // The event names its context, and the callback may call back into it.
            if (auto const named = event->acquisition_context.lock()) {
                ++naming;
                if (named->get_measurement_queue_used() == 1) ++queried;
            }
            std::scoped_lock const lock(mutex);
            event_frames.push_back(event->frame_id);
        });
    ASSERT_EQ(context.continuous(true).get(), update_status::done);
    // One measurement fits the queue; the frames after it are lost.
    EXPECT_TRUE(eventually([&] { return std::ranges::count(capture.texts(), announced_line) >= 10; }));
    ASSERT_EQ(context.continuous(false).get(), update_status::done);
    auto const announced = std::ranges::count(capture.texts(), announced_line);
    ASSERT_GT(announced, 2);
    ASSERT_TRUE(eventually([&] {
        std::scoped_lock const lock(mutex);
        return static_cast<long>(event_frames.size()) + 1 == announced;
    }));
    get_event_queue().unregister_external_callback(id);
    EXPECT_EQ(context.get_dropped_frames(drop_cause::measurement_queue_full) +
                  context.get_dropped_frames(drop_cause::trigger_queue_full),
              static_cast<std::uint64_t>(announced - 1));
    EXPECT_EQ(naming.load(), announced - 1);
    EXPECT_EQ(queried.load(), announced - 1);
    // The one queued measurement took the first number; every loss after it holds one of its own.
    auto const kept = context.get_next_measurement(0ms);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ((*kept)->get_sequenceNo(), 1u);
    EXPECT_EQ(context.get_session_info().sequence_no, static_cast<std::uint32_t>(announced));
    std::scoped_lock const lock(mutex);
    EXPECT_TRUE(std::ranges::is_sorted(event_frames));
    EXPECT_EQ(std::ranges::count(capture.texts(), "image queue full"),
              static_cast<long>(context.get_dropped_frames(drop_cause::measurement_queue_full)));
}

TEST(ContinuousAcquisition, AutoExposureSettlesAtTheLimitOfTheMode) {
    hspex_test::scoped_capture capture;
    simulated camera;
    auto& context = *camera.context;
    ASSERT_EQ(context.set_integration_time(100).get(), update_status::done);
    ASSERT_EQ(context.set_auto_exp(true).get(), update_status::done);
    ASSERT_EQ(context.continuous(true).get(), update_status::done);
    // 1000 × 0.5 / 20 fps in Internal mode.
    EXPECT_TRUE(eventually([&] {
        context.get_next_measurement(100ms);
        return context.get_integration_time() == 25.0;
    })) << context.get_integration_time();

    ASSERT_EQ(context.continuous(false).get(), update_status::done);
    EXPECT_EQ(std::ranges::count(capture.texts(), "Lock already called from this thread."), 0);
}

}  // namespace
}  // namespace vexlar::acquisition
