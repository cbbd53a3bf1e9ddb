/*
 * Drives the host and device mirror, the managed block and the stream and event pools through
 * their public calls, checking the bytes and which side counts as current after each step. The
 * parameterized cases run twice, with pinned and with ordinary host memory. The pools are shared
 * by the whole process, so the event tests give back what they take.
 */
#include "vexlar/cuda/data/CudaEventPool.h"
#include "vexlar/cuda/data/CudaStreamPool.h"
#include "vexlar/cuda/data/MemoryCudaManaged.h"
#include "vexlar/cuda/data/MemoryCudaOptimized.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

// These run on the device layer's host back end: device blocks are host memory, but every transition
// of the mirror goes through the same code as on a GPU.
namespace vexlar::cuda::data {
namespace {

std::vector<uint8_t> bytes_of(void const* data, std::size_t size) {
    return {static_cast<uint8_t const*>(data), static_cast<uint8_t const*>(data) + size};
}

// Pinned host copies take the copy kernel, others the runtime's copies.
class mirrored_memory : public ::testing::TestWithParam<bool> {};

TEST_P(mirrored_memory, written_on_the_device_read_on_the_host_and_freed_keeps_its_values) {
    // Zeroing is requested but nothing is allocated yet, so neither side is current.
    MemoryCudaOptimized memory(16, GetParam(), std::nullopt, true);
    EXPECT_FALSE(memory.is_on_host());
    EXPECT_FALSE(memory.is_on_device());

    auto* device = static_cast<uint8_t*>(memory.get_mutable_device());
    EXPECT_EQ(bytes_of(device, 16), std::vector<uint8_t>(16, 0));  // the zero fill went to the device
    EXPECT_TRUE(memory.is_on_device());
    // Handing out a writable device pointer drops the host copy.
    EXPECT_FALSE(memory.is_on_host());
    std::memset(device, 7, 16);

    // get_const has to allocate a new host copy and download the sevens; afterwards both sides are
    // current.
    EXPECT_EQ(bytes_of(memory.get_const(), 16), std::vector<uint8_t>(16, 7));
    EXPECT_TRUE(memory.is_on_host());
    EXPECT_TRUE(memory.is_on_device());

    memory.freeGpu(false);
    EXPECT_FALSE(memory.is_on_device());
    EXPECT_EQ(bytes_of(memory.get_const(), 16), std::vector<uint8_t>(16, 7));
}

TEST_P(mirrored_memory, host_writes_are_uploaded_at_the_next_device_use) {
    MemoryCudaOptimized memory(8, GetParam(), std::nullopt, false);
    std::memset(memory.get_mutable(), 3, 8);
    EXPECT_FALSE(memory.is_on_device());
    EXPECT_EQ(bytes_of(memory.get_const_device(), 8), std::vector<uint8_t>(8, 3));
    EXPECT_TRUE(memory.is_on_host());  // reading on the device leaves the host copy valid

    std::memset(memory.get_mutable(), 4, 8);
    EXPECT_FALSE(memory.is_on_device());
    // synchronize queues the upload and marks the device copy current at once, so get_const_device
    // below finds nothing left to copy.
    memory.synchronize(false);
    EXPECT_TRUE(memory.is_on_device());
    EXPECT_EQ(bytes_of(memory.get_const_device(), 8), std::vector<uint8_t>(8, 4));
}

TEST_P(mirrored_memory, freeing_the_device_copy_first_saves_the_only_current_bytes) {
    MemoryCudaOptimized memory(4, GetParam(), std::nullopt, false);
    // With no zero fill and no host copy, the nines exist only on the device, and freeGpu must
    // download them before it gives up the block.
    std::memset(memory.get_mutable_device(), 9, 4);
    memory.freeGpu(true);
    EXPECT_EQ(bytes_of(memory.get_const(), 4), std::vector<uint8_t>(4, 9));
}

INSTANTIATE_TEST_SUITE_P(pinned_or_not, mirrored_memory, ::testing::Bool());

TEST(mirrored_memory_streams, a_given_stream_is_kept_and_a_recycled_block_lends_its_stream) {
    cudaStream_t const given = CudaStreamPool::getInstance().next();
    MemoryCudaOptimized const with_stream(32, false, given, false);
    EXPECT_EQ(with_stream.get_cuda_stream(), given);

    cudaStream_t first = nullptr;
    {
        // Leaving the inner scope returns the block to the pool; the next request for 4099 bytes
        // is expected to get it back along with its stream.
        MemoryCudaOptimized const released(4099, false, std::nullopt, false);
        first = released.get_cuda_stream();
        EXPECT_NE(first, nullptr);
    }
    MemoryCudaOptimized const reusing(4099, false, std::nullopt, false);
    EXPECT_EQ(reusing.get_cuda_stream(), first);
}

TEST(wait_for_stream, orders_two_streams_and_gives_the_event_back) {
    auto& streams = CudaStreamPool::getInstance();
    cudaStream_t const one = streams.next(), other = streams.next();
    ASSERT_NE(one, other);
    EXPECT_NO_THROW(MemoryCudaOptimized::wait_for_stream(one, one));
    EXPECT_NO_THROW(MemoryCudaOptimized::wait_for_stream(one, other));
    auto& events = CudaEventPool::getInstance();
    // Lets events released earlier, such as the one used between the two streams, become free
    // first, so that the comparison below starts from a settled pool.
    events.wait_for_recycling();
    cudaEvent_t const handed_out = events.getEvent();
    events.releaseEvent(handed_out);
    events.wait_for_recycling();
    EXPECT_EQ(events.getEvent(), handed_out);  // the released event came back free
    events.releaseEvent(handed_out);
}

TEST(event_pool, hands_out_distinct_events_and_recycles_them_from_many_threads) {
    auto& events = CudaEventPool::getInstance();
    std::vector<cudaEvent_t> taken(8);
    for (auto& event : taken) event = events.getEvent();
    // Sorting makes duplicates neighbours, as std::unique needs, and lets the second set be
    // compared without regard to order.
    std::sort(taken.begin(), taken.end());
    EXPECT_EQ(std::unique(taken.begin(), taken.end()), taken.end());
    std::vector<std::thread> releasers;
    for (auto const event : taken) releasers.emplace_back([&events, event] { events.releaseEvent(event); });
    for (auto& releaser : releasers) releaser.join();
    events.wait_for_recycling();
    std::vector<cudaEvent_t> again(8);
    for (auto& event : again) event = events.getEvent();
    std::sort(again.begin(), again.end());
    // The same eight handles must return, in whatever order the threads released them.
    EXPECT_EQ(again, taken);
    for (auto const event : again) events.releaseEvent(event);
}

TEST(managed_memory, is_one_address_for_host_and_device) {
    MemoryCudaManaged memory(12, std::nullopt, true);
    EXPECT_EQ(memory.get_const(), memory.get_const_device());
    EXPECT_EQ(bytes_of(memory.get_const(), 12), std::vector<uint8_t>(12, 0));
    // No stream was given, so this first request draws one from the stream pool.
    EXPECT_NE(memory.get_cuda_stream(), nullptr);
    EXPECT_EQ(memory.get_type(), 1);
}

TEST(managed_memory, concurrent_first_stream_requests_get_one_stream) {
    MemoryCudaManaged const memory(4, std::nullopt, false);
    std::vector<cudaStream_t> seen(8, nullptr);
    std::vector<std::thread> askers;
    // Eight threads may make the first request at once; each writes only its own element, so the
    // vector needs no lock.
    for (auto& each : seen) askers.emplace_back([&memory, &each] { each = memory.get_cuda_stream(); });
    for (auto& asker : askers) asker.join();
    EXPECT_NE(seen.front(), nullptr);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), seen.front()), static_cast<std::ptrdiff_t>(seen.size()));
}

}  // namespace
}  // namespace vexlar::cuda::data
