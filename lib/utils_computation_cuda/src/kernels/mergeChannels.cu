// The CUDA instances of the merge kernel, for every pair of element types.
#include "kernels/mergeChannels.h"
#include "element_types.hpp"
#include "vexlar/device/launch_cuda.cuh"

namespace vexlar::device {

using cuda::computation::kernel_merge_channels;

#define HSPEX_MERGE(S, D) template status launch_on_cuda(kernel_merge_channels<S, D> const&, std::size_t, stream_t);
HSPEX_FOR_ELEMENT_TYPE_PAIRS(HSPEX_MERGE)
#undef HSPEX_MERGE

}  // namespace vexlar::device
