/*
 * Tests the thread pool and the separate threads beside it: how tasks are queued, waited for,
 * dropped and joined, and how errors and deferred calls reach the caller. Tasks go in through
 * runSingleOnThreadPool or runOnThreadPool, whose last argument says whether the caller waits; a
 * waiting caller gets the task's exception, while an unwaited failure ends in the log. After a
 * join the pool refuses tasks with exception_invalid_state. Latches, gates and promises fix the
 * order of events, and tests that touch the global pool or the separate threads run in a fresh
 * process.
 */
#include "vexlar/common/thread_pool.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/eventually.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/gate.hpp"
#include "hspex_test/process_threads.hpp"
#include "hspex_test/settings_directory.hpp"
#include "hspex_test/watchdog.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <barrier>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace vexlar::common;
namespace threads = vexlar::threads;

namespace {

using hspex_test::own_thread_name;

// Submits no-ops until the pool refuses them, which tells that a join has begun.
void wait_until_refused(std::shared_ptr<VexlarThreadPool> const& pool) {
    while (true) {
        try {
            // Not waited for: the tests that use this keep the only worker busy, so a waiting call
            // could block until the join drops its task.
            runSingleOnThreadPool([] {}, pool, false);
        } catch (exception_invalid_state const&) {
            return;
        }
    }
}

}  // namespace

TEST(ThreadPool, WorkersAreNamedAfterThePool) {
    hspex_test::scoped_capture capture;
    auto const pool = VexlarThreadPool::createThreadPool(2, 0, "SCHED_OTHER", {}, "Processing");
    EXPECT_EQ(pool->getName(), "Processing");
    EXPECT_TRUE(capture.logged("Starting thread pool Processing with 2 threads..."));
    // Each task waits at the barrier for the other, so one worker cannot take both items and both
    // names must turn up.
    std::barrier both_running(2);
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<int> items{0, 1};
    runOnThreadPool(
        items,
        [&](int) {
            both_running.arrive_and_wait();
            std::lock_guard lock(mutex);
            names.push_back(own_thread_name());
        },
        pool, true);
    // The tasks finish in no fixed order, hence the sort before comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Processing_0", "Processing_1"}));
    pool->join();
}

TEST(ThreadPool, OneWorkerRunsTasksInSubmissionOrder) {
    auto const pool = std::make_shared<VexlarThreadPool>(1, 0, "SCHED_OTHER", std::vector<unsigned int>{}, "Ordered");
    std::vector<int> order;
    for (int i = 0; i < 100; ++i) runSingleOnThreadPool([&order, i] { order.push_back(i); }, pool, false);
    // With one worker, a waited task at the end of the queue returns after the hundred before it
    // have run. Reading order without a lock relies on that.
    runSingleOnThreadPool([] {}, pool, true);
    std::vector<int> expected(100);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
}

TEST(ThreadPool, RunOnThreadPoolCoversEveryItemOnce) {
    auto const pool = std::make_shared<VexlarThreadPool>(4, 0, "SCHED_OTHER", std::vector<unsigned int>{}, "Items");
    std::vector<std::size_t> items(1000);
    std::iota(items.begin(), items.end(), 0);
    // One counter per item, so a skipped item (0) and one run twice (2) both show.
    std::vector<std::atomic<int>> calls(items.size());
    runOnThreadPool(
        items, [&](std::size_t item) { ++calls[item]; }, pool, true);
    EXPECT_TRUE(std::all_of(calls.begin(), calls.end(), [](auto const& count) { return count == 1; }));

    // An empty list has no task that could end the wait, so the waited call must return by itself.
    std::vector<int> none;
    runOnThreadPool(
        none, [](int) { FAIL(); }, pool, true);
}

