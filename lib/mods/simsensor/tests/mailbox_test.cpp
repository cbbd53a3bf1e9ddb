/*
 * Exercises a bounded queue: posting to a full one drops the oldest entry and counts it, and a
 * poll waits up to its timeout for an entry and returns an empty result if none comes.
 */
#include "vexlar/mods/simsensor/mailbox.hpp"

#include <future>
#include <string>

#include <gtest/gtest.h>

namespace simsensor = vexlar::mods::simsensor;
using std::chrono::milliseconds;

// A tiny mailbox with a consumer that polls only after three posts: the oldest go, newest stays.
TEST(Mailbox, AFullMailboxDropsTheOldestAndCountsIt) {
    simsensor::mailbox<int> events(2);
    events.post(1);
    events.post(2);
    events.post(3);
    EXPECT_EQ(events.dropped(), 1u);
    EXPECT_EQ(events.poll(milliseconds(0)), 2);
    EXPECT_EQ(events.poll(milliseconds(0)), 3);
    EXPECT_FALSE(events.poll(milliseconds(1)));
}

TEST(Mailbox, APollWaitsForAnEventPostedMeanwhile) {
    simsensor::mailbox<std::string> events(1);
    std::promise<void> polling;
    auto poller = std::async(std::launch::async, [&] {
        polling.set_value();
        // The minute is only an upper limit; the post ends the wait early.
        return events.poll(milliseconds(60'000));
    });
    // This shows that the poller thread has started, not that it already waits in poll(). The test
    // holds either way, since an event posted first stays in the mailbox.
    polling.get_future().wait();
    events.post("TriggerSkipped");
    EXPECT_EQ(poller.get(), "TriggerSkipped");
    EXPECT_EQ(events.dropped(), 0u);
}
