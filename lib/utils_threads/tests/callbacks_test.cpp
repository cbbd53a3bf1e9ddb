#include "vexlar/threads/callbacks.hpp"

#include "vexlar/common/locked_type.hpp"
#include "vexlar/threads/thread.hpp"

#include <atomic>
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

// The library's own threads never run application code: their calls go to the delivery thread, in the order they
// were made, and the thread that made them goes on at once, whatever the delivery does meanwhile.
TEST(DeliveryThread, ALibraryThreadsCallsRunInOrderOnTheDeliveryThreadWithoutHoldingItUp) {
    std::promise<void> release;
    auto const released = release.get_future().share();
    std::promise<void> all_ran;
    std::vector<int> order;
    std::vector<bool> on_delivery;
    threads::thread library([&] {
        for (int call = 0; call < 3; ++call) {
            std::optional<threads::callbacks_held> hold;
            if (call == 1) hold.emplace();  // one queued by a hold goes the same way when the hold ends
            threads::call_when_unlocked([&, call] {
                if (call == 0) released.wait();
                order.push_back(call);
                on_delivery.push_back(threads::on_delivery_thread());
                if (call == 2) all_ran.set_value();
            });
        }
    });
    library.join();  // returned although the first call still waits
    release.set_value();
    ASSERT_EQ(all_ran.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(on_delivery, (std::vector<bool>{true, true, true}));
}

TEST(DeliveryThread, AFullQueueDropsAndCountsTheCallsThatDoNotFitAndReportsOnce) {
    std::promise<void> release;
    auto const released = release.get_future().share();
    std::promise<void> blocking;
    std::atomic<std::size_t> ran{0};
    auto const dropped_before = threads::dropped_deliveries();
    testing::internal::CaptureStderr();
    threads::thread library([&] {
        threads::call_when_unlocked([&] {
            blocking.set_value();
            released.wait();
        });
        blocking.get_future().wait();  // the delivery thread is inside the first call; the queue is empty
        for (std::size_t call = 0; call < threads::delivery_queue_limit + 5; ++call)
            threads::call_when_unlocked([&] { ++ran; });
    });
    library.join();
    std::string const reported = testing::internal::GetCapturedStderr();
    EXPECT_EQ(threads::dropped_deliveries() - dropped_before, 5u);
    release.set_value();
    threads::stop_delivery();  // runs what is queued, then ends the thread
    EXPECT_EQ(ran.load(), threads::delivery_queue_limit);
    auto const first = reported.find("The library dropped an application call");
    EXPECT_NE(first, std::string::npos) << reported;
    EXPECT_EQ(reported.find("The library dropped", first + 1), std::string::npos) << reported;
}

TEST(DeliveryThread, StoppingDeliversWhatIsQueuedAndALaterCallStartsItAnew) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<int> ran;
        threads::thread library([&] {
            for (int call = 0; call < 100; ++call) threads::call_when_unlocked([&, call] { ran.push_back(call); });
        });
        library.join();
        threads::stop_delivery();
        EXPECT_EQ(ran.size(), 100u);
    }
}

// A callback that shuts the library down stops the delivery from the delivery thread itself: that returns at once,
// and the thread ends once its queue is empty.
TEST(DeliveryThread, StoppingFromACallbackOnTheDeliveryThreadReturnsAndTheQueueStillEmpties) {
    std::promise<void> last_ran;
    threads::thread library([&] {
        threads::call_when_unlocked([] { threads::stop_delivery(); });
        threads::call_when_unlocked([&] { last_ran.set_value(); });
    });
    library.join();
    ASSERT_EQ(last_ran.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
    threads::stop_delivery();
    std::promise<void> after;
    threads::thread again([&] { threads::call_when_unlocked([&] { after.set_value(); }); });
    again.join();
    EXPECT_EQ(after.get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
}
