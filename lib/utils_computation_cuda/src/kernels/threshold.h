#pragma once
// The per-element threshold: compared in the source's type, passing elements converted, the rest filled.
#include "kernels/element_arithmetic.h"

namespace vexlar::cuda::computation {

template <class S, class D, bool lowpass>
struct kernel_threshold {
    S const* source;
    D* destination;
    S threshold;
    D fill;

    HSPEX_HOST_DEVICE void operator()(std::size_t index) const {
        S const value = source[index];
        // Strict and ordered: an equal element and a NaN never pass.
        bool const passes = lowpass ? value < threshold : value > threshold;
        destination[index] = passes ? convert_element<D>(value) : fill;
    }
};

}  // namespace vexlar::cuda::computation
