// The CUDA instances of the look-up-table assembly's kernels.
#include "kernels/cubalize.h"
#include "vexlar/device/launch_cuda.cuh"

#include <cstdint>

namespace vexlar::device {

using baltora_processing::kernels::cubalize_element;
using baltora_processing::kernels::reduce_info_layer;

#define HSPEX_ELEMENT(TOut, TIn) \
    template status launch_on_cuda(cubalize_element<TOut, TIn> const&, std::size_t, stream_t);
#define HSPEX_ELEMENTS_TO(TOut) \
    HSPEX_ELEMENT(TOut, std::uint8_t) HSPEX_ELEMENT(TOut, std::uint16_t) HSPEX_ELEMENT(TOut, float)
HSPEX_ELEMENTS_TO(std::uint8_t)
HSPEX_ELEMENTS_TO(std::uint16_t)
HSPEX_ELEMENTS_TO(float)
#undef HSPEX_ELEMENTS_TO
#undef HSPEX_ELEMENT
template status launch_on_cuda(reduce_info_layer const&, std::size_t, stream_t);

}  // namespace vexlar::device