TEST(ThreadPool, JoinDropsTasksNotYetStarted) {
    auto const pool = std::make_shared<VexlarThreadPool>(1, 0, "SCHED_OTHER", std::vector<unsigned int>{}, "Dropping");
    std::promise<void> started;
    // The latch keeps the only worker inside the first task while more tasks queue up behind it.
    std::latch release(1);
    std::atomic<bool> finished{false};
    runSingleOnThreadPool(
        [&] {
            started.set_value();
            release.wait();
            finished = true;
        },
        pool, false);
    // Without this wait the join could drop the first task too, and finished would stay false.
    started.get_future().wait();
    std::atomic<int> dropped_runs{0};
    for (int i = 0; i < 5; ++i) runSingleOnThreadPool([&] { ++dropped_runs; }, pool, false);
    auto waiter = std::async(std::launch::async, [&] { runSingleOnThreadPool([&] { ++dropped_runs; }, pool, true); });
    auto joiner = std::async(std::launch::async, [&] { pool->join(); });
    // The join must have begun before the worker is released, otherwise the worker could go on to
    // the queued tasks and dropped_runs would not stay 0.
    wait_until_refused(pool);
    release.count_down();
    joiner.get();
    EXPECT_TRUE(finished);
    EXPECT_EQ(dropped_runs, 0);
    EXPECT_TRUE(pool->isJoined());
    // Queued before the join began, or refused after: either way the waiting caller is released.
    try {
        waiter.get();
        ADD_FAILURE() << "the waiting caller was not told";
    } catch (exception_invalid_state const& error) {
        auto const text = vexlar::get_msgid(error.message);
        EXPECT_TRUE(text == "The thread pool was stopped before the task could run." ||
                    text == "The thread pool is stopped and takes no more tasks.")
            << text;
    }
}

TEST(ThreadPool, JoinIsSafeTwiceAndFromSeveralThreads) {
    auto const pool = std::make_shared<VexlarThreadPool>(3, 0, "SCHED_OTHER", std::vector<unsigned int>{}, "Joined");
    EXPECT_FALSE(pool->isJoined());
    // Two joins may overlap here and a third follows on a joined pool; all must return without
    // error.
    auto first = std::async(std::launch::async, [&] { pool->join(); });
    auto second = std::async(std::launch::async, [&] { pool->join(); });
    first.get();
    second.get();
    EXPECT_TRUE(pool->isJoined());
    pool->join();
    EXPECT_THROW(runSingleOnThreadPool([] {}, pool, true), exception_invalid_state);
    std::vector<int> items{1};
    EXPECT_THROW(runOnThreadPool(
                     items, [](int) {}, pool, true),
                 exception_invalid_state);
}

TEST(ThreadPool, ThrowingTasksKeepTheWorkerAndReachTheWaitingCaller) {
    auto const pool = std::make_shared<VexlarThreadPool>(1, 0, "SCHED_OTHER", std::vector<unsigned int>{}, "Faulty");
    hspex_test::scoped_capture capture;
    // Nobody waits for this task, so its exception goes to the log. The next line needs the same
    // single worker and so shows that it survived.
    runSingleOnThreadPool([] { throw std::runtime_error("unwaited"); }, pool, false);
    EXPECT_THROW(runSingleOnThreadPool([] { throw std::runtime_error("waited"); }, pool, true), std::runtime_error);
    std::vector<int> items{1, 2, 3};
    std::atomic<int> runs{0};
    // Item 2 throws, yet the batch runs to its end before the caller gets the exception: the count
    // is 3, not 2.
    EXPECT_THROW(runOnThreadPool(
                     items,
                     [&](int item) {
                         ++runs;
                         if (item == 2) throw exception_invalid_value(vexlar::translate("invalid value exception"), 1);
                     },
                     pool, true),
                 exception_invalid_value);
    EXPECT_EQ(runs, 3);
    EXPECT_TRUE(capture.logged("A task of a thread pool failed."));
}

TEST(ThreadPool, PoolWithoutWorkersRefusesTasks) {
    hspex_test::scoped_capture capture;
    // Built directly, a pool may have no workers; it then refuses tasks, which nothing could run.
    // createThreadPool replaces a count of -3 by 1 instead, as the next test shows.
    auto const pool = std::make_shared<VexlarThreadPool>(0, 0, "SCHED_OTHER", std::vector<unsigned int>{}, "Empty");
    EXPECT_TRUE(capture.logged("Starting thread pool Empty with 0 threads..."));
    EXPECT_THROW(runSingleOnThreadPool([] {}, pool, true), exception_invalid_state);
}

TEST(ThreadPool, CreatedPoolsClampTheirCount) {
    hspex_test::scoped_capture capture;
    auto const pool = VexlarThreadPool::createThreadPool(-3, 0, "SCHED_OTHER", {}, "Clamped");
    EXPECT_TRUE(capture.logged("Thread count -3 of thread pool Clamped is out of range; using 1."));
    runSingleOnThreadPool([] {}, pool, true);
    pool->join();
}

