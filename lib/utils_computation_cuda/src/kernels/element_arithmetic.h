#pragma once
// The element arithmetic of the pixel operations, one definition for host and device so that both give the
// same bits (the module is compiled without contraction into fused multiply-adds and without fast math).
// Arithmetic runs in single precision; stores into integers truncate toward zero and saturate to the
// type's range, NaN giving 0.
#include "vexlar/device/launch.hpp"

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace vexlar::cuda::computation {

template <class D>
HSPEX_HOST_DEVICE constexpr D largest() {
    using U = std::make_unsigned_t<D>;
    if constexpr (std::is_signed_v<D>)
        return static_cast<D>(static_cast<U>(~U{0}) >> 1);
    else
        return static_cast<D>(~D{0});
}

template <class D>
HSPEX_HOST_DEVICE constexpr D lowest() {
    if constexpr (std::is_signed_v<D>)
        return static_cast<D>(-largest<D>() - 1);
    else
        return D{0};
}

// Integers up to 16 bits exactly; uint32 and double rounded to nearest (doubles beyond range to infinity).
template <class S>
HSPEX_HOST_DEVICE inline float to_single(S value) {
    return static_cast<float>(value);
}

template <class D, class F>
HSPEX_HOST_DEVICE inline D truncate_saturated(F value) {
    // The bound is rounded up where F cannot hold it exactly, so every value below it fits D.
    F const bound = static_cast<F>(largest<D>());
    if constexpr (std::is_signed_v<D>) {
        static_assert(sizeof(D) < sizeof(int32_t));
        F const low = static_cast<F>(lowest<D>());
        F const raised = value >= low ? value : (value < low ? low : F{0});  // NaN gives 0
        return static_cast<D>(static_cast<int32_t>(raised < bound ? raised : bound));
    }
    F const positive = value > F{0} ? value : F{0};  // negatives and NaN give 0
    if constexpr (sizeof(D) < sizeof(int32_t)) {
        // Clamped first, the value fits int32 exactly; selects and this conversion vectorise on the host.
        return static_cast<D>(static_cast<int32_t>(positive < bound ? positive : bound));
    } else {
        return positive >= bound ? largest<D>() : static_cast<D>(positive);
    }
}

// Rounds to the nearest integer, ties to even (the default rounding mode on host and device), then saturates
// to D's range; NaN gives 0.
template <class D>
HSPEX_HOST_DEVICE inline D round_saturated(float value) {
    return truncate_saturated<D>(rintf(value));
}

// Stores a result of the single-precision arithmetic (some of whose steps may have run in double): float
// and double hold its single-precision value, integers its truncation, saturated to their range.
template <class D, class F>
HSPEX_HOST_DEVICE inline D store(F value) {
    if constexpr (std::is_floating_point_v<D>)
        return static_cast<D>(static_cast<float>(value));
    else
        return truncate_saturated<D>(value);
}

// One element converted without scaling: the same type keeps its bits, floating-point targets round to
// nearest, integer targets truncate and saturate.
template <class D, class S>
HSPEX_HOST_DEVICE inline D convert_element(S value) {
    if constexpr (std::is_same_v<S, D> || std::is_floating_point_v<D>)
        return static_cast<D>(value);
    else if constexpr (std::is_floating_point_v<S>)
        return truncate_saturated<D>(value);
    else if constexpr (sizeof(S) <= sizeof(D))
        return value;
    else
        return value > largest<D>() ? largest<D>() : static_cast<D>(value);
}

// The upper clip: values above the ceiling become it; NaN values pass, and a NaN ceiling clips nothing.
HSPEX_HOST_DEVICE inline float clip_to_ceiling(float value, float ceiling) { return value > ceiling ? ceiling : value; }

}  // namespace vexlar::cuda::computation
