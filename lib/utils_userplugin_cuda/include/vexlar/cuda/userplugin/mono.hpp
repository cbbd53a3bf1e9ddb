#pragma once
// The fast mono picture on the GPU: per pixel the mean of a range of bands, scaled by a fixed factor (10000
// becomes 255) or by one that brings the picture's mean to 128 × a normalisation value.
#include "vexlar/data/GenericData.h"

#include <memory>

namespace vexlar::cuda::userplugin {

// `input`: float pixels with any number of bands; `output`: float, or uint8 (rounded to nearest with ties to
// even and saturated), of the input's columns and rows with one channel; `bands`: the first and the last band
// on the device (a range between two bands gives NaN, one beyond the input's bands NaN without reading them);
// `normalization` above 0 scales to the mean (a mean of 0 gives no finite values), else 255 ÷ 10000. Queued on
// the output's stream, after the input's, and nothing waits for it. Refused before anything is queued: a
// non-float input or an output neither float nor uint8 with exception_cast_error_dynamic, other extents or a
// table without two entries with exception_invalid_value; a failing device call raises
// exception_cuda_general_failure.
void runZezuVeviKernel(std::shared_ptr<vexlar::data::IGenericData> input,
                       std::shared_ptr<vexlar::data::IGenericData> output,
                       std::shared_ptr<vexlar::data::GenericData<unsigned int>> bands, float normalization);

}  // namespace vexlar::cuda::userplugin