TEST(ThreadPool, UnknownSchedulerIsReportedAndTheWorkerRuns) {
    hspex_test::scoped_capture capture;
    // SCHED_IDLE is a real Linux policy but not one the pool knows; the task must run all the
    // same.
    auto const pool = std::make_shared<VexlarThreadPool>(1, 0, "SCHED_IDLE", std::vector<unsigned int>{}, "Odd");
    bool ran = false;
    runSingleOnThreadPool([&] { ran = true; }, pool, true);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(capture.logged("Unknown thread scheduler 'SCHED_IDLE': thread Odd_0 keeps its scheduling."));
}

TEST(ThreadPool, LastShareDroppedByItsOwnTask) {
    auto pool = std::make_shared<VexlarThreadPool>(1, 0, "SCHED_OTHER", std::vector<unsigned int>{}, "SelfOwned");
    std::latch submitted(1);
    std::promise<void> done;
    // The task waits until the submitting call is over, so that its own share is the last one
    // left. A thread cannot join itself, so the destructor needs another way to end; done is set
    // after the reset and shows that it returned.
    auto task = [owned = pool, &submitted, &done]() mutable {
        submitted.wait();
        owned.reset();  // the last share: the pool is destroyed on its own worker
        done.set_value();
    };
    runSingleOnThreadPool(std::move(task), std::move(pool), false);
    submitted.count_down();
    done.get_future().wait();
}

