#pragma once
// Turns a failing device status into the library's exception where the call was made.
#include "vexlar/device/device.hpp"

namespace vexlar::common::cuda {

// Reports a failing device status (also one left pending on this thread) on standard error and in the log
// and raises exception_cuda_general_failure; with `abort` it ends the process instead.
void cudaAssert(device::status status, char const* file, int line, bool abort);

}  // namespace vexlar::common::cuda

// Checks a device call's status at the place where it was made.
#define HSPEX_CUDA_CHECK(call) ::vexlar::common::cuda::cudaAssert((call), __FILE__, __LINE__, false)
