#pragma once
// Where the primary device's data callback hands in its triggers. The callback holds only a weak share of
// it, so a call that is still running, or comes late, after the context has gone finds nothing.
#include "bounded_queue.hpp"

#include "vexlar/acquisition/statistics_calculator.hpp"

#include <atomic>
#include <cstdint>
#include <utility>

namespace vexlar::acquisition {

struct trigger_tuple_t {
    std::uint64_t frame_id = 0;  // 0 announces a lost frame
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

    // Running scripts; the start-up counts as one until the initial scripts have ended, and the shut-down
    // as one for good. Triggers are discarded while it is above 0.
    std::atomic<int> busy{1};
    statistics_calculator statistics;
    bounded_queue<trigger_tuple_t> trigger_queue;
};

}  // namespace vexlar::acquisition
