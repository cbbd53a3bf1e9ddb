#pragma once
// Waiting on the futures of setting changes while the live context may be stopping, and ending a change with
// what its parts made of it.
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/relayed.hpp"
#include "vexlar/threads/future.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <utility>
#include <vector>

namespace vexlar::acquisition {

// How long a waiting thread may miss that its context stops.
inline constexpr std::chrono::milliseconds stop_slice{10};

// Waits for `future` in slices, checking `stop` before each; false when `stop` was seen first. The futures come
// from the devices' settings, which offer no hook that could also wake the wait at the stop, hence the slices.
template <class Future>
bool wait_unless_stopped(Future const& future, std::atomic<bool> const& stop) {
    while (!stop.load()) {
        if (threads::wait_result_for(future, stop_slice) == std::future_status::ready) return true;
    }
    return false;
}

// What the devices made of one change: superseded at a device, and the errors in device order.
struct device_outcome {
    bool overwritten = false;
    std::vector<std::exception_ptr> errors;
};

// Awaits every device's future in order, logging each error as it comes; nothing once `stop` was seen.
std::optional<device_outcome> await_devices(
    std::vector<std::shared_future<common::relayed_types::update_status>> const& futures,
    std::atomic<bool> const& stop);

// Ends the pending `change` (nothing when none is pending): with every error gathered, in one exception_vector;
// else as overwritten when a part of it was; else done.
template <class T>
void end_change(common::relayed<T>& change, std::vector<std::exception_ptr> errors, bool overwritten) {
    if (!change.pending) return;
    if (!errors.empty()) {
        change.set_exception(std::make_exception_ptr(common::exception_vector(std::move(errors), 1)));
    } else if (overwritten) {
        change.pending = false;
        change.promise.set_value(common::relayed_types::update_status::overwritten);
    } else {
        change.set_done();
    }
}

}  // namespace vexlar::acquisition
