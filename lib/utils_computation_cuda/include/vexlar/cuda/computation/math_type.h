#pragma once
// The operations of the GPU cube arithmetic, apart so that the kernels take them without the array classes.
#include <cstdint>

namespace vexlar::cuda::computation {

// The operation, result always b op a.
enum class MathType : int32_t {
    add = 0,        // b + a
    subtract = 1,   // b − a
    multiply = 2,   // b × a
    divide = 3,     // b ÷ a
    power = 4,      // b to the power a
    logarithm = 5,  // logarithm of b to the base a
};

}  // namespace vexlar::cuda::computation
