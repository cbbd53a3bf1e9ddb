// The CUDA instances of the select kernel.
#include "kernels/select.h"
#include "vexlar/device/launch_cuda.cuh"

namespace vexlar::device {

template status launch_on_cuda(cuda::userplugin::SelectKernel<float, float> const&, std::size_t, stream_t);
template status launch_on_cuda(cuda::userplugin::SelectKernel<unsigned char, float> const&, std::size_t, stream_t);

}  // namespace vexlar::device
