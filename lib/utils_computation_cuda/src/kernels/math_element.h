#pragma once
// One element of the cube arithmetic, b op a, for host and device alike. Both operands are converted to the
// result type U first (convert_element), then the operation runs in U's arithmetic: integer results are exact
// and saturate to U's range, so host and device agree whatever the device's math library; float and double
// use their own IEEE arithmetic (the module forbids contraction and fast math, subnormals are kept).
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "kernels/element_arithmetic.h"
#include "vexlar/cuda/computation/math_type.h"

namespace vexlar::cuda::computation {

namespace math_detail {

template <class U>
HSPEX_HOST_DEVICE inline U clamped(std::uint64_t value) {
    return value < largest<U>() ? static_cast<U>(value) : largest<U>();
}

// The integer operations on operands already in U, formed in 64 bits and clamped to U's maximum.
template <MathType Op, class U>
HSPEX_HOST_DEVICE inline U integer_result(std::uint64_t b, std::uint64_t a) {
    constexpr std::uint64_t top = largest<U>();
    if constexpr (Op == MathType::add) {
        return clamped<U>(b + a);
    } else if constexpr (Op == MathType::subtract) {
        return static_cast<U>(b > a ? b - a : 0);
    } else if constexpr (Op == MathType::multiply) {
        return clamped<U>(b * a);  // below 2^64 for 32-bit operands
    } else if constexpr (Op == MathType::divide) {
        if (a == 0) return static_cast<U>(b > 0 ? top : 0);
        return static_cast<U>(b / a);
    } else if constexpr (Op == MathType::power) {
        if (a == 0) return U{1};
        if (b < 2) return static_cast<U>(b);
        // b ≥ 2 passes the maximum after at most 32 factors; every partial product stays below 2^64.
        std::uint64_t product = 1;
        for (std::uint64_t factor = 0; factor < a; ++factor) {
            product *= b;
            if (product >= top) return static_cast<U>(top);
        }
        return static_cast<U>(product);
    } else {
        static_assert(Op == MathType::logarithm);
        if (b == 0 || a == 0) return U{0};
        if (a == 1) return static_cast<U>(b == 1 ? 0 : top);
        // The largest k with a^k ≤ b; the power stays below 2^64 since it is at most b before each factor.
        U k = 0;
        for (std::uint64_t power = a; power <= b; power *= a) ++k;
        return k;
    }
}

// The floating-point operations in U's arithmetic: float or double.
template <MathType Op, class U>
HSPEX_HOST_DEVICE inline U floating_result(U b, U a) {
    if constexpr (Op == MathType::add) {
        return b + a;
    } else if constexpr (Op == MathType::subtract) {
        return b - a;
    } else if constexpr (Op == MathType::multiply) {
        return b * a;
    } else if constexpr (Op == MathType::divide) {
        return b / a;
    } else if constexpr (Op == MathType::power) {
        if constexpr (std::is_same_v<U, float>)
            return powf(b, a);
        else
            return pow(b, a);
    } else {
        static_assert(Op == MathType::logarithm);
        // Both natural logarithms in double, whatever U is.
        return static_cast<U>(log(static_cast<double>(b)) / log(static_cast<double>(a)));
    }
}

}  // namespace math_detail

// b op a into U, b the element of the full-size operand, a that of the spread one.
template <MathType Op, class U, class T>
HSPEX_HOST_DEVICE inline U math_element(T b, T a) {
    U const left = convert_element<U>(b);
    U const right = convert_element<U>(a);
    if constexpr (std::is_floating_point_v<U>)
        return math_detail::floating_result<Op, U>(left, right);
    else
        return math_detail::integer_result<Op, U>(left, right);
}

}  // namespace vexlar::cuda::computation
