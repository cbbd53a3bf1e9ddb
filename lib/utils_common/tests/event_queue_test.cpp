/*
 * Tests event_queue from registration to delivery: matching by event type, the ids handed out,
 * removal, failing callbacks and overflow. Callbacks run on a different thread from the one that
 * raises events, so each test waits for delivery before it reads what the callbacks recorded. The
 * overflow test controls that thread with a promise and a latch to make the drop predictable.
 */
#include "vexlar/common/event_queue.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/event_delivery.hpp"
#include "hspex_test/fresh_process.hpp"

#include <algorithm>
#include <future>
#include <latch>
#include <limits>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

using namespace vexlar::common;

TEST(EventQueue, EventsReachEveryMatchingCallbackOnce) {
    event_queue queue;
    std::vector<std::uint64_t> dropped_frames;
    int acquisition_calls = 0, component_calls = 0, processing_calls = 0, all_calls = 0;
    unsigned long seen_id = 0;
    // The callback is handed its own registration id, which is compared below with the id returned
    // here.
    auto const dropped_id = queue.register_external_callback<dropped_frame_event>(
        [&](unsigned long id, std::shared_ptr<dropped_frame_event> event) {
            seen_id = id;
            EXPECT_EQ(event->name, "cam");
            EXPECT_TRUE(event->acquisition_context.expired());
            dropped_frames.push_back(event->frame_id);
        });
    queue.register_external_callback<acquisition_event>(
        [&](unsigned long, std::shared_ptr<acquisition_event>) { ++acquisition_calls; });
    queue.register_external_callback<component_event>(
        [&](unsigned long, std::shared_ptr<component_event>) { ++component_calls; });
    queue.register_external_callback<processing_event>(
        [&](unsigned long, std::shared_ptr<processing_event>) { ++processing_calls; });
    queue.register_external_callback<event_base>([&](unsigned long, std::shared_ptr<event_base>) { ++all_calls; });

    queue.raise<dropped_frame_event>("cam", 7);
    queue.raise<dropped_frame_event>("cam", -1);
    // The counters are plain variables written by the callbacks, so they may be read only after
    // this wait.
    ASSERT_TRUE(hspex_test::wait_for_delivery(queue));

    EXPECT_EQ(seen_id, dropped_id);
    // The frame id is unsigned, so -1 arrives as the largest 64-bit value.
    EXPECT_EQ(dropped_frames, (std::vector<std::uint64_t>{7, std::numeric_limits<std::uint64_t>::max()}));
    // A dropped frame event also reaches callbacks registered for acquisition_event and
    // component_event, but not those for processing_event.
    EXPECT_EQ(acquisition_calls, 2);
    EXPECT_EQ(component_calls, 2);
    EXPECT_EQ(processing_calls, 0);
    // One more than the two events raised above: the event_base callback also receives an event
    // that none of the more specific callbacks counts.
    EXPECT_EQ(all_calls, 3);
}

TEST(EventQueue, RegistrationIdsStartAtOneAndAreNeverReused) {
    // The ids are expected to start at 1 on the shared queue, so no earlier test in the process
    // may have registered anything. Removing an id twice, or one that was never issued, has no
    // effect, and the next id is 3 and not a freed 1.
    HSPEX_IN_FRESH_PROCESS({
        auto& queue = vexlar::get_event_queue();
        auto const ignore = [](unsigned long, std::shared_ptr<event_base>) {};
        EXPECT_EQ(queue.register_external_callback<event_base>(ignore), 1u);
        EXPECT_EQ(queue.register_external_callback<event_base>(ignore), 2u);
        queue.unregister_external_callback(1);
        queue.unregister_external_callback(1);
        queue.unregister_external_callback(99);
        EXPECT_EQ(queue.register_external_callback<event_base>(ignore), 3u);
    });
}

TEST(EventQueue, UnregisteredCallbacksAreNotCalled) {
    event_queue queue;
    int self_removing_calls = 0, removed_calls = 0;
    auto const removed = queue.register_external_callback<event_base>(
        [&](unsigned long, std::shared_ptr<event_base>) { ++removed_calls; });
    // Removes itself while it is being called. This must not deadlock, and the second event must
    // no longer reach it.
    queue.register_external_callback<dropped_frame_event>([&](unsigned long id, std::shared_ptr<dropped_frame_event>) {
        ++self_removing_calls;
        queue.unregister_external_callback(id);
    });
    queue.unregister_external_callback(removed);
    queue.raise<dropped_frame_event>("cam", 1);
    queue.raise<dropped_frame_event>("cam", 2);
    ASSERT_TRUE(hspex_test::wait_for_delivery(queue));
    EXPECT_EQ(self_removing_calls, 1);
    EXPECT_EQ(removed_calls, 0);
}

TEST(EventQueue, FailingCallbackDoesNotStopDelivery) {
    event_queue queue;
    hspex_test::scoped_capture capture;
    int calls = 0;
    queue.register_external_callback<dropped_frame_event>([&](unsigned long, std::shared_ptr<dropped_frame_event>) {
        // Throws on the first event alone, so a count of 2 proves that delivery went on and that
        // the callback stayed registered.
        if (++calls == 1) throw std::runtime_error("application fault");
    });
    queue.raise<dropped_frame_event>("cam", 1);
    queue.raise<dropped_frame_event>("cam", 2);
    ASSERT_TRUE(hspex_test::wait_for_delivery(queue));
    EXPECT_EQ(calls, 2);
    auto const texts = capture.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "An event callback failed."), texts.end());
}

TEST(EventQueue, FullQueueDropsTheOldestAndCountsIt) {
    // Room for three waiting events. Event 1 is already with the callback when 2, 3 and 4 fill the
    // queue, so 5 pushes out 2, the oldest, and 1, 3, 4 and 5 are delivered.
    event_queue queue(3);
    hspex_test::scoped_capture capture;
    std::promise<void> first_taken;
    std::latch release(1);
    std::promise<void> last_delivered;
    std::vector<std::uint64_t> delivered;
    queue.register_external_callback<dropped_frame_event>(
        [&](unsigned long, std::shared_ptr<dropped_frame_event> event) {
            delivered.push_back(event->frame_id);
            if (event->frame_id == 1) {
                first_taken.set_value();
                release.wait();  // a slow consumer
            }
            if (event->frame_id == 5) last_delivered.set_value();
        });
    queue.raise<dropped_frame_event>("cam", 1);
    // Without this wait event 1 might still occupy a slot, and the number of drops would depend on
    // timing.
    first_taken.get_future().wait();
    for (int frame = 2; frame <= 5; ++frame) queue.raise<dropped_frame_event>("cam", frame);
    // Read while the callback is still blocked, so no slot can have become free in the meantime.
    EXPECT_EQ(queue.dropped_count(), 1u);
    release.count_down();
    // The promise is fulfilled after event 5 has been recorded, so the vector is complete and no
    // longer written to when it is compared.
    last_delivered.get_future().wait();
    EXPECT_EQ(delivered, (std::vector<std::uint64_t>{1, 3, 4, 5}));
    auto const texts = capture.texts();
    EXPECT_NE(std::find(texts.begin(), texts.end(), "Event queue full: 1 events dropped."), texts.end());
}
