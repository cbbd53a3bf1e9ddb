#pragma once
// Per-element in-place rescaling, stored back truncated and saturated.
#include "kernels/element_arithmetic.h"

namespace vexlar::cuda::computation {

// element × (target ÷ mean) in double, rounded to single precision and clipped from above; `mean` is a device
// address, so that a mean measured on the device is used where it lies.
template <class T>
struct normalizeScaleKernel_inplace {
    T* elements;
    double const* mean;
    float target;
    float ceiling;

    HSPEX_HOST_DEVICE void operator()(std::size_t index) const {
        double const x = static_cast<double>(static_cast<float>(elements[index]));
        float const scaled = static_cast<float>((static_cast<double>(target) / *mean) * x);
        elements[index] = store<T>(clip_to_ceiling(scaled, ceiling));
    }
};

// (element − offset) × factor in single precision.
template <class T>
struct normalizeMinMaxKernel {
    T* elements;
    float offset;
    float factor;

    HSPEX_HOST_DEVICE void operator()(std::size_t index) const {
        elements[index] = store<T>((static_cast<float>(elements[index]) - offset) * factor);
    }
};

}  // namespace vexlar::cuda::computation
