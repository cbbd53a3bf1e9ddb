/*
 * Drives the lock audit through real mutexes, waits, log lines and callbacks, and checks which of
 * them it reports. The fixture swaps the aborting handler for one that collects the reports in a
 * list, so a test goes on after a report and can read its text. The tests take library locks, do
 * something that may block or run application code, then compare the number of reports and the
 * places they name.
 */
#include "vexlar/threads/mutex.hpp"

#include "vexlar/common/locked_type.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/threads/callbacks.hpp"
#include "vexlar/threads/condition_variable.hpp"
#include "vexlar/threads/future.hpp"
#include "vexlar/threads/thread.hpp"

#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace threads = vexlar::threads;
namespace lock_audit = vexlar::threads::lock_audit;

namespace {

// The reports of the audit, caught instead of aborting; from any thread.
std::mutex reports_mutex;
std::vector<std::string> reports;
void catch_report(std::string const& report) {
    // A plain std::mutex is unknown to the audit, so catching a report does not change the count
    // of held locks.
    std::lock_guard const lock(reports_mutex);
    reports.push_back(report);
}

class LockAudit : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lock_audit::enabled) GTEST_SKIP() << "built without the lock audit";
        // The list is shared by the tests, so what an earlier one left would spoil the counts.
        reports.clear();
        previous = lock_audit::set_handler(catch_report);
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, which stored no previous handler.
        if (lock_audit::enabled) lock_audit::set_handler(previous);
    }

    // The place a report gives for a mutex declared on `line` of this file.
    static std::string site(unsigned line) { return __FILE__ ":" + std::to_string(line) + '\n'; }

    lock_audit::handler_t previous = nullptr;
};

}  // namespace

TEST_F(LockAudit, ALockHeldWhileACallbackIsDeliveredIsReportedWithThePlaceItsMutexWasDeclared) {
    threads::mutex mutex;
    // The mutex must stay on the line directly above, or the place looked for in the report is
    // wrong.
    unsigned const declared_on = __LINE__ - 1;
    bool ran = false;
    {
        std::lock_guard const lock(mutex);
        // A plain lock_guard does not hold callbacks, so the call runs at once on this application
        // thread, with the mutex still locked.
        threads::call_when_unlocked([&] { ran = true; });
    }
    EXPECT_TRUE(ran);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("about to run an application callback while this thread holds 1 library lock(s)"),
              std::string::npos)
        << reports[0];
    EXPECT_NE(reports[0].find(site(declared_on)), std::string::npos) << reports[0];
}

// The audit sits in the mutex, so every way of locking one is seen, and every way of releasing it is too.
TEST_F(LockAudit, EveryWayOfLockingALibraryMutexCountsAsHeldUntilItIsReleased) {
    threads::mutex first, second;
    threads::shared_mutex shared;
    threads::recursive_mutex recursive;
    threads::timed_mutex timed;
    struct way {
        char const* name;
        std::function<void()> lock;
        std::function<void()> unlock;
        int held;
    };
    // These two outlive the lambdas that lock them; a guard local to a lambda would release before
    // the count is checked.
    std::unique_lock<threads::mutex> deferred(first, std::defer_lock);
    std::shared_lock<threads::shared_mutex> reading(shared, std::defer_lock);
    // The last member is the count expected after locking. A recursive mutex taken twice is listed
    // twice and needs two unlocks to leave the list, hence 2.
    way const ways[] = {
        {"raw lock", [&] { first.lock(); }, [&] { first.unlock(); }, 1},
        {"try_lock", [&] { ASSERT_TRUE(first.try_lock()); }, [&] { first.unlock(); }, 1},
        {"std::lock of two", [&] { std::lock(first, second); }, [&] { first.unlock(), second.unlock(); }, 2},
        {"std::unique_lock", [&] { deferred.lock(); }, [&] { deferred.unlock(); }, 1},
        {"std::shared_lock", [&] { reading.lock(); }, [&] { reading.unlock(); }, 1},
        {"lock_shared", [&] { shared.lock_shared(); }, [&] { shared.unlock_shared(); }, 1},
        {"recursive twice", [&] { recursive.lock(), recursive.lock(); },
         [&] { recursive.unlock(), recursive.unlock(); }, 2},
        // Against the system clock: the thread sanitizer of our compiler sees only that form of timed lock.
        {"timed",
         [&] { ASSERT_TRUE(timed.try_lock_until(std::chrono::system_clock::now() + std::chrono::seconds(1))); },
         [&] { timed.unlock(); }, 1},
    };
    for (auto const& each : ways) {
        SCOPED_TRACE(each.name);
        each.lock();
        EXPECT_EQ(lock_audit::held_count(), each.held);
        // No mutex is named as released by this wait, so whatever is held gets reported: one
        // report for each of the eight ways.
        lock_audit::wait("wait in a test");
        each.unlock();
        EXPECT_EQ(lock_audit::held_count(), 0);
    }
    EXPECT_EQ(reports.size(), std::size(ways));
}

