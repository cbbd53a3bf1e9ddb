#include "vexlar/device/device.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace vexlar::device {
namespace {

TEST(host_backend, runs_memory_copies_and_fills_in_order) {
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
    EXPECT_EQ(get_last_error(), error_invalid_resource_handle);
    EXPECT_EQ(get_last_error(), success);
    EXPECT_EQ(event_destroy(first), success);
    EXPECT_EQ(event_destroy(second), success);
}

TEST(host_backend, choosing_it_again_keeps_it) {
    EXPECT_NO_THROW(use_host_backend());
    EXPECT_EQ(active_backend(), backend::host);
}

}  // namespace
}  // namespace vexlar::device
