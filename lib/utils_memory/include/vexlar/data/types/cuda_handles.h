#pragma once
// The CUDA runtime's stream and event handle types without the runtime's headers (same types as its own).
#include "vexlar/device/device.hpp"

using cudaStream_t = CUstream_st*;
using cudaEvent_t = CUevent_st*;
