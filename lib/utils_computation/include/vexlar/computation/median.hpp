#pragma once
// The median of the CPU statistics, in the order of the GPU's sort so that both agree, NaN included.
#include <span>

namespace vexlar::computation {

// The middle value of `values` in the stable order of the GPU's sort (NaN with sign first, NaN without sign last,
// -0.0 and +0.0 equal and kept in input order), for an even count the mean of the two middle ones in double; NaN
// for no values. Reorders `values`.
float median_of(std::span<float> values);

}  // namespace vexlar::computation
