#pragma once
// How a worker's result leaves through the C interface: its measurement and its views become new handles,
// its status a C status with its message.
#include "stores.hpp"

#include "vexlar/worker/worker.hpp"

#include <memory>

namespace vexlar::sdk {

// The stores a result goes into, taken before the result is: null for an output the caller does not give.
// Raises once shut-down has released a store that a given output needs.
struct result_stores {
    std::shared_ptr<vault<std::shared_ptr<data::Measurement>>> measurements;
    std::shared_ptr<vault<userplugin::return_t>> views;
};
result_stores stores_for(int const* measurement, int const* view);

// Writes the handles of the result's measurement (stamped and traced first) and of its views to the outputs
// given (0 when it has none) and returns the C status of its status. Status 0 leaves the last error as it
// was; every other status leaves its message.
int hand_out(processing::Worker::workerItem& result, result_stores const& stores, int* measurement, int* view);

}  // namespace vexlar::sdk
