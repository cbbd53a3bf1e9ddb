#pragma once
// Recycles CUDA events. A released event goes to the worker thread "CUDAEventHandler", which waits for
// it before it is handed out again, so an event may be released right after a wait on it was queued.
// Safe from several threads.
#include "vexlar/data/types/cuda_handles.h"
#include "vexlar/threads/immortal.hpp"

#include <memory>

namespace vexlar::cuda::data {

class CudaEventPool {
public:
    static CudaEventPool& getInstance();

    // A free event, or a new one; raises exception_cuda_general_failure when none can be created.
    cudaEvent_t getEvent();
    // Returns at once; the event becomes free once everything recorded on it has completed.
    void releaseEvent(cudaEvent_t event);
    // Blocks until every event released so far is free again.
    void wait_for_recycling();

    ~CudaEventPool();
    CudaEventPool(CudaEventPool const&) = delete;
    CudaEventPool& operator=(CudaEventPool const&) = delete;

private:
    friend class threads::immortal<CudaEventPool>;
    CudaEventPool();
    struct impl;
    std::unique_ptr<impl> state;
};

}  // namespace vexlar::cuda::data
