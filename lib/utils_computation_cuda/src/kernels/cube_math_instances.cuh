#pragma once
// The CUDA instances of the cube arithmetic kernels: every mode and operation for the pairs of one unit.
#include "element_types.hpp"
#include "kernels/cube_math.h"
#include "vexlar/device/launch_cuda.cuh"

#define HSPEX_MATH_KERNEL(T, U, Op)                                                                                  \
    template status launch_on_cuda(cuda::computation::kernel_math_full<T, U, Op> const&, std::size_t, stream_t);     \
    template status launch_on_cuda(cuda::computation::kernel_math_spatial<T, U, Op> const&, std::size_t, stream_t);  \
    template status launch_on_cuda(cuda::computation::kernel_math_spectral<T, U, Op> const&, std::size_t, stream_t); \
    template status launch_on_cuda(cuda::computation::kernel_math_scalar<T, U, Op> const&, std::size_t, stream_t);
#define HSPEX_MATH_KERNELS(T, U) HSPEX_MATH_OPERATIONS(HSPEX_MATH_KERNEL, T, U)
