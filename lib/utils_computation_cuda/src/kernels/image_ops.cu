// The CUDA instances of the image statistics (their CUB reductions and the kernels handing results out) and
// of the pixel operations.
#include "kernels/image_ops.h"
#include "vexlar/device/launch_cuda.cuh"
#include "vexlar/device/reduce_cuda.cuh"

namespace vexlar::device {

using cuda::image_ops::add_op;
using cuda::image_ops::extremes_of;
using cuda::image_ops::map_pixels;
using cuda::image_ops::morphology_pass;
using cuda::image_ops::multiply_by_cell_op;
using cuda::image_ops::multiply_op;
using cuda::image_ops::round_to_uint16_op;
using cuda::image_ops::scale_to_uint8_op;
using cuda::image_ops::sum_of;
using cuda::image_ops::to_float_op;
using cuda::image_ops::write_extremes;
using cuda::image_ops::write_mean;

#define HSPEX_MEAN(T)                                                                                              \
    template status reduce_scratch_bytes_on_cuda<sum_of<T>>(std::size_t, std::size_t*);                            \
    template status reduce_on_cuda(sum_of<T> const&, T const*, std::size_t, sum_of<T>::value*, void*, std::size_t, \
                                   stream_t);                                                                      \
    template status launch_on_cuda(write_mean<T> const&, std::size_t, stream_t);
#define HSPEX_MIN_MAX(T)                                                                                        \
    template status reduce_scratch_bytes_on_cuda<extremes_of<T>>(std::size_t, std::size_t*);                    \
    template status reduce_on_cuda(extremes_of<T> const&, T const*, std::size_t, extremes_of<T>::value*, void*, \
                                   std::size_t, stream_t);                                                      \
    template status launch_on_cuda(write_extremes<T> const&, std::size_t, stream_t);
HSPEX_FOR_MEAN_TYPES(HSPEX_MEAN)
HSPEX_FOR_MIN_MAX_TYPES(HSPEX_MIN_MAX)
#undef HSPEX_MIN_MAX
#undef HSPEX_MEAN

#define HSPEX_PIXEL_KERNEL(S, D, Op) template status launch_on_cuda(map_pixels<S, D, Op> const&, std::size_t, stream_t);
HSPEX_FOR_PIXEL_KERNELS(HSPEX_PIXEL_KERNEL)
#undef HSPEX_PIXEL_KERNEL

#define HSPEX_MORPHOLOGY(T)                                                                  \
    template status launch_on_cuda(morphology_pass<T, false> const&, std::size_t, stream_t); \
    template status launch_on_cuda(morphology_pass<T, true> const&, std::size_t, stream_t);
HSPEX_FOR_MORPHOLOGY_TYPES(HSPEX_MORPHOLOGY)
#undef HSPEX_MORPHOLOGY

}  // namespace vexlar::device