// Regression: a teardown that had to leave its own thread ran on a detached thread, which could still run
// while the process ended and destroyed the static objects it used.
TEST(ThreadPool, JoinAllThreadPoolsWaitsForTheSeparateThreads) {
    HSPEX_IN_FRESH_PROCESS({
        std::latch started(1);
        std::promise<void> release;
        std::atomic<bool> ended = false;
        runOnSeparateThread([&, released = release.get_future().share()] {
            // The thread stays blocked until released, so a join that returns early is caught by
            // the timed wait below; ended tells whether the join waited for the thread's last
            // statement.
            started.count_down();
            released.wait();
            ended = true;
        });
        started.wait();
        auto joining = std::async(std::launch::async, [] { VexlarThreadPool::joinAllThreadPools(); });
        // No event can announce that the join has not returned: a quiet period.
        EXPECT_EQ(joining.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        release.set_value();
        joining.get();
        EXPECT_TRUE(ended);
    });
}

// Regression: the separate threads were joined once, before the pools, so one that a pool's task started while
// the pools drained was left running after the join returned.
TEST(ThreadPool, JoinAllThreadPoolsWaitsForASeparateThreadStartedWhileThePoolsDrain) {
    HSPEX_IN_FRESH_PROCESS({
        auto const pool = VexlarThreadPool::createThreadPool(1, 0, "SCHED_OTHER", {}, "Draining");
        hspex_test::gate draining;
        hspex_test::gate release;
        std::promise<void> entered;
        std::promise<long> started;
        std::atomic<bool> ended = false;
        runSingleOnThreadPool(
            [&] {
                entered.set_value();
                // Keeps the worker busy until the test has seen the pool refuse tasks.
                draining.pass();
                runOnSeparateThread([&] {
                    // The id lets the test check at the end that the thread has left the process,
                    // beyond having set its flag; the polling allows for a delay until it is no
                    // longer listed.
                    started.set_value(hspex_test::own_thread_id());
                    release.pass();
                    ended = true;
                });
            },
            pool, false);
        entered.get_future().wait();  // a join drops the tasks no worker has begun
        auto joining = std::async(std::launch::async, [] { VexlarThreadPool::joinAllThreadPools(); });
        wait_until_refused(pool);  // the join of the pools has begun, after that of the separate threads
        draining.open();
        long const separate_thread = started.get_future().get();
        // No event can announce that the join has not returned: a quiet period.
        EXPECT_EQ(joining.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
        release.open();
        joining.get();
        EXPECT_TRUE(ended);
        EXPECT_TRUE(hspex_test::eventually([&] { return !hspex_test::thread_listed(separate_thread); }));
    });
}

TEST(ThreadPool, ASeparateThreadMayJoinAllAndItsFailureIsLogged) {
    HSPEX_IN_FRESH_PROCESS({
        hspex_test::scoped_capture capture;
        std::promise<void> joined;
        runOnSeparateThread([&] {
            VexlarThreadPool::joinAllThreadPools();  // detaches the thread it runs on instead of joining it
            joined.set_value();
        });
        joined.get_future().wait();
        std::promise<void> thrown;
        runOnSeparateThread([&, signal = std::shared_ptr<void>(nullptr, [&](void*) { thrown.set_value(); })] {
            // The body cannot signal after its throw, so the captured signal does it: the deleter
            // of that shared pointer runs when the closure is destroyed, even though the pointer
            // is null.
            throw std::runtime_error("gone");
        });
        thrown.get_future().wait();
        VexlarThreadPool::joinAllThreadPools();
        EXPECT_TRUE(capture.logged("A task of a separate thread failed."));
    });
}

namespace {

// As the facades that hand their teardown to a separate thread: a noexcept destructor that cannot destroy the
// object on this thread.
struct handed_over_teardown {
    struct inner {
        explicit inner(std::atomic<bool>& destroyed) : destroyed(destroyed) {}
        // Reports the destruction through a flag that outlives the object, so the test can tell a
        // destroyed object from one left behind.
        ~inner() { destroyed = true; }
        std::atomic<bool>& destroyed;
    };
    explicit handed_over_teardown(std::atomic<bool>& destroyed) : impl(std::make_unique<inner>(destroyed)) {}
    // The pointer is moved away, so impl is empty when the members are destroyed and inner does
    // not end with them on this thread.
    ~handed_over_teardown() { destroy_on_separate_thread(std::move(impl)); }
    std::unique_ptr<inner> impl;
};

}  // namespace

// Regression: a thread that could not be made raised std::system_error out of the noexcept destructors that hand
// their teardown over, which ended the program.
TEST(ThreadPool, ATeardownWithoutAThreadLeavesTheObjectWithAnError) {
    // Start failures are switched on just for the first object. Its inner part is then left in
    // memory, destroyed stays false and an error is logged. The second object gets its thread, and
    // joining all threads makes sure its teardown is over before the flag is read.
    HSPEX_IN_FRESH_PROCESS({
        hspex_test::scoped_capture capture;
        std::atomic<bool> destroyed = false;
        detail::fail_separate_thread_starts(true);
        { handed_over_teardown const dropped(destroyed); }
        detail::fail_separate_thread_starts(false);
        EXPECT_FALSE(destroyed) << "destroyed on the thread its teardown would wait for";
        EXPECT_TRUE(capture.logged("No thread could be started for a teardown; the object is left undestroyed."));

        { handed_over_teardown const dropped(destroyed); }
        VexlarThreadPool::joinAllThreadPools();
        EXPECT_TRUE(destroyed) << "with a thread, the teardown runs on it";
    });
}

TEST(ThreadPool, GlobalPoolFollowsTheSettingsAndSurvivesAShutDown) {
    // The settings are loaded before the pool is first asked for, as it takes its count of 2 from
    // them. The core list 0-x cannot be read, so it is reported and ignored. After
    // joinAllThreadPools the next call builds a new pool, unlike after closeGlobalInstance.
    HSPEX_IN_FRESH_PROCESS({
        {
            hspex_test::settings_directory const settings(
                "global_pool", {{"background_workers_thread_count", "2"}, {"processing_thread_core_affinity", "0-x"}});
            settings_file::instance(settings.path.string());
        }
        hspex_test::scoped_capture capture;
        auto const pool = VexlarThreadPool::globalInstance();
        EXPECT_EQ(pool->getName(), "GlobalThreadPool");
        EXPECT_TRUE(capture.logged("Starting thread pool GlobalThreadPool with 2 threads..."));
        EXPECT_TRUE(
            capture.logged("Invalid core selection '0-x' in setting processing_thread_core_affinity: "
                           "threads are not bound to cores."));
        EXPECT_EQ(VexlarThreadPool::globalInstance(), pool);
        bool ran = false;
        runSingleOnGlobalThreadPool([&] { ran = true; }, true);
        EXPECT_TRUE(ran);

        VexlarThreadPool::joinAllThreadPools();
        VexlarThreadPool::joinAllThreadPools();
        EXPECT_TRUE(pool->isJoined());
        auto const again = VexlarThreadPool::globalInstance();
        EXPECT_NE(again, pool);
        EXPECT_FALSE(again->isJoined());
        ran = false;
        runSingleOnGlobalThreadPool([&] { ran = true; }, true);
        EXPECT_TRUE(ran);
    });
}

// Regression: after a shut-down, the next task re-created a global pool that no one joined before exit.
TEST(ThreadPool, AClosedGlobalPoolRefusesTasksAndStartsNoThread) {
    // The capture starts after the close, so it would see a new pool start. The text names 4
    // threads because the settings leave the count at its default. A later joinAllThreadPools must
    // not reopen the pool.
    HSPEX_IN_FRESH_PROCESS({
        {
            hspex_test::settings_directory const settings("global_pool_closed", {});
            settings_file::instance(settings.path.string());
        }
        auto const pool = VexlarThreadPool::globalInstance();
        VexlarThreadPool::closeGlobalInstance();
        EXPECT_TRUE(pool->isJoined());
        hspex_test::scoped_capture capture;
        auto const closed = VexlarThreadPool::globalInstance();
        EXPECT_TRUE(closed->isJoined());
        EXPECT_FALSE(capture.logged("Starting thread pool GlobalThreadPool with 4 threads..."));
        bool ran = false;
        EXPECT_THROW(runSingleOnGlobalThreadPool([&] { ran = true; }, true), exception_invalid_state);
        EXPECT_FALSE(ran);
        VexlarThreadPool::joinAllThreadPools();
        EXPECT_TRUE(VexlarThreadPool::globalInstance()->isJoined()) << "closed for good";
    });
}

TEST(ThreadPool, GlobalPoolDefaultsToFourWorkers) {
    // A fresh process gives the test a settings instance and a global pool that no earlier test
    // has made.
    HSPEX_IN_FRESH_PROCESS({
        {
            hspex_test::settings_directory const settings("global_pool_default", {});
            settings_file::instance(settings.path.string());
        }
        hspex_test::scoped_capture capture;
        VexlarThreadPool::globalInstance();
        EXPECT_TRUE(capture.logged("Starting thread pool GlobalThreadPool with 4 threads..."));
    });
}

// Regression: a task waiting for tasks of its own pool waited for ever once every worker was such a task.
TEST(ThreadPool, NestedWaitsOnOnePoolProgress) {
    struct nesting {
        int workers;
        int outer;
        int inner;
    };
    // With 1 worker, 3 outer and 5 inner tasks, that worker sits in a wait while inner tasks are
    // queued, so waiting must let queued tasks run. Expected are 3 * 5 = 15 inner and 3 single
    // runs; 2 workers with 8 and 4 give 32 and 8.
    for (nesting const& each : {nesting{1, 3, 5}, nesting{2, 8, 4}, nesting{4, 16, 8}}) {
        auto const pool =
            std::make_shared<VexlarThreadPool>(each.workers, 0, "SCHED_OTHER", std::vector<unsigned int>{}, "Nested");
        std::atomic<int> inner_runs{0};
        std::atomic<int> single_runs{0};
        std::vector<int> jobs(each.outer);
        runOnThreadPool(
            jobs,
            [&](int) {
                std::vector<int> items(each.inner);
                runOnThreadPool(
                    items, [&](int) { ++inner_runs; }, pool, true);
                runSingleOnThreadPool([&] { ++single_runs; }, pool, true);
            },
            pool, true);
        EXPECT_EQ(inner_runs, each.outer * each.inner) << each.workers << " workers";
        EXPECT_EQ(single_runs, each.outer) << each.workers << " workers";
    }
}

TEST(ThreadPool, NestedSingleWaitPassesItsError) {
    auto const pool = std::make_shared<VexlarThreadPool>(1, 0, "SCHED_OTHER", std::vector<unsigned int>{}, "Nested");
    bool failed = false;
    runSingleOnThreadPool(
        [&] {
            // The error must surface at the inner waited call, on the only worker, and go no
            // further: the outer call returns normally.
            try {
                runSingleOnThreadPool([] { throw exception_invalid_value(vexlar::translate("single"), 1); }, pool,
                                      true);
            } catch (exception_invalid_value const&) {
                failed = true;
            }
        },
        pool, true);
    EXPECT_TRUE(failed);
}

namespace {

// A waited form of the pool, given tasks that each make one application call.
struct waited_form {
    char const* name;
    // A plain function pointer suffices because the lambdas in the table capture nothing.
    void (*run)(std::shared_ptr<VexlarThreadPool> const& pool, std::function<void()> const& task);
};

waited_form const waited_forms[] = {
    {"single task", [](auto const& pool, auto const& task) { runSingleOnThreadPool(task, pool, true); }},
    {"batch",
     [](auto const& pool, auto const& task) {
         // Three items, so the batch makes three application calls where the other forms make one.
         std::vector<int> items{1, 2, 3};
         runOnThreadPool(
             items, [&](int) { task(); }, pool, true);
     }},
    {"failing single task",
     [](auto const& pool, auto const& task) {
         EXPECT_THROW(runSingleOnThreadPool(
                          [&] {
                              // The call is registered before the throw and must be delivered
                              // although the task fails.
                              task();
                              throw std::runtime_error("after its call");
                          },
                          pool, true),
                      std::runtime_error);
     }},
};

}  // namespace

TEST(ThreadPool, ACallerHoldingALockGetsTheCallsOfTheTasksItWaitsForOnceItIsUnlocked) {
    auto const pool = std::make_shared<VexlarThreadPool>(2, 0, "SCHED_OTHER", std::vector<unsigned int>{}, "Handing");
    for (auto const& form : waited_forms) {
        SCOPED_TRACE(form.name);
        std::mutex mutex;
        auto const caller = std::this_thread::get_id();
        std::vector<bool> unlocked_on_the_caller;  // filled by the calls, on the caller's thread only
        std::atomic<int> elsewhere{0};
        auto const task = [&] {
            threads::call_when_unlocked([&] {
                // The vector has no lock of its own, so calls on other threads are counted apart
                // and do not touch it.
                if (std::this_thread::get_id() != caller) {
                    ++elsewhere;
                    return;
                }
                // Records whether the mutex was free at the time of the call and releases it again
                // at once.
                bool const free = mutex.try_lock();
                if (free) mutex.unlock();
                unlocked_on_the_caller.push_back(free);
            });
        };
        {
            // While this lock is held, the calls that the tasks pass to call_when_unlocked are
            // held back; they have run on the caller by the time the block is left, with the mutex
            // free.
            threads::callback_safe_lock<std::mutex> const lock(mutex);
            form.run(pool, task);
            EXPECT_TRUE(unlocked_on_the_caller.empty()) << "a call ran while the caller held its lock";
        }
        EXPECT_EQ(elsewhere, 0) << "a call ran on a worker while the caller waited with its lock";
        EXPECT_FALSE(unlocked_on_the_caller.empty());
        EXPECT_EQ(std::count(unlocked_on_the_caller.begin(), unlocked_on_the_caller.end(), false), 0);
    }
}

// A worker is a library thread, which never runs application code: the calls of its tasks go to the delivery thread,
// and the caller's wait ends without them.
TEST(ThreadPool, ACallerHoldingNothingLeavesTheCallsOfTheTasksToTheDeliveryThread) {
    auto const pool = std::make_shared<VexlarThreadPool>(1, 0, "SCHED_OTHER", std::vector<unsigned int>{}, "Unheld");
    std::promise<bool> delivered;
    runSingleOnThreadPool(
        [&] { threads::call_when_unlocked([&] { delivered.set_value(threads::on_delivery_thread()); }); }, pool, true);
    auto on_delivery = delivered.get_future();
    // The bound turns a call that is not delivered into a failure instead of a hang; ASSERT keeps
    // get from blocking after it.
    ASSERT_EQ(on_delivery.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_TRUE(on_delivery.get());
}

// A caller that holds a lock never waits for tasks that other work on the pool holds up: it runs those that no
// worker has begun.
TEST(ThreadPool, ACallerHoldingALockRunsTheTasksNoWorkerHasBegun) {
    auto const pool = std::make_shared<VexlarThreadPool>(1, 0, "SCHED_OTHER", std::vector<unsigned int>{}, "Occupied");
    hspex_test::gate release;
    std::promise<void> occupied;
    runSingleOnThreadPool(
        [&] {
            occupied.set_value();
            release.pass();
        },
        pool, false);
    occupied.get_future().wait();
    std::vector<int> items{1, 2, 3};
    // The watchdog bounds the wait, as a caller that waited for the busy worker would block for
    // ever: release opens only afterwards.
    int const ran_here = hspex_test::within_watchdog<int>([&] {
        std::mutex mutex;
        threads::callback_safe_lock<std::mutex> const lock(mutex);
        // Taken inside the function, so it is the thread that holds the lock and submits the
        // batch, whichever that is.
        auto const caller = std::this_thread::get_id();
        std::atomic<int> here{0};
        runOnThreadPool(
            items, [&](int) { here += std::this_thread::get_id() == caller ? 1 : 0; }, pool, true);
        return here.load();
    });
    release.open();
    // The worker was held throughout, so a count of 3 means that the caller ran the whole batch
    // itself.
    EXPECT_EQ(ran_here, 3);
}
