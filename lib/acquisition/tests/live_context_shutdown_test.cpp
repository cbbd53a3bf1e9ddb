#include "acquisition_test_devices.hpp"
#include "live_acquisition_context_impl.hpp"

#include "vexlar/acquisition/acquisition_context.hpp"
#include "vexlar/common/exceptions.hpp"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::acquisition {
namespace {

using namespace std::chrono_literals;
using test::device;

bool eventually(auto condition) {
    auto const limit = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::size_t threads_of_process() {
    auto const tasks = std::filesystem::directory_iterator("/proc/self/task");
    return static_cast<std::size_t>(std::distance(std::filesystem::begin(tasks), std::filesystem::end(tasks)));
}

std::string const two_devices = device("AcqCam", "cam", R"(primary="yes" link="required")") +
                                device("AcqSensor", "sensor");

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
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(primary.unregistered, 1);
    std::this_thread::sleep_for(20ms);
    done = true;
    driver.join();
    primary.deliver(1, 1.0);
}

TEST(LiveContextShutdown, LeavesNoThreadOfTheContextRunning) {
    auto const calibration = test::calibration_with(two_devices);
    auto const before = threads_of_process();
    for (int round = 0; round < 3; ++round) {
        AcquisitionContext context(calibration);
        if (round == 1) {
            ASSERT_TRUE(eventually([&] { return context.get_isReady(); }));
        }
    }
    EXPECT_EQ(threads_of_process(), before);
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
            keep([&] { return context->set_operation_mode(round % 2 ? data::OperatingMode::Internal
                                                                     : data::OperatingMode::Software); });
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
                std::this_thread::sleep_for(1ms);
            }
        });
    std::this_thread::sleep_for(3s);
    done = true;
    for (auto& thread : threads) thread.join();
    auto const started = std::chrono::steady_clock::now();
    context.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    for (auto const& change : changes) EXPECT_EQ(change.wait_for(0s), std::future_status::ready);
}

}  // namespace
}  // namespace vexlar::acquisition
