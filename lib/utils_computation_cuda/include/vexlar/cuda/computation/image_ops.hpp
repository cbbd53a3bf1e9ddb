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
// image *= the float at `factor`, read on the device when the kernel runs: a factor computed by earlier work on
// the stream never travels through the host. A null factor is refused.
device::status multiply_in_place(float const* factor, float* image, std::int64_t step, image_size size,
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

// Morphology of a one-channel image of T = uint8_t, uint16_t or float with a mask of `mask_size` bytes (a
// nonzero byte takes part) whose `anchor` lies on the output pixel; the frame's edge pixels are replicated
// outwards. Erosion takes the minimum, dilation the maximum over the masked neighbourhood, a NaN never
// replacing the running value. The opening erodes into the scratch then dilates into the destination, the
// closing the reverse; the second pass uses the mirrored anchor, so that the result is exactly the union of
// the mask's placements that lie wholly in (opening) or out of (closing) the larger values. Never in place:
// source, destination and scratch must differ. Besides the refusals of the pixel operations, a border other
// than `replicate`, a null mask, an anchor outside the mask and a scratch below its size are refused.
struct image_point {
    std::int64_t x;
    std::int64_t y;
};
enum class border_type : int { replicate = 2 };

// The scratch an opening or closing of `size` needs, answered on the host.
template <class T>
device::status morphology_scratch_bytes(image_size size, std::size_t* bytes);
template <class T>
device::status morphology_open(T const* source, std::int64_t source_step, T* destination, std::int64_t destination_step,
                               image_size size, std::uint8_t const* mask, image_size mask_size, image_point anchor,
                               void* scratch, std::size_t scratch_bytes, border_type border,
                               NppStreamContext const& context);
template <class T>
device::status morphology_close(T const* source, std::int64_t source_step, T* destination,
                                std::int64_t destination_step, image_size size, std::uint8_t const* mask,
                                image_size mask_size, image_point anchor, void* scratch, std::size_t scratch_bytes,
                                border_type border, NppStreamContext const& context);

}  // namespace vexlar::cuda::image_ops
