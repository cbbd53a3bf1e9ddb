#pragma once
// What the element rules of the Baltora kernels share, on the CPU and the GPU alike: the count scale of 8-bit
// data and the merge of a reference's flag word. Device-safe: nothing beyond the device layer's headers.
#include "vexlar/device/launch.hpp"

#include <cstdint>
#include <type_traits>

namespace vexlar::baltora_common {

// A sample on the 12-bit count scale: 8-bit data count sixteen-fold.
template <class T>
HSPEX_HOST_DEVICE inline std::int32_t counts_of(T sample) {
    if constexpr (std::is_same_v<T, std::uint8_t>)
        return static_cast<std::int32_t>(sample) * 16;
    else
        return static_cast<std::int32_t>(sample);
}

// A reference's flag word as it is merged into another: its bit 0 (over-illuminated) becomes `own_bit`, every
// other bit is carried over.
HSPEX_HOST_DEVICE inline std::uint16_t reference_flags(std::uint16_t word, std::uint16_t own_bit) {
    return (word & 1u) != 0 ? static_cast<std::uint16_t>((word & ~1u) | own_bit) : word;
}

}  // namespace vexlar::baltora_common
