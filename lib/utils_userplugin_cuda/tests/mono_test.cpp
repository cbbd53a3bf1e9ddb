// The fast mono picture on the device layer's host back end, with arrays in CUDA-optimised memory.
#include "vexlar/cuda/userplugin/mono.hpp"

#include "../src/kernels/mono.h"
#include "../src/kernels/scale_factor.h"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/device/device.hpp"

#include "hspex_test/arrays.hpp"
#include "hspex_test/refusal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vexlar::cuda::userplugin {
namespace {

using hspex_test::array_of;
using hspex_test::expect_refused;
using hspex_test::optimised_memory;
using hspex_test::values_of;

// Valid band indices are 0 to 5; a range that ends at this value is the shortest overrun.
constexpr uint64_t mono_band_count = 6;

// One row of pixels, each of six bands whose value is `scale` × (band + 1).
std::shared_ptr<vexlar::data::GenericData<float>> pixels_of(std::vector<float> const& scales) {
    // The six bands of a pixel lie next to each other, as the kernel expects. A scale of 1000
    // gives 1000, 2000, … 6000.
    std::vector<float> values;
    for (float const scale : scales)
        for (uint64_t k = 0; k < mono_band_count; ++k) values.push_back(scale * static_cast<float>(k + 1));
    return array_of<float>(values, 1, mono_band_count, optimised_memory);
}

// Out selects the path under test: float is computed directly in the output, uint8_t goes through
// the temporary picture and the conversion.
template <class Out>
std::vector<Out> mono_of(std::vector<float> const& scales, std::vector<unsigned int> const& bands,
                         float normalization) {
    auto const input = pixels_of(scales);
    auto const output =
        vexlar::data::GenericData<Out>::create(1, input->getColumns(), 1, {optimised_memory, true, {}, true});
    runZezuVeviKernel(input, output, array_of<unsigned int>(bands, 1, 1, optimised_memory), normalization);
    return values_of<Out>(*output);
}

TEST(mono_kernel, each_pixel_is_its_band_mean_scaled) {
    // Bands 1 … 3 of 1000 × (band + 1): the mean is 3000, × 0.0255.
    EXPECT_EQ(mono_of<float>({1000}, {1, 3}, -1), std::vector<float>{3000 * 0.0255f});
    // The band means are 3000 and 6000. Times 0.0255 they are 76.5, which is expected as 76, and
    // 153.
    EXPECT_EQ(mono_of<uint8_t>({1000, 2000}, {1, 3}, -1), (std::vector<uint8_t>{76, 153}));
    // Normalised: the picture's mean becomes 128 × the value.
    auto const normalised = mono_of<float>({1000, 3000}, {0, 0}, 1);
    // The size is asserted first, so that a wrong one ends the test before the elements are
    // indexed.
    ASSERT_EQ(normalised.size(), 2u);
    // Band 0 alone gives 1000 and 3000 with a mean of 2000, so the scale is 128 / 2000 = 0.064.
    // The tolerance allows for float rounding.
    EXPECT_NEAR(normalised[0], 64, 1e-4);
    EXPECT_NEAR(normalised[1], 192, 1e-4);
    // Half the normalization halves the scale to 0.032, hence 32 and 96.
    EXPECT_EQ(mono_of<uint8_t>({1000, 3000}, {0, 0}, 0.5f), (std::vector<uint8_t>{32, 96}));
}

TEST(mono_kernel, gives_nan_for_no_band_a_range_beyond_the_bands_and_a_normalised_mean_of_0) {
    // For 3 … 2 the unsigned count 2 - 3 + 1 wraps to 0. For 4 … 6 the last band is not below 6,
    // so nothing is read and the count stays 0. Both end in 0 / 0, and the scaling keeps the NaN.
    for (auto const& bands : {std::vector<unsigned int>{3, 2}, std::vector<unsigned int>{4, mono_band_count}}) {
        auto const values = mono_of<float>({1000}, bands, -1);
        ASSERT_EQ(values.size(), 1u);
        EXPECT_TRUE(std::isnan(values[0])) << bands[0] << " " << bands[1];
    }
    // The scale is 128 / 0, infinity, and 0 times infinity is NaN. The fast mono asks for this by
    // passing false for black_for_zero_mean.
    auto const dark = mono_of<float>({0, 0}, {0, 2}, 1);
    ASSERT_EQ(dark.size(), 2u);
    EXPECT_FALSE(std::isfinite(dark[0]));
    EXPECT_FALSE(std::isfinite(dark[1]));
}

// The types are checked before the sizes, and both before the first use of a stream, which is why
// even the trace has to stay empty.
TEST(mono_kernel, refuses_other_element_types_and_sizes_before_queuing_anything) {
    auto const input = pixels_of({1000, 2000});
    auto const words =
        array_of<uint16_t>(std::vector<uint16_t>(2 * mono_band_count), 1, mono_band_count, optimised_memory);
    auto const output = array_of<float>({7, 7}, 1, 1, optimised_memory);
    // One pixel against the input's two.
    auto const narrow = array_of<float>({7}, 1, 1, optimised_memory);
    auto const doubles = array_of<double>({7, 7}, 1, 1, optimised_memory);
    auto const table = array_of<unsigned int>({0, 1}, 1, 1, optimised_memory);
    // One entry, where the kernel reads a first and a last band.
    auto const short_table = array_of<unsigned int>({0}, 1, 1, optimised_memory);
    device::trace_host_calls(true);
    expect_refused<common::exception_cast_error_dynamic>([&] { runZezuVeviKernel(words, output, table, -1); },
                                                         "Userplugin Mono only supports 32 bit float input data!");
    expect_refused<common::exception_cast_error_dynamic>([&] { runZezuVeviKernel(input, doubles, table, -1); },
                                                         "Unsupported result data type in Mono userplugin!");
    // Each pair spoils one operand only: first the picture's width, then the length of the table.
    for (auto const& shape : {std::pair{narrow, table}, std::pair{output, short_table}})
        expect_refused<common::exception_invalid_value>(
            [&] { runZezuVeviKernel(input, shape.first, shape.second, -1); },
            "Userplugin operand has invalid dimension size.");
    device::trace_host_calls(false);
    EXPECT_TRUE(device::traced_host_calls().empty());
    EXPECT_EQ(values_of<float>(*output), (std::vector<float>{7, 7}));
}

// A 3 × 3 picture takes one block of 256 indices: indices 9 to 255 write nothing, not even past its end.
TEST(mono_kernel, indices_past_the_last_pixel_write_nothing) {
    std::vector<float> input(9 * 2);
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<float>(i);
    unsigned int const table[] = {0, 1};
    // The buffer is as long as the whole block of indices, so a stray write lands inside it and
    // shows up. The filler -1 cannot be mistaken for a result, as those run from 0.5 to 16.5.
    std::vector<float> output(256, -1);
    ZezuVeviKernel<float, float> const kernel{input.data(), output.data(), {3, 3, 2}, {3, 3, 1}, table};
    for (std::size_t index = 0; index < 256; ++index) kernel(index);
    std::vector<float> expected;
    // Pixel p holds the values 2p and 2p + 1 in its two bands, so their mean is 2p + 0.5.
    for (int p = 0; p < 9; ++p) expected.push_back(static_cast<float>(2 * p) + 0.5f);
    expected.resize(256, -1);
    EXPECT_EQ(output, expected);
}

// The fast mono keeps the division's result for a mean of 0; the fast RGB makes it black.
TEST(scale_factor, gives_infinity_for_a_mean_of_0_unless_black_is_asked_for) {
    alignas(double) unsigned char cell[sizeof(double)] = {};
    double const mean = 0;
    float scale = 1;
    for (bool const black : {true, false}) {
        // Each call overwrites the start of the cell with its float, so the double has to be put
        // back before the second round.
        std::memcpy(cell, &mean, sizeof mean);
        ScaleScaleFactor{cell, 128.0, -1.0, black}(0);
        std::memcpy(&scale, cell, sizeof scale);
        // With black the scale is exactly 0, without it 128 / 0 is infinite.
        EXPECT_EQ(std::isinf(scale), !black);
    }
}

}  // namespace
}  // namespace vexlar::cuda::userplugin
