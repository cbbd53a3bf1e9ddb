#include "vexlar/threads/mutex.hpp"
#include "vexlar/cuda/data/CudaStreamPool.h"

#include "vexlar/threads/immortal.hpp"
#include "vexlar/device/check.hpp"

#include <array>
#include <mutex>

namespace vexlar::cuda::data {

struct CudaStreamPool::impl {
    threads::mutex mutex;
    std::array<cudaStream_t, 16> streams{};
    std::size_t next = 0;
};

CudaStreamPool& CudaStreamPool::getInstance() {
    // Immortal: library threads use it while the process exits.
    static threads::immortal<CudaStreamPool> pool;
    return *pool;
}

CudaStreamPool::CudaStreamPool() : state(std::make_unique<impl>()) {}

CudaStreamPool::~CudaStreamPool() {
    // At exit the runtime may already be gone; nothing is left to report to.
    for (cudaStream_t const stream : state->streams)
        if (stream != nullptr && device::stream_destroy(stream) != device::success) device::get_last_error();
}

cudaStream_t CudaStreamPool::next() {
    std::lock_guard lock(state->mutex);
    cudaStream_t& slot = state->streams[state->next];
    if (slot == nullptr) HSPEX_CUDA_CHECK(device::stream_create(&slot));
    state->next = (state->next + 1) % state->streams.size();
    return slot;
}

}  // namespace vexlar::cuda::data
