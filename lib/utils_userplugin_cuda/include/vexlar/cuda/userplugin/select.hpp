#pragma once
// The element-wise choice of the select node on the GPU: result = input > threshold (or NaN) ? b : a.
#include "vexlar/data/IGenericData.h"

#include <memory>

namespace vexlar::cuda::userplugin {

// Per pixel of `input` (float, or uint8 compared with the threshold rounded to nearest and clamped to
// 0..255), every channel of `result` (float, the input's columns and rows) takes `b`'s value at that pixel
// where the input's first channel lies above the threshold or is NaN, else `a`'s. An operand of a single pixel
// gives its channels at every pixel; any other operand has the input's columns and rows and at least the
// result's channels. Queued on the result's stream after the operands' and the input's work; nothing waits
// for it. Refused before anything is queued: another element type with exception_cast_error_dynamic (input,
// then result, then a, then b), other extents with exception_invalid_value; a failing device call raises
// exception_cuda_general_failure.
void runSelectKernel(std::shared_ptr<vexlar::data::IGenericData> input, std::shared_ptr<vexlar::data::IGenericData> a,
                     std::shared_ptr<vexlar::data::IGenericData> b, std::shared_ptr<vexlar::data::IGenericData> result,
                     float threshold);

}  // namespace vexlar::cuda::userplugin
