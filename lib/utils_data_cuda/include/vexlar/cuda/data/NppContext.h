#pragma once
// The stream context of NVIDIA's image primitives, with NPP's own field names. NPP is not part of this
// build, so the struct is declared here for the callers that hand contexts around; it lives in our own
// namespace so that it never clashes with NPP's header where that is installed too.
#include "vexlar/data/types/cuda_handles.h"

#include <cstddef>

namespace vexlar {

struct NppStreamContext {
    cudaStream_t hStream = nullptr;
    int nCudaDeviceId = 0;
    int nMultiProcessorCount = 0;
    int nMaxThreadsPerMultiProcessor = 0;
    int nMaxThreadsPerBlock = 0;
    std::size_t nSharedMemPerBlock = 0;
    int nCudaDevAttrComputeCapabilityMajor = 0;
    int nCudaDevAttrComputeCapabilityMinor = 0;
    unsigned int nStreamFlags = 0;
};

}  // namespace vexlar

namespace vexlar::common::cuda {

// The context of `stream` on device 0 (properties read once per process); numbers stay 0 where the
// device cannot be asked. Throws nothing.
NppStreamContext getNppContext(cudaStream_t stream);

}  // namespace vexlar::common::cuda
