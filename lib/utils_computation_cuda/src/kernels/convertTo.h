/*
 * Each index converts one element independently of the others; float-to-byte instances also offer
 * the host a bulk path.
 */
#pragma once
// Element-wise type conversion, optionally scaled in single precision.
#include "kernels/byte_stores_avx2.h"
#include "kernels/element_arithmetic.h"

#include <cstdint>
#include <type_traits>

namespace vexlar::cuda::computation {

template <class S, class D, bool Scaled>
struct convertToKernel {
    S const* source;
    D* destination;
    float scale;

    HSPEX_HOST_DEVICE void operator()(std::size_t index) const {
        // Unscaled values skip single precision where they can: uint32 16777217 stays exact, but
        // scaled by 1 it becomes 16777216.
        if constexpr (Scaled)
            destination[index] = store<D>(to_single(source[index]) * scale);
        else
            destination[index] = convert_element<D>(source[index]);
    }
    std::size_t host_prefix(std::size_t count) const
        requires(std::is_same_v<S, float>&& std::is_same_v<D, std::uint8_t>) {
        // Null means unscaled, so `scale` matters only when Scaled is true.
        return float_bytes_avx2(source, destination, Scaled ? &scale : nullptr, count);
    }
};

}  // namespace vexlar::cuda::computation
