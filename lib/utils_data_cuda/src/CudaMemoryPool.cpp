/*
 * Hands out device and pinned host memory, preferring an idle block of exactly the requested size
 * over a new allocation. Released blocks join the end of an idle list, and those at its front are
 * freed once the list exceeds its budget. Device blocks also carry a stream, which allocate uses
 * to order the next user after the previous one. One mutex guards both lists; blocks are taken off
 * under it and given to the driver after it is unlocked, so slow frees do not hold up other
 * threads.
 */
#include "vexlar/cuda/data/CudaMemoryPool.h"

#include "settings_or_default.hpp"
#include "vexlar/common/exception_handler.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/threads/mutex.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/settings_keys.hpp"
#include "vexlar/cuda/data/CudaStreamPool.h"
#include "vexlar/cuda/data/MemoryCudaOptimized.h"
#include "vexlar/device/check.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <list>
#include <mutex>

namespace vexlar::cuda::data {
namespace {

// Decimal gigabytes, not 2^30 bytes.
constexpr double gigabyte = 1e9;

struct idle_block {
    void* address;
    std::size_t bytes;
    cudaStream_t stream;  // device blocks: the stream of the memory that released it
};

// Idle blocks, oldest first, with the room they may take up.
struct idle_list {
    std::list<idle_block> blocks;
    std::size_t idle_bytes = 0;
    std::size_t budget = 0;

    // Only an equal size matches: an idle block of 100 bytes does not serve a request for 64.
    // Among equals the one idle longest is taken, as the search starts at the old end.
    std::optional<idle_block> take(std::size_t bytes) {
        auto found = std::find_if(blocks.begin(), blocks.end(),
                                  [bytes](idle_block const& block) { return block.bytes == bytes; });
        if (found == blocks.end()) return std::nullopt;
        // Copied first, because erasing the element invalidates the iterator.
        idle_block const block = *found;
        blocks.erase(found);
        idle_bytes -= block.bytes;
        return block;
    }

    // Adds a block and hands back the oldest ones that no longer fit the budget.
    std::list<idle_block> put(idle_block block) {
        blocks.push_back(block);
        idle_bytes += block.bytes;
        std::list<idle_block> evicted;
        // With a budget of 100 and idle blocks of 60 and 30, adding 50 makes 140; the 60 goes and
        // 80 stay. A block larger than the whole budget pushes out everything, itself included.
        while (idle_bytes > budget && !blocks.empty()) {
            idle_bytes -= blocks.front().bytes;
            // Moves the list node itself, so evicting allocates nothing.
            evicted.splice(evicted.end(), blocks, blocks.begin());
        }
        return evicted;
    }

