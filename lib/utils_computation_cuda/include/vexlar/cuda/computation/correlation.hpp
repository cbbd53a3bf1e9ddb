#pragma once
// Spectral-angle match of every pixel against a reference spectrum on the GPU, with an optional clean-up that
// keeps only the match areas a square of `minObjectSize` pixels fits into (opening when the match label is the
// larger, else closing). The reference is scaled by its mean over the inclusive channel range [from, to], each
// pixel by its own; a pixel matches when its angle (the cosine clamped to [-1, 1]) is at most 1 − threshold.
// Labels convert to integer destinations rounded half up and saturated, NaN giving 0.
// Work is queued on the destination's stream behind the source's, and the source's stream waits for it.
// Refused before anything is created or queued, in this order: an element type other than uint8, uint16,
// uint32, float or double (exception_cast_error_dynamic); other columns or rows, or more than one destination
// channel; `to` at or beyond the source's channels or the reference's length; `minObjectSize` above 46340
// (exception_invalid_argument); a type other than SpectralAngle (exception_implementation_error for the known
// ones, exception_enum_not_handled for others); a clean-up of a uint32 or double destination
// (exception_cast_error_dynamic). A failed device call raises exception_cuda_general_failure.
#include "vexlar/data/GenericData.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace vexlar::cuda::computation {

enum class CorrelationType : std::int32_t { SpectralAngle = 0, Euclidean = 1, Pearson = 2 };

void compute_correlation(std::shared_ptr<vexlar::data::IGenericData> src,
                         std::shared_ptr<vexlar::data::IGenericData> dst, std::vector<float> reference,
                         CorrelationType type, float matchLabel, float noMatchLabel, float threshold,
                         std::uint32_t from, std::uint32_t to, std::uint32_t minObjectSize);

namespace impl {

// The typed steps, for S and D each of uint8_t, uint16_t, uint32_t, float and double.
template <class S>
void compute_correlation_partial(std::shared_ptr<vexlar::data::GenericData<S>> src,
                                 std::shared_ptr<vexlar::data::IGenericData> dst, std::vector<float> reference,
                                 CorrelationType type, float matchLabel, float noMatchLabel, float threshold,
                                 std::uint32_t from, std::uint32_t to, std::uint32_t minObjectSize);
template <class S, class D>
void compute_correlation_specific(std::shared_ptr<vexlar::data::GenericData<S>> src,
                                  std::shared_ptr<vexlar::data::GenericData<D>> dst, std::vector<float> reference,
                                  CorrelationType type, float matchLabel, float noMatchLabel, float threshold,
                                  std::uint32_t from, std::uint32_t to, std::uint32_t minObjectSize);

}  // namespace impl
}  // namespace vexlar::cuda::computation