TEST_F(LockAudit, ALogLineUnderALockThatDoesNotHoldCallbacksIsReportedWithoutAnyCallbackRegistered) {
    threads::mutex mutex;
    {
        std::unique_lock lock(mutex);
        vexlar::log_debug("a line under a plain lock");
        lock.unlock();
        vexlar::log_debug("a line after it was released");
    }
    {
        // While callbacks are held, a log line could only queue a callback, not run it under the
        // lock, so the audit stays quiet.
        threads::callback_safe_lock<threads::mutex> const deferring(mutex);
        vexlar::log_debug("a line under a lock that holds callbacks");
    }
    // Of the three lines, only the first had a lock held and callbacks not held.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("about to log a line"), std::string::npos) << reports[0];
}

TEST_F(LockAudit, ALockHeldWhileWaitingForAFutureAnAsyncTaskOrAJoinOfAnotherThreadIsReported) {
    threads::mutex mutex;
    unsigned const declared_on = __LINE__ - 1;
    std::promise<int> promised;
    // This thread never takes the mutex, so waiting for it under the lock ends; the audit reports
    // the wait all the same.
    threads::thread other([&] { promised.set_value(7); });
    {
        std::scoped_lock const lock(mutex);
        EXPECT_EQ(threads::get_result(promised.get_future()), 7);
        other.join();
        auto task = threads::async([] { return 1; });
        EXPECT_EQ(task.get(), 1);
        // Declared after the lock, so destroyed before it: the wait in its destructor still
        // happens under the mutex and gives the fourth report.
        auto left = threads::async([] {});
    }  // `left` waits for its task as it goes
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_NE(reports[0].find("about to wait for a future's result"), std::string::npos) << reports[0];
    EXPECT_NE(reports[1].find("about to join a thread"), std::string::npos) << reports[1];
    EXPECT_NE(reports[2].find("about to wait for a future's result"), std::string::npos) << reports[2];
    EXPECT_NE(reports[3].find("about to wait for a future's result"), std::string::npos) << reports[3];
    for (auto const& report : reports) EXPECT_NE(report.find(site(declared_on)), std::string::npos) << report;
}

TEST_F(LockAudit, AConditionWaitReleasingItsOwnLockPassesAndOneWhileAnotherIsHeldIsReported) {
    threads::mutex outer, inner;
    // Both mutexes share one line and so one place in the reports.
    unsigned const declared_on = __LINE__ - 1;
    threads::shared_mutex shared;
    threads::condition_variable changed;
    threads::condition_variable_any changed_any;
    bool ready = false;
    threads::thread other([&] {
        {
            std::lock_guard const lock(inner);
            ready = true;
        }
        changed.notify_all();
    });
    {
        std::unique_lock lock(inner);
        // The wait names `inner` as the mutex it releases, and the audit leaves that one out;
        // nothing else is held, so there is no report.
        changed.wait(lock, [&] { return ready; });
        EXPECT_EQ(lock_audit::held_count(), 1);  // taken again by the wait
    }
    {
        std::shared_lock lock(shared);
        changed_any.wait_for(lock, std::chrono::seconds(0), [] { return true; });
    }
    EXPECT_TRUE(reports.empty()) << reports.front();
    {
        std::shared_lock const reading(shared);
        std::lock_guard const held(outer);
        std::unique_lock lock(inner);
        // `ready` is already true and the timeout is zero, yet a report is due: the audit judges
        // the locks held, not whether the wait would block.
        changed.wait_for(lock, std::chrono::seconds(0), [&] { return ready; });
    }
    other.join();
    ASSERT_EQ(reports.size(), 1u);
    // Three are held, `shared`, `outer` and `inner`; without `inner`, which the wait releases, 2
    // remain.
    EXPECT_NE(reports[0].find("about to wait on a condition variable while this thread holds 2 library lock(s)"),
              std::string::npos)
        << reports[0];
    EXPECT_NE(reports[0].find(site(declared_on)), std::string::npos) << reports[0];
}

