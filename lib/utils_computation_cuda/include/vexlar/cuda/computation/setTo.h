#pragma once
// Byte fill of an array's device memory.
#include "vexlar/data/IGenericData.h"

#include <memory>

namespace vexlar::cuda::computation {

// Queues the fill of every byte of a writable array with `value` on the array's stream (so 255 gives the
// all-ones pattern of any element type). A null array is left alone; a read-only one raises
// exception_cast_error_dynamic; an array in host memory raises exception_implementation_error.
void setTo(std::shared_ptr<vexlar::data::IGenericData> array, unsigned char value);

}  // namespace vexlar::cuda::computation
