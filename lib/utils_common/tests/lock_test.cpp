/*
 * Exercises the lock audit, which reports when a thread runs a callback, logs or waits while it
 * holds a library lock. The fixture swaps in a handler that stores reports, so each test can
 * provoke a situation and then count and search the texts. Some tests expect reports that name the
 * line where the lock was taken; others show what passes: callback-safe locks, a condition wait on
 * its own lock, and an exemption. Lock wrappers come from the library, because the plain std
 * mutexes below are only audited through them.
 */
#include "vexlar/common/lock.hpp"

#include "vexlar/common/callback_safe_lock.hpp"
#include "vexlar/common/locked_type.hpp"
#include "vexlar/common/log.hpp"

#include <future>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace vexlar::common;

namespace {

// The reports of the audit, caught instead of aborting.
std::vector<std::string> reports;
// Returning from the handler lets the audited operation go on, which is why the tests can also
// check its result.
void catch_report(std::string const& report) { reports.push_back(report); }

// Installs the collecting handler for one test and restores the earlier one afterwards. Reports
// are cleared first, because the list is shared by all tests of the process.
class LockAudit : public ::testing::Test {
protected:
    void SetUp() override {
        if (!lock_audit::enabled) GTEST_SKIP() << "built without the lock audit";
        reports.clear();
        previous = lock_audit::set_handler(catch_report);
    }
    void TearDown() override {
        // TearDown also runs after a skipped SetUp, when no handler was installed, so the
        // condition is needed here again.
        if (lock_audit::enabled) lock_audit::set_handler(previous);
    }

    // The place a report gives for a lock taken on `line` of this file.
    static std::string site(unsigned line) { return __FILE__ ":" + std::to_string(line) + '\n'; }

    lock_audit::handler_t previous = nullptr;
};

}  // namespace

TEST_F(LockAudit, ALockHeldWhileACallbackIsDeliveredIsReportedWithTheSiteWhereItWasTaken) {
    std::mutex mutex;
    bool ran = false;
    // Receives the line of the lock through __LINE__ - 1, so the assignment must stay directly
    // below the lock; a line put between them would make the expected site wrong.
    unsigned taken_on = 0;
    {
        lock_guard const lock(mutex);
        taken_on = __LINE__ - 1;
        call_when_unlocked([&] { ran = true; });
    }
    // The report does not cancel the callback: an ordinary lock cannot defer it, so it has run.
    EXPECT_TRUE(ran);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("about to run an application callback while this thread holds 1 library lock(s)"),
              std::string::npos)
        << reports[0];
    EXPECT_NE(reports[0].find(site(taken_on)), std::string::npos) << reports[0];
}

TEST_F(LockAudit, ALogLineUnderALockThatDoesNotHoldCallbacksIsReportedWithoutAnyCallbackRegistered) {
    std::mutex mutex;
    {
        // Of the three log lines in this test only the first is reported: the second comes after
        // the unlock, and the third is under a lock that holds callbacks back.
        unique_lock lock(mutex);
        vexlar::log_debug("a line under a plain lock");
        lock.unlock();
        vexlar::log_debug("a line after it was released");
    }
    {
        callback_safe_lock<std::mutex> const deferring(mutex);
        vexlar::log_debug("a line under a lock that holds callbacks");
    }
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("about to log a line"), std::string::npos) << reports[0];
}

TEST_F(LockAudit, ALockHeldWhileWaitingForAFutureOrAJoinOfAnotherThreadIsReported) {
    std::mutex mutex;
    std::promise<int> promised;
    std::thread other([&] { promised.set_value(7); });
    unsigned taken_on = 0;
    {
        scoped_lock const lock(mutex);
        taken_on = __LINE__ - 1;
        // The result arrives from the other thread while the mutex is held, and the join follows
        // under the same lock, so two reports are expected in this order, both naming the same
        // site.
        EXPECT_EQ(get_result(promised.get_future()), 7);
        join_thread(other);
    }
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_NE(reports[0].find("about to wait for a future's result"), std::string::npos) << reports[0];
    EXPECT_NE(reports[1].find("about to join a thread"), std::string::npos) << reports[1];
    for (auto const& report : reports) EXPECT_NE(report.find(site(taken_on)), std::string::npos) << report;
}

