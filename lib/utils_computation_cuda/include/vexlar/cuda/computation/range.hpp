#pragma once
// Per-pixel statistics over a list of a source's channels, into a one-channel destination, on the GPU.
// Arithmetic in single precision for every element type; results stored into integers are truncated toward
// zero and saturated to the destination's range (NaN gives 0). Work is queued on the destination's stream
// behind the source's, and the source's stream waits for it.
// Refused before anything is queued, in this order: an element type other than uint8, uint16, uint32, float
// or double (exception_cast_error_dynamic); a destination in host memory (its own exception); a destination
// of other columns or rows or with more than one channel, an empty list, a channel at or beyond the source's
// channel count, and for the integral and envelope of two or more channels a channel at or beyond the
// wavelength list (exception_invalid_argument); then a median of more than 256 channels, an integral or
// envelope of two or more channels without wavelengths (exception_invalid_argument), FWHM
// (exception_implementation_error) and an unknown type (exception_enum_not_handled).
// A failed device call raises exception_cuda_general_failure.
#include "vexlar/data/GenericData.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace vexlar::cuda::computation {

enum class RangeType : std::uint32_t {
    average = 0,
    median = 1,
    min = 2,
    max = 3,
    integral = 4,
    envelope = 5,
    fwhm = 6,
    stddev = 7,
    variance = 8,
    sum = 9,
};

// `wavelengths` holds one wavelength per source channel, indexed by channel; only the integral and the
// envelope read it.
void compute_range(std::shared_ptr<vexlar::data::IGenericData> src, std::shared_ptr<vexlar::data::IGenericData> dst,
                   std::vector<unsigned int> channels, std::optional<std::vector<unsigned int>> wavelengths,
                   RangeType type);

namespace impl {

// The typed steps, for S and D each of uint8_t, uint16_t, uint32_t, float and double.
template <class S>
void compute_range_partial(std::shared_ptr<vexlar::data::GenericData<S>> src,
                           std::shared_ptr<vexlar::data::IGenericData> dst, std::vector<unsigned int> channels,
                           std::optional<std::vector<unsigned int>> wavelengths, RangeType type);
template <class S, class D>
void compute_range_specific(std::shared_ptr<vexlar::data::GenericData<S>> src,
                            std::shared_ptr<vexlar::data::GenericData<D>> dst, std::vector<unsigned int> channels,
                            std::optional<std::vector<unsigned int>> wavelengths, RangeType type);

}  // namespace impl
}  // namespace vexlar::cuda::computation
