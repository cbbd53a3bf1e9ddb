// The CUDA instance of the copy kernel.
#include "vexlar/cuda/data/CopyKernel.h"
#include "vexlar/device/launch_cuda.cuh"

namespace vexlar::device {
template status launch_on_cuda<cuda::data::copy_bytes>(cuda::data::copy_bytes const&, std::size_t, stream_t);
}  // namespace vexlar::device
