#pragma once
// Element-wise arithmetic of two arrays on the GPU: out = b op a, where a is spread over b as a single value,
// one value per pixel (spatial), one spectrum (spectral) or element by element (full).
//
// Results into an integer type are exact and saturate: both operands are converted to out's type first
// (integers clamp, floating point truncates toward zero and clamps, NaN gives 0), then a difference below 0
// gives 0, a sum, product or power beyond the type gives its maximum, x ÷ 0 its maximum (0 ÷ 0 gives 0), and
// the logarithm is the largest k with a^k ≤ b. float results use single-precision arithmetic and pow, double
// results double precision.
#include <cstdint>
#include <memory>

#include "vexlar/cuda/computation/math_type.h"
#include "vexlar/data/GenericData.h"

namespace vexlar::cuda::computation {

// Queues out = b op a on out's stream, after the work queued so far on a's and b's streams, which in turn wait
// for it (a caller may release or rewrite an operand as soon as this returns); does not wait for the result.
// a and b are arrays of one element type, out of any; each type is one of uint8, uint16, uint32, float and
// double. a has b's shape, or b's pixels with one channel, or one pixel with b's channels, or one element; out
// has b's shape. Arrays of more than one pixel share one memory layout, and a broadcast needs the channels of a
// pixel adjacent (layout 1 or 2). Refusals raise before any element changes: the element types with
// exception_cast_error_dynamic, the shapes and layouts with exception_invalid_argument, an unknown operation
// with exception_enum_not_handled, a failed CUDA call with exception_cuda_general_failure, host-only memory
// with exception_implementation_error. An empty b queues nothing.
void compute_math(std::shared_ptr<vexlar::data::IGenericData> a, std::shared_ptr<vexlar::data::IGenericData> b,
                  std::shared_ptr<vexlar::data::IGenericData> out, MathType type);

namespace impl {

// The stage that knows the operands' element type T and finds out's.
template <class T>
void compute_math_partial(std::shared_ptr<vexlar::data::GenericData<T>> a,
                          std::shared_ptr<vexlar::data::GenericData<T>> b,
                          std::shared_ptr<vexlar::data::IGenericData> out, MathType type);

// The typed stage: shapes, layouts, stream ordering and the launch.
template <class T, class U>
void compute_math_specific(std::shared_ptr<vexlar::data::GenericData<T>> a,
                           std::shared_ptr<vexlar::data::GenericData<T>> b,
                           std::shared_ptr<vexlar::data::GenericData<U>> out, MathType type);

}  // namespace impl
}  // namespace vexlar::cuda::computation
