#pragma once
// The per-element kernel of the select node.
#include "vexlar/device/dim3.hpp"
#include "vexlar/device/launch.hpp"

#include <cstddef>

namespace vexlar::cuda::userplugin {

// One index per input element (pixel × input channel); every index of a pixel writes the same values. A
// single-pixel operand comes with all extents 0, so that it is read at its own first pixel everywhere.
template <class In, class Out>
struct SelectKernel {
    In const* input;
    Out const* a;
    Out const* b;
    Out* result;
    device::dim3 input_size;  // columns, rows, channels
    device::dim3 a_size;
    device::dim3 b_size;
    device::dim3 result_size;
    In threshold;

    HSPEX_HOST_DEVICE void operator()(std::size_t index) const {
        std::size_t const pixel = index / input_size.z;
        if (pixel >= std::size_t{input_size.x} * input_size.y) return;
        std::size_t const x = pixel % input_size.x;
        std::size_t const y = pixel / input_size.x;
        In const value = input[pixel * input_size.z];
        // NaN compares false both ways and takes b.
        bool const above = value > threshold || value != value;
        Out const* const from = above ? b : a;
        device::dim3 const& size = above ? b_size : a_size;
        Out const* const source = from + (y * size.x + x) * size.z;
        Out* const target = result + (y * result_size.x + x) * result_size.z;
        for (std::size_t c = 0; c < result_size.z; ++c) target[c] = source[c];
    }
};

}  // namespace vexlar::cuda::userplugin
