#pragma once
// The count of a source's elements (all rows, columns and channels) within 1e-5 of a value, the difference
// taken in single precision, into a one-element destination, on the GPU. Counts are 64-bit; stores into
// narrower integers saturate. NaN elements and NaN or infinite values never count. Work is queued on the
// destination's stream behind the source's, and the source's stream waits for it.
// Refused before anything is queued, in this order: an element type other than uint8, uint16, uint32, float
// or double, the source's first (exception_cast_error_dynamic); a destination in host memory (its own
// exception); a destination of other than one element (exception_invalid_argument). A failed device call
// raises exception_cuda_general_failure.
#include "vexlar/data/GenericData.h"

#include <memory>

namespace vexlar::cuda::computation {

void apply_count(std::shared_ptr<vexlar::data::IGenericData> src, std::shared_ptr<vexlar::data::IGenericData> dst,
                 float value);

namespace impl {
template <class S>
void apply_count_partial(std::shared_ptr<vexlar::data::GenericData<S>> src,
                         std::shared_ptr<vexlar::data::IGenericData> dst, float value);
template <class S, class D>
void apply_count_specific(std::shared_ptr<vexlar::data::GenericData<S>> src,
                          std::shared_ptr<vexlar::data::GenericData<D>> dst, float value);
}  // namespace impl

}  // namespace vexlar::cuda::computation
