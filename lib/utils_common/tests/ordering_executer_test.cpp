/*
 * Checks an executer that takes keyed elements from producers and hands them to a callback on its
 * worker thread. A key that directly follows the last delivered one goes out in line; elements
 * behind a gap are held until the soft limit, the maximum wait, a flush or closing releases them,
 * and blocking mode disregards the first two. The recorder logs deliveries and can stop the worker
 * inside the callback, so a test can fill the executer while nothing is taken out. It is declared
 * before the executer, whose destructor still delivers into it.
 */
#include "vexlar/common/ordering_executer.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/gate.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

using executer = vexlar::common::ordering_executer<long, std::string>;

// Records the deliveries; a delivery of `gate_key` holds the worker until the gate opens.
class recorder {
public:
    struct delivery {
        long key;
        std::string value;
        // Taken when the delivery is logged, so the difference of two entries shows how long the
        // worker held the later one back.
        std::chrono::steady_clock::time_point time;
    };

    explicit recorder(std::optional<long> gate_key = std::nullopt) : gate_key(gate_key) {}

    // The returned function captures this, so the recorder must outlive the executer, including
    // the deliveries made while it is being destroyed.
    executer::callback_t callback() {
        return [this](std::pair<long, std::string>&& item) {
            std::unique_lock lock(mutex);
            // An empty gate_key equals no key, so a recorder made without one never holds the
            // worker.
            if (gate_key == item.first) {
                // Set before waiting, so that wait_at_gate can tell that the worker has taken the
                // element out but not yet logged it.
                gate_reached = true;
                changed.notify_all();
                // Waiting releases the mutex, so the test can still read the log and open the
                // gate. The gate stays open afterwards, and a later delivery of the same key
                // passes.
                changed.wait(lock, [&] { return gate_open; });
            }
            log.push_back({item.first, item.second, std::chrono::steady_clock::now()});
            changed.notify_all();
        };
    }

    // True once `count` deliveries were made (gives up after a generous bound so a fault cannot hang).
    bool wait_for_count(std::size_t count, std::chrono::milliseconds limit = 10s) {
        std::unique_lock lock(mutex);
        // Deliveries made before the call count too, and more than count also satisfies it. Tests
        // therefore compare keys() afterwards to notice extra ones.
        return changed.wait_for(lock, limit, [&] { return log.size() >= count; });
    }

    // After this returns, the worker stays in the callback until open_gate, so what the executer
    // holds changes only through the test's own calls.
    void wait_at_gate() {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return gate_reached; }));
    }

    void open_gate() {
        std::lock_guard lock(mutex);
        gate_open = true;
        changed.notify_all();
    }

    // Builds a copy under the lock, so the test can compare it while the worker goes on
    // delivering.
    std::vector<long> keys() const {
        std::lock_guard lock(mutex);
        std::vector<long> result;
        for (auto const& entry : log) result.push_back(entry.key);
        return result;
    }

    std::vector<delivery> deliveries() const {
        std::lock_guard lock(mutex);
        return log;
    }

private:
    std::optional<long> gate_key;
    // Guards the gate flags and the log, which the worker and the test threads share. It is
    // mutable because the const readers lock it as well.
    mutable std::mutex mutex;
    std::condition_variable changed;
    bool gate_reached = false;
    bool gate_open = false;
    std::vector<delivery> log;
};

// The whole text of an entry has to match, not just a part.
bool logged(hspex_test::scoped_capture const& capture, std::string const& text) {
    auto const texts = capture.texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// A zero wait only asks for the state and does not block.
bool is_ready(std::future<void> const& future) { return future.wait_for(0s) == std::future_status::ready; }

// Never out of line on its own: a gap holds everything after it.
void never_give_up(executer& ordered) {
    ordered.set_soft_limit(1000);
    ordered.set_max_wait(1h);
}

}  // namespace