TEST_F(LockAudit, ACallbackSafeLockDefersTheCallbackUntilNoLockIsHeld) {
    threads::mutex first, second;
    std::vector<int> calls;
    {
        threads::callback_safe_lock<threads::mutex, std::unique_lock> lock(first);
        threads::call_when_unlocked([&] { calls.push_back(lock_audit::held_count()); });
        lock.unlock();
        threads::callback_safe_lock<threads::mutex> const again(second);
        threads::call_when_unlocked([&] { calls.push_back(lock_audit::held_count()); });
        // `first` was unlocked early, so only `second` counts here.
        EXPECT_EQ(lock_audit::held_count(), 1);
    }
    // Each call noted the count at the moment it ran; one run while `second` was still locked
    // would have left a 1.
    EXPECT_EQ(calls, (std::vector<int>{0, 0}));
    EXPECT_TRUE(reports.empty()) << reports.front();
}

TEST_F(LockAudit, AnAccessorOfALockedValueCountsAsAHeldLock) {
    auto guarded = vexlar::common::locked_type<int>::make_shared(0);
    std::promise<void> promised;
    // Already fulfilled, so the wait below cannot block; it is reported nevertheless.
    promised.set_value();
    {
        auto const accessor = guarded->get_mutable_accessor();
        EXPECT_EQ(lock_audit::held_count(), 1);
        threads::wait_result(promised.get_future());
    }
    EXPECT_EQ(lock_audit::held_count(), 0);
    ASSERT_EQ(reports.size(), 1u);
    // The mutex is a member of the locked value, so the report names that header and not this
    // test.
    EXPECT_NE(reports[0].find("locked_type.hpp"), std::string::npos) << reports[0];
}

TEST_F(LockAudit, AnExemptedWaitPassesAndMovedLocksStayCountedOnce) {
    threads::mutex mutex;
    std::promise<void> promised;
    promised.set_value();
    {
        std::unique_lock first(mutex);
        // Moving a unique_lock passes on ownership without touching the mutex, so the audit sees
        // neither an unlock nor a second lock.
        std::unique_lock moved(std::move(first));
        EXPECT_EQ(lock_audit::held_count(), 1);
        // Silences waits on this thread until the scope ends, though the mutex is still held;
        // application calls and log lines under a lock are not covered by it.
        lock_audit::wait_exemption const exempt("the test's own reason");
        threads::wait_result(promised.get_future());
    }
    EXPECT_EQ(lock_audit::held_count(), 0);
    EXPECT_TRUE(reports.empty()) << reports.front();
}

// A thread the library made for its own work may be waited for by others; application code there is reported,
// while the application's threads and the delivery threads run it.
TEST_F(LockAudit, AnApplicationCallOnALibraryThreadIsReportedAndOnADeliveryThreadItIsNot) {
    // Calls the audit directly, since call_when_unlocked would pass the call from a library thread
    // to the delivery thread. No lock is needed for this report: the kind of thread is enough.
    threads::thread library([] { lock_audit::application_call("run an application callback"); });
    library.join();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("on a thread the library made for its own work"), std::string::npos) << reports[0];
    threads::thread delivering([] {
        // Replaces the library mark that a threads::thread starts with; without it this call would
        // be reported like the one above.
        threads::this_thread_delivers();
        lock_audit::application_call("run an application callback");
    });
    delivering.join();
    // The test's own thread was never marked, so it counts as the application's, and it holds no
    // lock: the count stays at 1.
    lock_audit::application_call("run an application callback");
    EXPECT_EQ(reports.size(), 1u);
}
