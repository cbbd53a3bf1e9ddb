/*
 * Exercises the host back end through the public device calls: copies and fills, events,
 * stream-ordered memory, the call trace and injected failures. The host back end must have been
 * chosen before these tests run, since the first use of the device layer fixes it. Trace and
 * injected failure are kept per thread and outlast a test, so each test that arms a failure also
 * makes the call that uses it up.
 */
#include "vexlar/device/device.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vexlar::device {
namespace {

TEST(host_backend, runs_memory_copies_and_fills_in_order) {
    // With another back end the direct reads of device memory further down would not be valid, so
    // the test stops here.
    ASSERT_EQ(active_backend(), backend::host);
    stream_t stream = nullptr;
    ASSERT_EQ(stream_create(&stream), success);
    void* device = nullptr;
    ASSERT_EQ(malloc_device(&device, 4 * sizeof(int)), success);
    std::vector<int> const source{1, 2, 3, 4};
    std::vector<int> target(4);
    EXPECT_EQ(memcpy_async(device, source.data(), 4 * sizeof(int), stream), success);
    EXPECT_EQ(memcpy_async(target.data(), device, 4 * sizeof(int), stream), success);
    EXPECT_EQ(stream_synchronize(stream), success);
    EXPECT_EQ(target, source);
    EXPECT_EQ(memset_async(device, 0, 4 * sizeof(int), stream), success);
    // A host "device" address is ordinary memory and can be read without copying it back.
    EXPECT_EQ(static_cast<int*>(device)[3], 0);
    EXPECT_EQ(free_device(device), success);
    EXPECT_EQ(stream_destroy(stream), success);
}

TEST(host_backend, events_are_distinct_and_a_missing_one_is_an_error) {
    event_t first = nullptr, second = nullptr;
    ASSERT_EQ(event_create(&first), success);
    ASSERT_EQ(event_create(&second), success);
    EXPECT_NE(first, second);
    EXPECT_EQ(event_record(first, nullptr), success);
    EXPECT_EQ(event_synchronize(first), success);
    EXPECT_EQ(stream_wait_event(nullptr, nullptr), error_invalid_resource_handle);
    // The first read returns the recorded error and clears it, which the second read confirms.
    EXPECT_EQ(get_last_error(), error_invalid_resource_handle);
    EXPECT_EQ(get_last_error(), success);
    EXPECT_EQ(event_destroy(first), success);
    EXPECT_EQ(event_destroy(second), success);
}

TEST(host_backend, choosing_it_again_keeps_it) {
    // Returns early instead of throwing, because the back end in use is already the host one.
    EXPECT_NO_THROW(use_host_backend());
    EXPECT_EQ(active_backend(), backend::host);
}

TEST(host_backend, stream_ordered_memory_is_usable_in_stream_order_and_logged) {
    stream_t stream = nullptr;
    ASSERT_EQ(stream_create(&stream), success);
    // Starts after stream_create(), which is not a traced call anyway; the log is emptied here, so
    // only the three calls below can appear in it.
    trace_host_calls(true);
    void* block = nullptr;
    ASSERT_EQ(malloc_async(&block, 2 * sizeof(int), stream), success);
    int const values[2] = {5, 6};
    EXPECT_EQ(memcpy_async(block, values, sizeof(values), stream), success);
    EXPECT_EQ(static_cast<int*>(block)[1], 6);
    EXPECT_EQ(free_async(block, stream), success);
    trace_host_calls(false);
    // Tracing is off by now, but the log is kept until it is switched on again.
    EXPECT_EQ(traced_host_calls(),
              (std::vector<traced_call>{
                  {host_call::malloc_async, stream}, {host_call::memcpy, stream}, {host_call::free_async, stream}}));
    EXPECT_EQ(stream_destroy(stream), success);
}

TEST(host_backend, an_injected_failure_refuses_only_the_next_call_of_its_kind) {
    event_t event = nullptr;
    ASSERT_EQ(event_create(&event), success);
    fail_next_host_call(host_call::event_record, error_launch_failure);
    EXPECT_EQ(stream_wait_event(nullptr, event), success);  // another kind goes through
    EXPECT_EQ(event_record(event, nullptr), error_launch_failure);
    EXPECT_EQ(get_last_error(), error_launch_failure);
    // The failure was spent by the refused call, so the same call now succeeds.
    EXPECT_EQ(event_record(event, nullptr), success);
    EXPECT_EQ(event_destroy(event), success);
}

TEST(host_backend, an_injected_failure_can_let_calls_of_its_kind_pass_first) {
    event_t event = nullptr;
    ASSERT_EQ(event_create(&event), success);
    // The count goes 2, 1, 0 over the two event_record() calls that pass; the third finds 0 and is
    // refused.
    fail_next_host_call(host_call::event_record, error_launch_failure, 2);
    EXPECT_EQ(stream_wait_event(nullptr, event), success);  // another kind is not counted
    EXPECT_EQ(event_record(event, nullptr), success);
    EXPECT_EQ(event_record(event, nullptr), success);
    EXPECT_EQ(event_record(event, nullptr), error_launch_failure);
    EXPECT_EQ(event_record(event, nullptr), success);
    EXPECT_EQ(event_destroy(event), success);
}

}  // namespace
}  // namespace vexlar::device
