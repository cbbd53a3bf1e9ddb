#pragma once
// Device blocks and pinned host blocks, kept in exact-size free lists for reuse.
//
// Ordering contract: a released device block keeps the stream of the memory that released it. A later
// user on another stream is ordered after that stream only (through an event); work queued on other
// streams that still reads the old block is the caller's to order (make those streams wait first).
// Idle blocks beyond the budgets (device: 80 % of the device memory within 1.5 to 7.5 GB; pinned host:
// 60 % of the physical memory within 4 to 12 GB) are freed oldest first. Safe from several threads.
#include "vexlar/data/types/cuda_handles.h"
#include "vexlar/threads/immortal.hpp"

#include <cstddef>
#include <memory>
#include <optional>

namespace vexlar::cuda::data {

class CudaMemoryPool {
public:
    static CudaMemoryPool& getInstance();

    // A device block of `bytes`. A memory without stream gets one (the recycled block's, or one from the
    // stream pool); a memory with a stream has it ordered after the recycled block's old stream.
    // Raises exception_cuda_memory_failure when the device has too little free memory left.
    void* allocate(std::size_t bytes, std::optional<cudaStream_t>& stream);
    void release(void* block, std::size_t bytes, cudaStream_t stream);
    void* allocate_host(std::size_t bytes);
    void release_host(void* block, std::size_t bytes);
    // Frees every idle block.
    void free_idle();

    ~CudaMemoryPool();
    CudaMemoryPool(CudaMemoryPool const&) = delete;
    CudaMemoryPool& operator=(CudaMemoryPool const&) = delete;

private:
    friend class threads::immortal<CudaMemoryPool>;
    CudaMemoryPool();
    struct impl;
    std::unique_ptr<impl> state;
};

}  // namespace vexlar::cuda::data
