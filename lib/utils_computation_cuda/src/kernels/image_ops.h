#pragma once
// The reductions behind the image statistics and the kernels that hand their results out.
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

}  // namespace vexlar::cuda::image_ops

// The element types of each statistic, for their explicit instances.
#define HSPEX_FOR_MEAN_TYPES(M) M(uint8_t) M(uint16_t) M(int16_t) M(float)
#define HSPEX_FOR_MIN_MAX_TYPES(M) M(uint8_t) M(uint16_t) M(float)
