/*
 * Checks that thread roles take scheduler and cores from the settings file and report unusable
 * values in the log instead of throwing. The first test loads settings into the shared instance
 * and then reads two roles; the second builds a role by hand and applies it to a thread.
 */
#include "vexlar/common/thread_role.hpp"

#include "vexlar/common/settings_file.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/settings_directory.hpp"

#include <algorithm>
#include <array>
#include <thread>

#include <gtest/gtest.h>

using namespace vexlar::common;

namespace {

// The capture starts before a role is first used, so the message about '0-x' falls inside it. That
// selection leaves the core list empty.
TEST(ThreadRole, ReadsItsKeysOnceAndSelectsAmongTheMachinesCores) {
    HSPEX_IN_FRESH_PROCESS({
        {
            hspex_test::settings_directory const settings("thread_role",
                                                          {{"device_communication_thread_priority", "0"},
                                                           {"device_communication_thread_scheduler", "SCHED_OTHER"},
                                                           {"device_communication_thread_core_affinity", "all"},
                                                           {"other_thread_core_affinity", "0-x"}});
            settings_file::instance(settings.path.string());
        }
        hspex_test::scoped_capture capture;
        auto const& role = thread_role::device_communication();
        EXPECT_EQ(&role, &thread_role::device_communication());
        EXPECT_EQ(role.scheduler, "SCHED_OTHER");
        ASSERT_FALSE(role.cores.empty());
        EXPECT_LE(role.cores.back(), std::thread::hardware_concurrency());
        EXPECT_TRUE(thread_role::other().cores.empty());
        EXPECT_TRUE(
            capture.logged("Invalid core selection '0-x' in setting other_thread_core_affinity: "
                           "threads are not bound to cores."));
    });
}

TEST(ThreadRole, AnUnknownSchedulerLeavesTheThreadAndIsReportedWithItsName) {
    hspex_test::scoped_capture capture;
    thread_role const odd{0, "SCHED_IDLE", {}};
    // A short-lived thread keeps the test's own scheduling out of play, and join ensures the
    // message is logged before it is looked up.
    std::thread([&] { odd.apply_to_own_thread("OddRole"); }).join();
    EXPECT_TRUE(capture.logged("Unknown thread scheduler 'SCHED_IDLE': thread OddRole keeps its scheduling."));
}

}  // namespace
