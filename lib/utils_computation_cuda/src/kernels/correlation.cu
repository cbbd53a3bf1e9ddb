// The CUDA instances of the spectral-angle kernel for every pair of element types.
#include "kernels/correlation.h"
#include "element_types.hpp"
#include "vexlar/device/launch_cuda.cuh"

namespace vexlar::device {

using cuda::computation::kernel_correlation_sam;

#define HSPEX_CORRELATION(S, D) \
    template status launch_on_cuda(kernel_correlation_sam<S, D> const&, std::size_t, stream_t);
HSPEX_FOR_ELEMENT_TYPE_PAIRS(HSPEX_CORRELATION)
#undef HSPEX_CORRELATION

}  // namespace vexlar::device