TEST_F(LockAudit, AConditionWaitReleasingItsOwnLockPassesAndOneWhileAnotherIsHeldIsReported) {
    std::mutex outer, inner;
    std::shared_mutex shared;
    condition_variable changed;
    bool ready = false;
    std::thread other([&] {
        {
            lock_guard const lock(inner);
            ready = true;
        }
        changed.notify_all();
    });
    {
        unique_lock lock(inner);
        // The wait gives up the inner lock, the only one this thread holds, so nothing is left to
        // report.
        changed.wait(lock, [&] { return ready; });
    }
    // The streamed text is evaluated only if the expectation fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(reports.empty()) << reports.front();
    unsigned taken_on = 0;
    {
        // Three locks are held at the wait below. The one being waited on is released and not
        // counted, which leaves the shared lock and the outer one: the 2 in the report.
        shared_lock const reading(shared);
        lock_guard const held(outer);
        taken_on = __LINE__ - 1;
        unique_lock lock(inner);
        // ready has been true since the first wait, so this returns at once; the report depends on
        // the locks held and not on whether the thread really blocks.
        changed.wait_for(lock, std::chrono::seconds(0), [&] { return ready; });
    }
    // Joined only after the block has released its locks, as a join under them would add a second
    // report.
    join_thread(other);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find("about to wait on a condition variable while this thread holds 2 library lock(s)"),
              std::string::npos)
        << reports[0];
    EXPECT_NE(reports[0].find(site(taken_on)), std::string::npos) << reports[0];
}

TEST_F(LockAudit, ACallbackSafeLockDefersTheCallbackUntilNoLockIsHeld) {
    std::mutex first, second;
    std::vector<int> calls;
    {
        // The second template argument selects a lock that can be released before the end of the
        // scope.
        callback_safe_lock<std::mutex, unique_lock> lock(first);
        call_when_unlocked([&] { calls.push_back(lock_audit::held_count()); });
        lock.unlock();
        // Now only this lock counts, since the first was released above; hence the held count of
        // 1.
        callback_safe_lock<std::mutex> const again(second);
        call_when_unlocked([&] { calls.push_back(lock_audit::held_count()); });
        EXPECT_EQ(lock_audit::held_count(), 1);
    }
    // Both callbacks recorded a count of 0, so each ran with no library lock held on the thread.
    EXPECT_EQ(calls, (std::vector<int>{0, 0}));
    EXPECT_TRUE(reports.empty()) << reports.front();
}

TEST_F(LockAudit, AnAccessorOfALockedValueCountsAsAHeldLockTakenWhereItWasAskedFor) {
    auto guarded = locked_type<int>::make_shared(0);
    std::promise<void> promised;
    // The promise is fulfilled in advance, so the wait cannot block, yet it is still reported
    // because the accessor is alive.
    promised.set_value();
    unsigned taken_on = 0;
    {
        auto const accessor = guarded->get_mutable_accessor();
        taken_on = __LINE__ - 1;
        EXPECT_EQ(lock_audit::held_count(), 1);
        wait_result(promised.get_future());
    }
    EXPECT_EQ(lock_audit::held_count(), 0);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].find(site(taken_on)), std::string::npos) << reports[0];
}

TEST_F(LockAudit, AnExemptedWaitPassesAndMovedLocksStayCountedOnce) {
    std::mutex mutex;
    std::promise<void> promised;
    promised.set_value();
    {
        unique_lock first(mutex);
        // The moved-from lock owns nothing any more, so the count stays at 1 and falls to 0 when
        // the scope ends.
        unique_lock moved(std::move(first));
        EXPECT_EQ(lock_audit::held_count(), 1);
        // Suppresses the report for waits in this scope. It is declared after the lock and so ends
        // before the lock is released.
        lock_audit::wait_exemption const exempt("the test's own reason");
        wait_result(promised.get_future());
    }
    EXPECT_EQ(lock_audit::held_count(), 0);
    EXPECT_TRUE(reports.empty()) << reports.front();
}
