/*
 * Checks that lazy_type runs its build function at the first get, shares the result with
 * concurrent callers, and stays unbuilt when the function throws, so that the next get runs it
 * again.
 */
#include "vexlar/factory/lazy_type.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace vexlar::common {
namespace {

TEST(LazyType, BuildsOnceFromItsArgumentWhileConcurrentCallersWait) {
    std::atomic<int> builds{0};
    lazy_type<std::string, int> part([&](int const& argument) {
        ++builds;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // sleep: load: a slow build that callers meet
        return std::to_string(argument);
    });
    // Must be set before the first get, because the build reads it and later calls return the
    // stored "7".
    part.argument = 7;
    std::vector<std::future<std::string>> callers;
    for (int i = 0; i < 8; ++i) callers.push_back(std::async(std::launch::async, [&] { return part.get(); }));
    for (auto& caller : callers) EXPECT_EQ(caller.get(), "7");
    EXPECT_EQ(builds, 1);
}

TEST(LazyType, AFailedBuildLeavesThePartUnbuiltAndIsTriedAgain) {
    int builds = 0;
    lazy_type<int, int> part([&](int const&) {
        // Call one throws, call two stores 2, and call three returns it without building.
        if (++builds == 1) throw std::runtime_error("first build fails");
        return builds;
    });
    EXPECT_THROW(part.get(), std::runtime_error);
    EXPECT_EQ(part.get(), 2);
    EXPECT_EQ(part.get(), 2);
    EXPECT_EQ(builds, 2);
}

}  // namespace
}  // namespace vexlar::common
