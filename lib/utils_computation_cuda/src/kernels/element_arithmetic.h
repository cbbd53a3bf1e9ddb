#pragma once
// The element arithmetic of the pixel operations, one definition for host and device so that both give the
// same bits (the module is compiled without contraction into fused multiply-adds and without fast math).
// Arithmetic runs in single precision; stores into integers truncate toward zero and saturate to the
// type's range, NaN giving 0.
#include "vexlar/cuda/computation/element_store.hpp"
#include "vexlar/device/launch.hpp"

#include <cmath>
#include <cstdint>
#include <type_traits>

namespace vexlar::cuda::computation {

// Integers up to 16 bits exactly; uint32 and double rounded to nearest (doubles beyond range to infinity).
template <class S>
HSPEX_HOST_DEVICE inline float to_single(S value) {
    return static_cast<float>(value);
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
