// The CUDA instances of the colour-map kernels: seven maps for every pair of element types.
#include "kernels/colormap.h"
#include "element_types.hpp"
#include "vexlar/device/launch_cuda.cuh"

namespace vexlar::device {

using namespace cuda::computation;

#define HSPEX_COLORMAP(S, D)                                                                     \
    template status launch_on_cuda(kernel_gray_cm<S, D> const&, std::size_t, stream_t);          \
    template status launch_on_cuda(kernel_gray_inverted_cm<S, D> const&, std::size_t, stream_t); \
    template status launch_on_cuda(kernel_hot_cm<S, D> const&, std::size_t, stream_t);           \
    template status launch_on_cuda(kernel_redyellow_cm<S, D> const&, std::size_t, stream_t);     \
    template status launch_on_cuda(kernel_jet_cm<S, D> const&, std::size_t, stream_t);           \
    template status launch_on_cuda(kernel_hsv_cm<S, D> const&, std::size_t, stream_t);           \
    template status launch_on_cuda(kernel_ndvi_cm<S, D> const&, std::size_t, stream_t);
HSPEX_FOR_ELEMENT_TYPE_PAIRS(HSPEX_COLORMAP)
#undef HSPEX_COLORMAP

}  // namespace vexlar::device
