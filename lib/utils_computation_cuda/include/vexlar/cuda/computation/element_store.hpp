#pragma once
// The limits of the element types and the store of a computed value into an element: truncated toward zero and
// saturated to the type's range, NaN giving 0. One definition for the GPU kernels and the host's own loops.
#include "vexlar/device/launch.hpp"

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

}  // namespace vexlar::cuda::computation
