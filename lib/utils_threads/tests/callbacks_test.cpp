#include "vexlar/threads/callbacks.hpp"

#include "vexlar/common/locked_type.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace vexlar::common;
namespace threads = vexlar::threads;

TEST(CallbackSafeLock, CallsWaitForTheLastHoldAndRunInOrderAfterTheLockIsReleased) {
    std::mutex mutex;
    std::vector<std::string> calls;
    auto record = [&](std::string what) {
        return [&, what] {
            EXPECT_TRUE(mutex.try_lock()) << what << " ran under the lock";
            mutex.unlock();
            calls.push_back(what);
        };
    };
    {
        threads::callback_safe_lock<std::mutex> lock(mutex);
        threads::call_when_unlocked(record("first"));
        {
            threads::callbacks_held const nested;
            threads::call_when_unlocked(record("second"));
        }
        EXPECT_TRUE(calls.empty());
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"first", "second"}));
    threads::call_when_unlocked(record("unheld"));
    EXPECT_EQ(calls.back(), "unheld");
}

TEST(CallbackSafeLock, ACallThatTakesALockAgainRunsItsOwnCallsTooAndFailuresStayInside) {
    std::shared_mutex mutex;
    std::vector<int> calls;
    {
        threads::callback_safe_lock<std::shared_mutex, std::shared_lock> lock(mutex);
        threads::call_when_unlocked([&] {
            calls.push_back(1);
            threads::callback_safe_lock<std::shared_mutex, std::unique_lock> again(mutex);
            threads::call_when_unlocked([&] { calls.push_back(2); });
        });
        threads::call_when_unlocked([] { throw std::runtime_error("callback failed"); });
        threads::call_when_unlocked([&] { calls.push_back(3); });
    }
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
}

TEST(CallbackSafeLock, AnAccessorOfALockedValueHoldsCallbacks) {
    auto guarded = locked_type<int>::make_shared(0);
    bool ran = false;
    {
        auto accessor = guarded->get_mutable_accessor();
        threads::call_when_unlocked([&] {
            ran = true;
            *guarded->get_mutable_accessor() = 1;  // would raise "Lock already called from this thread." if held
        });
        EXPECT_FALSE(ran);
    }
    EXPECT_TRUE(ran);
    EXPECT_EQ(*guarded->get_accessor(), 1);
}

TEST(CallbackSafeLock, CallsOfWorkDoneForAnotherThreadAreHandedToItInOrder) {
    std::vector<std::function<void()>> handed_on;
    std::vector<int> calls;
    {
        threads::callbacks_held const outer;
        threads::call_when_unlocked([&] { calls.push_back(0); });  // the thread's own, before the hand-on began
        {
            threads::callbacks_handed_on const hand_on(handed_on);
            threads::call_when_unlocked([&] { calls.push_back(1); });
            {
                threads::callbacks_held const nested;
                threads::call_when_unlocked([&] { calls.push_back(2); });
            }
        }
        EXPECT_TRUE(calls.empty());
    }
    EXPECT_EQ(calls, std::vector<int>{0});
    ASSERT_EQ(handed_on.size(), 2U);
    for (auto const& call : handed_on) threads::call_when_unlocked(call);
    EXPECT_EQ(calls, (std::vector<int>{0, 1, 2}));
}

// A thread that the library's threads may wait for (an SDK's frame thread) never runs the application's calls: they
// run after its scope, in order, on one thread of the library's, while it goes on.
TEST(CallbackSafeLock, CallsPassedOnRunInOrderOnAnotherThreadWhileThisOneGoesOn) {
    std::promise<void> release;
    auto const released = release.get_future().share();
    std::promise<std::vector<int>> ran;
    auto seen = ran.get_future();
    auto const here = std::this_thread::get_id();
    std::vector<int> calls;
    bool ran_here = false;
    for (int round = 0; round < 2; ++round) {
        threads::callbacks_passed_on const passed;
        threads::call_when_unlocked([&, round] {
            ran_here = ran_here || std::this_thread::get_id() == here;
            // The first waits for this thread to have left both scopes: nothing here waits for the calls.
            if (round == 0) released.wait();
            calls.push_back(round);
            if (round == 1) ran.set_value(calls);
        });
    }
    release.set_value();
    ASSERT_EQ(seen.wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_EQ(seen.get(), (std::vector<int>{0, 1}));
    EXPECT_FALSE(ran_here);
}

// A thread that lives in the scope (a driver's worker) has its calls, and those its holds queued, made elsewhere while
// it is still there: this thread waits for them inside the scope.
TEST(CallbackSafeLock, CallsPassedOnGoWhileThisThreadIsStillInTheScope) {
    auto const here = std::this_thread::get_id();
    threads::callbacks_passed_on const passed;
    for (bool const held : {false, true}) {
        SCOPED_TRACE(held ? "queued by a hold" : "made at once");
        std::promise<std::thread::id> ran;
        auto on = ran.get_future();
        {
            std::optional<threads::callbacks_held> hold;
            if (held) hold.emplace();
            threads::call_when_unlocked([&] { ran.set_value(std::this_thread::get_id()); });
        }
        ASSERT_EQ(on.wait_for(std::chrono::minutes(1)), std::future_status::ready);
        EXPECT_NE(on.get(), here);
    }
}
