#pragma once
// The per-pixel kernel of the fast mono picture.
#include "vexlar/device/dim3.hpp"
#include "vexlar/device/launch.hpp"

#include <cstddef>

namespace vexlar::cuda::userplugin {

// One output pixel: the mean of the input's bands table[0] … table[1] at that pixel, summed in ascending band
// order from 0 and divided by the band count (NaN when the range lies between two bands and so holds none).
// A range reaching beyond the input's bands gives NaN without reading them. Indices past the last pixel (the
// rest of a launch's last block) do nothing.
template <class In, class Out>
struct ZezuVeviKernel {
    In const* input;
    Out* output;
    device::dim3 input_size;   // columns, rows, bands
    device::dim3 output_size;  // columns, rows, 1
    unsigned int const* table;

    HSPEX_HOST_DEVICE void operator()(std::size_t index) const {
        if (index >= std::size_t{output_size.x} * output_size.y) return;
        std::size_t const x = index % output_size.x;
        std::size_t const y = index / output_size.x;
        std::size_t const bands = input_size.z;
        unsigned int const first = table[0];
        unsigned int const last = table[1];
        Out sum = 0;
        Out count = 0;  // 0 / 0 where nothing may be read
        if (first > last || last < bands) {
            In const* const at = input + (y * input_size.x + x) * bands;
            for (unsigned int k = first; k <= last; ++k) sum += static_cast<Out>(at[k]);
            count = static_cast<Out>(last - first + 1u);
        }
        output[index] = sum / count;
    }
};

}  // namespace vexlar::cuda::userplugin
