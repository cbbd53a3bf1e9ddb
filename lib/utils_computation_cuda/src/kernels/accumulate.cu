// The CUDA instances of the frame accumulation: the sums of the source types the image statistics do not
// instantiate (uint8, uint16 and float are in image_ops.cu), the key sorts, and the one-element kernels.
#include "element_types.hpp"
#include "kernels/accumulate.h"
#include "kernels/image_ops.h"
#include "vexlar/device/launch_cuda.cuh"
#include "vexlar/device/reduce_cuda.cuh"
#include "vexlar/device/sort_cuda.cuh"

namespace vexlar::device {

using namespace cuda::computation;
using cuda::image_ops::sum_of;

#define HSPEX_SUM(T)                                                                                               \
    template status reduce_scratch_bytes_on_cuda<sum_of<T>>(std::size_t, std::size_t*);                            \
    template status reduce_on_cuda(sum_of<T> const&, T const*, std::size_t, sum_of<T>::value*, void*, std::size_t, \
                                   stream_t);
HSPEX_SUM(uint32_t)
HSPEX_SUM(double)
#undef HSPEX_SUM

#define HSPEX_SORT(T)                                                         \
    template status sort_scratch_bytes_on_cuda<T>(std::size_t, std::size_t*); \
    template status sort_keys_on_cuda(T const*, T*, std::size_t, void*, std::size_t, stream_t);
HSPEX_FOR_ELEMENT_TYPES(HSPEX_SORT)
#undef HSPEX_SORT

// Totals are 64-bit unsigned (integer sums and counts) or double (floating sums).
#define HSPEX_TOTAL_INTO(D)                                                                             \
    template status launch_on_cuda(kernel_store_total<std::uint64_t, D> const&, std::size_t, stream_t); \
    template status launch_on_cuda(kernel_store_total<double, D> const&, std::size_t, stream_t);        \
    template status launch_on_cuda(kernel_scalar_mul<std::uint64_t, D> const&, std::size_t, stream_t);  \
    template status launch_on_cuda(kernel_scalar_mul<double, D> const&, std::size_t, stream_t);
HSPEX_FOR_ELEMENT_TYPES(HSPEX_TOTAL_INTO)
#undef HSPEX_TOTAL_INTO

#define HSPEX_MIDDLE(S, D) \
    template status launch_on_cuda(kernel_select_middle_index<S, D> const&, std::size_t, stream_t);
HSPEX_FOR_ELEMENT_TYPE_PAIRS(HSPEX_MIDDLE)
#undef HSPEX_MIDDLE

}  // namespace vexlar::device
