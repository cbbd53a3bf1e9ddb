#pragma once
// The element rule of the spectral-radiance preparation, written once for the CPU ranges and the GPU kernel:
// the raw sample minus the dark (optionally scaled by the dark factor), clamped at 0, times the reciprocal of
// the radiance source's dark-subtracted sample, times the scale; the dark's flags with its bit 0 turned into
// bit 3, and bit 3 also where the raw sample fell below the dark by more than the tolerance.
#include "vexlar/baltora_common/count_scale.hpp"
#include "vexlar/device/dim3.hpp"

#include <cstddef>
#include <cstdint>

namespace vexlar::baltora_common {

// One call per element of the prepared frame; all arrays share its shape and layout.
template <class Raw, class Dark, class Info, class Sprad>
struct spradKernel {
    float* prepared;
    Info* prepared_info;
    Raw const* raw;
    Dark const* dark;
    Info const* dark_info;
    Sprad const* sprad_white;
    Sprad const* sprad_dark;
    int tolerance;
    bool correct;
    float dark_factor;
    float scale;
    device::dim3 shape;  // the prepared frame's

    HSPEX_HOST_DEVICE void operator()(std::size_t i) const {
        if (i >= std::size_t{shape.x} * shape.y * shape.z) return;
        Info flags = reference_flags(dark_info[i], 8);
        float const r = static_cast<float>(counts_of(raw[i]));
        float d = static_cast<float>(counts_of(dark[i]));
        if (correct) d = d * dark_factor;
        float v = r - d;
        if (v < 0.0f) {
            if (v < -static_cast<float>(tolerance)) flags |= 8;
            v = 0.0f;
        }
        // Exact: both samples are at most 16 bits wide.
        float const s = static_cast<float>(counts_of(sprad_white[i]) - counts_of(sprad_dark[i]));
        prepared[i] = static_cast<double>(s) >= 0.000001 ? (v * (1.0f / s)) * scale : 0.0f;
        prepared_info[i] = flags;
    }
};

}  // namespace vexlar::baltora_common
