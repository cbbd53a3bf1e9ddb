// The CUDA instance of the fast mono kernel.
#include "kernels/mono.h"
#include "vexlar/device/launch_cuda.cuh"

namespace vexlar::device {

template status launch_on_cuda(cuda::userplugin::ZezuVeviKernel<float, float> const&, std::size_t, stream_t);

}  // namespace vexlar::device
