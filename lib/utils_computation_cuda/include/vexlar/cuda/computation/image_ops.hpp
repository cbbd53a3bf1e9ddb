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
//
// Pixel operations: one-channel images of `size` (elements per row, rows) whose rows start `step` bytes
// apart, one kernel per call. Null addresses, a size below 1 × 1, a step shorter than a row and an image
// beyond the address range are refused with error_invalid_value before anything is queued.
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

struct image_size {
    std::int64_t width;
    std::int64_t height;
};

// Exact conversion to float, for S = uint8_t and uint16_t.
template <class S>
device::status convert_to_float(S const* source, std::int64_t source_step, float* destination,
                                std::int64_t destination_step, image_size size, NppStreamContext const& context);

// sum += addend, element by element.
device::status add_in_place(float const* addend, std::int64_t addend_step, float* sum, std::int64_t sum_step,
                            image_size size, NppStreamContext const& context);

// image *= factor.
device::status multiply_in_place(float factor, float* image, std::int64_t step, image_size size,
                                 NppStreamContext const& context);

// (value − minimum) × 255 / (maximum − minimum), rounded to nearest with ties to even and saturated to
// 0..255 (NaN gives 0); a maximum not above the minimum is refused.
device::status scale_to_uint8(float const* source, std::int64_t source_step, uint8_t* destination,
                              std::int64_t destination_step, image_size size, float minimum, float maximum,
                              NppStreamContext const& context);

// Rounded to nearest with ties to even and saturated to 0..65535 (NaN gives 0).
device::status convert_to_uint16(float const* source, std::int64_t source_step, uint16_t* destination,
                                 std::int64_t destination_step, image_size size, NppStreamContext const& context);

template <class T>
device::status min_max_scratch_bytes(std::uint64_t count, std::size_t* bytes);
template <class T>
device::status min_max(T const* elements, std::uint64_t count, T* minimum, T* maximum, void* scratch,
                       std::size_t scratch_bytes, NppStreamContext const& context);

}  // namespace vexlar::cuda::image_ops
