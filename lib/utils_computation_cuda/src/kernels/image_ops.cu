// The CUDA instances of the image statistics: their CUB reductions and the kernels handing results out.
#include "kernels/image_ops.h"
#include "vexlar/device/launch_cuda.cuh"
#include "vexlar/device/reduce_cuda.cuh"

namespace vexlar::device {

using cuda::image_ops::extremes_of;
using cuda::image_ops::sum_of;
using cuda::image_ops::write_extremes;
using cuda::image_ops::write_mean;

#define HSPEX_MEAN(T)                                                                                             \
    template status reduce_scratch_bytes_on_cuda<sum_of<T>>(std::size_t, std::size_t*);                          \
    template status reduce_on_cuda(sum_of<T> const&, T const*, std::size_t, sum_of<T>::value*, void*, std::size_t, \
                                   stream_t);                                                                     \
    template status launch_on_cuda(write_mean<T> const&, std::size_t, stream_t);
#define HSPEX_MIN_MAX(T)                                                                                  \
    template status reduce_scratch_bytes_on_cuda<extremes_of<T>>(std::size_t, std::size_t*);              \
    template status reduce_on_cuda(extremes_of<T> const&, T const*, std::size_t, extremes_of<T>::value*, \
                                   void*, std::size_t, stream_t);                                         \
    template status launch_on_cuda(write_extremes<T> const&, std::size_t, stream_t);
HSPEX_FOR_MEAN_TYPES(HSPEX_MEAN)
HSPEX_FOR_MIN_MAX_TYPES(HSPEX_MIN_MAX)
#undef HSPEX_MIN_MAX
#undef HSPEX_MEAN

}  // namespace vexlar::device
