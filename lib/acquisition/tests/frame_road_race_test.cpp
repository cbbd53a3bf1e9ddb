// The frame road under concurrent use; meant to be run in the ThreadSanitizer build as well.
#include "frame_devices.hpp"
#include "live_acquisition_context_impl.hpp"

#include "vexlar/data/Measurement.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

namespace vexlar::acquisition {
namespace {

using namespace std::chrono_literals;
using test::device;
using test::eventually;

std::string const primary_and_optional =
    device("FrameCam", "cam1", R"(primary="yes" link="required")") + device("FrameCam", "cam2");

TEST(FrameRoadRaces, TheCoordinatorBearsResetsAtEveryMoment) {
    test::register_frame_cam();
    AcquisitionContext::pimpl made(test::calibration_with(primary_and_optional), false);
    ASSERT_TRUE(eventually([&] { return made.ready.load(); }));
    made.intake->trigger_queue.set_limit(1000);
    made.measurement_queue.set_limit(1000);
    auto& cam = test::frame_cam_of(made.devices.get("cam1").device.get());
    cam.next_trigger_id = 1;
    test::frame_cam_of(made.devices.get("cam2").device.get()).next_trigger_id = 1;
    cam.add_frame(1, 1);
    constexpr int triggers = 400;
    std::thread resetting([&] {
        for (int reset = 0; reset < 1000; ++reset) {
            made.init_datahandler();
            std::this_thread::sleep_for(2ms);  // sleep: load generator: a reset every 2 ms against the triggers
        }
    });
    // 200 triggers a second.
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t frame = 1; frame <= triggers; ++frame) {
        cam.deliver(frame);
        next += 5ms;
        std::this_thread::sleep_until(next);  // sleep: pacing: 200 triggers a second
    }
    resetting.join();
    // At averaging 1 a reset discards nothing: every trigger gives its measurement.
    EXPECT_TRUE(eventually([&] { return made.measurement_queue.size() == triggers; }));
}

TEST(FrameRoadRaces, NoTriggerReachesAContextAfterItsDestructorReturned) {
    test::register_frame_cam();
    auto const calibration = test::calibration_with(primary_and_optional);
    for (int round = 0; round < 50; ++round) {
        auto made = std::make_unique<AcquisitionContext::pimpl>(calibration, false);
        ASSERT_TRUE(eventually([&] { return made->ready.load(); }));
        auto& cam = test::frame_cam_of(made->devices.get("cam1").device.get());
        cam.add_frame(1, 1);
        std::atomic<bool> delivering{true};
        std::thread driver([&] {
            // A driver's thread whose calls go on while the context goes.
            for (std::uint64_t frame = 1; delivering; ++frame) {
                cam.deliver(frame);
                std::this_thread::sleep_for(1ms);  // sleep: load generator: the driver delivers a frame a millisecond
            }
        });
        std::this_thread::sleep_for(20ms);  // sleep: load: the driver delivers into the live context
        made.reset();
        auto const asked = cam.asked_frames().size();
        std::this_thread::sleep_for(20ms);  // sleep: quiet period: the context gone, no frame is asked for
        delivering = false;
        driver.join();
        EXPECT_EQ(cam.asked_frames().size(), asked) << round;
    }
}

TEST(FrameRoadRaces, ADestroyedContextLeavesNothingInFlight) {
    test::register_frame_cam();
    auto const calibration = test::calibration_with(primary_and_optional, R"(<start mode="Software"/>)");
    auto const folder = std::filesystem::temp_directory_path() / ("hspex_destroy_race_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto const image = folder / "frame.png";
    ASSERT_TRUE(cv::imwrite(image.string(), cv::Mat(4, 4, CV_16UC1, cv::Scalar(7))));
    using measurement_future = std::shared_future<AcquisitionContext::measurement_ptr>;
    for (int round = 0; round < 50; ++round) {
        auto made = std::make_unique<AcquisitionContext::pimpl>(calibration, false);
        ASSERT_TRUE(eventually([&] { return made->ready.load(); }));
        auto& cam1 = test::frame_cam_of(made->devices.get("cam1").device.get());
        auto& cam2 = test::frame_cam_of(made->devices.get("cam2").device.get());
        cam1.add_frame(1, 1);
        cam2.add_frame(1, 2);
        std::atomic<bool> delivering{true};
        std::atomic<bool> asking{true};
        std::mutex futures_mutex;
        std::vector<measurement_future> futures;
        // The camera's own frames keep coming while the context goes and after it has gone.
        std::thread driver([&] {
            for (std::uint64_t frame = 1; delivering; ++frame) {
                cam1.deliver(frame);
                std::this_thread::sleep_for(1ms);  // sleep: load generator: the camera's own frames, one a millisecond
            }
        });
        // Captures, half of them with a waiter that moves the measurement into the queue; at least one of each
        // kind, however late the threads get to run.
        std::thread capturing([&] {
            int call = 0;
            do {
                auto future = made->capture(call++ % 2 == 0);
                {
                    std::scoped_lock const lock(futures_mutex);
                    futures.push_back(std::move(future));
                }
                std::this_thread::sleep_for(1ms);  // sleep: load generator: a capture a millisecond
            } while (asking);
        });
        std::thread injecting([&] {
            std::uint64_t index = 1;
            do {
                made->inject(index++, {{"cam1", image}});
                std::this_thread::sleep_for(1ms);  // sleep: load generator: an injection a millisecond
            } while (asking);
        });
        std::this_thread::sleep_for(10ms + 1ms * (round % 10));  // sleep: load: the shut-down comes at a varied moment
        asking = false;
        capturing.join();
        injecting.join();
        // The last captures and their waiters are still open when the destructor runs.
        made.reset();
        auto const asked = cam1.asked_frames().size() + cam2.asked_frames().size();
        auto const triggers = cam1.triggers + cam2.triggers;
        std::this_thread::sleep_for(20ms);  // sleep: quiet period: nothing more is asked or triggered
        delivering = false;
        driver.join();
        EXPECT_EQ(cam1.asked_frames().size() + cam2.asked_frames().size(), asked) << round;
        EXPECT_EQ(cam1.triggers + cam2.triggers, triggers) << round;
        EXPECT_GT(triggers, 0) << round;
        std::scoped_lock const lock(futures_mutex);
        for (auto const& future : futures) EXPECT_EQ(future.wait_for(0ms), std::future_status::ready) << round;
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vexlar::acquisition
