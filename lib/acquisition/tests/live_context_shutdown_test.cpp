#include "acquisition_test_devices.hpp"
#include "live_acquisition_context_impl.hpp"

#include "vexlar/acquisition/acquisition_context.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/mods/simcam/simcam.hpp"

#include "hspex_test/process_threads.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::acquisition {
namespace {

using namespace std::chrono_literals;
using test::device;
using test::eventually;

using hspex_test::threads_of_process;

std::string const two_devices =
    device("AcqCam", "cam", R"(primary="yes" link="required")") + device("AcqSensor", "sensor");

std::string const held_start = R"(<start mode="Internal"><script><acquisition_setFPS value="5"/></script></start>)";

// The context over `calibration` whose start script waits on the primary's held frame-rate change.
std::unique_ptr<AcquisitionContext::pimpl> waiting_in_start_script(
    std::shared_ptr<factory::Calibration> const& calibration) {
    auto& primary = test::probe_of(calibration->get_devices()[0].device.get());
    primary.hold = true;
    auto context = std::make_unique<AcquisitionContext::pimpl>(calibration, false);
    EXPECT_TRUE(eventually([&] { return primary.fps_changes > 0; }));
    return context;
}

TEST(LiveContextShutdown, IsReadyOnlyOnceTheInitialScriptsHaveEnded) {
    auto const calibration = test::calibration_with(two_devices, held_start);
    auto const made = waiting_in_start_script(calibration);
    AcquisitionContext::pimpl& context = *made;
    std::this_thread::sleep_for(50ms);  // sleep: quiet period: not ready while the start script waits
    EXPECT_FALSE(context.ready);
    EXPECT_FALSE(context.initialised);
    EXPECT_EQ(context.operation_mode->get_accessor()->value, data::OperatingMode::Changing);
    test::probe_of(calibration->get_devices()[0].device.get()).release();
    EXPECT_TRUE(eventually([&] { return context.ready.load(); }));
    EXPECT_TRUE(context.initialised);
}

TEST(LiveContextShutdown, StopsWithinItsWaitSlicesDuringTheStartScript) {
    auto const calibration = test::calibration_with(two_devices, held_start);
    auto made = waiting_in_start_script(calibration);
    auto const threads = threads_of_process();
    auto const started = std::chrono::steady_clock::now();
    EXPECT_FALSE(made->ready);
    made.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 300ms);
    EXPECT_LT(threads_of_process(), threads);
}

TEST(LiveContextShutdown, ASecondContextOverTheSameDevicesIsRefusedWhileTheFirstLives) {
    auto const calibration = test::calibration_with(two_devices);
    auto first = std::make_unique<AcquisitionContext>(calibration);
    try {
        AcquisitionContext second(calibration);
        FAIL() << "a second context was built";
    } catch (common::exception_invalid_state const& error) {
        EXPECT_EQ(get_msgid(error.message), "A device of this calibration is held by another acquisition context.");
    }
    // The refused one changed nothing: only the first context's callback is registered.
    auto* primary = first->get_device(0);
    EXPECT_EQ(test::probe_of(primary).registered, 1);
    EXPECT_EQ(test::probe_of(primary).unregistered, 0);

    // A context over other devices is not concerned.
    AcquisitionContext other(test::calibration_with(two_devices));
    first.reset();
    AcquisitionContext again(calibration);
    EXPECT_EQ(test::probe_of(again.get_device(0)).registered, 2);
}

// What the C interface does when the application's last share of a context goes while a teardown left to another
// thread still holds it.
TEST(LiveContextShutdown, ASecondContextTakesTheDevicesTheFirstReleasedWhileItStillLives) {
    auto const calibration = test::calibration_with(two_devices);
    auto first = std::make_unique<AcquisitionContext>(calibration);
    auto const threads = threads_of_process();
    first->release_devices();
    EXPECT_LT(threads_of_process(), threads) << "its threads are stopped";
    auto& primary = test::probe_of(first->get_device(0));
    EXPECT_EQ(primary.unregistered, 1);
    AcquisitionContext second(calibration);
    EXPECT_EQ(primary.registered, 2);
    first->release_devices();
    first.reset();
    EXPECT_EQ(primary.unregistered, 1) << "the second context's callback stays registered";
}

TEST(LiveContextShutdown, ALateDataCallbackFindsNothing) {
    auto const calibration = test::calibration_with(two_devices);
    auto const devices = calibration->get_devices();
    auto& primary = test::probe_of(devices[0].device.get());
    std::atomic<bool> done{false};
    // A driver thread that goes on calling the callback it was given, also after it was removed.
    std::thread driver([&] {
        std::uint64_t frame = 0;
        while (!done) primary.deliver(++frame, 1.0);
    });
    {
        AcquisitionContext context(calibration);
        ASSERT_TRUE(eventually([&] { return context.get_isReady(); }));
        std::this_thread::sleep_for(20ms);  // sleep: load: the driver calls the live context's callback
    }
    EXPECT_EQ(primary.unregistered, 1);
    std::this_thread::sleep_for(20ms);  // sleep: load: the driver goes on calling the removed callback
    done = true;
    driver.join();
    primary.deliver(1, 1.0);
}

