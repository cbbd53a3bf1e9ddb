#pragma once
// The GPU work of the look-up-table assembly as functors for device::launch: one call per cube element
// (the element kernel) and one per cube pixel (the info-layer reduction). Indices are 64-bit; sizes arrive as
// dim3 extents, which the callers have checked to fit.
#include "kernels/lut_element.h"
#include "vexlar/device/dim3.hpp"

#include <cstddef>
#include <cstdint>

namespace vexlar::baltora_processing::kernels {

// Distances between neighbouring elements of an array, from its memory layout.
struct strides {
    std::size_t row;
    std::size_t column;
    std::size_t channel;

    HSPEX_HOST_DEVICE std::size_t at(std::size_t r, std::size_t c, std::size_t k) const {
        return r * row + c * column + k * channel;
    }
};

// Element t of the cube (channel fastest): its value, and its flag word into a channel-interleaved array of
// the cube's size.
template <class TOut, class TIn>
struct cubalize_element {
    TOut* cube;
    std::uint16_t* element_flags;
    TIn const* raw;
    baltora_common::lut_data_t const* lut;
    std::uint16_t const* info_in;  // null when absent
    float const* factors;          // null when absent
    device::dim3 cube_size;
    device::dim3 raw_size;
    strides cube_strides;
    strides lut_strides;
    std::int64_t channel;  // the one table channel to assemble, or −1 for all

    HSPEX_HOST_DEVICE void operator()(std::size_t t) const {
        std::size_t const channels = cube_size.z;
        std::size_t const c = t % channels;
        std::size_t const pixel = t / channels;
        std::size_t const x = pixel % cube_size.x;
        std::size_t const y = pixel / cube_size.x;
        std::size_t const k = channel < 0 ? c : static_cast<std::size_t>(channel);
        raw_frame<TIn> const frame{raw, info_in, raw_size.x, raw_size.y};  // widened to int64
        element_result const result =
            lut_element<arithmetic::fused>(frame, lut[lut_strides.at(y, x, k)], factors != nullptr ? factors[k] : 1.0f);
        element_flags[t] = result.flags;
        cube[cube_strides.at(y, x, c)] = store_element<TOut>(result.value);
    }
};

// Pixel i of the cube: ORs the flag words of its channels into its info word.
struct reduce_info_layer {
    std::uint16_t const* element_flags;
    std::uint16_t* info;
    device::dim3 source_size;  // the cube's
    strides info_strides;

    HSPEX_HOST_DEVICE void operator()(std::size_t i) const {
        std::size_t const channels = source_size.z;
        std::uint16_t acc = 0;
        for (std::size_t c = 0; c < channels; ++c) acc |= element_flags[i * channels + c];
        std::size_t const x = i % source_size.x;
        std::size_t const y = i / source_size.x;
        info[info_strides.at(y, x, 0)] |= acc;
    }
};

}  // namespace vexlar::baltora_processing::kernels
