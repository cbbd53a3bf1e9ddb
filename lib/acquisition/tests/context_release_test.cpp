// Contexts end promptly and start no thread per frame: destruction in the middle of a continuous acquisition or
// a free run, and the threads seen over a long run.
#include "frame_devices.hpp"
#include "live_acquisition_context_impl.hpp"
#include "recorded_sessions.hpp"

#include "vexlar/acquisition/acquisition_context.hpp"
#include "vexlar/acquisition/session_acquisition_context.hpp"
#include "vexlar/common/thread_pool.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/factory/calibration_cache.hpp"
#include "vexlar/mods/simcam/simcam.hpp"

#include "hspex_test/calling_sink.hpp"
#include "hspex_test/gate.hpp"
#include "hspex_test/process_threads.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

namespace vexlar::acquisition {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using update_status = common::relayed_types::update_status;
using steady = std::chrono::steady_clock;

// Every thread id seen while sampling; a thread started and ended between two samples may escape one sample,
// not a run of them.
struct thread_census {
    void sample() {
        auto const now = hspex_test::thread_ids();
        seen.insert(now.begin(), now.end());
    }
    std::size_t count() const { return seen.size(); }
    std::set<std::string> seen;
};

// Takes `warm_up` measurements, then `measurements` more, and checks that the threads seen during the second
// run are those of the first (a thread per measurement would add hundreds).
template <class Context>
void expect_no_thread_per_measurement(Context& context, int warm_up, int measurements) {
    thread_census before;
    for (int taken = 0; taken < warm_up; ++taken) {
        ASSERT_TRUE(context.get_next_measurement(1min).has_value());
        before.sample();
    }
    thread_census during = before;
    for (int taken = 0; taken < measurements; ++taken) {
        ASSERT_TRUE(context.get_next_measurement(1min).has_value());
        during.sample();
    }
    EXPECT_LE(during.count(), before.count() + 2) << "threads seen grow with the measurements taken";
}

std::string simulated_camera(std::string const& id, bool primary, int resolution = 1000) {
    return R"(<device plugin="SimCam" displayName=")" + id + R"(" id=")" + id + R"(")" +
           (primary ? R"( primary="yes" link="required")" : "") +
           R"(><property id="model" value="sim"/><property id="res_x" value=")" + std::to_string(resolution) +
           R"("/><node gain="1" integrationTimeFact="1"/></device>)";
}

// Two simulated cameras in continuous acquisition.
std::unique_ptr<AcquisitionContext> running_simulated_pair(double fps, int resolution = 1000) {
    test::register_test_devices();
    mods::simcam::register_module();
    auto context = std::make_unique<AcquisitionContext>(test::calibration_with(
        simulated_camera("sim1", true, resolution) + simulated_camera("sim2", false, resolution)));
    EXPECT_TRUE(eventually([&] { return context->get_isReady() && context->get_hardware_state() == 2; }));
    EXPECT_EQ(context->set_fps(fps).get(), update_status::done);
    EXPECT_EQ(context->set_operation_mode(data::OperatingMode::Internal).get(), update_status::done);
    for (auto const* id : {"sim1", "sim2"})
        EXPECT_EQ(context->set_trigger_mode(id, data::TriggerMode::InternalClock).get(), update_status::done);
    EXPECT_EQ(context->continuous(true).get(), update_status::done);
    return context;
}

TEST(ContextRelease, ALiveContextOfTwoSimulatedCamerasInContinuousAcquisitionEndsWithinASecond) {
    auto context = running_simulated_pair(40);
    ASSERT_TRUE(context->get_next_measurement(1min).has_value());
    auto const start = steady::now();
    context.reset();
    EXPECT_LT(steady::now() - start, 1s);
}

std::unique_ptr<SessionAcquisitionContext> replay_of(std::string const& name) {
    test::register_test_devices();
    test::recording what;
    what.calibration = test::calibration_text("");
    what.sequence_nos = {0, 1, 2, 3};
    return std::make_unique<SessionAcquisitionContext>(test::open_recorded(test::record(name, what)));
}

TEST(ContextRelease, AReplayingContextInFreeRunEndsWithinASecond) {
    auto context = replay_of("release");
    context->set_fps(50);
    ASSERT_EQ(context->continuous(true).get(), update_status::done);
    ASSERT_TRUE(context->get_next_measurement(1min).has_value());
    auto const start = steady::now();
    context.reset();
    EXPECT_LT(steady::now() - start, 1s);
}

TEST(ContextRelease, TheFreeRunStartsNoThreadPerFrame) {
    auto context = replay_of("threads");
    context->set_fps(5000);
    ASSERT_EQ(context->continuous(true).get(), update_status::done);
    expect_no_thread_per_measurement(*context, 100, 1000);
    EXPECT_EQ(context->continuous(false).get(), update_status::done);
}

