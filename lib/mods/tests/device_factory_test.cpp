/*
 * Checks the text that a device_factory converts to, and that threads whose first calls of
 * getInstance coincide all get one pointer. The second test has a process of its own, because a
 * first call can be met just once per process.
 */
#include "vexlar/mods/device_factory.hpp"

#include "hspex_test/fresh_process.hpp"

#include <future>
#include <latch>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::mods {
namespace {

TEST(DeviceFactorySummary, NamesTheThreeDriversOfTheLibrary) {
    EXPECT_EQ(std::string(*device_factory::getInstance()),
              "Device Mods loaded: 'MODS_DEVICE_BAUMER MODS_DEVICE_VIMBA MODS_DEVICE_SIMCAM'");
}

TEST(DeviceFactorySummary, ConcurrentFirstCallsGetOneInstance) {
    HSPEX_IN_FRESH_PROCESS({
        constexpr int callers = 8;
        std::latch start(callers);
        std::vector<std::future<device_factory*>> calls;
        for (int i = 0; i < callers; ++i)
            calls.push_back(std::async(std::launch::async, [&] {
                // The latch opens when the eighth thread arrives, so that the calls of getInstance
                // overlap.
                start.arrive_and_wait();
                return device_factory::getInstance();
            }));
        device_factory* const first = calls.front().get();
        EXPECT_NE(first, nullptr);
        for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].get(), first);
    });
}

}  // namespace
}  // namespace vexlar::mods
