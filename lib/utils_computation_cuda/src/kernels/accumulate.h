#pragma once
// The one-element kernels that turn a whole-array reduction into the destination's value: the total or count
// stored, the total scaled, the middle of a sorted copy. The sums themselves are the device layer's
// (image_ops::sum_of). Stores convert as convert_element does: truncation toward zero, saturation, NaN to 0.
#include "kernels/element_arithmetic.h"

#include <cmath>
#include <cstdint>

namespace vexlar::cuda::computation {

// *destination = the reduction's result, converted to D.
template <class V, class D>
struct kernel_store_total {
    V const* total;
    D* destination;
    HSPEX_HOST_DEVICE void operator()(std::size_t) const { *destination = convert_element<D>(*total); }
};

// *destination = total × factor, formed in double.
template <class V, class D>
struct kernel_scalar_mul {
    V const* total;
    D* destination;
    double factor;
    HSPEX_HOST_DEVICE void operator()(std::size_t) const {
        *destination = convert_element<D>(static_cast<double>(*total) * factor);
    }
};

// The median of `count` values sorted ascending: an odd count's middle value converted directly; of an even
// count the mean of the two middle values in single precision, s(m) × 0.5 + s(m−1) × 0.5 with the outer
// multiply and add fused. No values give what the average of none gives (NaN, 0 in integers); nothing is read.
template <class S, class D>
struct kernel_select_middle_index {
    S const* sorted;
    D* destination;
    std::uint64_t count;
    HSPEX_HOST_DEVICE void operator()(std::size_t) const {
        if (count == 0) {
            *destination = convert_element<D>(static_cast<double>(NAN));
            return;
        }
        std::uint64_t const middle = count / 2;
        if (count % 2 == 1) {
            *destination = convert_element<D>(sorted[middle]);
            return;
        }
        float const lower = to_single(sorted[middle - 1]);
        float const upper = to_single(sorted[middle]);
        *destination = convert_element<D>(fmaf(upper, 0.5f, lower * 0.5f));
    }
};

}  // namespace vexlar::cuda::computation
