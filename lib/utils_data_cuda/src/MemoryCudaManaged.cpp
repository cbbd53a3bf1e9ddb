/*
 * Holds one managed block that host and device address alike, and picks a stream for it only when
 * one is first asked for.
 */
#include "vexlar/cuda/data/MemoryCudaManaged.h"

#include "vexlar/cuda/data/CudaStreamPool.h"
#include "vexlar/device/check.hpp"

#include <cstring>

namespace vexlar::cuda::data {

MemoryCudaManaged::MemoryCudaManaged(std::size_t bytes, std::optional<cudaStream_t> stream, bool zero)
    : bytes(bytes), stream(stream) {
    HSPEX_CUDA_CHECK(device::malloc_managed(&block, bytes));
    if (zero && bytes != 0) std::memset(block, 0, bytes);
}

MemoryCudaManaged::~MemoryCudaManaged() {
    if (device::free_managed(block) != device::success) device::get_last_error();
}

cudaStream_t MemoryCudaManaged::get_cuda_stream() const {
    // Several threads may find the optional empty at once; call_once lets one of them draw from
    // the pool while the others wait.
    std::call_once(stream_taken, [this] {
        if (!stream) stream = CudaStreamPool::getInstance().next();
    });
    return *stream;
}

}  // namespace vexlar::cuda::data
