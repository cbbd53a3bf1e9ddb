// The frame road under concurrent use; meant to be run in the ThreadSanitizer build as well.
#include "frame_devices.hpp"
#include "live_acquisition_context_impl.hpp"

#include "vexlar/data/Measurement.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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
            std::this_thread::sleep_for(2ms);
        }
    });
    // 200 triggers a second.
    auto next = std::chrono::steady_clock::now();
    for (std::uint64_t frame = 1; frame <= triggers; ++frame) {
        cam.deliver(frame);
        next += 5ms;
        std::this_thread::sleep_until(next);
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
                std::this_thread::sleep_for(1ms);
            }
        });
        std::this_thread::sleep_for(20ms);
        made.reset();
        auto const asked = cam.asked_frames().size();
        std::this_thread::sleep_for(20ms);
        delivering = false;
        driver.join();
        EXPECT_EQ(cam.asked_frames().size(), asked) << round;
    }
}

}  // namespace
}  // namespace vexlar::acquisition
