#pragma once
// The count of the elements within 1e-5 of a target: a device-layer reduction counting in 64 bits. The
// difference is taken in single precision and widened to double for the test, so NaN never counts.
#include "kernels/element_arithmetic.h"

#include <cmath>
#include <cstdint>

namespace vexlar::cuda::computation {

template <class S>
struct count_near {
    using input = S;
    using value = std::uint64_t;
    float target;
    HSPEX_HOST_DEVICE value initial() const { return 0; }
    HSPEX_HOST_DEVICE value take(S element) const {
        return static_cast<double>(fabsf(to_single(element) - target)) <= 1e-5 ? 1 : 0;
    }
    HSPEX_HOST_DEVICE value combine(value a, value b) const { return a + b; }
};

}  // namespace vexlar::cuda::computation
