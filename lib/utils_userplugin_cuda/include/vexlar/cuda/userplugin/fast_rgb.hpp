#pragma once
// The fast RGB picture on the GPU: each colour the mean of a range of bands, scaled into 8 bits by a fixed
// factor or by one that brings the picture's mean to 128 × a normalisation value.
#include "vexlar/data/GenericData.h"

#include <memory>

namespace vexlar::cuda::userplugin {

// `input`: float pixels with any number of bands and the columns and rows of `output`; `output`: columns ×
// rows × 3 bytes; `bands`: red first, red last, green first, green last, blue first, blue last (a range
// with first > last or beyond the input's bands gives 0); `normalization` above -1 scales to the mean.
// The work is queued on the output's stream, after the input's, and nothing waits for it. A non-float input
// or non-uint8 output raises exception_cast_error_dynamic, an input of other columns or rows
// exception_invalid_value, both before anything is queued; a failing device call raises
// exception_cuda_general_failure. A mean of 0 gives black.
void runFastRGBKernel(std::shared_ptr<vexlar::data::IGenericData> input,
                      std::shared_ptr<vexlar::data::IGenericData> output,
                      std::shared_ptr<vexlar::data::GenericData<unsigned int>> bands, float normalization);

}  // namespace vexlar::cuda::userplugin
