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

    // The host runs eight pixels at a time, one per lane, in the FMA clone of its loop.
    static constexpr bool host_fma = true;
    static constexpr std::size_t host_group = 8;

    // The running sum of a spectrum's values.
    HSPEX_HOST_DEVICE static float add(float sum, S value) {
        if constexpr (std::is_same_v<S, double>)
            return static_cast<float>(static_cast<double>(sum) + value);
        else
            return sum + to_single(value);
    }
    // A value scaled by its spectrum's mean.
    HSPEX_HOST_DEVICE static float scaled(S value, float mean) {
        if constexpr (std::is_same_v<S, double>)
            return static_cast<float>(value / static_cast<double>(mean));
        else
            return to_single(value) / mean;
    }
    HSPEX_HOST_DEVICE float count() const { return static_cast<float>(to - from + 1u); }
    HSPEX_HOST_DEVICE D label(float dot, float sumSq) const {
        float const norm = sqrtf(sumSq);
        float cosine = dot / (norm * referenceNorm);
        // Rounding lifts the cosine of a spectrum against itself just above 1, where acosf gives NaN; NaN stays.
        cosine = cosine > 1.0f ? 1.0f : (cosine < -1.0f ? -1.0f : cosine);
        float const angle = acosf(cosine);
        return angle <= angleLimit ? matchLabel : noMatchLabel;
    }

    HSPEX_HOST_DEVICE void operator()(std::size_t index) const {
        float dot = 0.0f;
        float sumSq = 0.0f;
        if (to >= from) {
            S const* const pixel = src + static_cast<std::uint64_t>(index) * channels;
            std::uint64_t const last = to;
            float sum = 0.0f;
            for (std::uint64_t c = from; c <= last; ++c) sum = add(sum, pixel[c]);
            float const mean = sum / count();
            for (std::uint64_t c = from; c <= last; ++c) {
                float const v = scaled(pixel[c], mean);
                dot = fmaf(reference[c], v, dot);
                sumSq = fmaf(v, v, sumSq);
            }
        }
        dst[index] = label(dot, sumSq);
    }

    // Pixels first ... first + host_group - 1, each through the steps of operator() in its own order.
    [[gnu::always_inline]] void group(std::size_t first) const {
        constexpr std::size_t lanes = host_group;
        float dot[lanes] = {};
        float sumSq[lanes] = {};
        if (to >= from) {
            S const* const pixels = src + static_cast<std::uint64_t>(first) * channels;
            std::uint64_t const last = to;
            float sum[lanes] = {};
            for (std::uint64_t c = from; c <= last; ++c) {
                HSPEX_HOST_LANES
                for (std::size_t lane = 0; lane < lanes; ++lane)
                    sum[lane] = add(sum[lane], pixels[lane * channels + c]);
            }
            float mean[lanes];
            HSPEX_HOST_LANES
            for (std::size_t lane = 0; lane < lanes; ++lane) mean[lane] = sum[lane] / count();
            for (std::uint64_t c = from; c <= last; ++c) {
                float const r = reference[c];
                HSPEX_HOST_LANES
                for (std::size_t lane = 0; lane < lanes; ++lane) {
                    float const v = scaled(pixels[lane * channels + c], mean[lane]);
                    dot[lane] = fmaf(r, v, dot[lane]);
                    sumSq[lane] = fmaf(v, v, sumSq[lane]);
                }
            }
        }
        for (std::size_t lane = 0; lane < lanes; ++lane) dst[first + lane] = label(dot[lane], sumSq[lane]);
    }
};

}  // namespace vexlar::cuda::computation