TEST(ContextRelease, TheLiveFrameRoadStartsNoThreadPerFrame) {
    test::register_frame_cam();
    AcquisitionContext::pimpl made(
        test::calibration_with(test::device("FrameCam", "cam1", R"(primary="yes" link="required")") +
                               test::device("FrameCam", "cam2")),
        false);
    ASSERT_TRUE(eventually([&] { return made.ready.load(); }));
    auto& cam = test::frame_cam_of(made.devices.get("cam1").device.get());
    auto& second = test::frame_cam_of(made.devices.get("cam2").device.get());
    cam.next_trigger_id = 1;
    second.next_trigger_id = 1;
    auto const run = [&](std::uint64_t first, std::uint64_t frames, thread_census& census) {
        for (std::uint64_t frame = first; frame < first + frames; ++frame) {
            cam.add_frame(frame, 1);
            second.add_frame(frame, 2);
            cam.deliver(frame);
            ASSERT_TRUE(made.measurement_queue.pop_until(steady::now() + 1min).has_value()) << frame;
            census.sample();
        }
    };
    thread_census warm_up;
    run(1, 100, warm_up);
    thread_census census = warm_up;
    run(101, 1000, census);
    EXPECT_LE(census.count(), warm_up.count() + 2) << "threads seen grow with the frames taken";
}

// The secondary camera's frame is matched to the primary's on the coordinator's thread: measurements of two
// simulated cameras start no thread of their own (ten seconds of them at the cameras' own pace).
TEST(ContextRelease, TwoSimulatedCamerasStartNoThreadPerFrame) {
    auto context = running_simulated_pair(40, 16);
    expect_no_thread_per_measurement(*context, 20, 250);
}

// A context whose last share an application callback drops on one of the context's own threads: its teardown, which
// joins that thread, goes on elsewhere once the callback has returned, and ends before joinAllThreadPools returns.
struct own_thread_case {
    char const* thread;
    std::string message;  // logged on that thread
    std::function<std::shared_ptr<GenericAcquisitionContext>()> make;
};

std::shared_ptr<factory::Calibration> const& one_camera() {
    static auto const calibration = [] {
        test::register_test_devices();
        return test::calibration_with(test::device("AcqCam", "cam1", R"(primary="yes")"));
    }();
    return calibration;
}

own_thread_case const own_thread_cases[] = {
    {"the start script's", "Acquisition Context: successfully initialized!",
     [] { return std::make_shared<AcquisitionContext>(one_camera()); }},
    {"the coordinator's", "Starting AcquisitionControl data handler thread",
     [] { return std::make_shared<AcquisitionContext>(one_camera()); }},
    {"an operation's, the applier of the recorded settings", "Set saved pixel format for Device: Mono12",
     [] {
         test::register_test_devices();
         test::recording what;
         // The test camera has no channel name: its item is "_info".
         what.calibration = test::calibration_text(test::device("AcqCam", "cam1", R"(primary="yes")"));
         // The context takes the calibration from the cache: held here, its camera outlives the context too.
         static auto const held =
             factory::CalibrationCache::get_instance().get_Calibration(*what.calibration, std::nullopt);
         what.sequence_nos = {0};
         what.make = [](std::uint32_t sequence_no) {
             auto frame = test::recorded_frame(sequence_no);
             auto info = std::make_shared<data::CamDataInfo>();
             info->pixel_format = "Mono12";
             frame->addDataElement("_info", {info});
             return frame;
         };
         return std::make_shared<AcquisitionContext>(test::open_recorded(test::record("own_thread_applier", what)));
     }},
    {"the preloader's", "The session file holds no stored frames; nothing is replayed.",
     [] {
         test::register_test_devices();
         test::recording what;
         what.calibration = test::calibration_text("");
         return std::make_shared<SessionAcquisitionContext>(test::open_recorded(test::record("own_thread", what)));
     }},
};

TEST(ContextRelease, ALastShareDroppedOnOneOfTheContextsThreadsEndsItElsewhere) {
    for (auto const& c : own_thread_cases) {
        SCOPED_TRACE(c.thread);
        std::shared_ptr<GenericAcquisitionContext> held;
        hspex_test::gate stored;
        std::promise<void> dropped;
        auto was_dropped = dropped.get_future();
        std::atomic<bool> armed{true};
        {
            hspex_test::scoped_calling_sink const dropping(c.message, [&] {
                if (!armed.exchange(false)) return;
                stored.pass();
                held.reset();
                dropped.set_value();
            });
            held = c.make();
            // The calibration's devices outlive the context, which unregisters from them as it goes.
            auto* const camera = held->get_device_cnt() > 0 ? held->get_device(0) : nullptr;
            int const unregistered = camera ? test::probe_of(camera).unregistered.load() : 0;
            stored.open();
            ASSERT_EQ(was_dropped.wait_for(1min), std::future_status::ready);
            common::VexlarThreadPool::joinAllThreadPools();
            if (camera) {
                EXPECT_EQ(test::probe_of(camera).unregistered, unregistered + 1);
            }
        }
    }
}

}  // namespace
}  // namespace vexlar::acquisition
