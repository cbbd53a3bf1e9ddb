#pragma once
// The picture a simulated camera sends, so that a receiver can check every pixel: pixel (r, c) of the frame
// with id n is (r·W + c + n) mod 2^bits, encoded as its pixel format says. Pure functions.
#include "vexlar/common/device_literals.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vexlar::mods::simsensor {

// The monochrome formats a simulated camera offers.
inline constexpr std::array<std::string_view, 9> mono_pixel_formats = {
    "Mono8", "Mono10", "Mono12", "Mono14", "Mono16", "Mono12Packed", "Mono12p", "Mono10Packed", "Mono10p"};

enum class pixel_packing {
    byte,        // one byte per pixel
    le16,        // one little-endian uint16 per pixel
    packed,      // two pixels in three bytes
    packed_lsb,  // four 10-bit pixels in five bytes, a 40-bit little-endian number, first pixel lowest
};

struct pixel_encoding {
    unsigned bits;
    pixel_packing packing;
    unsigned channels = 1;  // interleaved per pixel, each carrying the pixel's value
};

// None for a format that is not one of mono_pixel_formats.
std::optional<pixel_encoding> encoding_of(std::string_view pixel_format);

std::uint64_t pattern_value(std::uint32_t row, std::uint32_t column, std::uint32_t width, std::uint64_t frame_id,
                            unsigned bits);

// Bytes B0, B1, B2 of two packed pixels (the inverse of the receiver's unpacking for the sensor type).
std::array<std::uint8_t, 3> pack_pair(std::uint16_t first, std::uint16_t second, std::string_view sensor_type);

// Bytes of a whole frame; an odd last pixel of a packed frame takes two bytes, a partial last group of
// packed_lsb pixels the bytes its bits reach into.
std::size_t payload_size(pixel_encoding encoding, std::uint32_t width, std::uint32_t height);

// The frame in any encoding (`sensor_type` chooses the layout of `packed`), rows without gaps.
std::vector<std::uint8_t> render_pattern(pixel_encoding encoding, std::string_view sensor_type, std::uint32_t width,
                                         std::uint32_t height, std::uint64_t frame_id);

// The frame, rows without gaps; raises exception_invalid_argument for a format encoding_of does not know.
std::vector<std::uint8_t> render_frame(std::string_view pixel_format, std::string_view sensor_type, std::uint32_t width,
                                       std::uint32_t height, std::uint64_t frame_id);

}  // namespace vexlar::mods::simsensor
