#pragma once
// The CUDA side of launch(): include only from .cu units, then instantiate for the unit's kernels.
#include "vexlar/device/launch.hpp"

#include <cuda_runtime_api.h>

namespace vexlar::device {

namespace detail {
template <class Kernel>
__global__ void run_kernel(Kernel kernel, std::size_t count) {
    std::size_t const stride = static_cast<std::size_t>(blockDim.x) * gridDim.x;
    for (std::size_t index = static_cast<std::size_t>(blockIdx.x) * blockDim.x + threadIdx.x; index < count;
         index += stride)
        kernel(index);
}
}  // namespace detail

template <class Kernel>
status launch_on_cuda(Kernel const& kernel, std::size_t count, stream_t stream) {
    if (count == 0) return success;
    constexpr unsigned int threads = 256;
    std::size_t const wanted = (count + threads - 1) / threads;
    unsigned int const blocks = wanted > 65535 ? 65535u : static_cast<unsigned int>(wanted);
    detail::run_kernel<<<blocks, threads, 0, stream>>>(kernel, count);
    return static_cast<status>(cudaGetLastError());
}

}  // namespace vexlar::device