TEST(OrderingExecuter, DeliversConsecutiveKeysInLineFromAnyFirstKey) {
    recorder delivered;
    executer ordered(delivered.callback());
    never_give_up(ordered);
    for (long key : {5, 6, 7}) EXPECT_TRUE(ordered.insert(key, "v" + std::to_string(key)));
    // An accepted insert says nothing about delivery, which happens on the worker. Stopping here
    // on a timeout also protects the index used below.
    ASSERT_TRUE(delivered.wait_for_count(3));
    EXPECT_EQ(delivered.keys(), (std::vector<long>{5, 6, 7}));
    EXPECT_EQ(delivered.deliveries()[1].value, "v6");
}

TEST(OrderingExecuter, AMissingKeyIsWaitedForAtMostTheMaximumWaitAfterTheLastDelivery) {
    recorder delivered;
    executer ordered(delivered.callback());
    // One held element stays far below a soft limit of 10, so only the 300 ms can release key 3.
    ordered.set_soft_limit(10);
    ordered.set_max_wait(300ms);
    EXPECT_TRUE(ordered.insert(1, "a"));
    ASSERT_TRUE(delivered.wait_for_count(1));  // past the worker's first flush
    EXPECT_TRUE(ordered.insert(3, "c"));
    ASSERT_TRUE(delivered.wait_for_count(2));
    auto const first = delivered.deliveries();
    EXPECT_EQ(delivered.keys(), (std::vector<long>{1, 3}));
    EXPECT_GT(first[1].time - first[0].time, 300ms);

    // The late key is below the last delivered one: out of line once the wait has passed again.
    EXPECT_TRUE(ordered.insert(2, "b"));
    ASSERT_TRUE(delivered.wait_for_count(3));
    auto const all = delivered.deliveries();
    EXPECT_EQ(delivered.keys(), (std::vector<long>{1, 3, 2}));
    EXPECT_GT(all[2].time - all[1].time, 300ms);
}

TEST(OrderingExecuter, TheSoftLimitEndsTheWaitForAMissingKey) {
    hspex_test::scoped_capture capture;
    recorder delivered;
    executer ordered(delivered.callback());
    ordered.set_soft_limit(3);
    ordered.set_max_wait(1h);
    EXPECT_TRUE(ordered.insert(1, "a"));
    // A new worker begins with a flush, which would also release elements behind a gap. Once key 1
    // has arrived, that flush can no longer disturb the test.
    ASSERT_TRUE(delivered.wait_for_count(1));
    // Key 2 is missing, so 3 and 4 are held. With 5 the held count reaches the limit of 3 and key
    // 3 goes out of line; 4 and 5 then follow it in line.
    for (long key : {3, 4, 5}) EXPECT_TRUE(ordered.insert(key, ""));
    ASSERT_TRUE(delivered.wait_for_count(4));
    EXPECT_EQ(delivered.keys(), (std::vector<long>{1, 3, 4, 5}));
    EXPECT_TRUE(logged(capture, "ordering_executer (soft) limit exceeded, write element out of line (3 >= 3)"));
}

TEST(OrderingExecuter, BlockingModeHoldsEverythingAfterAGapUntilAFlush) {
    recorder delivered;
    executer ordered(delivered.callback());
    ordered.set_blocking(true);
    // Outside blocking mode, a soft limit of 1 and no waiting time would release a held element at
    // once. Here both must have no effect.
    ordered.set_soft_limit(1);
    ordered.set_max_wait(0ms);
    EXPECT_TRUE(ordered.insert(1, ""));
    ASSERT_TRUE(delivered.wait_for_count(1));
    for (long key : {6, 4, 3}) EXPECT_TRUE(ordered.insert(key, ""));
    // The timeout is the expected result: the count has to stay at 1 for the whole 300 ms.
    EXPECT_FALSE(delivered.wait_for_count(2, 300ms));
    EXPECT_EQ(ordered.size(), 3u);
    // The future becomes ready after the drain, so keys and size can be read without further
    // waiting.
    ordered.flush().get();
    EXPECT_EQ(delivered.keys(), (std::vector<long>{1, 3, 4, 6}));
    EXPECT_EQ(ordered.size(), 0u);
}

