#pragma once
// The reductions behind the image statistics, the kernels that hand their results out, and the per-element
// kernels of the pixel operations.
#include "kernels/element_arithmetic.h"
#include "vexlar/device/launch.hpp"

#include <cstdint>
#include <type_traits>

namespace vexlar::cuda::image_ops {

// Integers exactly in 64 bits, floating point in double.
template <class T>
using sum_type = std::conditional_t<std::is_floating_point_v<T>, double,
                                    std::conditional_t<std::is_signed_v<T>, std::int64_t, std::uint64_t>>;

template <class T>
struct sum_of {
    using input = T;
    using value = sum_type<T>;
    HSPEX_HOST_DEVICE value initial() const { return value{0}; }
    HSPEX_HOST_DEVICE value take(T element) const { return static_cast<value>(element); }
    HSPEX_HOST_DEVICE value combine(value a, value b) const { return a + b; }
};

template <class T>
struct extremes {
    T minimum;
    T maximum;
};

// NaN elements are passed over, so that the result does not depend on the order of combination.
template <class T>
struct extremes_of {
    using input = T;
    using value = extremes<T>;
    HSPEX_HOST_DEVICE value initial() const {
        // An empty range keeps these: the largest value as minimum, the lowest as maximum.
        if constexpr (std::is_floating_point_v<T>)
            return {T(1) / T(0), -T(1) / T(0)};
        else
            return {static_cast<T>(~T{0}), T{0}};
    }
    HSPEX_HOST_DEVICE value take(T element) const { return {element, element}; }
    HSPEX_HOST_DEVICE value combine(value a, value b) const {
        return {b.minimum < a.minimum || a.minimum != a.minimum ? b.minimum : a.minimum,
                b.maximum > a.maximum || a.maximum != a.maximum ? b.maximum : a.maximum};
    }
    // combine(partial, take(element)) for a partial that is never NaN, having begun at initial() and taken
    // only elements: a NaN element fails both comparisons, so one select per field passes it over, and the
    // host's loop becomes a vector minimum and maximum.
    HSPEX_HOST_DEVICE value fold(value partial, T element) const {
        return {element < partial.minimum ? element : partial.minimum,
                element > partial.maximum ? element : partial.maximum};
    }
};

template <class T>
struct write_mean {
    sum_type<T> const* sum;
    std::uint64_t count;
    double* mean;
    HSPEX_HOST_DEVICE void operator()(std::size_t) const {
        *mean = static_cast<double>(*sum) / static_cast<double>(count);
    }
};

template <class T>
struct write_extremes {
    extremes<T> const* found;
    T* minimum;
    T* maximum;
    HSPEX_HOST_DEVICE void operator()(std::size_t) const {
        *minimum = found->minimum;
        *maximum = found->maximum;
    }
};

// One element of an image whose rows lie `step` bytes apart.
template <class T>
HSPEX_HOST_DEVICE inline T* pixel_at(T* image, std::int64_t step, std::size_t row, std::size_t column) {
    using byte = std::conditional_t<std::is_const_v<T>, unsigned char const, unsigned char>;
    return reinterpret_cast<T*>(reinterpret_cast<byte*>(image) + row * static_cast<std::size_t>(step)) + column;
}

// Writes op(source element, destination element) to each destination element; index runs over width × height
// in row order. In-place operations pass the same image as source and destination.
template <class S, class D, class Op>
struct map_pixels {
    S const* source;
    std::int64_t source_step;
    D* destination;
    std::int64_t destination_step;
    std::size_t width;
    Op op;

    HSPEX_HOST_DEVICE void operator()(std::size_t index) const {
        std::size_t const row = index / width;
        std::size_t const column = index - row * width;
        D* const target = pixel_at(destination, destination_step, row, column);
        *target = op(*pixel_at(source, source_step, row, column), *target);
    }
};

struct to_float_op {
    template <class S>
    HSPEX_HOST_DEVICE float operator()(S value, float) const {
        return static_cast<float>(value);
    }
};

struct add_op {
    HSPEX_HOST_DEVICE float operator()(float value, float sum) const { return sum + value; }
};

struct multiply_op {
    float factor;
    HSPEX_HOST_DEVICE float operator()(float value, float) const { return value * factor; }
};

struct multiply_by_cell_op {
    float const* factor;
    HSPEX_HOST_DEVICE float operator()(float value, float) const { return value * *factor; }
};

struct scale_to_uint8_op {
    float minimum;
    float factor;  // 255 / (maximum − minimum)
    HSPEX_HOST_DEVICE uint8_t operator()(float value, uint8_t) const {
        return computation::round_saturated<uint8_t>((value - minimum) * factor);
    }
};

struct round_to_uint16_op {
    HSPEX_HOST_DEVICE uint16_t operator()(float value, uint16_t) const {
        return computation::round_saturated<uint16_t>(value);
    }
};

// One erosion (minimum) or dilation (maximum) pass over the masked neighbourhood, edges replicated.
template <class T, bool maximum>
struct morphology_pass {
    T const* source;
    std::int64_t source_step;
    T* destination;
    std::int64_t destination_step;
    std::int64_t width;
    std::int64_t height;
    std::uint8_t const* mask;
    std::int64_t mask_width;
    std::int64_t mask_height;
    std::int64_t anchor_x;
    std::int64_t anchor_y;

    HSPEX_HOST_DEVICE void operator()(std::size_t index) const {
        auto const row = static_cast<std::int64_t>(index / static_cast<std::size_t>(width));
        std::int64_t const column = static_cast<std::int64_t>(index) - row * width;
        T running;
        if constexpr (std::is_floating_point_v<T>)
            running = maximum ? -T(1) / T(0) : T(1) / T(0);
        else
            running = maximum ? computation::lowest<T>() : computation::largest<T>();
        for (std::int64_t i = 0; i < mask_height; ++i) {
            std::int64_t y = row + i - anchor_y;
            y = y < 0 ? 0 : (y >= height ? height - 1 : y);
            for (std::int64_t j = 0; j < mask_width; ++j) {
                if (mask[i * mask_width + j] == 0) continue;
                std::int64_t x = column + j - anchor_x;
                x = x < 0 ? 0 : (x >= width ? width - 1 : x);
                T const value =
                    *pixel_at(source, source_step, static_cast<std::size_t>(y), static_cast<std::size_t>(x));
                // An ordered comparison: a NaN never replaces the running value.
                if (maximum ? value > running : value < running) running = value;
            }
        }
        *pixel_at(destination, destination_step, static_cast<std::size_t>(row), static_cast<std::size_t>(column)) =
            running;
    }
};

}  // namespace vexlar::cuda::image_ops

#define HSPEX_FOR_MORPHOLOGY_TYPES(M) M(uint8_t) M(uint16_t) M(float)

// The kernels of the pixel operations, for their explicit instances: M(source, destination, operation).
#define HSPEX_FOR_PIXEL_KERNELS(M)       \
    M(uint8_t, float, to_float_op)       \
    M(uint16_t, float, to_float_op)      \
    M(float, float, add_op)              \
    M(float, float, multiply_op)         \
    M(float, float, multiply_by_cell_op) \
    M(float, uint8_t, scale_to_uint8_op) \
    M(float, uint16_t, round_to_uint16_op)

// The element types of each statistic, for their explicit instances.
#define HSPEX_FOR_MEAN_TYPES(M) M(uint8_t) M(uint16_t) M(int16_t) M(float)
#define HSPEX_FOR_MIN_MAX_TYPES(M) M(uint8_t) M(uint16_t) M(float)
