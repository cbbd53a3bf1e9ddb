#pragma once
// Smoothed frame period and share of delivered device frames of an acquisition, logged at most every 10 s.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include "vexlar/threads/mutex.hpp"

namespace vexlar::acquisition {

// Safe to use from any thread: the driver's callback thread resets it while the frame coordinator feeds it.
class statistics_calculator {
public:
    using clock = std::chrono::steady_clock;
    using now_fn = std::function<clock::time_point()>;

    // Share 1.0, period 1000 ms; the log interval starts now.
    explicit statistics_calculator(now_fn now = &clock::now);

    // One measurement's share of delivered device frames and its frames per measurement (0 counts as 1).
    void display_fps(double delivered, unsigned averaging);
    // Back to share 1.0 and period 1000 ms; the time of the last log line stays.
    void reset();

    double delivered_share() const;
    double frame_period_ms() const;

private:
    now_fn now;
    mutable threads::mutex mutex;
    double share = 1.0;
    double period_ms = 1000.0;
    clock::time_point last_update;
    std::int64_t const log_interval_ms = 10000;
    clock::time_point last_log;
};

}  // namespace vexlar::acquisition
