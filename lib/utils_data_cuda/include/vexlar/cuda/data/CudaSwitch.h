#pragma once
// Whether the library computes with CUDA, decided once per process on first use (never at load time):
// a device layer back end with a device, and the setting "force_gpu_mode" not forbidding it.

namespace vexlar::common {

// `verbose` on the first call also logs the device found; later calls return the same decision.
bool cudaUse(bool verbose);
// Properties of device 0, false without CUDA.
bool cudaOverlap();
bool cudaUnifiedAddressing();
// Lets device 0's default memory pool keep 2 GiB of freed stream-ordered memory; nothing without CUDA.
void cudaPrepare();

}  // namespace vexlar::common
