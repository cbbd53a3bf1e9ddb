// The CUDA instances of the conversion kernels: plain and scaled, for every pair of element types.
#include "kernels/convertTo.h"
#include "element_types.hpp"
#include "vexlar/device/launch_cuda.cuh"

namespace vexlar::device {

using cuda::computation::convertToKernel;

#define HSPEX_CONVERSION(S, D)                                                                  \
    template status launch_on_cuda(convertToKernel<S, D, false> const&, std::size_t, stream_t); \
    template status launch_on_cuda(convertToKernel<S, D, true> const&, std::size_t, stream_t);
HSPEX_FOR_ELEMENT_TYPE_PAIRS(HSPEX_CONVERSION)
#undef HSPEX_CONVERSION

}  // namespace vexlar::device
