#pragma once
// Waiting on the futures of setting changes while the live context may be stopping.
#include "vexlar/common/relayed.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <vector>

namespace vexlar::acquisition {

// How long a waiting thread may miss that its context stops.
inline constexpr std::chrono::milliseconds stop_slice{10};

// Waits for `future` in slices, checking `stop` before each; false when `stop` was seen first.
template <class Future>
bool wait_unless_stopped(Future const& future, std::atomic<bool> const& stop) {
    while (!stop.load()) {
        if (future.wait_for(stop_slice) == std::future_status::ready) return true;
    }
    return false;
}

// What the devices made of one change: superseded at a device, and the errors in device order.
struct device_outcome {
    bool overwritten = false;
    std::vector<std::exception_ptr> errors;
};

// Awaits every device's future in order, logging each error as it comes; nothing once `stop` was seen.
std::optional<device_outcome>
await_devices(std::vector<std::shared_future<common::relayed_types::update_status>> const& futures,
              std::atomic<bool> const& stop);

}  // namespace vexlar::acquisition