TEST(OrderingExecuter, AKeyHeldAlreadyIsRefusedAndTheHeldElementKept) {
    recorder delivered(1);
    executer ordered(delivered.callback());
    never_give_up(ordered);
    EXPECT_TRUE(ordered.insert(1, ""));
    // With the worker stopped at key 1, the first element of key 3 is certain to be still held
    // when the second arrives.
    delivered.wait_at_gate();
    EXPECT_TRUE(ordered.insert(3, "first"));
    EXPECT_FALSE(ordered.insert(3, "second"));
    // Key 1 is already in the callback and no longer counts, which leaves just the held key 3.
    EXPECT_EQ(ordered.size(), 1u);
    delivered.open_gate();
    ordered.flush().get();
    ASSERT_EQ(delivered.keys(), (std::vector<long>{1, 3}));
    EXPECT_EQ(delivered.deliveries()[1].value, "first");
}

TEST(OrderingExecuter, InBlockingModeAHeldKeyWaitsUntilTheHeldElementWasDelivered) {
    recorder delivered(1);
    executer ordered(delivered.callback());
    ordered.set_blocking(true);
    EXPECT_TRUE(ordered.insert(1, ""));
    delivered.wait_at_gate();
    EXPECT_TRUE(ordered.insert(3, "first"));
    // Needs its own thread, because the call blocks while this thread still has to open the gate.
    auto second = std::async(std::launch::async, [&] { return ordered.insert(3, "second"); });
    EXPECT_EQ(second.wait_for(300ms), std::future_status::timeout);
    delivered.open_gate();
    // The insert returns before any flush is requested here, so the first key 3 has gone out
    // despite the missing key 2.
    EXPECT_TRUE(second.get());
    ordered.flush().get();
    // The same key may be delivered twice, as long as the two elements are not held at the same
    // time.
    ASSERT_EQ(delivered.keys(), (std::vector<long>{1, 3, 3}));
    EXPECT_EQ(delivered.deliveries()[1].value, "first");
    EXPECT_EQ(delivered.deliveries()[2].value, "second");
}

TEST(OrderingExecuter, AFlushFutureIsReadyOnlyAfterADrainThatBeganAfterItsRequest) {
    recorder delivered(3);
    executer ordered(delivered.callback());
    ordered.set_blocking(true);
    EXPECT_TRUE(ordered.insert(1, ""));
    ASSERT_TRUE(delivered.wait_for_count(1));
    // Key 2 is missing, so 3 and 4 stay held until the flush. The drain then stops at the gate on
    // key 3, which keeps it unfinished for the checks below.
    EXPECT_TRUE(ordered.insert(3, ""));
    EXPECT_TRUE(ordered.insert(4, ""));
    auto first = ordered.flush();
    delivered.wait_at_gate();  // the first drain is under way
    EXPECT_TRUE(ordered.insert(6, ""));
    // Requested while the first drain is running, so that drain cannot answer it; a later one has
    // to, and by then key 6 is covered.
    auto second = ordered.flush();
    EXPECT_FALSE(is_ready(first));
    EXPECT_FALSE(is_ready(second));
    delivered.open_gate();
    first.get();
    second.get();
    EXPECT_EQ(delivered.keys(), (std::vector<long>{1, 3, 4, 6}));
}

