#pragma once
// The reflectance of a raw-count cube against dark, white and white-dark references, in place, as a functor
// for device::launch: one call per pixel, covering all its channels and its info word. Differences are taken
// in 32 bits, so that every 16-bit difference keeps its sign.
#include "vexlar/baltora_common/count_scale.hpp"
#include "vexlar/device/dim3.hpp"

#include <cstddef>
#include <cstdint>

namespace vexlar::baltora_processing::kernels {

// A reference scaled by a ratio, truncated toward zero. Saturated far outside the count scale (and NaN taken
// as 0) so that the conversion is defined everywhere and the 32-bit differences cannot overflow.
HSPEX_HOST_DEVICE inline std::int32_t scaled_counts(std::int32_t counts, float ratio) {
    constexpr float limit = 1073741824.0f;  // 2^30
    float const product = static_cast<float>(counts) * ratio;
    if (product >= limit) return 1073741824;
    if (product <= -limit) return -1073741824;
    return product == product ? static_cast<std::int32_t>(product) : 0;
}

// Arrays are channel-interleaved; the info layer has the cube's rows and columns.
template <class Cube, class Dark, class White, class WhiteDark, class Info>
struct reflectanceKernel {
    Cube* cube;
    Info* info;
    Dark const* dark;
    Info const* dark_info;
    White const* white;
    Info const* white_info;
    WhiteDark const* white_dark;
    Info const* white_dark_info;
    int tolerance;
    bool correct;
    float dark_ratio;
    float white_ratio;
    float white_dark_ratio;
    device::dim3 cube_shape;
    device::dim3 info_shape;

    HSPEX_HOST_DEVICE void operator()(std::size_t t) const {
        using baltora_common::counts_of;
        using baltora_common::reference_flags;
        std::size_t const pixel = t / info_shape.z;
        std::size_t const row = pixel / info_shape.x;
        std::size_t const column = pixel % info_shape.x;
        if (column >= cube_shape.x || row >= cube_shape.y) return;
        std::size_t const i = (row * info_shape.x + column) * info_shape.z;
        Info flags = info[i] | reference_flags(dark_info[i], 8) | reference_flags(white_dark_info[i], 16) |
                     reference_flags(white_info[i], 4);
        // Compared in 64 bits: the negated tolerance of any int.
        std::int64_t const below = -static_cast<std::int64_t>(tolerance);
        std::size_t const first = (row * cube_shape.x + column) * cube_shape.z;
        for (std::size_t e = first; e < first + cube_shape.z; ++e) {
            std::int32_t const d = correct ? scaled_counts(counts_of(dark[e]), dark_ratio) : counts_of(dark[e]);
            std::int32_t numerator = static_cast<std::int32_t>(cube[e]) - d;
            if (numerator < 0) {
                if (numerator < below) flags |= 8;
                numerator = 0;
            }
            std::int32_t const wd =
                correct ? scaled_counts(counts_of(white_dark[e]), white_dark_ratio) : counts_of(white_dark[e]);
            std::int32_t denominator = counts_of(white[e]) - wd;
            if (denominator < 1) {
                if (denominator < below) flags |= 16;
                denominator = -1;
            }
            float const scaled = static_cast<float>(numerator) * 10000.0f;
            float const v = correct ? scaled / (static_cast<float>(denominator) * white_ratio)
                                    : scaled / static_cast<float>(denominator);
            if (v > 65535.0f) {
                cube[e] = 65535;
                flags |= 32;
            } else {
                cube[e] = v > 0.0f ? static_cast<Cube>(v) : Cube{0};  // NaN stores 0
            }
        }
        info[i] = flags;
    }
};

}  // namespace vexlar::baltora_processing::kernels