    std::list<idle_block> take_all() {
        idle_bytes = 0;
        return std::move(blocks);
    }
};

using budget_keys = common::key_default<std::string_view, double>;

// `ratio` of `total` within [minimum, maximum] GB, all three from the settings.
std::size_t clamped_budget(double total, budget_keys const& ratio, budget_keys const& minimum_gb,
                           budget_keys const& maximum_gb) {
    auto const read = [](budget_keys const& key) { return settings_or_default(key); };
    double const lowest = read(minimum_gb) * gigabyte;
    // std::clamp needs its lower bound not to exceed the upper one, so a maximum set below the
    // minimum is raised to it.
    double const highest = std::max(lowest, read(maximum_gb) * gigabyte);
    // At a ratio of 0.8 within 1.5 to 7.5 GB, a 24 GB device gives 19.2 and is cut to 7.5 GB,
    // while a total of 0 gives 1.5 GB.
    return static_cast<std::size_t>(std::clamp(total * read(ratio), lowest, highest));
}

void free_device_blocks(std::list<idle_block> const& blocks) {
    for (auto const& block : blocks) HSPEX_CUDA_CHECK(device::free_device(block.address));
}

void free_host_blocks(std::list<idle_block> const& blocks) {
    for (auto const& block : blocks) HSPEX_CUDA_CHECK(device::free_pinned(block.address));
}

}  // namespace

struct CudaMemoryPool::impl {
    threads::mutex mutex;
    idle_list device_blocks;
    idle_list host_blocks;
};

CudaMemoryPool& CudaMemoryPool::getInstance() {
    // Immortal: library threads use it while the process exits.
    static threads::immortal<CudaMemoryPool> pool;
    return *pool;
}

CudaMemoryPool::CudaMemoryPool() : state(std::make_unique<impl>()) {
    using namespace common::literals_settings_file;
    std::size_t free_bytes = 0, total_bytes = 0;
    // A failed query is tolerated: if it leaves the total at 0, the budget becomes the configured
    // minimum.
    if (device::mem_get_info(&free_bytes, &total_bytes) != device::success) device::get_last_error();
    double const physical = static_cast<double>(sysconf(_SC_PHYS_PAGES)) * static_cast<double>(sysconf(_SC_PAGESIZE));
    // Both budgets are fixed here; settings changed later do not affect a pool that already
    // exists.
    state->device_blocks.budget = clamped_budget(static_cast<double>(total_bytes), cuda_device_memory_auto_ratio,
                                                 cuda_device_memory_minimum_gb, cuda_device_memory_maximum_gb);
    state->host_blocks.budget =
        clamped_budget(physical, cuda_host_memory_auto_ratio, cuda_host_memory_minimum_gb, cuda_host_memory_maximum_gb);
}

CudaMemoryPool::~CudaMemoryPool() {
    // An exception leaving a destructor would end the process, so a failed free is only logged.
    try {
        free_idle();
    } catch (...) {
        common::exception_handler("Freeing the idle CUDA memory blocks failed.", common::level::error, false);
    }
}

void* CudaMemoryPool::allocate(std::size_t bytes, std::optional<cudaStream_t>& stream) {
    std::optional<idle_block> recycled;
    {
        std::lock_guard lock(state->mutex);
        // Once taken off the list the block belongs to this call alone, and the rest needs no
        // lock.
        recycled = state->device_blocks.take(bytes);
    }
    if (recycled) {
        // Taking over the old stream needs no event, because work on one stream runs in order. A
        // caller with its own stream has that stream wait for the old one instead.
        if (!stream)
            stream = recycled->stream;
        else
            MemoryCudaOptimized::wait_for_stream(*stream, recycled->stream);
        return recycled->address;
    }
    std::size_t free_bytes = 0, total_bytes = 0;
    HSPEX_CUDA_CHECK(device::mem_get_info(&free_bytes, &total_bytes));
    if (free_bytes < bytes) {
        // Idle blocks count as used memory for the driver, so they are given back before the
        // request is refused. free_idle locks the mutex itself and must not be called with it
        // held. The figures are then read again.
        free_idle();
        HSPEX_CUDA_CHECK(device::mem_get_info(&free_bytes, &total_bytes));
    }
    if (free_bytes < bytes) {
        log_error(format_t(translate("Not enough free VRAM left on CUDA device. Can't allocate {1} more bytes.")) %
                      to_wstr(std::to_string(bytes)),
                  "hspex_libs");
        throw common::exception_cuda_memory_failure(translate("CUDA memory management error / not enough GPU memory"),
                                                    1);
    }
    void* address = nullptr;
    HSPEX_CUDA_CHECK(device::malloc_device(&address, bytes));
    // Chosen only after the allocation succeeded, so a failure leaves the caller's stream unset.
    if (!stream) stream = CudaStreamPool::getInstance().next();
    return address;
}

// `bytes` must be the size given to allocate: it is used for both matching later requests and the
// budget count.
void CudaMemoryPool::release(void* block, std::size_t bytes, cudaStream_t stream) {
    std::list<idle_block> evicted;
    {
        std::lock_guard lock(state->mutex);
        evicted = state->device_blocks.put({block, bytes, stream});
    }
    // May include the block just released, when it alone exceeds the budget.
    free_device_blocks(evicted);
}

void* CudaMemoryPool::allocate_host(std::size_t bytes) {
    {
        std::lock_guard lock(state->mutex);
        // Host blocks are handed out again without any wait, so whoever releases one must first
        // have finished the device copies that use it.
        if (auto recycled = state->host_blocks.take(bytes)) return recycled->address;
    }
    void* address = nullptr;
    HSPEX_CUDA_CHECK(device::malloc_pinned(&address, bytes));
    return address;
}

void CudaMemoryPool::release_host(void* block, std::size_t bytes) {
    std::list<idle_block> evicted;
    {
        std::lock_guard lock(state->mutex);
        evicted = state->host_blocks.put({block, bytes, nullptr});
    }
    free_host_blocks(evicted);
}

// Blocks still in use are on neither list and stay untouched.
void CudaMemoryPool::free_idle() {
    std::list<idle_block> device_blocks, host_blocks;
    {
        std::lock_guard lock(state->mutex);
        device_blocks = state->device_blocks.take_all();
        host_blocks = state->host_blocks.take_all();
    }
    free_device_blocks(device_blocks);
    free_host_blocks(host_blocks);
}

}  // namespace vexlar::cuda::data
