/*
 * Runs the library's shutdown in a fresh process, because it ends process-wide pools and the
 * shared logger: the pool must come out joined and the logger without sinks, and a second call
 * must change nothing.
 */
#include "vexlar/common/shutdown.hpp"

#include "vexlar/common/log.hpp"
#include "vexlar/common/thread_pool.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <gtest/gtest.h>

using namespace vexlar;

TEST(Shutdown, JoinsThePoolsThenStopsTheLogger) {
    HSPEX_IN_FRESH_PROCESS({
        auto const pool = common::VexlarThreadPool::createThreadPool(2, 0, "SCHED_OTHER", {}, "ShutdownTest");
        get_logger().add_sink(std::make_unique<hspex_test::capturing_sink>("kept"));
        common::shutdown();
        EXPECT_TRUE(pool->isJoined());
        EXPECT_FALSE(get_logger().has_sinks());
        common::shutdown();  // nothing left to end
        EXPECT_FALSE(get_logger().has_sinks());
    });
}
