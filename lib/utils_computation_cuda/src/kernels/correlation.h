#pragma once
// The spectral-angle kernel: each pixel's spectrum over [from, to], scaled by its mean, against the prepared
// reference; the match label when the angle is within the limit.
#include "kernels/element_arithmetic.h"

#include <cstdint>
#include <type_traits>

namespace vexlar::cuda::computation {

template <class S, class D>
struct kernel_correlation_sam {
    S const* src;
    D* dst;
    float const* reference;
    float referenceNorm;
    std::uint64_t channels;
    std::uint32_t from;
    std::uint32_t to;
    float angleLimit;
    D matchLabel;
    D noMatchLabel;

    HSPEX_HOST_DEVICE void operator()(std::size_t index) const {
        float dot = 0.0f;
        float sumSq = 0.0f;
        if (to >= from) {
            S const* const pixel = src + static_cast<std::uint64_t>(index) * channels;
            std::uint64_t const last = to;
            float sum = 0.0f;
            for (std::uint64_t c = from; c <= last; ++c) {
                if constexpr (std::is_same_v<S, double>)
                    sum = static_cast<float>(static_cast<double>(sum) + pixel[c]);
                else
                    sum = sum + to_single(pixel[c]);
            }
            float const mean = sum / static_cast<float>(to - from + 1u);
            for (std::uint64_t c = from; c <= last; ++c) {
                float v;
                if constexpr (std::is_same_v<S, double>)
                    v = static_cast<float>(pixel[c] / static_cast<double>(mean));
                else
                    v = to_single(pixel[c]) / mean;
                dot = fmaf(reference[c], v, dot);
                sumSq = fmaf(v, v, sumSq);
            }
        }
        float const norm = sqrtf(sumSq);
        float cosine = dot / (norm * referenceNorm);
        // Rounding lifts the cosine of a spectrum against itself just above 1, where acosf gives NaN; NaN stays.
        cosine = cosine > 1.0f ? 1.0f : (cosine < -1.0f ? -1.0f : cosine);
        float const angle = acosf(cosine);
        dst[index] = angle <= angleLimit ? matchLabel : noMatchLabel;
    }
};

}  // namespace vexlar::cuda::computation
