#pragma once
// The scale factor that the fast pictures compute on the device, so that it never travels through the host.
#include "vexlar/device/launch.hpp"

#include <cstddef>

namespace vexlar::cuda::userplugin {

// One thread: the cell holds the picture's mean as a double when `denominator` is not above 0; the first
// four bytes of the cell receive numerator ÷ (denominator, or that mean) as a float. A mean of 0 gives 0
// while `black_for_zero_mean` holds, so that an all-black picture stays black; otherwise the division's
// infinity (or NaN).
struct ScaleScaleFactor {
    void* cell;
    double numerator;
    double denominator;
    bool black_for_zero_mean = true;

    HSPEX_HOST_DEVICE void operator()(std::size_t) const {
        double const by = denominator > 0 ? denominator : *static_cast<double const*>(cell);
        *static_cast<float*>(cell) = by != 0 || !black_for_zero_mean ? static_cast<float>(numerator / by) : 0.0f;
    }
};

}  // namespace vexlar::cuda::userplugin
