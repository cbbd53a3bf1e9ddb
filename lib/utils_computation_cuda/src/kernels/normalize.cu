// The CUDA instances of the normalisation kernels.
#include "kernels/normalize.h"
#include "vexlar/device/launch_cuda.cuh"

#include <cstdint>

namespace vexlar::device {

using cuda::computation::normalizeMinMaxKernel;
using cuda::computation::normalizeScaleKernel_inplace;

#define HSPEX_SCALED(T) template status launch_on_cuda(normalizeScaleKernel_inplace<T> const&, std::size_t, stream_t);
#define HSPEX_MIN_MAX(T) template status launch_on_cuda(normalizeMinMaxKernel<T> const&, std::size_t, stream_t);
HSPEX_SCALED(uint8_t)
HSPEX_SCALED(uint16_t)
HSPEX_SCALED(float)
HSPEX_SCALED(int16_t)
HSPEX_MIN_MAX(uint8_t)
HSPEX_MIN_MAX(uint16_t)
HSPEX_MIN_MAX(float)
#undef HSPEX_MIN_MAX
#undef HSPEX_SCALED

}  // namespace vexlar::device