TEST(LiveContextShutdown, LeavesNoThreadOfTheContextRunning) {
    auto const calibration = test::calibration_with(two_devices);
    // Threads of the process that start once, on first use (the sanitizer's own among them).
    AcquisitionContext{calibration};
    auto const before = threads_of_process();
    for (int round = 0; round < 3; ++round) {
        AcquisitionContext context(calibration);
        if (round == 0) continue;
        ASSERT_TRUE(eventually([&] { return context.get_isReady(); }));
        // Changes still on their way to the devices when the context goes.
        test::probe_of(context.get_device(0)).hold = round == 2;
        for (double fps : {2.0, 3.0}) {
            try {
                context.set_fps(fps);
            } catch (common::exception_base const&) {}
        }
    }
    // Short-lived threads of other parts of the process may come and go around the count, in either snapshot.
    EXPECT_TRUE(eventually([&] { return threads_of_process() <= before; }))
        << threads_of_process() << " threads, " << before << " before";
}

// Every operation of the context from four threads for three seconds, then destruction: every change the
// threads were given has ended by then, with a value, an error or a broken promise.
TEST(LiveContextShutdown, BearsCallsFromManyThreadsAndEndsEveryChange) {
    auto context = std::make_unique<AcquisitionContext>(test::calibration_with(two_devices));
    std::mutex mutex;
    std::vector<AcquisitionContext::update_future> changes;
    std::atomic<bool> done{false};
    auto keep = [&](auto&& call) {
        try {
            auto change = call();
            std::scoped_lock const lock(mutex);
            changes.push_back(std::move(change));
        } catch (std::exception const&) {
            // A refused call is an answer too.
        }
    };
    std::vector<std::function<void(int)>> const work{
        [&](int round) {
            keep([&] { return context->set_fps(1.0 + round % 7); });
            keep([&] { return context->set_integration_time(5.0 + round % 3); });
            keep([&] { return context->set_average(1 + round % 3); });
            keep([&] { return context->set_auto_exp(round % 2 == 0); });
        },
        [&](int round) {
            keep([&] {
                return context->set_operation_mode(round % 2 ? data::OperatingMode::Internal
                                                             : data::OperatingMode::Software);
            });
            keep([&] { return context->set_running(round % 2 == 0); });
        },
        [&](int round) {
            keep([&] { return context->set_binning(round % 2 == 0); });
            keep([&] { return context->set_auto_exp_comp(1.0 + round % 3); });
            context->set_session_info({"S", 1, static_cast<std::uint32_t>(round)});
            context->set_measurement_queue_size(1 + round % 4);
        },
        [&](int) {
            context->get_fps();
            context->get_integration_time();
            context->get_average();
            context->get_running();
            context->get_binning();
            context->get_auto_exp();
            context->get_operation_mode();
            context->get_capabilities();
            context->get_session_info();
            context->get_hardware_state();
            context->get_bandwidth();
            context->get_isReady();
            context->get_measurement_queue_used();
        },
    };
    std::vector<std::thread> threads;
    for (auto const& job : work)
        threads.emplace_back([&] {
            for (int round = 0; !done; ++round) {
                job(round);
                std::this_thread::sleep_for(1ms);  // sleep: load generator: each job once a millisecond
            }
        });
    std::this_thread::sleep_for(3s);  // sleep: load generator: the jobs run against the context for 3 s
    done = true;
    for (auto& thread : threads) thread.join();
    auto const started = std::chrono::steady_clock::now();
    context.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    for (auto const& change : changes) EXPECT_EQ(change.wait_for(0s), std::future_status::ready);
}

// The simulated camera's frames reach the trigger queue once the initial scripts have ended.
TEST(LiveContextShutdown, TakesTheTriggersOfTheSimulatedCamera) {
    test::register_test_devices();
    mods::simcam::register_module();
    auto const calibration =
        test::calibration_with(R"(<device plugin="SimCam" displayName="cam" id="cam7" primary="yes" link="required">)"
                               R"(<property id="model" value="sim"/><node gain="1"/></device>)");
    AcquisitionContext::pimpl context(calibration, false);
    ASSERT_TRUE(eventually([&] { return context.ready.load(); }));
    auto const camera = context.devices.get_primary().device;
    ASSERT_TRUE(eventually([&] { return camera->get_IsAvailable(); }));
    ASSERT_EQ(camera->set_Run(true).get(), common::relayed_types::update_status::done);
    auto const frame = camera->trigger();
    EXPECT_NE(frame, 0u);
    // Frames of its own may come before; the triggered one becomes a measurement in order.
    std::uint64_t last = 0;
    EXPECT_TRUE(eventually([&] {
        auto const measurement = context.measurement_queue.pop_until(std::chrono::steady_clock::now());
        if (!measurement) return false;
        EXPECT_GT((*measurement)->getFrameID(), last);
        last = (*measurement)->getFrameID();
        return last == frame;
    }));
}

}  // namespace
}  // namespace vexlar::acquisition
