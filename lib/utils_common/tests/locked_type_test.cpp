/*
 * Exercises locked_type, which hands out its value only through accessors that hold a lock for as
 * long as they live. The tests cover access from one thread, refusal of a second accessor on the
 * same thread, waiting between threads, time limits, null values and moved accessors. Where two
 * threads are involved, one holds an accessor, often in an optional so that it can be released
 * early, while a std::async task tries to get its own.
 */
#include "vexlar/common/locked_type.hpp"

#include "vexlar/common/exceptions.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <chrono>
#include <future>
#include <latch>
#include <string>
#include <thread>

#include <gtest/gtest.h>

using namespace vexlar::common;
using namespace std::chrono_literals;

namespace {

// Looks for one entry with the level and text on the "hspex_libs" channel, at any position, so
// additional log lines do not disturb the tests.
bool logged(hspex_test::scoped_capture const& capture, level value, std::string const& text) {
    for (auto const& entry : capture.entries())
        if (entry.level == value && entry.text == text && entry.channel == "hspex_libs") return true;
    return false;
}

}  // namespace

TEST(LockedType, AccessorsReadAndWriteTheValue) {
    auto const locked = locked_type<std::string>::make_shared("a");
    {
        auto value = locked->get_mutable_accessor();
        *value += "b";
    }
    // The temporary accessor lives until the end of the full expression, so the lock is free again
    // before the next statement.
    EXPECT_EQ(*locked->get_accessor(), "ab");
    // Taking an accessor again after releasing the first is no re-entry.
    EXPECT_EQ(locked->get_accessor()->size(), 2u);
}

TEST(LockedType, ReentryRaisesAndKeepsTheHeldAccessor) {
    locked_type<int> locked(new int(5));
    hspex_test::scoped_capture capture;
    auto const held = locked.get_accessor();
    // The same thread could not release the lock while blocked on it, so re-entry raises at once
    // instead of waiting.
    EXPECT_THROW(locked.get_mutable_accessor(), exception_lock_error);
    EXPECT_THROW(locked.get_accessor(), exception_lock_error);
    // Re-entry is detected before the time limit matters: the error is a lock error and not a
    // time-out.
    EXPECT_THROW(locked.get_mutable_accessor(10ms), exception_lock_error);
    EXPECT_TRUE(logged(capture, level::fatal, "Lock already called from this thread."));
    EXPECT_EQ(*held, 5);
}

TEST(LockedType, ReentryRaisesWhileAnotherThreadWaits) {
    locked_type<int> locked(new int(0));
    // Wrapped in an optional so that reset() can release the lock while the variable is still in
    // scope.
    auto held = std::make_optional(locked.get_mutable_accessor());
    std::promise<void> waiter_started;
    auto waiter = std::async(std::launch::async, [&] {
        waiter_started.set_value();
        *locked.get_mutable_accessor() += 1;
    });
    // Shows only that the waiter has started, not that it is already blocked. The expectation
    // below holds either way, because this thread has the lock.
    waiter_started.get_future().wait();
    EXPECT_THROW(locked.get_accessor(), exception_lock_error);
    // Must come before waiter.get(), or each thread would wait for the other.
    held.reset();
    waiter.get();
    EXPECT_EQ(*locked.get_accessor(), 1);
}

TEST(LockedType, OtherThreadWaitsUntilRelease) {
    locked_type<int> locked(new int(0));
    auto held = std::make_optional(locked.get_mutable_accessor());
    **held = 7;
    auto reader = std::async(std::launch::async, [&] { return *locked.get_accessor(); });
    // A time-out here means the reader is still blocked; after the release it has to see the 7
    // written before.
    EXPECT_EQ(reader.wait_for(50ms), std::future_status::timeout);
    held.reset();
    EXPECT_EQ(reader.get(), 7);
}

TEST(LockedType, TimedAccessorGivesUpAfterItsLimit) {
    locked_type<int> locked(new int(0));
    auto const held = locked.get_accessor();
    hspex_test::scoped_capture capture;
    auto const limit = 200ms;
    auto attempt = std::async(std::launch::async, [&] {
        auto const start = std::chrono::steady_clock::now();
        try {
            locked.get_mutable_accessor(limit);
        } catch (exception_lock_timeout const& error) {
            EXPECT_EQ(vexlar::get_msgid(error.message), "Lock timed out.");
            return std::chrono::steady_clock::now() - start;
        }
        // Reached only if the accessor was granted. The return below is needed because both return
        // statements of the lambda must have the same type.
        ADD_FAILURE() << "no time-out";
        return std::chrono::steady_clock::duration{};
    });
    auto const waited = attempt.get();
    EXPECT_GE(waited, limit);
    // The two extra seconds leave room for a slow scheduler; the lower bound is the strict one.
    EXPECT_LT(waited, limit + 2s);
    EXPECT_TRUE(logged(capture, level::error, "Lock timed out."));
}

TEST(LockedType, TimedLimitCoversAWaitBehindAnotherWaiter) {
    locked_type<int> locked(new int(0));
    auto held = std::make_optional(locked.get_accessor());
    std::latch first_waiting(1);
    // This waiter has no limit and stays queued behind the held accessor, so the timed attempt
    // below has to count the time spent behind it as well.
    auto first = std::async(std::launch::async, [&] {
        first_waiting.count_down();
        return *locked.get_accessor();
    });
    first_waiting.wait();
    auto second = std::async(std::launch::async, [&] { locked.get_mutable_accessor(100ms); });
    // get() rethrows what the task threw. The accessor is still held at this point, so the
    // time-out cannot come from a late release.
    EXPECT_THROW(second.get(), exception_lock_timeout);
    held.reset();
    EXPECT_EQ(first.get(), 0);
}

TEST(LockedType, NullValueIsRefusedAndLeavesTheLockFree) {
    locked_type<int> locked(nullptr);
    // The second round would get a lock error instead if a refused access in the first had left
    // the lock taken.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_THROW(locked.get_accessor(), exception_invalid_argument);
        EXPECT_THROW(locked.get_mutable_accessor(), exception_invalid_argument);
        EXPECT_THROW(locked.get_mutable_accessor(10ms), exception_invalid_argument);
    }
    try {
        locked.get_accessor();
    } catch (exception_invalid_argument const& error) {
        EXPECT_EQ(vexlar::get_msgid(error.message), "invalid argument exception");
    }
}

TEST(LockedType, MovedAccessorKeepsTheLock) {
    locked_type<int> locked(new int(1));
    auto first = locked.get_mutable_accessor();
    auto second = std::move(first);
    *second = 2;
    // The lock went over to the second accessor, so the thread still counts as holding it although
    // the first was moved from.
    EXPECT_THROW(locked.get_accessor(), exception_lock_error);
}
