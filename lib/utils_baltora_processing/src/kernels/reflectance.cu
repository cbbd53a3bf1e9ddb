// The CUDA instances of the reflectance kernel: one per combination of the references' element types.
#include "kernels/reflectance.h"
#include "vexlar/device/launch_cuda.cuh"

#include <cstdint>

namespace vexlar::device {

using baltora_processing::kernels::reflectanceKernel;

#define HSPEX_REFLECTANCE(TDark, TWhite, TWhiteDark)                                                                  \
    template status launch_on_cuda(reflectanceKernel<std::uint16_t, TDark, TWhite, TWhiteDark, std::uint16_t> const&, \
                                   std::size_t, stream_t);
#define HSPEX_REFLECTANCE_DARK(TDark)                     \
    HSPEX_REFLECTANCE(TDark, std::uint8_t, std::uint8_t)  \
    HSPEX_REFLECTANCE(TDark, std::uint8_t, std::uint16_t) \
    HSPEX_REFLECTANCE(TDark, std::uint16_t, std::uint8_t) \
    HSPEX_REFLECTANCE(TDark, std::uint16_t, std::uint16_t)
HSPEX_REFLECTANCE_DARK(std::uint8_t)
HSPEX_REFLECTANCE_DARK(std::uint16_t)
#undef HSPEX_REFLECTANCE_DARK
#undef HSPEX_REFLECTANCE

}  // namespace vexlar::device
