#pragma once
// The ascending order of the key sorts, one definition for host and device: integers by value; floating-point
// values by their bits made unsigned-comparable, with -0.0 taken as +0.0 (so equal, kept in input order by a
// stable sort) and NaNs by bit pattern, positive ones above +inf and negative ones below -inf. It is the order
// of the GPU's radix sort.
#include "vexlar/device/launch.hpp"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace vexlar::device {

template <class T>
HSPEX_HOST_DEVICE inline auto sort_key(T value) {
    if constexpr (std::is_floating_point_v<T>) {
        using bits_t = std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t>;
        static_assert(sizeof(T) == sizeof(bits_t));
        constexpr bits_t sign = bits_t{1} << (8 * sizeof(T) - 1);
        bits_t bits = 0;
        if (value != T{0}) memcpy(&bits, &value, sizeof(T));
        return (bits & sign) != 0 ? static_cast<bits_t>(~bits) : static_cast<bits_t>(bits | sign);
    } else {
        return value;
    }
}

template <class T>
HSPEX_HOST_DEVICE inline bool sorts_before(T a, T b) {
    return sort_key(a) < sort_key(b);
}

}  // namespace vexlar::device
