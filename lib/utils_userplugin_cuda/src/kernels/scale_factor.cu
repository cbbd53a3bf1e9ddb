// The CUDA instance of the scale-factor kernel.
#include "kernels/scale_factor.h"
#include "vexlar/device/launch_cuda.cuh"

namespace vexlar::device {

template status launch_on_cuda(cuda::userplugin::ScaleScaleFactor const&, std::size_t, stream_t);

}  // namespace vexlar::device
