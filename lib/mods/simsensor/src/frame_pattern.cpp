/*
 * Renders synthetic frames in which each pixel value follows from row, column, width and frame
 * number, so a reader can recompute what to expect. render_frame turns a format name into an
 * encoding and hands over to render_pattern, which sizes the buffer with payload_size, takes its
 * values from pattern_value and writes them in the layout of the packing. Pixels in the packed
 * layout go through pack_pair two at a time, where the sensor type picks the nibble order. No
 * state is kept between calls.
 */
#include "vexlar/mods/simsensor/frame_pattern.hpp"

#include "vexlar/common/exceptions.hpp"

#include <string>

namespace vexlar::mods::simsensor {

std::optional<pixel_encoding> encoding_of(std::string_view pixel_format) {
    if (pixel_format == "Mono8") return pixel_encoding{8, pixel_packing::byte};
    if (pixel_format == "Mono10") return pixel_encoding{10, pixel_packing::le16};
    if (pixel_format == "Mono12") return pixel_encoding{12, pixel_packing::le16};
    if (pixel_format == "Mono14") return pixel_encoding{14, pixel_packing::le16};
    if (pixel_format == "Mono16") return pixel_encoding{16, pixel_packing::le16};
    if (pixel_format == "Mono12Packed" || pixel_format == "Mono12p") return pixel_encoding{12, pixel_packing::packed};
    // Ten-bit pixels use the same three-byte pair layout as twelve-bit ones, so the top two bits
    // of each 12-bit slot stay zero.
    if (pixel_format == "Mono10Packed" || pixel_format == "Mono10p") return pixel_encoding{10, pixel_packing::packed};
    return std::nullopt;
}

std::uint64_t pattern_value(std::uint32_t row, std::uint32_t column, std::uint32_t width, std::uint64_t frame_id,
                            unsigned bits) {
    // The depth must stay below 64, as a shift by the full width is undefined. With 8 bits and
    // frame 252, row 0 and column 4 give 256 & 255 = 0.
    auto const mask = (std::uint64_t{1} << bits) - 1;
    return (std::uint64_t{row} * width + column + frame_id) & mask;
}

// Packs two 12-bit pixels into three bytes. The middle byte holds the low nibble of the second
// pixel in its upper half and one nibble of the first pixel in its lower half: the low nibble in
// layout A, the high nibble otherwise. So 0xABD and 0xEFC in layout A give AB CD EF, and 0xDAB and
// 0xEFC give the same bytes in the other layout.
std::array<std::uint8_t, 3> pack_pair(std::uint16_t first, std::uint16_t second, std::string_view sensor_type) {
    auto const b1 = static_cast<std::uint8_t>((second & 0x0F) << 4);
    auto const b2 = static_cast<std::uint8_t>(second >> 4);
    if (sensor_type == baumer::literals::packed_layout_a_sensor)
        return {static_cast<std::uint8_t>(first >> 4), static_cast<std::uint8_t>(b1 | (first & 0x0F)), b2};
    return {static_cast<std::uint8_t>(first & 0xFF), static_cast<std::uint8_t>(b1 | ((first >> 8) & 0x0F)), b2};
}

std::size_t payload_size(pixel_encoding encoding, std::uint32_t width, std::uint32_t height) {
    auto const pixels = std::size_t{width} * height;
    switch (encoding.packing) {
    case pixel_packing::byte: return pixels * encoding.channels;
    case pixel_packing::le16: return pixels * 2 * encoding.channels;
    // An odd last pixel still needs 12 bits and so takes two bytes: 15 pixels give 7 * 3 + 2 = 23.
    case pixel_packing::packed: return pixels / 2 * 3 + (pixels % 2) * 2;
    // Four 10-bit pixels fill five bytes, and the bits of a partial group are rounded up to whole
    // bytes: 7 pixels give 5 + (30 + 7) / 8 = 9.
    case pixel_packing::packed_lsb: return pixels / 4 * 5 + (pixels % 4 * 10 + 7) / 8;
    }
    return 0;
}

std::vector<std::uint8_t> render_frame(std::string_view pixel_format, std::string_view sensor_type, std::uint32_t width,
                                       std::uint32_t height, std::uint64_t frame_id) {
    auto const encoding = encoding_of(pixel_format);
    if (!encoding)
        throw common::exception_invalid_argument(
            to_wmsg("A simulated camera cannot render pixel format " + std::string(pixel_format) + "."), 1);
    return render_pattern(*encoding, sensor_type, width, height, frame_id);
}

std::vector<std::uint8_t> render_pattern(pixel_encoding encoding, std::string_view sensor_type, std::uint32_t width,
                                         std::uint32_t height, std::uint64_t frame_id) {
    std::vector<std::uint8_t> bytes(payload_size(encoding, width, height));
    auto const pixels = std::size_t{width} * height;
    auto const channels = std::size_t{encoding.channels};
    // Turns a row-major index back into row and column. A width of zero leaves no pixels, so the
    // loops never reach the division.
    auto const value = [&](std::size_t index) {
        return static_cast<std::uint16_t>(pattern_value(static_cast<std::uint32_t>(index / width),
                                                        static_cast<std::uint32_t>(index % width), width, frame_id,
                                                        encoding.bits));
    };
    switch (encoding.packing) {
    case pixel_packing::byte:
        // All channels of a pixel get the same value.
        for (std::size_t i = 0; i < pixels; ++i)
            for (std::size_t k = 0; k < channels; ++k) bytes[i * channels + k] = static_cast<std::uint8_t>(value(i));
        break;
    case pixel_packing::le16:
        for (std::size_t i = 0; i < pixels; ++i)
            for (std::size_t k = 0; k < channels; ++k) {
                auto const v = value(i);
                bytes[2 * (i * channels + k)] = static_cast<std::uint8_t>(v & 0xFF);
                bytes[2 * (i * channels + k) + 1] = static_cast<std::uint8_t>(v >> 8);
            }
        break;
    case pixel_packing::packed_lsb:
        // Bit b of the frame is bit b % 8 of byte b / 8.
        for (std::size_t i = 0; i < pixels; ++i) {
            std::size_t const group = i / 4 * 5;
            // Pixel 1 of a group starts at bit 10, so its low six bits land in byte 1 and its
            // upper four in byte 2. The shift is at most 30, which keeps a group within 40 bits.
            std::uint64_t const bits = std::uint64_t{value(i)} << (i % 4 * 10);
            // Neighbouring pixels share bytes, so the bits are OR-ed into the zeroed buffer. The
            // size check ends a partial last group where the buffer ends.
            for (std::size_t k = 0; k < 5 && group + k < bytes.size(); ++k)
                bytes[group + k] |= static_cast<std::uint8_t>(bits >> (8 * k));
        }
        break;
    case pixel_packing::packed:
        for (std::size_t i = 0; i < pixels; i += 2) {
            // An odd last pixel is paired with zero. The size check below then leaves out the
            // third byte, which would hold only bits of the absent partner.
            auto const packed = pack_pair(value(i), i + 1 < pixels ? value(i + 1) : 0, sensor_type);
            auto const at = i / 2 * 3;
            for (std::size_t k = 0; k < 3 && at + k < bytes.size(); ++k) bytes[at + k] = packed[k];
        }
        break;
    }
    return bytes;
}

}  // namespace vexlar::mods::simsensor
