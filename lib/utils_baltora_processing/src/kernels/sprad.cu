// The CUDA instances of the spectral-radiance preparation: one per combination of the frames' element types.
#include "vexlar/baltora_common/sprad_kernel.hpp"
#include "vexlar/device/launch_cuda.cuh"

#include <cstdint>

namespace vexlar::device {

using baltora_common::spradKernel;

#define HSPEX_SPRAD(TRaw, TDark, TSprad) \
    template status launch_on_cuda(spradKernel<TRaw, TDark, std::uint16_t, TSprad> const&, std::size_t, stream_t);
#define HSPEX_SPRAD_RAW(TRaw)                      \
    HSPEX_SPRAD(TRaw, std::uint8_t, std::uint8_t)  \
    HSPEX_SPRAD(TRaw, std::uint8_t, std::uint16_t) \
    HSPEX_SPRAD(TRaw, std::uint16_t, std::uint8_t) \
    HSPEX_SPRAD(TRaw, std::uint16_t, std::uint16_t)
HSPEX_SPRAD_RAW(std::uint8_t)
HSPEX_SPRAD_RAW(std::uint16_t)
#undef HSPEX_SPRAD_RAW
#undef HSPEX_SPRAD

}  // namespace vexlar::device
