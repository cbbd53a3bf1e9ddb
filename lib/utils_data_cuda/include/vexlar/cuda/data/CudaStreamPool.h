#pragma once
// A fixed ring of 16 CUDA streams, created on first use and handed out round-robin; never destroyed.
// Safe from several threads.
#include "vexlar/data/types/cuda_handles.h"
#include "vexlar/threads/immortal.hpp"

#include <memory>

namespace vexlar::cuda::data {

class CudaStreamPool {
public:
    static CudaStreamPool& getInstance();
    // Raises exception_cuda_general_failure when a stream cannot be created.
    cudaStream_t next();

    ~CudaStreamPool();
    CudaStreamPool(CudaStreamPool const&) = delete;
    CudaStreamPool& operator=(CudaStreamPool const&) = delete;

private:
    friend class threads::immortal<CudaStreamPool>;
    CudaStreamPool();
    struct impl;
    std::unique_ptr<impl> state;
};

}  // namespace vexlar::cuda::data
