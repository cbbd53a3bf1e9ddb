// The CUDA instances of the threshold kernel: both modes for every pair of element types.
#include "kernels/threshold.h"
#include "element_types.hpp"
#include "vexlar/device/launch_cuda.cuh"

namespace vexlar::device {

using cuda::computation::kernel_threshold;

#define HSPEX_THRESHOLD(S, D)                                                                   \
    template status launch_on_cuda(kernel_threshold<S, D, true> const&, std::size_t, stream_t); \
    template status launch_on_cuda(kernel_threshold<S, D, false> const&, std::size_t, stream_t);
HSPEX_FOR_ELEMENT_TYPE_PAIRS(HSPEX_THRESHOLD)
#undef HSPEX_THRESHOLD

}  // namespace vexlar::device