TEST(OrderingExecuter, AFullExecuterRefusesAtOnceWhenNotBlocking) {
    recorder delivered(1);
    executer ordered(delivered.callback());
    never_give_up(ordered);
    ordered.set_hard_limit(2);
    EXPECT_TRUE(ordered.insert(1, ""));
    delivered.wait_at_gate();
    EXPECT_TRUE(ordered.insert(3, ""));
    EXPECT_TRUE(ordered.insert(4, ""));
    // Key 1 has left the executer, and 3 and 4 take both places. Key 5 is refused for lack of room
    // and is lost: it is missing from the deliveries at the end.
    EXPECT_FALSE(ordered.insert(5, ""));
    delivered.open_gate();
    ordered.flush().get();
    EXPECT_EQ(delivered.keys(), (std::vector<long>{1, 3, 4}));
}

TEST(OrderingExecuter, AFullBlockingExecuterMakesTheProducerWaitForRoom) {
    recorder delivered(1);
    executer ordered(delivered.callback());
    ordered.set_blocking(true);
    ordered.set_hard_limit(2);
    EXPECT_TRUE(ordered.insert(1, ""));
    delivered.wait_at_gate();
    EXPECT_TRUE(ordered.insert(3, ""));
    EXPECT_TRUE(ordered.insert(4, ""));
    auto producer = std::async(std::launch::async, [&] { return ordered.insert(5, ""); });
    // The timeout shows that the producer is waiting; a refusal would have made the future ready.
    EXPECT_EQ(producer.wait_for(300ms), std::future_status::timeout);
    delivered.open_gate();
    // Once the gate is open the worker makes room, and the waiting insert succeeds without a flush
    // from the test.
    EXPECT_TRUE(producer.get());
    ordered.flush().get();
    EXPECT_EQ(delivered.keys(), (std::vector<long>{1, 3, 4, 5}));
}

TEST(OrderingExecuter, AWaitingProducerGivesUpWhenTheExecuterCloses) {
    recorder delivered(1);
    auto ordered = std::make_unique<executer>(delivered.callback());
    ordered->set_blocking(true);
    ordered->set_hard_limit(1);
    EXPECT_TRUE(ordered->insert(1, ""));
    delivered.wait_at_gate();
    EXPECT_TRUE(ordered->insert(3, ""));
    // The raw pointer is copied on this thread before the closer starts. Reading the unique_ptr
    // inside the lambda would race with its reset.
    auto producer = std::async(std::launch::async, [raw = ordered.get()] { return raw->insert(4, ""); });
    EXPECT_EQ(producer.wait_for(300ms), std::future_status::timeout);
    // Destruction has to wait for the worker, which is stopped at the gate. Run on this thread it
    // would never return, as the gate is opened only further down.
    auto closer = std::async(std::launch::async, [&] { ordered.reset(); });
    // The gate is still shut here, so closing must wake the producer without waiting for the
    // worker.
    EXPECT_FALSE(producer.get());
    delivered.open_gate();
    closer.get();
    // Key 3, held before the close, is still delivered; the refused key 4 is not.
    EXPECT_EQ(delivered.keys(), (std::vector<long>{1, 3}));
}

TEST(OrderingExecuter, LoweringTheHardLimitDropsTheSmallestKeys) {
    recorder delivered(0);
    executer ordered(delivered.callback());
    ordered.set_blocking(true);
    ordered.set_hard_limit(40);
    EXPECT_TRUE(ordered.insert(0, ""));
    delivered.wait_at_gate();
    // Key 1 never comes, so the twelve keys 2 to 13 would stay held even without the gate.
    for (long key = 2; key < 14; ++key) EXPECT_TRUE(ordered.insert(key, ""));
    EXPECT_EQ(ordered.size(), 12u);
    // Seven of the twelve must go: 2 to 8 are dropped and 9 to 13 stay. The worker is at the gate,
    // so the size checked next shows that the call itself drops them.
    ordered.set_hard_limit(5);
    EXPECT_EQ(ordered.size(), 5u);
    delivered.open_gate();
    ordered.flush().get();
    EXPECT_EQ(delivered.keys(), (std::vector<long>{0, 9, 10, 11, 12, 13}));
}

