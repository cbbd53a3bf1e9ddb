// The CUDA instances of the fast RGB kernels.
#include "kernels/fast_rgb.h"
#include "vexlar/device/launch_cuda.cuh"

namespace vexlar::device {

template status launch_on_cuda(cuda::userplugin::FastRGBKernelSingle<float, float> const&, std::size_t, stream_t);
template status launch_on_cuda(cuda::userplugin::ScaleScaleFactor const&, std::size_t, stream_t);

}  // namespace vexlar::device
