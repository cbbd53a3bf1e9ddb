#include "bounded_queue.hpp"

#include "hspex_test/gate.hpp"

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::acquisition {
namespace {

using namespace std::chrono_literals;
using clock = std::chrono::steady_clock;

TEST(BoundedQueue, WaitsForAnEntryUntilItsDeadline) {
    bounded_queue<int> queue(3);
    EXPECT_EQ(queue.pop_until(clock::now() + 20ms), std::nullopt);
    hspex_test::gate waiting;
    std::thread producer([&] {
        waiting.pass();
        ASSERT_TRUE(queue.push(4));
    });
    auto taken = std::async(std::launch::async, [&] { return queue.pop_until(clock::now() + 60s); });
    waiting.open();
    EXPECT_EQ(taken.get(), 4);
    producer.join();
}

TEST(BoundedQueue, KeepsTheOldestEntriesWhenItsLimitShrinksAndCountsTheOthers) {
    bounded_queue<int> queue;
    for (int entry : {1, 2, 3}) EXPECT_TRUE(queue.push(entry));
    queue.set_limit(1);
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(queue.dropped(), 2u);
    EXPECT_FALSE(queue.push(4));
    EXPECT_EQ(queue.dropped(), 3u);
    queue.set_limit(0);
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.dropped(), 4u);
    queue.set_limit(5);
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_TRUE(queue.push(5));
    queue.clear();
    EXPECT_EQ(queue.dropped(), 4u) << "emptied, not lost";
    EXPECT_EQ(queue.pop_until(clock::now()), std::nullopt);
}

TEST(BoundedQueue, ClosingWakesEveryWaiterAtOnceAndRefusesEntries) {
    bounded_queue<int> queue(1);
    ASSERT_TRUE(queue.push(1));
    // One waiter for room in the full queue, one for an entry in a second, empty one.
    bounded_queue<int> empty(1);
    auto room = std::async(std::launch::async, [&] { return queue.wait_for_room(); });
    auto timed_room = std::async(std::launch::async, [&] { return queue.wait_for_room_until(clock::now() + 60s); });
    auto entry = std::async(std::launch::async, [&] { return empty.pop_until(clock::now() + 60s); });
    EXPECT_EQ(room.wait_for(20ms), std::future_status::timeout);
    auto const closing = clock::now();
    queue.close();
    empty.close();
    EXPECT_FALSE(room.get());
    EXPECT_FALSE(timed_room.get());
    EXPECT_EQ(entry.get(), std::nullopt);
    EXPECT_LT(clock::now() - closing, 10s);
    EXPECT_FALSE(queue.push(2));
    EXPECT_EQ(queue.size(), 0u);
    EXPECT_EQ(queue.pop_until(clock::now() + 60s), std::nullopt) << "a closed queue waits for nothing";
}

TEST(BoundedQueue, WaitingForRoomEndsAtTheDeadlineOrWhenAnEntryGoes) {
    bounded_queue<int> queue(1);
    EXPECT_TRUE(queue.wait_for_room_until(clock::now()));
    ASSERT_TRUE(queue.push(1));
    EXPECT_FALSE(queue.wait_for_room_until(clock::now() + 10ms));
    auto room = std::async(std::launch::async, [&] { return queue.wait_for_room(); });
    EXPECT_EQ(queue.pop_until(clock::now()), 1);
    EXPECT_TRUE(room.get());
    // A higher limit makes room as well.
    ASSERT_TRUE(queue.push(2));
    auto raised = std::async(std::launch::async, [&] { return queue.wait_for_room_until(clock::now() + 60s); });
    queue.set_limit(2);
    EXPECT_TRUE(raised.get());
}

// A tiny queue and a slow consumer: a producer that drops on a full queue loses exactly what the consumer did
// not take, and one that waits for room loses nothing.
TEST(BoundedQueue, TinyQueueAndSlowConsumer) {
    constexpr int entries = 200;
    for (bool const waits : {false, true}) {
        bounded_queue<int> queue(2);
        hspex_test::gate produced;
        std::vector<int> taken;
        std::thread consumer([&] {
            // Slow: it starts only once the producer has offered every entry, or, for the waiting producer,
            // takes one at a time while the producer blocks.
            if (!waits) produced.pass();
            while (auto next = queue.pop_until(clock::now() + (waits ? 60s : 0s))) {
                taken.push_back(*next);
                if (waits && *next == entries - 1) break;
            }
        });
        int refused = 0;
        for (int entry = 0; entry < entries; ++entry) {
            if (waits) {
                ASSERT_TRUE(queue.wait_for_room());
            }
            if (!queue.push(entry)) ++refused;
        }
        produced.open();
        consumer.join();
        if (waits) {
            EXPECT_EQ(refused, 0);
            EXPECT_EQ(taken.size(), static_cast<std::size_t>(entries));
            EXPECT_EQ(queue.dropped(), 0u);
        } else {
            EXPECT_EQ(taken, (std::vector<int>{0, 1})) << "the queued ones stay, the arriving ones go";
            EXPECT_EQ(refused, entries - 2);
            EXPECT_EQ(queue.dropped(), static_cast<std::uint64_t>(entries - 2));
        }
    }
}

}  // namespace
}  // namespace vexlar::acquisition
