/*
 * Checks where user plug-ins compute and which thread pool they share. The target cases force
 * settings that hold for the whole process, and the decision is kept once made, so each case runs
 * in a process of its own. The pool tests stay in the test program's process and reach the pool
 * through its getter, which hands out the same one until a shut-down has joined it.
 */
#include "vexlar/userplugin/computation_target.hpp"

#include "vexlar/common/settings_file.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <algorithm>
#include <array>
#include <barrier>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::userplugin {
namespace {

using common::settings_file;

struct target_case {
    bool device;                        // false: the library computes without CUDA
    std::optional<std::string> target;  // the setting, absent when empty
    bool expected;
};

// Decides the target in this process as `c` sets it up, asking twice.
void expect_target(target_case const& c) {
    // Settings must be forced before the first question below, because the answer then stays for
    // the process.
    auto const& settings = settings_file::instance("");
    if (!c.device) settings.force_property("force_gpu_mode", "false");
    if (c.target) settings.force_property("userplugins_computation_target_device", *c.target);
    hspex_test::scoped_capture capture;
    EXPECT_EQ(userpluginsUseCUDA(), c.expected);
    EXPECT_EQ(userpluginsUseCUDA(), c.expected);
    auto const texts = capture.texts();
    std::string const line = std::string("Userplugins will use ") + (c.expected ? "CUDA" : "CPU") + " implementation.";
    EXPECT_EQ(std::count(texts.begin(), texts.end(), line), 1);
    auto const announces = [](std::string const& text) { return text.starts_with("Userplugins will"); };
    // Counting by prefix also catches a second announcement naming the other target: one CUDA line
    // plus one CPU line would pass the check above but give 2 here.
    EXPECT_EQ(std::count_if(texts.begin(), texts.end(), announces), 1);
}

TEST(computation_target, follows_the_cuda_switch_and_the_exact_setting_once_per_process) {
    // The test program runs on the device layer's host back end: CUDA counts as in use unless forbidden.
    target_case const cases[] = {
        {false, std::nullopt, false}, {false, "cuda", false}, {false, "cpu", false}, {true, std::nullopt, true},
        {true, "cuda", true},         {true, "CUDA", false},  {true, "cpu", false},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.device ? "device, " : "no device, ") + c.target.value_or("no property"));
        HSPEX_IN_FRESH_PROCESS(expect_target(c));
    }
}

std::string own_thread_name() {
    // Linux limits a thread name to 16 bytes with its terminator; "Userplugin_0" needs 13.
    std::array<char, 16> name{};
    pthread_getname_np(pthread_self(), name.data(), name.size());
    return name.data();
}

TEST(userplugin_pool, is_one_pool_of_four_named_workers_by_default) {
    auto const pool = getUserpluginThreadPool();
    ASSERT_TRUE(pool);
    EXPECT_EQ(getUserpluginThreadPool(), pool);
    EXPECT_EQ(pool->getName(), "Userplugin");
    // Four tasks that wait for each other run on four workers at once.
    std::barrier all_running(4);
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<int> items{0, 1, 2, 3};
    common::runOnThreadPool(
        items,
        [&](int) {
            // If fewer than four threads took the items, those started would wait here for good,
            // so a smaller pool hangs the test instead of failing an expectation.
            all_running.arrive_and_wait();
            std::lock_guard lock(mutex);
            names.push_back(own_thread_name());
        },
        pool, true);
    // Workers finish in no fixed order. A worker that ran two items would show up as a repeated
    // name.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Userplugin_0", "Userplugin_1", "Userplugin_2", "Userplugin_3"}));
}

TEST(userplugin_pool, is_made_anew_after_a_shut_down_joined_it) {
    auto const old_pool = getUserpluginThreadPool();
    // Joins every pool of the process, so later users depend on the getter replacing a joined one.
    common::VexlarThreadPool::joinAllThreadPools();
    ASSERT_TRUE(old_pool->isJoined());
    auto const renewed = getUserpluginThreadPool();
    ASSERT_TRUE(renewed);
    EXPECT_NE(renewed, old_pool);
    EXPECT_FALSE(renewed->isJoined());
    EXPECT_EQ(getUserpluginThreadPool(), renewed);
    // A plain bool is enough only if the call below returns after the task has ended.
    bool ran = false;
    common::runSingleOnThreadPool([&ran] { ran = true; }, renewed, true);
    EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace vexlar::userplugin
