// The CUDA instances of the dark subtraction.
#include "kernels/dark_subtract.h"
#include "vexlar/device/launch_cuda.cuh"

#include <cstdint>

namespace vexlar::device {

using baltora_processing::kernels::darkSubtractKernel;

#define HSPEX_DARK_SUBTRACT(TCube, TDark) \
    template status launch_on_cuda(darkSubtractKernel<TCube, TDark, std::uint16_t> const&, std::size_t, stream_t);
HSPEX_DARK_SUBTRACT(std::uint8_t, std::uint8_t)
HSPEX_DARK_SUBTRACT(std::uint8_t, std::uint16_t)
HSPEX_DARK_SUBTRACT(std::uint16_t, std::uint8_t)
HSPEX_DARK_SUBTRACT(std::uint16_t, std::uint16_t)
#undef HSPEX_DARK_SUBTRACT

}  // namespace vexlar::device
