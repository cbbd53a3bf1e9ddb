// The CUDA instances of the range statistics for every pair of element types.
#include "kernels/range.h"
#include "element_types.hpp"
#include "vexlar/device/launch_cuda.cuh"

namespace vexlar::device {

using namespace cuda::computation;

#define HSPEX_RANGE(S, D)                                                                              \
    template status launch_on_cuda(kernel_range_average<S, D> const&, std::size_t, stream_t);          \
    template status launch_on_cuda(kernel_range_median<S, D> const&, std::size_t, stream_t);           \
    template status launch_on_cuda(kernel_range_minval<S, D> const&, std::size_t, stream_t);           \
    template status launch_on_cuda(kernel_range_maxval<S, D> const&, std::size_t, stream_t);           \
    template status launch_on_cuda(kernel_range_integral<S, D> const&, std::size_t, stream_t);         \
    template status launch_on_cuda(kernel_range_envelope<S, D> const&, std::size_t, stream_t);         \
    template status launch_on_cuda(kernel_range_stddev<S, D> const&, std::size_t, stream_t);           \
    template status launch_on_cuda(kernel_range_variance<S, D> const&, std::size_t, stream_t);         \
    template status launch_on_cuda(kernel_range_sum<S, D> const&, std::size_t, stream_t);              \
    template status launch_on_cuda(kernel_range_sum<S, D, channel_run> const&, std::size_t, stream_t); \
    template status launch_on_cuda(kernel_range_average<S, D, channel_run> const&, std::size_t, stream_t);
HSPEX_FOR_ELEMENT_TYPE_PAIRS(HSPEX_RANGE)
#undef HSPEX_RANGE

}  // namespace vexlar::device
