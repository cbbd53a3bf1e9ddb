#pragma once
// The rule of one cube element of the look-up-table assembly, for the CPU processor and the GPU kernels alike.
// An element is read from two weighted positions of the raw frame, each sampled bilinearly from its 2 × 2
// neighbourhood. Values are on the scale of 12-bit counts: 8-bit samples count sixteen-fold.
//
// Two arithmetic forms: `separate` rounds every product and sum on its own and scales 8-bit frames after
// weighting (the CPU processor); `fused` accumulates with fused multiply-adds and scales before weighting
// (the GPU kernels). The module is compiled without contraction, so each form is exactly what it says.
#include "vexlar/baltora_processing/lut_data.hpp"
#include "vexlar/device/launch.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <type_traits>

// The rule is small but called per element: always inlined into the loops and kernels.
#if defined(__CUDACC__)
#define HSPEX_ELEMENT_INLINE __forceinline__
#else
#define HSPEX_ELEMENT_INLINE inline __attribute__((always_inline))
#endif

namespace vexlar::baltora_processing::kernels {

enum class arithmetic { separate, fused };

// A one-channel raw frame, row-major, with the info layer aligned with it (null when absent). Signed 64-bit
// extents: their index arithmetic and conversions to float are single instructions.
template <class TIn>
struct raw_frame {
    TIn const* samples;
    std::uint16_t const* info;
    std::int64_t columns;
    std::int64_t rows;
};

// A sample above this counts as saturated (a NaN never does).
template <class TIn>
HSPEX_HOST_DEVICE constexpr TIn saturation_threshold() {
    if constexpr (std::is_same_v<TIn, std::uint8_t>)
        return 253;
    else
        return static_cast<TIn>(4090);
}

struct element_result {
    float value;
    std::uint16_t flags;  // 1 for a saturated sample, ORed with the info words of every sample read
};

// The 2 × 2 neighbourhood of a position: the index of its top-left sample, the steps to its right and lower
// neighbours and the position's weights towards the top-left sample. The neighbourhood is clamped into the
// frame, so a position on the last row or column, off the frame or NaN reads nothing outside it; inside, the
// indices are the truncated position and its right and lower neighbours. Selects instead of branches keep
// the loops branch-free. `narrow` is for frames whose extents floats hold exactly and whose sample count
// fits Index: the clamp is then taken in float, which vectorises.
template <class Index>
struct neighbourhood {
    Index p00;
    Index right;  // 1, or 0 on the last column
    Index below;  // the row length, or 0 on the last row
    float fx0;
    float fy0;
};

template <bool narrow, class Index>
HSPEX_HOST_DEVICE HSPEX_ELEMENT_INLINE neighbourhood<Index> locate(float x, float y, Index columns, Index rows) {
    Index const last_column = columns - 1;
    Index const last_row = rows - 1;
    float const last_x = static_cast<float>(last_column);
    float const last_y = static_cast<float>(last_row);
    float const px = x > 0.0f ? x : 0.0f;  // NaN gives 0
    float const py = y > 0.0f ? y : 0.0f;
    Index ix, iy;
    if constexpr (narrow) {
        ix = static_cast<Index>(px < last_x ? px : last_x);
        iy = static_cast<Index>(py < last_y ? py : last_y);
    } else {
        ix = px < last_x ? static_cast<Index>(px) : last_column;
        iy = py < last_y ? static_cast<Index>(py) : last_row;
    }
    neighbourhood<Index> n;
    n.p00 = iy * columns + ix;
    n.right = ix < last_column ? 1 : 0;
    n.below = iy < last_row ? columns : 0;
    n.fx0 = static_cast<float>(ix + 1) - x;
    n.fy0 = static_cast<float>(iy + 1) - y;
    return n;
}

// The bilinear value of four samples with the weights of their top-left one.
template <arithmetic form>
HSPEX_HOST_DEVICE HSPEX_ELEMENT_INLINE float bilinear(float s00, float s10, float s01, float s11, float fx0,
                                                      float fy0) {
    float const fx1 = 1.0f - fx0;
    float const fy1 = 1.0f - fy0;
    if constexpr (form == arithmetic::separate) {
        float const a = s00 * fx0 * fy0 + 0.0f;
        float const b = a + s01 * fx0 * fy1;
        float const c = b + s10 * fx1 * fy0;
        return c + s11 * fx1 * fy1;
    } else {
        return fmaf(fy1, fx1 * s11, fmaf(fy0, fx1 * s10, fmaf(fy1, fx0 * s01, (fx0 * s00) * fy0)));
    }
}

template <class TIn>
HSPEX_HOST_DEVICE HSPEX_ELEMENT_INLINE bool any_saturated(TIn s00, TIn s10, TIn s01, TIn s11) {
    TIn const threshold = saturation_threshold<TIn>();
    return (s00 > threshold) | (s10 > threshold) | (s01 > threshold) | (s11 > threshold);
}

// The two positions' values weighted and scaled by the channel's factor.
template <arithmetic form, class TIn>
HSPEX_HOST_DEVICE HSPEX_ELEMENT_INLINE float weighted(float w1, float first, float w2, float second, float factor) {
    constexpr bool eight_bit = std::is_same_v<TIn, std::uint8_t>;
    if constexpr (form == arithmetic::separate) {
        float value = w1 * first + w2 * second;
        if constexpr (eight_bit) value = value * 16.0f;
        return factor * value;
    } else {
        float const scale = eight_bit ? 16.0f : 1.0f;
        return fmaf(w1, first * scale, w2 * (second * scale)) * factor;
    }
}

// One position's bilinear value and flags.
template <arithmetic form, class TIn>
HSPEX_HOST_DEVICE HSPEX_ELEMENT_INLINE element_result sample_position(raw_frame<TIn> const& frame, float x, float y) {
    neighbourhood<std::int64_t> const n = locate<false>(x, y, frame.columns, frame.rows);
    std::int64_t const p00 = n.p00, p10 = p00 + n.right, p01 = p00 + n.below, p11 = p01 + n.right;
    TIn const r00 = frame.samples[p00], r10 = frame.samples[p10], r01 = frame.samples[p01], r11 = frame.samples[p11];
    element_result result;
    result.value = bilinear<form>(static_cast<float>(r00), static_cast<float>(r10), static_cast<float>(r01),
                                  static_cast<float>(r11), n.fx0, n.fy0);
    std::uint16_t flags = any_saturated(r00, r10, r01, r11) ? 1 : 0;
    if (frame.info != nullptr) flags |= frame.info[p10] | frame.info[p01] | frame.info[p00] | frame.info[p11];
    result.flags = flags;
    return result;
}

// The element of a table entry: both positions weighted, scaled by the channel's factor.
template <arithmetic form, class TIn>
HSPEX_HOST_DEVICE HSPEX_ELEMENT_INLINE element_result lut_element(raw_frame<TIn> const& frame,
                                                                  baltora_common::lut_data_t const& e, float factor) {
    element_result const first = sample_position<form>(frame, e.x1, e.y1);
    element_result const second = sample_position<form>(frame, e.x2, e.y2);
    return {weighted<form, TIn>(e.w1, first.value, e.w2, second.value, factor),
            static_cast<std::uint16_t>(first.flags | second.flags)};
}

// The stored form of an element. Integers round half up (in double, as the sum x + 0.5 needs) and saturate:
// uint16 to 0 … 65535, uint8 to that value >> 4, at most 255; a non-finite value stores 0. Floats keep it.
template <class TOut>
HSPEX_HOST_DEVICE HSPEX_ELEMENT_INLINE TOut store_element(float value) {
    if constexpr (std::is_same_v<TOut, float>) {
        return value;
    } else {
        bool const finite = value - value == 0.0f;
        double const rounded = static_cast<double>(value) + 0.5;
        double const positive = rounded > 0.0 ? rounded : 0.0;
        double const limited = positive < 65535.0 ? positive : 65535.0;
        auto const counts = static_cast<std::uint16_t>(static_cast<std::int32_t>(finite ? limited : 0.0));
        if constexpr (std::is_same_v<TOut, std::uint16_t>) {
            return counts;
        } else {
            static_assert(std::is_same_v<TOut, std::uint8_t>);
            std::uint16_t const coarse = counts >> 4;
            return static_cast<std::uint8_t>(coarse < 255 ? coarse : 255);
        }
    }
}

}  // namespace vexlar::baltora_processing::kernels
