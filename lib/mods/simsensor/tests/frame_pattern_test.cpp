#include "vexlar/mods/simsensor/frame_pattern.hpp"

#include "vexlar/common/exceptions.hpp"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace simsensor = vexlar::mods::simsensor;

struct packed_case {
    char const* sensor_type;
    std::uint16_t first;
    std::uint16_t second;
};

void PrintTo(packed_case const& c, std::ostream* out) { *out << "sensor '" << c.sensor_type << "'"; }

class PackedLayout : public testing::TestWithParam<packed_case> {};

// Both layouts give the bytes AB CD EF for the pixels the receiver's unpacking makes of them.
TEST_P(PackedLayout, PixelsBecomeTheBytesTheReceiverUnpacks) {
    auto const& c = GetParam();
    auto const bytes = simsensor::pack_pair(c.first, c.second, c.sensor_type);
    EXPECT_EQ(bytes[0], 0xAB);
    EXPECT_EQ(bytes[1], 0xCD);
    EXPECT_EQ(bytes[2], 0xEF);
}

INSTANTIATE_TEST_SUITE_P(SensorTypes, PackedLayout,
                         testing::Values(packed_case{"CMV20000", 0xABD, 0xEFC}, packed_case{"IMX", 0xDAB, 0xEFC},
                                         packed_case{"", 0xDAB, 0xEFC}));

// The receiver's side of both layouts, to read whole frames back.
std::uint16_t unpacked(std::uint8_t const* bytes, std::size_t pixel, bool layout_a) {
    auto const* const pair = bytes + pixel / 2 * 3;
    if (pixel % 2 == 1) return static_cast<std::uint16_t>(pair[2] * 16 + (pair[1] >> 4));
    return layout_a ? static_cast<std::uint16_t>(pair[0] * 16 + (pair[1] & 0x0F))
                    : static_cast<std::uint16_t>(pair[0] + (pair[1] & 0x0F) * 256);
}

// `count` bits from bit `first` of a little-endian bit stream.
std::uint64_t lsb_bits(std::vector<std::uint8_t> const& bytes, std::size_t first, std::size_t count) {
    std::uint64_t value = 0;
    for (std::size_t b = 0; b < count; ++b)
        value |= std::uint64_t{(bytes[(first + b) / 8] >> ((first + b) % 8)) & 1u} << b;
    return value;
}

struct format_case {
    char const* format;
    unsigned bits;
    std::size_t bytes_for_5x3;
};

void PrintTo(format_case const& c, std::ostream* out) { *out << c.format; }

class FramePattern : public testing::TestWithParam<format_case> {};

// Pixel (r, c) of frame n is (r·W + c + n) mod 2^bits in every format, also past the wrap of the bit depth.
TEST_P(FramePattern, EveryPixelFollowsThePattern) {
    auto const& c = GetParam();
    std::uint32_t const width = 5, height = 3;
    std::uint64_t const frame = (std::uint64_t{1} << c.bits) - 4;  // values wrap inside the frame
    auto const encoding = simsensor::encoding_of(c.format);
    ASSERT_TRUE(encoding);
    EXPECT_EQ(encoding->bits, c.bits);
    for (char const* sensor : {"CMV20000", "other"}) {
        auto const bytes = simsensor::render_frame(c.format, sensor, width, height, frame);
        ASSERT_EQ(bytes.size(), c.bytes_for_5x3);
        for (std::size_t i = 0; i < width * height; ++i) {
            auto const expected = (i + frame) % (std::uint64_t{1} << c.bits);
            std::uint64_t actual = 0;
            switch (encoding->packing) {
            case simsensor::pixel_packing::byte: actual = bytes[i]; break;
            case simsensor::pixel_packing::le16: actual = bytes[2 * i] + 256u * bytes[2 * i + 1]; break;
            case simsensor::pixel_packing::packed:
                // The odd last pixel is not part of a pair.
                if (i + 1 == width * height) continue;
                actual = unpacked(bytes.data(), i, std::string(sensor) == "CMV20000");
                break;
            case simsensor::pixel_packing::packed_lsb: actual = lsb_bits(bytes, i * 10, 10); break;
            }
            EXPECT_EQ(actual, expected) << c.format << " " << sensor << " pixel " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(MonoFormats, FramePattern,
                         testing::Values(format_case{"Mono8", 8, 15}, format_case{"Mono10", 10, 30},
                                         format_case{"Mono12", 12, 30}, format_case{"Mono14", 14, 30},
                                         format_case{"Mono16", 16, 30}, format_case{"Mono12Packed", 12, 23},
                                         format_case{"Mono12p", 12, 23}, format_case{"Mono10Packed", 10, 23},
                                         format_case{"Mono10p", 10, 23}));

TEST(FramePattern, EveryOfferedFormatHasAnEncodingAndOthersNone) {
    for (auto const format : simsensor::mono_pixel_formats) EXPECT_TRUE(simsensor::encoding_of(format)) << format;
    EXPECT_FALSE(simsensor::encoding_of("BayerRG8"));
    EXPECT_THROW(simsensor::render_frame("BayerRG8", "", 2, 2, 0), vexlar::common::exception_invalid_argument);
}

// The encodings the Allied Vision cameras add: four 10-bit pixels in five bytes, and pixels of three channels.
TEST(FramePattern, LsbPackingAndChannelsFollowThePatternToo) {
    simsensor::pixel_encoding const lsb{10, simsensor::pixel_packing::packed_lsb};
    std::uint32_t const width = 7, height = 1;  // one whole group and three pixels of a partial one
    EXPECT_EQ(simsensor::payload_size(lsb, width, height), 5u + 4u);
    auto const packed = simsensor::render_pattern(lsb, "", width, height, 1020);
    ASSERT_EQ(packed.size(), 9u);
    for (std::size_t i = 0; i < width; ++i) EXPECT_EQ(lsb_bits(packed, i * 10, 10), (i + 1020) % 1024) << i;

    simsensor::pixel_encoding const rgb{16, simsensor::pixel_packing::le16, 3};
    auto const colour = simsensor::render_pattern(rgb, "", 2, 2, 7);
    ASSERT_EQ(colour.size(), 2u * 2u * 3u * 2u);
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t k = 0; k < 3; ++k) EXPECT_EQ(colour[(i * 3 + k) * 2], i + 7) << i << "," << k;
}
