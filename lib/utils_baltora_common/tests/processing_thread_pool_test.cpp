/*
 * Checks the pool that getProcessingThreadPool hands out: its worker count and names, its
 * replacement after a join, and batches started from within its own jobs. Pool and settings are
 * shared by the whole process, and the count is read only when a pool is made. Tests that depend
 * on a certain count or on the first request therefore run in a fresh process and open their
 * settings before asking for the pool.
 */
#include "vexlar/baltora_common/processing_thread_pool.hpp"

#include "vexlar/common/settings_file.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/settings_directory.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

using namespace vexlar::common;
using vexlar::baltora_common::getProcessingThreadPool;

namespace {

std::string own_thread_name() {
    // Linux limits a thread name to 16 bytes with its closing zero; "Processing_0" needs 13. The
    // zeroed buffer gives an empty name if the call fails.
    std::array<char, 16> name{};
    pthread_getname_np(pthread_self(), name.data(), name.size());
    return name.data();
}

// The worker names of a pool of `count` workers, each found by a task that holds its worker until all have
// arrived.
std::set<std::string> worker_names(std::shared_ptr<VexlarThreadPool> const& pool, int count) {
    // count must not exceed the number of workers, or the tasks at the barrier would wait for
    // others that cannot start.
    std::barrier all_running(count);
    std::mutex mutex;
    std::set<std::string> names;
    std::vector<int> items(count);
    runOnThreadPool(
        items,
        [&](int) {
            {
                // The lock ends before the barrier; held while waiting, it would keep the other
                // tasks from getting there.
                std::lock_guard lock(mutex);
                names.insert(own_thread_name());
            }
            all_running.arrive_and_wait();
        },
        pool, true);
    return names;
}

void open_settings(std::string const& name, std::vector<std::pair<std::string, std::string>> const& properties) {
    hspex_test::settings_directory const settings(name, properties);
    settings_file::instance(settings.path.string());
}

}  // namespace

TEST(ProcessingThreadPool, DefaultPoolIsSharedAndMadeAnewAfterAJoin) {
    // The capture starts before the first request, since the start message is logged when the pool
    // is made. Without a configured count there are 8 workers, Processing_0 to Processing_7.
    HSPEX_IN_FRESH_PROCESS({
        open_settings("processing_pool_default", {});
        hspex_test::scoped_capture capture;
        auto const pool = getProcessingThreadPool();
        EXPECT_EQ(getProcessingThreadPool(), pool);
        EXPECT_EQ(pool->getName(), "Processing");
        std::set<std::string> expected;
        for (int i = 0; i < 8; ++i) expected.insert("Processing_" + std::to_string(i));
        EXPECT_EQ(worker_names(pool, 8), expected);
        auto const texts = capture.texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Starting thread pool Processing with 8 threads..."),
                  texts.end());
    });
}

TEST(ProcessingThreadPool, ChangedCountTakesEffectAfterAJoin) {
    // Holding the first pool keeps its address in use, so a different pointer really means a new
    // pool. The forced count of 3 shows only in that second one.
    HSPEX_IN_FRESH_PROCESS({
        open_settings("processing_pool_count", {});
        auto const first = getProcessingThreadPool();
        settings_file::instance("").force_property("processing_thread_count", "3");
        EXPECT_EQ(getProcessingThreadPool(), first);  // read only when a pool is made
        VexlarThreadPool::joinAllThreadPools();
        EXPECT_TRUE(first->isJoined());
        hspex_test::scoped_capture capture;
        auto const again = getProcessingThreadPool();
        EXPECT_NE(again, first);
        EXPECT_FALSE(again->isJoined());
        EXPECT_EQ(worker_names(again, 3), (std::set<std::string>{"Processing_0", "Processing_1", "Processing_2"}));
        auto const texts = capture.texts();
        EXPECT_NE(std::find(texts.begin(), texts.end(), "Starting thread pool Processing with 3 threads..."),
                  texts.end());
    });
}

// Four threads asking at the same time.
void expect_one_pool_for_concurrent_requests() {
    std::barrier start(4);
    std::array<std::shared_ptr<VexlarThreadPool>, 4> pools;
    std::vector<std::thread> threads;
    for (auto& pool : pools)
        threads.emplace_back([&start, &pool] {
            // The barrier releases the threads together so that their requests overlap; its count
            // has to match their number.
            start.arrive_and_wait();
            pool = getProcessingThreadPool();
        });
    for (auto& thread : threads) thread.join();
    for (auto const& pool : pools) EXPECT_EQ(pool, pools[0]);
}

TEST(ProcessingThreadPool, ConcurrentFirstRequestsShareOnePool) {
    HSPEX_IN_FRESH_PROCESS({
        open_settings("processing_pool_concurrent", {{"processing_thread_count", "2"}});
        expect_one_pool_for_concurrent_requests();
    });
}

TEST(ProcessingThreadPool, JobsWaitingForJobsOfTheSamePoolFinish) {
    std::atomic<int> inner_runs{0};
    // The outer batch runs on a separate thread so that the wait can be limited to 10 seconds.
    // Eight jobs each wait for four more on the same pool, 8 × 4 = 32 runs.
    auto outer = std::async(std::launch::async, [&] {
        std::vector<int> jobs(8);
        runOnThreadPool(
            jobs,
            [&](int) {
                std::vector<int> inner(4);
                runOnThreadPool(
                    inner, [&](int) { ++inner_runs; }, getProcessingThreadPool(), true);
            },
            getProcessingThreadPool(), true);
    });
    ASSERT_EQ(outer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    outer.get();
    EXPECT_EQ(inner_runs, 32);
}

TEST(ProcessingThreadPool, OneWorkerRunsNestedBatchesAndPassesTheirFirstError) {
    // The only worker is taken by the outer job, which waits for its own batch, so that batch must
    // get done all the same. Items 2, 3 and 4 throw, yet all four run, and the error of item 2 is
    // the one passed on.
    HSPEX_IN_FRESH_PROCESS({
        open_settings("processing_pool_one", {{"processing_thread_count", "1"}});
        std::atomic<int> runs{0};
        bool caught = false;
        runSingleOnThreadPool(
            [&] {
                std::vector<int> batch{1, 2, 3, 4};
                try {
                    runOnThreadPool(
                        batch,
                        [&](int item) {
                            ++runs;
                            if (item >= 2) throw std::runtime_error("item " + std::to_string(item));
                        },
                        getProcessingThreadPool(), true);
                } catch (std::runtime_error const& error) {
                    caught = std::string(error.what()) == "item 2";
                }
            },
            getProcessingThreadPool(), true);
        EXPECT_EQ(runs, 4);
        EXPECT_TRUE(caught);
    });
}
