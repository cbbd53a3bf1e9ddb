#pragma once
// The GPU average of the frames of one shot, for arrays in CUDA-optimised memory.
#include "vexlar/data/GenericData.h"

#include <memory>
#include <vector>

namespace vexlar::cuda::computation {

// Queues the element-wise mean of the inputs (equal in size to `averaged`) into `averaged`'s device memory
// and returns without waiting: uint8 and uint16 are summed in float, multiplied by 1/N and rounded to
// nearest with ties to even (saturated); float is summed in float (overflowing to infinity) and multiplied
// by 1/N. The work runs on `averaged`'s stream after the work queued so far on the inputs' streams, which
// in turn wait for it. `scale` is not used: the scale is always 1/N. Instances: T = U = uint8_t, uint16_t,
// float and double; double raises exception_implementation_error before anything is written. A failed
// device call raises exception_cuda_general_failure.
template <class T, class U>
void averageGenericDatasCUDA(std::vector<std::shared_ptr<vexlar::data::GenericData<T>>> const& inputs,
                             std::shared_ptr<vexlar::data::GenericData<U>> averaged, float scale);

}  // namespace vexlar::cuda::computation
