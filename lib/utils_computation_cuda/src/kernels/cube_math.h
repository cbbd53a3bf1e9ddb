#pragma once
// The kernels of the cube arithmetic, one per broadcast mode, with operation and types fixed at compile time.
// Element (pixel p, channel c) lies at p × channels + c. The full kernel runs over the elements, the others
// over the pixels, each looping over its pixel's channels; every element is read by the index that writes it,
// so out may be b (or, in the full mode with equal types, a).
#include <cstddef>
#include <cstdint>

#include "kernels/math_element.h"

namespace vexlar::cuda::computation {

// a has b's shape: one index per element.
template <class T, class U, MathType Op>
struct kernel_math_full {
    T const* a;
    T const* b;
    U* out;

    HSPEX_HOST_DEVICE void operator()(std::size_t element) const {
        out[element] = math_element<Op, U>(b[element], a[element]);
    }
};

// a holds one value per pixel: one index per pixel.
template <class T, class U, MathType Op>
struct kernel_math_spatial {
    T const* a;
    T const* b;
    U* out;
    std::uint64_t channels;

    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const {
        std::size_t const first = pixel * channels;
        T const spread = a[pixel];
        for (std::size_t channel = 0; channel < channels; ++channel)
            out[first + channel] = math_element<Op, U>(b[first + channel], spread);
    }
};

// a holds one spectrum: one index per pixel.
template <class T, class U, MathType Op>
struct kernel_math_spectral {
    T const* a;
    T const* b;
    U* out;
    std::uint64_t channels;

    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const {
        std::size_t const first = pixel * channels;
        for (std::size_t channel = 0; channel < channels; ++channel)
            out[first + channel] = math_element<Op, U>(b[first + channel], a[channel]);
    }
};

// a holds one value: one index per pixel.
template <class T, class U, MathType Op>
struct kernel_math_scalar {
    T const* a;
    T const* b;
    U* out;
    std::uint64_t channels;

    HSPEX_HOST_DEVICE void operator()(std::size_t pixel) const {
        std::size_t const first = pixel * channels;
        T const spread = a[0];
        for (std::size_t channel = 0; channel < channels; ++channel)
            out[first + channel] = math_element<Op, U>(b[first + channel], spread);
    }
};

}  // namespace vexlar::cuda::computation

// The operations, for the kernels' explicit instances: M(T, U, operation).
#define HSPEX_MATH_OPERATIONS(M, T, U) \
    M(T, U, MathType::add)             \
    M(T, U, MathType::subtract)        \
    M(T, U, MathType::multiply) M(T, U, MathType::divide) M(T, U, MathType::power) M(T, U, MathType::logarithm)
