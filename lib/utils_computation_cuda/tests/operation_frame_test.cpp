// The frame shared by the pixel operations, seen through the calls they queue on the host back end.
#include "vexlar/common/exceptions.hpp"
#include "vexlar/cuda/computation/convertTo.h"
#include "vexlar/cuda/computation/extractChannels.h"
#include "vexlar/cuda/computation/mergeChannels.h"
#include "vexlar/device/device.hpp"

#include "gpu_arrays.hpp"

#include <gtest/gtest.h>

namespace vexlar::cuda::computation {
namespace {

using namespace hspex_test;
using device::host_call;
using device::traced_call;

// What an operation with a table copied to the device queues when one source is on another stream `from`:
// the work waits for that stream, and that stream then waits for the work.
std::vector<traced_call> ordered_both_ways(cudaStream_t from, cudaStream_t work) {
    // The first event is recorded on `from` ahead of the allocation, the copy and the launch, so
    // these start after whatever `from` had queued before. The second event is recorded once
    // free_async is queued, so `from` also waits for the table to be given back. The comparison
    // goes by position, so the order of this list counts.
    return {{host_call::event_record, from}, {host_call::stream_wait_event, work},
            {host_call::malloc_async, work}, {host_call::memcpy, work},
            {host_call::launch, work},       {host_call::free_async, work},
            {host_call::event_record, work}, {host_call::stream_wait_event, from}};
}

TEST(operation_frame, a_source_on_the_work_stream_takes_no_event) {
    cudaStream_t const stream = new_stream();
    auto const source = gpu_array<float>(1, 2, 2, {1, 2, 3, 4}, stream);
    auto const destination = gpu_array<float>(1, 2, 1, {0, 0}, stream);
    // Both arrays pass through on_device before the log is opened, so that nothing queued for them
    // can mix with the calls of the operation.
    on_device(*source);
    on_device(*destination);
    call_log const log;
    extractChannels(source, destination, {1});
    // A list of one channel needs neither malloc_async nor memcpy, unlike the two-channel list of
    // the next test, and one shared stream needs no event, which leaves the launch alone.
    EXPECT_EQ(log.calls(), (std::vector<traced_call>{{host_call::launch, stream}}));
}

TEST(operation_frame, source_streams_are_ordered_before_the_work_and_wait_for_it_after) {
    cudaStream_t const from = new_stream(), work = new_stream();
    // The log tells streams apart by their handles; with equal handles the expected order would
    // prove nothing.
    ASSERT_NE(from, work);
    auto const source = gpu_array<float>(1, 2, 2, {1, 2, 3, 4}, from);
    auto const destination = gpu_array<float>(1, 2, 2, {0, 0, 0, 0}, work);
    on_device(*source);
    on_device(*destination);
    call_log const log;
    extractChannels(source, destination, {1, 0});
    EXPECT_EQ(log.calls(), ordered_both_ways(from, work));
    // The channels of a pixel lie side by side, so the list {1, 0} turns the pixels {1, 2} and {3,
    // 4} into {2, 1} and {4, 3}.
    EXPECT_EQ(values_of<float>(*destination), (std::vector<float>{2, 1, 4, 3}));
}

TEST(operation_frame, each_merge_source_on_another_stream_is_ordered_both_ways) {
    cudaStream_t const first = new_stream(), work = new_stream();
    auto const a = gpu_array<float>(1, 1, 1, {1}, first);
    auto const b = gpu_array<float>(1, 1, 1, {2}, work);
    auto const destination = gpu_array<float>(1, 1, 2, {0, 0}, work);
    for (auto const& array : {a, b, destination}) on_device(*array);
    call_log const log;
    mergeChannels({a, b}, destination, 10.0f);
    // `b` already lies on the work stream, so the one pair of events before and after the work
    // comes from `a`.
    EXPECT_EQ(log.calls(), ordered_both_ways(first, work));
}

TEST(operation_frame, arrays_in_host_memory_fail_before_anything_is_queued) {
    auto const host = GenericData<float>::create(1, 2, 1, vexlar::data::MemoryFactory::host_args());
    auto const gpu = gpu_array<float>(1, 2, 1, {1, 2});
    on_device(*gpu);
    call_log const log;
    using failure = common::exception_implementation_error;
    // The refusal comes from asking host memory for its stream, so source and destination give the
    // same text.
    std::string const text = "MemoryHostTyped has no cuda stream to get!";
    expect_refused<failure>([&] { extractChannels(gpu, host, {0}); }, text);
    expect_refused<failure>([&] { extractChannels(host, gpu, {0}); }, text);
    expect_refused<failure>([&] { mergeChannels({gpu}, host, 1.0f); }, text);
    expect_refused<failure>([&] { mergeChannels({host}, gpu, 1.0f); }, text);
    EXPECT_TRUE(log.calls().empty());
}

// Each CUDA call of the frame that fails raises and leaves the destination as it was.
class failing_call : public ::testing::TestWithParam<host_call> {};

TEST_P(failing_call, raises_a_cuda_error_and_writes_nothing) {
    // Two streams and a list of two channels are needed here: with one stream no event call is
    // made, and with one channel no table is copied, so the injected failure would never be met.
    auto const source = gpu_array<uint16_t>(1, 2, 2, {1, 2, 3, 4}, new_stream());
    auto const destination = gpu_array<uint16_t>(1, 2, 2, {9, 9, 9, 9}, new_stream());
    on_device(*source);
    on_device(*destination);
    call_log const log;
    device::fail_next_host_call(GetParam(), device::error_launch_failure);
    expect_refused<common::exception_cuda_general_failure>(
        [&] {
            extractChannels(source, destination, {1, 0});
        },
        "CUDA API call error");
    auto const calls = log.calls();
    // For the launch parameter this also relies on a failed call not entering the log.
    bool const launched = std::ranges::any_of(calls, [](auto const& call) { return call.call == host_call::launch; });
    EXPECT_FALSE(launched);
    // A list copied to the device is given back also when the work fails.
    auto const count = [&](host_call kind) { return std::ranges::count(calls, kind, &traced_call::call); };
    // A failure before or in malloc_async gives 0 on both sides; a failure in memcpy or launch
    // must give 1 and 1.
    EXPECT_EQ(count(host_call::malloc_async), count(host_call::free_async));
    EXPECT_EQ(values_of<uint16_t>(*destination), (std::vector<uint16_t>{9, 9, 9, 9}));
}

INSTANTIATE_TEST_SUITE_P(each_call, failing_call,
                         ::testing::Values(host_call::event_record, host_call::stream_wait_event,
                                           host_call::malloc_async, host_call::memcpy, host_call::launch));

TEST(operation_frame, a_failed_conversion_launch_raises) {
    auto const source = gpu_array<float>(1, 1, 1, {1.5f});
    on_device(*source);
    // convertTo is handed no destination, so the exception is what can be checked here.
    device::fail_next_host_call(host_call::launch, device::error_launch_failure);
    expect_refused<common::exception_cuda_general_failure>([&] { convertTo<unsigned char>(source, 1.0f); },
                                                           "CUDA API call error");
}

}  // namespace
}  // namespace vexlar::cuda::computation
