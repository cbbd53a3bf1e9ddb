// The CUDA instances of the extraction kernels.
#include "kernels/extractChannels.h"
#include "element_types.hpp"
#include "vexlar/device/launch_cuda.cuh"

namespace vexlar::device {

using cuda::computation::extractChannelKernel;
using cuda::computation::kernel_extract_channels;

#define HSPEX_EXTRACTION(T)                                                                \
    template status launch_on_cuda(extractChannelKernel<T> const&, std::size_t, stream_t); \
    template status launch_on_cuda(kernel_extract_channels<T> const&, std::size_t, stream_t);
HSPEX_FOR_ELEMENT_TYPES(HSPEX_EXTRACTION)
#undef HSPEX_EXTRACTION

}  // namespace vexlar::device
