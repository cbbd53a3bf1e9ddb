// The CUDA instances of the cube arithmetic with uint32_t operands; one unit per operand type, so that the
// 600 kernels build in parallel.
#include "kernels/cube_math_instances.cuh"

namespace vexlar::device {

using cuda::computation::MathType;

HSPEX_PAIRS_FROM(HSPEX_MATH_KERNELS, uint32_t)

}  // namespace vexlar::device
