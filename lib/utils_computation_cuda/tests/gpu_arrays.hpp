#pragma once
// Arrays in CUDA-optimised memory for the tests, which run on the device layer's host back end: device
// blocks are host memory there, but streams, events and the mirror between host and device copies work
// as on a GPU.
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/cuda/data/CudaStreamPool.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/device/device.hpp"

#include "hspex_test/refusal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hspex_test {

using vexlar::data::GenericData;
using vexlar::data::IGenericData;

// rows × columns × channels elements in kind-2 memory, filled with `values` on the host.
template <class T>
std::shared_ptr<GenericData<T>> gpu_array(uint64_t rows, uint64_t columns, uint64_t channels,
                                          std::vector<T> const& values, std::optional<cudaStream_t> stream = {}) {
    auto array = GenericData<T>::create(rows, columns, channels, {2, true, stream, false});
    EXPECT_EQ(array->getMemoryType(), 2);
    EXPECT_EQ(values.size(), array->length());
    // An empty list has no data pointer to copy from: memcpy of a null source is undefined even for 0 bytes.
    std::copy(values.begin(), values.end(), static_cast<T*>(array->getMemory()->get_mutable()));
    return array;
}

// A column of one-channel pixels.
template <class T>
std::shared_ptr<GenericData<T>> gpu_column(std::vector<T> const& values, std::optional<cudaStream_t> stream = {}) {
    return gpu_array<T>(values.size(), 1, 1, values, stream);
}

// The elements as the host sees them (after the work queued on the array's stream).
template <class T>
std::vector<T> values_of(IGenericData const& array) {
    auto const* first = static_cast<T const*>(array.get_const_anonymous());
    return {first, first + array.length()};
}

// Moves the contents to the device beforehand, so that an operation's own device accesses queue nothing.
inline void on_device(IGenericData const& array) { array.getMemory()->get_const_device(); }

// Logs the host back end's calls made while it lives.
struct call_log {
    call_log() { vexlar::device::trace_host_calls(true); }
    ~call_log() { vexlar::device::trace_host_calls(false); }
    call_log(call_log const&) = delete;
    call_log& operator=(call_log const&) = delete;
    std::vector<vexlar::device::traced_call> calls() const { return vexlar::device::traced_host_calls(); }
    // How many calls of `kind` were logged (a failing call is not).
    std::size_t count(vexlar::device::host_call kind) const {
        return static_cast<std::size_t>(std::ranges::count(calls(), kind, &vexlar::device::traced_call::call));
    }
};

// The calls of an operation whose source is on another stream `from`: the work stream waits for `from`, the
// `queued` calls run on the work stream, then `from` waits for the work.
inline std::vector<vexlar::device::traced_call> waiting_both_ways(
    cudaStream_t from, cudaStream_t work, std::initializer_list<vexlar::device::host_call> queued) {
    using vexlar::device::host_call;
    std::vector<vexlar::device::traced_call> calls{{host_call::event_record, from},
                                                   {host_call::stream_wait_event, work}};
    for (host_call const call : queued) calls.push_back({call, work});
    calls.push_back({host_call::event_record, work});
    calls.push_back({host_call::stream_wait_event, from});
    return calls;
}

// Makes the next `failing` host call fail and expects `call` to raise the CUDA error and give back every
// device block it took.
template <class Call>
void expect_failing_call_raises(vexlar::device::host_call failing, Call&& call) {
    using vexlar::device::host_call;
    call_log const log;
    vexlar::device::fail_next_host_call(failing, vexlar::device::error_launch_failure);
    expect_refused<vexlar::common::exception_cuda_general_failure>(std::forward<Call>(call), "CUDA API call error");
    EXPECT_EQ(log.count(host_call::malloc_async), log.count(host_call::free_async));
}

// The special values the tables of elements are written with.
inline constexpr float float_nan = std::numeric_limits<float>::quiet_NaN();
inline constexpr float float_inf = std::numeric_limits<float>::infinity();
inline constexpr double double_nan = std::numeric_limits<double>::quiet_NaN();
inline constexpr double double_inf = std::numeric_limits<double>::infinity();

inline cudaStream_t new_stream() { return vexlar::cuda::data::CudaStreamPool::getInstance().next(); }

}  // namespace hspex_test
