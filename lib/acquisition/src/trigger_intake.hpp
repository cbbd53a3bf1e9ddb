#pragma once
// Where the primary device's data callback hands in its triggers. The callback holds only a weak share of
// it, so a call that is still running, or comes late, after the context has gone finds nothing.
#include "bounded_queue.hpp"

#include "vexlar/acquisition/statistics_calculator.hpp"
#include "vexlar/threads/mutex.hpp"

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace vexlar::acquisition {

struct trigger_tuple_t {
    std::uint64_t frame_id = 0;   // 0 announces a lost frame
    double integration_time = 0;  // milliseconds, as the driver reports it
};

// Safe to use from any thread.
class trigger_intake {
public:
    explicit trigger_intake(statistics_calculator::now_fn now = &statistics_calculator::clock::now)
        : statistics(std::move(now)) {}

    // On the driver's thread: queues the trigger, or, while a script runs, discards it and restarts the
    // statistics. No device call, so the driver's thread returns at once.
    void primary_trigger_callback(std::uint64_t frame_id, double integration_time);

    // The primary's frame ids of the triggers lost to a full queue whose turn has come, oldest first: a
    // lost trigger's turn comes once the coordinator has taken the `taken` triggers queued before it, or
    // when the queue is empty.
    std::vector<std::uint64_t> take_lost(std::uint64_t taken);

    // Running scripts; the start-up counts as one until the initial scripts have ended, and the shut-down
    // as one for good. Triggers are discarded while it is above 0.
    std::atomic<int> busy{1};
    statistics_calculator statistics;
    bounded_queue<trigger_tuple_t> trigger_queue;

private:
    struct lost_trigger {
        std::uint64_t frame_id;
        std::uint64_t queued_before;  // triggers accepted before it was lost
    };
    threads::mutex lost_mutex;  // pairs `accepted` with the queue's content
    std::uint64_t accepted = 0;
    std::deque<lost_trigger> lost;
};

}  // namespace vexlar::acquisition
