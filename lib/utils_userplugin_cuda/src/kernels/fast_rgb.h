#pragma once
// The per-element kernel of the fast RGB picture.
#include "vexlar/device/dim3.hpp"
#include "vexlar/device/launch.hpp"

#include <cstddef>

namespace vexlar::cuda::userplugin {

// One output value (pixel × colour): the mean of the input's bands table[2c] … table[2c + 1] at that pixel,
// summed in ascending band order; 0 for a range that is empty or beyond the input's bands.
template <class In, class Out>
struct FastRGBKernelSingle {
    In const* input;
    Out* output;
    device::dim3 input_size;   // columns, rows, bands
    device::dim3 output_size;  // columns, rows, 3
    unsigned int const* table;

    HSPEX_HOST_DEVICE void operator()(std::size_t index) const {
        std::size_t const colour = index % 3;
        std::size_t const pixel = index / 3;
        std::size_t const x = pixel % output_size.x;
        std::size_t const y = pixel / output_size.x;
        std::size_t const bands = input_size.z;
        unsigned int const first = table[2 * colour];
        unsigned int const last = table[2 * colour + 1];
        Out value = 0;
        if (first <= last && last < bands) {
            In const* const at = input + (y * input_size.x + x) * bands;
            Out sum = 0;
            for (unsigned int k = first; k <= last; ++k) sum += static_cast<Out>(at[k]);
            value = sum / static_cast<Out>(last - first + 1);
        }
        output[index] = value;
    }
};

}  // namespace vexlar::cuda::userplugin
