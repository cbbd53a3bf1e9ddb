#pragma once
// Element-wise type conversion, optionally scaled in single precision.
#include "kernels/element_arithmetic.h"

namespace vexlar::cuda::computation {

template <class S, class D, bool Scaled>
struct convertToKernel {
    S const* source;
    D* destination;
    float scale;

    HSPEX_HOST_DEVICE void operator()(std::size_t index) const {
        if constexpr (Scaled)
            destination[index] = store<D>(to_single(source[index]) * scale);
        else
            destination[index] = convert_element<D>(source[index]);
    }
};

}  // namespace vexlar::cuda::computation
