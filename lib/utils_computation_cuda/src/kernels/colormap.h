#pragma once
// Per-pixel false-colour maps: a one-channel value, placed in the window [minimum, minimum + range], becomes
// red, green and blue in [0, scale]. One kernel per map over the shared window arithmetic.
#include "kernels/byte_stores_avx2.h"
#include "kernels/element_arithmetic.h"
#include "vexlar/cuda/computation/colormap_ramps.hpp"

#include <cstdint>
#include <type_traits>

namespace vexlar::cuda::computation {

// x − m formed exactly and signed, then taken to single precision.
template <class S>
HSPEX_HOST_DEVICE inline float difference(S x, S m) {
    if constexpr (std::is_floating_point_v<S>)
        return static_cast<float>(x - m);
    else if constexpr (sizeof(S) < sizeof(int32_t))
        return static_cast<float>(static_cast<int32_t>(x) - static_cast<int32_t>(m));
    else
        return static_cast<float>(static_cast<int64_t>(x) - static_cast<int64_t>(m));
}

template <class S, class D>
struct colormap_window {
    S const* source;
    D* destination;  // three elements per pixel: red, green, blue
    float range;
    S minimum;
    float scale;

    // The value's place in the window, not clamped.
    HSPEX_HOST_DEVICE float position(std::size_t pixel) const { return difference(source[pixel], minimum) / range; }
    // Colours computed in single precision, or in double where a ramp needs it.
    template <class F>
    HSPEX_HOST_DEVICE void put(std::size_t pixel, F red, F green, F blue) const {
        D* const to = destination + 3 * pixel;
        to[0] = store<D>(red);
        to[1] = store<D>(green);
        to[2] = store<D>(blue);
    }
};

template <class S, class D>
struct kernel_gray_cm : colormap_window<S, D> {
    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const {
        float const value = unit(this->position(pixel)) * this->scale;
        this->put(pixel, value, value, value);
    }
};

// Measured from q itself, so that NaN is black rather than white.
template <class S, class D>
struct kernel_gray_inverted_cm : colormap_window<S, D> {
    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const {
        float const value = unit(1.0f - this->position(pixel)) * this->scale;
        this->put(pixel, value, value, value);
    }
};

template <class S, class D>
struct kernel_hot_cm : colormap_window<S, D> {
    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const {
        float const t = unit(this->position(pixel)), k = this->scale;
        float const red = t > 0.375f ? k : (t / 0.375f) * k;
        float const green = t < 0.375f ? 0.0f : (t >= 0.75f ? k : ((t - 0.375f) / 0.375f) * k);
        float const blue = t < 0.75f ? 0.0f : ((t - 0.75f) * 4.0f) * k;
        this->put(pixel, red, green, blue);
    }
};

template <class S, class D>
struct kernel_redyellow_cm : colormap_window<S, D> {
    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const {
        this->put(pixel, this->scale, unit(this->position(pixel)) * this->scale, 0.0f);
    }
};

template <class S, class D>
struct kernel_jet_cm : colormap_window<S, D> {
    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const {
        float const t = unit(this->position(pixel)), k = this->scale;
        this->put(pixel, jet_ramp(t - 0.5f) * k, jet_ramp(t) * k, jet_ramp(t + 0.5f) * k);
    }
    std::size_t host_prefix(std::size_t count) const
        requires(std::is_same_v<S, float>&& std::is_same_v<D, std::uint8_t>) {
        return jet_bytes_avx2(this->source, this->destination, this->minimum, this->range, this->scale, count);
    }
};

// The hue circle in six sectors; the falling edges are computed in double.
template <class S, class D>
struct kernel_hsv_cm : colormap_window<S, D> {
    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const {
        float const t = unit(this->position(pixel)), k = this->scale;
        float const h = t == 1.0f ? 0.0f : 6.0f * t;
        int const sector = static_cast<int>(h);
        double const falling = (1.0 - static_cast<double>(h - static_cast<float>(sector))) * k;
        double const full = k;
        switch (sector) {
        case 0: this->put(pixel, full, double{h * k}, 0.0); break;
        case 1: this->put(pixel, falling, full, 0.0); break;
        case 2: this->put(pixel, 0.0, full, double{(h - 2.0f) * k}); break;
        case 3: this->put(pixel, 0.0, falling, full); break;
        case 4: this->put(pixel, double{(h - 4.0f) * k}, 0.0, full); break;
        default: this->put(pixel, full, 0.0, falling); break;
        }
    }
};

// Black through dark red, red, yellow and green to dark green over n = 2q − 1 in [−1, 1] (NaN gives −1).
template <class S, class D>
struct kernel_ndvi_cm : colormap_window<S, D> {
    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const {
        float const n = unit(this->position(pixel), 0.0f) * 2.0f - 1.0f;
        float const k = this->scale;
        if (n < 0.0f)
            this->put(pixel, ((n + 1.0f) * k) * 0.4125f, 0.0f, 0.0f);
        else if (n <= 0.1875f)
            this->put(pixel, ((n / 0.1875f) * 0.5875f + 0.4125f) * k, 0.0f, 0.0f);
        else if (n <= 0.5f)
            this->put(pixel, k, ((((1.0f - n) - 0.5f) / -0.3125f) + 1.0f) * k, 0.0f);
        else if (n <= 0.8125f)
            this->put(pixel, (((n - 0.5f) / -0.3125f) + 1.0f) * k, k, 0.0f);
        else
            this->put(pixel, 0.0f, (((1.0f - n) / 0.1875f) * 0.5875f + 0.4125f) * k, 0.0f);
    }
};

}  // namespace vexlar::cuda::computation