TEST(OrderingExecuter, DestroyingDeliversEverythingHeldInKeyOrder) {
    recorder delivered;
    {
        // The inner scope destroys the executer before the keys are read. Its destructor returns
        // only after the worker has delivered what was held.
        executer ordered(delivered.callback());
        ordered.set_blocking(true);
        EXPECT_TRUE(ordered.insert(1, ""));
        ASSERT_TRUE(delivered.wait_for_count(1));
        for (long key : {5, 3, 4}) EXPECT_TRUE(ordered.insert(key, ""));
    }
    EXPECT_EQ(delivered.keys(), (std::vector<long>{1, 3, 4, 5}));
}

TEST(OrderingExecuter, AThrowingCallbackIsLoggedAndTheWorkerGoesOn) {
    hspex_test::scoped_capture capture;
    // Needs no lock: the worker writes it before set_value, and the test reads it after get has
    // returned.
    std::vector<long> delivered;
    std::promise<void> second_delivered;
    executer ordered([&](std::pair<long, std::string>&& item) {
        if (item.first == 1) throw std::runtime_error("disk full");
        delivered.push_back(item.first);
        // A promise can be set only once, so the test must not cause a second successful delivery.
        second_delivered.set_value();
    });
    never_give_up(ordered);
    EXPECT_TRUE(ordered.insert(1, ""));
    EXPECT_TRUE(ordered.insert(2, ""));
    second_delivered.get_future().get();
    EXPECT_EQ(delivered, (std::vector<long>{2}));
    auto const entries = capture.entries();
    EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [](auto const& entry) {
        return entry.level == vexlar::common::level::error &&
               entry.text.find("An element of the ordering executer could not be delivered.") != std::string::npos;
    }));
}

TEST(OrderingExecuter, ANewWorkerStartsWithTheFlushOfItsEmptyQueue) {
    hspex_test::scoped_capture capture;
    recorder delivered;
    executer ordered(delivered.callback());
    ordered.flush().get();  // an empty executer answers within a wait step
    auto const texts = capture.texts();
    auto const started = std::find(texts.begin(), texts.end(), "ordering_executer worker started");
    ASSERT_NE(started, texts.end());
    // Searching on from the start message also proves the order: a flush logged before it would
    // not count.
    EXPECT_NE(std::find(started, texts.end(), "flush ordering_executer"), texts.end());
    EXPECT_TRUE(delivered.keys().empty());
}

namespace {

// A worker whose safety-net wait step is an hour: anything it does within a test it did because it was woken.
using patient_executer = vexlar::common::ordering_executer<
    long, std::string, std::pair<long, std::string>,
    vexlar::common::waiting_queue<std::pair<long, std::string>, vexlar::common::limited_sorted_queue<long, std::string>,
                                  3'600'000>>;

// Far below the wait step: a guard against a hang, not a measure of speed.
constexpr auto hang_guard = 60s;

}  // namespace

TEST(OrderingExecuter, AFlushAndTheCloseWakeTheIdleWorker) {
    recorder delivered;
    auto ordered = std::make_unique<patient_executer>(delivered.callback());
    EXPECT_TRUE(ordered->insert(1, ""));
    ASSERT_TRUE(delivered.wait_for_count(1));  // the worker goes idle after this delivery
    // From here on neither the soft limit nor the maximum wait releases a held element, so key 3
    // depends on the flush and key 5 on the close.
    ordered->set_blocking(true);
    EXPECT_TRUE(ordered->insert(3, ""));  // held behind the gap until a flush
    EXPECT_EQ(ordered->flush().wait_for(hang_guard), std::future_status::ready);
    EXPECT_EQ(delivered.keys(), (std::vector<long>{1, 3}));
    EXPECT_TRUE(ordered->insert(5, ""));
    // Closing on another thread lets the test limit its duration, well below the hour an unwoken
    // worker would sleep.
    auto closed = std::async(std::launch::async, [&] { ordered.reset(); });
    EXPECT_EQ(closed.wait_for(hang_guard), std::future_status::ready);
    EXPECT_EQ(delivered.keys(), (std::vector<long>{1, 3, 5}));
}

