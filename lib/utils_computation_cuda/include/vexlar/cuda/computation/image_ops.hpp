#pragma once
// Image primitives of our own, queued on the stream of an NPP stream context. Every call returns a device
// status instead of raising; sizes are 64-bit element counts of one contiguous run, so any array that fits
// in memory can be measured.
//
// Statistics: the mean of all elements, written as a double to a device address (integers summed exactly in
// 64 bits, float in double), for T = uint8_t, uint16_t, int16_t and float; the minimum and maximum, written in
// the element type to two device addresses (NaN elements are passed over), for T = uint8_t, uint16_t and
// float. Each needs the device scratch its size query names, which answers on the host and queues nothing;
// the scratch must live until the stream has passed the statistic.
#include "vexlar/device/device.hpp"

#include <cstddef>
#include <cstdint>

namespace vexlar {
struct NppStreamContext;
}

namespace vexlar::cuda::image_ops {

template <class T>
device::status mean_scratch_bytes(std::uint64_t count, std::size_t* bytes);
template <class T>
device::status mean(T const* elements, std::uint64_t count, double* result, void* scratch, std::size_t scratch_bytes,
                    NppStreamContext const& context);

template <class T>
device::status min_max_scratch_bytes(std::uint64_t count, std::size_t* bytes);
template <class T>
device::status min_max(T const* elements, std::uint64_t count, T* minimum, T* maximum, void* scratch,
                       std::size_t scratch_bytes, NppStreamContext const& context);

}  // namespace vexlar::cuda::image_ops
