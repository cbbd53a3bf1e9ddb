#pragma once
// The sum, average or median of every element of a source (all rows, columns and channels), into a
// one-element destination, on the GPU. Integer sources are summed exactly in 64 bits, floating ones in double;
// the average multiplies the total by 1/n; the median of an even count is the single-precision mean of the
// two middle values, and the median or average of no elements is NaN (0 in integer destinations). Stores
// into integers truncate toward zero and saturate (NaN gives 0). Work is queued on the destination's stream
// behind the source's, and the source's stream waits for it; the source is never changed.
// Refused before anything is queued, in this order: an element type other than uint8, uint16, uint32, float
// or double, the source's first (exception_cast_error_dynamic); a destination in host memory (its own
// exception); a destination of more than one element (exception_invalid_argument); an unknown type
// (exception_enum_not_handled). A failed device call raises exception_cuda_general_failure.
#include "vexlar/data/GenericData.h"

#include <cstdint>
#include <memory>

namespace vexlar::cuda::computation {

enum class AccumulateType : std::uint32_t { sum = 0, median = 1, average = 2 };

void compute_accumulate(std::shared_ptr<vexlar::data::IGenericData> src,
                        std::shared_ptr<vexlar::data::IGenericData> dst, AccumulateType type);

namespace impl {
template <class S>
void compute_accumulate_partial(std::shared_ptr<vexlar::data::GenericData<S>> src,
                                std::shared_ptr<vexlar::data::IGenericData> dst, AccumulateType type);
template <class S, class D>
void compute_accumulate_specific(std::shared_ptr<vexlar::data::GenericData<S>> src,
                                 std::shared_ptr<vexlar::data::GenericData<D>> dst, AccumulateType type);
}  // namespace impl

}  // namespace vexlar::cuda::computation