TEST(OrderingExecuter, TheWorkerWakesWhenTheMaximumWaitForAMissingKeyIsOver) {
    recorder delivered;
    patient_executer ordered(delivered.callback());
    ordered.set_soft_limit(10);
    // Nothing is inserted or flushed after key 3, so the worker has to time its own wake-up for
    // the end of these 50 ms.
    ordered.set_max_wait(50ms);
    EXPECT_TRUE(ordered.insert(1, ""));
    ASSERT_TRUE(delivered.wait_for_count(1));
    EXPECT_TRUE(ordered.insert(3, ""));
    ASSERT_TRUE(delivered.wait_for_count(2, hang_guard));
    EXPECT_EQ(delivered.keys(), (std::vector<long>{1, 3}));
}

TEST(OrderingExecuter, AProducerWaitingForRoomWakesTheWorkerToMakeIt) {
    recorder delivered;
    patient_executer ordered(delivered.callback());
    ordered.set_blocking(true);
    ordered.set_hard_limit(1);
    EXPECT_TRUE(ordered.insert(1, ""));
    ASSERT_TRUE(delivered.wait_for_count(1));
    EXPECT_TRUE(ordered.insert(3, ""));  // held behind the gap; the executer is full
    // Key 3 takes the only place and blocking mode keeps it behind the gap. Only the waiting
    // producer can move the worker to deliver it out of line.
    auto producer = std::async(std::launch::async, [&] { return ordered.insert(4, ""); });
    // Asserted, because calling get on a producer that is still waiting would block the test.
    ASSERT_EQ(producer.wait_for(hang_guard), std::future_status::ready);
    EXPECT_TRUE(producer.get());
    ASSERT_TRUE(delivered.wait_for_count(3, hang_guard));  // 4 follows 3 in line
    EXPECT_EQ(delivered.keys(), (std::vector<long>{1, 3, 4}));
}

// Inside the callback, on the worker's own thread, nothing waits for the worker: a flush, and an insert that would
// have to wait for room, are refused with exception_invalid_state, where they would wait for ever.
TEST(OrderingExecuter, InsideTheCallbackAFlushOrAWaitForRoomIsRefused) {
    std::promise<std::vector<bool>> refused;
    hspex_test::gate full;
    // Declared before it is filled, because the callback refers to it. The callback runs only
    // after an insert, and the first insert follows the assignment.
    std::unique_ptr<executer> ordered;
    bool asked = false;
    ordered = std::make_unique<executer>([&](std::pair<long, std::string>&&) {
        // Only the first delivery asks; later ones return at once, since the promise can be set
        // only once.
        if (std::exchange(asked, true)) return;
        // Holds the worker until the test has inserted key 2, so that the executer is full when
        // the insert below is tried.
        full.pass();
        std::vector<bool> answers;
        // std::function gives both calls one type. Their results are dropped, because only the
        // exception counts as a refusal.
        for (auto const& call : std::vector<std::function<void()>>{
                 [&] { (void)ordered->flush(); }, [&] { (void)ordered->insert(5, "waits for room"); }}) {
            try {
                call();
                answers.push_back(false);
            } catch (vexlar::common::exception_invalid_state const&) {
                answers.push_back(true);
            }
        }
        refused.set_value(answers);
    });
    ordered->set_blocking(true);
    ordered->set_hard_limit(1);
    ASSERT_TRUE(ordered->insert(1, "one"));
    // With room for one element, this may have to wait until the worker has taken key 1 out for
    // the callback.
    ASSERT_TRUE(ordered->insert(2, "fills the executer"));
    full.open();
    auto answers = refused.get_future();
    ASSERT_EQ(answers.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answers.get(), (std::vector<bool>{true, true}));
}
