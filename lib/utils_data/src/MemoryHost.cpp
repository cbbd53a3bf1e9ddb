/*
 * Implements host-side buffers that differ in who owns the bytes: the object itself, a shared pool
 * that recycles blocks, or someone else. The common base keeps the pointer and size and throws
 * whenever a device pointer or CUDA stream is asked for. A pooled buffer takes its block on
 * construction and hands it back on destruction, which saves repeated allocations of equal sizes.
 */
#include "vexlar/data/MemoryHost.h"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/immortal.hpp"
#include "vexlar/threads/mutex.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <mutex>
#include <utility>

namespace vexlar::data {

MemoryHost::MemoryHost(void* data, std::size_t bytes, char const* no_device_text)
    : data(data), bytes(bytes), no_device_text(no_device_text) {}

void const* MemoryHost::get_const_device() const {
    throw common::exception_implementation_error(translate(no_device_text), 1);
}

void* MemoryHost::get_mutable_device() { throw common::exception_implementation_error(translate(no_device_text), 1); }

// Both kinds raise the owning kind's text here.
cudaStream_t MemoryHost::get_cuda_stream() const {
    throw common::exception_implementation_error(translate("MemoryHostTyped has no cuda stream to get!"), 1);
}

MemoryHostTyped::MemoryHostTyped(std::size_t bytes, bool zero)
    : MemoryHostTyped(zero ? std::make_unique<std::byte[]>(bytes) : std::make_unique_for_overwrite<std::byte[]>(bytes),
                      bytes) {}

MemoryHostTyped::MemoryHostTyped(std::unique_ptr<std::byte[]> buffer, std::size_t bytes)
    : MemoryHost(buffer.get(), bytes, "MemoryHostTyped has no device pointer to get!"), buffer(std::move(buffer)) {}

struct MemoryHostPooled::pool {
    struct idle_block {
        std::unique_ptr<std::byte[]> block;
        std::size_t bytes;
    };

    threads::mutex mutex;
    std::deque<idle_block> idle;  // oldest first
    std::size_t idle_bytes = 0;

    // Immortal: worker threads take and give back blocks while the process exits.
    static std::shared_ptr<pool> const& instance() {
        static threads::immortal<std::shared_ptr<pool> const> const made(std::make_shared<pool>());
        return *made;
    }

    std::unique_ptr<std::byte[]> take(std::size_t bytes) {
        {
            std::lock_guard lock(mutex);
            // The newest of its size: the likeliest to be still in the caches.
            auto const found = std::ranges::find(idle.rbegin(), idle.rend(), bytes, &idle_block::bytes);
            if (found != idle.rend()) {
                auto block = std::move(found->block);
                // A reverse iterator's base() points one element further on, hence the step first.
                // With sizes 100, 200, 100 and a request for 100, this erases the last element.
                idle.erase(std::next(found).base());
                idle_bytes -= bytes;
                return block;
            }
        }
        // Reached with the lock released, so a slow allocation does not hold up other threads.
        return std::make_unique_for_overwrite<std::byte[]>(bytes);
    }

    void give_back(std::unique_ptr<std::byte[]> block, std::size_t bytes) {
        if (bytes > idle_budget) return;
        std::deque<idle_block> evicted;  // freed after the lock is let go
        std::lock_guard lock(mutex);
        idle.push_back({std::move(block), bytes});
        idle_bytes += bytes;
        // With a budget of 100 and idle blocks of 60 and 30, giving back 40 makes 130, so the 60
        // is dropped and 70 remain.
        while (idle_bytes > idle_budget || idle.size() > idle_most) {
            idle_bytes -= idle.front().bytes;
            evicted.push_back(std::move(idle.front()));
            idle.pop_front();
        }
    }
};

MemoryHostPooled::MemoryHostPooled(std::size_t bytes)
    : MemoryHostPooled(pool::instance(), pool::instance()->take(bytes), bytes) {}

MemoryHostPooled::MemoryHostPooled(std::shared_ptr<pool> from, std::unique_ptr<std::byte[]> taken, std::size_t bytes)
    : MemoryHost(taken.get(), bytes, "MemoryHostTyped has no device pointer to get!"),
      home(std::move(from)),
      block(std::move(taken)) {}

MemoryHostPooled::~MemoryHostPooled() { home->give_back(std::move(block), get_size()); }

MemoryHostNoOwnership::MemoryHostNoOwnership(void* data, std::size_t bytes)
    : MemoryHost(data, bytes, "MemoryHostNoOwnership has no device pointer to get!") {}

}  // namespace vexlar::data
