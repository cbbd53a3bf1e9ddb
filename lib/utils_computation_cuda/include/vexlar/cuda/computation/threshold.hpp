#pragma once
// Per-element threshold of a one-channel frame on the GPU: with `lowpass` an element strictly below the
// threshold passes, without it one strictly above; a passing element is stored converted to the
// destination's type, every other one (equal elements and NaN included) becomes the fill value.
// The threshold is converted once to the source's type, the fill value to the destination's: floats round to
// nearest, integers truncate toward zero and saturate to their range (NaN gives 0). Passing elements convert
// in the same way. Work is queued on the destination's stream behind the source's, and the source's stream
// waits for it. Source and destination may be the same array.
// Refused before anything is queued, in this order: an element type other than uint8, uint16, uint32, float
// or double (exception_cast_error_dynamic); a destination in host memory (its own exception); a channel
// count other than one, then differing columns or rows (exception_invalid_argument, two messages).
// A failed device call raises exception_cuda_general_failure.
#include "vexlar/data/GenericData.h"

#include <memory>

namespace vexlar::cuda::computation {

void compute_threshold(std::shared_ptr<vexlar::data::IGenericData> src, std::shared_ptr<vexlar::data::IGenericData> dst,
                       double threshold, double fill, bool lowpass);

namespace impl {

// The typed steps, for S and D each of uint8_t, uint16_t, uint32_t, float and double.
template <class S>
void compute_threshold_partial(std::shared_ptr<vexlar::data::GenericData<S>> src,
                               std::shared_ptr<vexlar::data::IGenericData> dst, double threshold, double fill,
                               bool lowpass);
template <class S, class D>
void compute_threshold_specific(std::shared_ptr<vexlar::data::GenericData<S>> src,
                                std::shared_ptr<vexlar::data::GenericData<D>> dst, double threshold, double fill,
                                bool lowpass);

}  // namespace impl
}  // namespace vexlar::cuda::computation
