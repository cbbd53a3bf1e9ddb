// Pan-ratio sharpening: weights from the pan-ratio image over the normalised mean of each pixel's channels.
#include "vexlar/pansharpening/vexlar_pan_ratio.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "sharpening.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/log.hpp"
#include "vexlar/common/translate.hpp"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstring>
#include <functional>

namespace vexlar::pansharpening {
namespace {

using namespace hspex_test;
using data::CaptureMode::Cube_Raw;
using data::CaptureMode::Cube_Reflectance;

// 2 × 2 pixels of [1000, 3000] at 500 and 600 nm.
IGenericData const* flat_cube(images& in) {
    // Values are interleaved by pixel, and each pixel's mean is 2000. The weights in the cases
    // below start from that number.
    return in.image<uint16_t>({1000, 3000, 1000, 3000, 1000, 3000, 1000, 3000}, 2, 2);
}

// The requests are functions, so each test builds its arrays in its own images object.
class pan_ratio_values : public ::testing::TestWithParam<value_case> {};

TEST_P(pan_ratio_values, weight_each_pixel) {
    images in;
    expect_filled(GetParam().request(in).on(*algorithm(2)), GetParam());
}

// Ratios from 1.0 to 2.875 in steps of 1/8. A float holds eighths exactly, so results can be
// compared without a tolerance.
std::vector<float> ascending_ratio() {
    std::vector<float> ratio;
    for (int k = 0; k < 16; ++k) ratio.push_back(1.0f + static_cast<float>(k) / 8);
    return ratio;
}

// The flat cube times ascending_ratio(): 1000 × (1 + k / 8) = 1000 + 125k and 3000 × (1 + k / 8) =
// 3000 + 375k, two channels for each pixel. The last pixel is 2875 and 8625.
std::vector<double> ascending_values() {
    std::vector<double> values;
    for (int k = 0; k < 16; ++k) {
        values.push_back(1000 + 125 * k);
        values.push_back(3000 + 375 * k);
    }
    return values;
}

// The weight of a pixel is multiplier × pan ratio / normalised mean. The cases vary how the mean
// is normalised, then the size, the multiplier and the element type.
INSTANTIATE_TEST_SUITE_P(all, pan_ratio_values,
                         ::testing::Values(value_case{"reflectance_normalises_by_10000",
                                                      [](images& in) {
                                                          // The mean 2000 over 10000 is 0.2, and 0.5 / 0.2 =
                                                          // 2.5 turns 1000 and 3000 into 2500 and 7500. A pan
                                                          // of 4 columns at scale 0.5 gives 2, so the output
                                                          // keeps the cube's size.
                                                          return call{.wavelengths = {500, 600},
                                                                      .cube = flat_cube(in),
                                                                      .pan = in.uniform<uint8_t>(1, 4, 4),
                                                                      .pan_ratio = in.uniform_ratio(0.5f, 4, 4),
                                                                      .pan_scale = 0.5,
                                                                      .mode = Cube_Reflectance};
                                                      },
                                                      repeated({2500, 7500}, 4),
                                                      {"500nm", "600nm"}},
                                           value_case{"the_mean_covers_the_unselected_channels",
                                                      [](images& in) {
                                                          // The weight stays 2.5 with one channel selected. A
                                                          // mean over the selected channel alone would be 0.1
                                                          // after normalising, the weight 5 and the result
                                                          // 5000.
                                                          return call{.wavelengths = {500, 600},
                                                                      .selection = "500",
                                                                      .cube = flat_cube(in),
                                                                      .pan = in.uniform<uint8_t>(1, 4, 4),
                                                                      .pan_ratio = in.uniform_ratio(0.5f, 4, 4),
                                                                      .pan_scale = 0.5,
                                                                      .mode = Cube_Reflectance};
                                                      },
                                                      repeated({2500}, 4),
                                                      {"500nm"}},
                                           value_case{"other_modes_normalise_by_the_overall_mean",
                                                      [](images& in) {
                                                          // The mode is left at its default, Cube_Raw. The
                                                          // pixel means are 2048, 1024, 1024 and 4096 and the
                                                          // overall mean is 2048, so the normalised means are
                                                          // 1, 0.5, 0.5 and 2 and the weights 1, 2, 2 and 0.5.
                                                          // The powers of two keep every step exact.
                                                          return call{
                                                              .wavelengths = {500, 600},
                                                              .cube = in.image<uint16_t>(
                                                                  {1024, 3072, 512, 1536, 0, 2048, 2048, 6144}, 2, 2),
                                                              .pan = in.uniform<uint16_t>(1, 2, 2),
                                                              .pan_ratio = in.uniform_ratio(1.0f, 2, 2)};
                                                      },
                                                      {1024, 3072, 1024, 3072, 0, 4096, 1024, 3072},
                                                      {"500nm", "600nm"}},
                                           value_case{"the_level_follows_the_pan_ratio",
                                                      [](images& in) {
                                                          // Each pixel mean equals the overall mean, so the
                                                          // normalised mean is 1 and the weight is the ratio
                                                          // itself. Sixteen different ratios on a 4 × 4 output
                                                          // show that weights are formed per output pixel, not
                                                          // per cube pixel.
                                                          return call{.wavelengths = {500, 600},
                                                                      .cube = flat_cube(in),
                                                                      .pan = in.uniform<uint8_t>(1, 4, 4),
                                                                      .pan_ratio = in.ratio(ascending_ratio(), 4, 4)};
                                                      },
                                                      ascending_values(),
                                                      {"500nm", "600nm"},
                                                      {},
                                                      2.0,
                                                      1.0},
                                           value_case{"a_tiny_scale_weights_by_the_multiplier_alone",
                                                      [](images& in) {
                                                          // The ratio of 0.5 must not enter: with it the
                                                          // weight would be 1.5 and the result 1500 and 4500.
                                                          // The output stays at 2 × 2, which makes pan_shrink
                                                          // 4 / 2 = 2.
                                                          return call{.wavelengths = {500, 600},
                                                                      .cube = flat_cube(in),
                                                                      .pan = in.uniform<uint8_t>(1, 4, 4),
                                                                      .pan_ratio = in.uniform_ratio(0.5f, 4, 4),
                                                                      .pan_scale = 0.001,
                                                                      .multiplier = 3};
                                                      },
                                                      repeated({3000, 9000}, 4),
                                                      {"500nm", "600nm"},
                                                      {},
                                                      1.0,
                                                      2.0},
                                           value_case{"a_weight_that_is_not_finite_gives_zeros",
                                                      [](images& in) {
                                                          // The first pixel has mean 0, so its weight is 1 / 0
                                                          // and its product 0 × infinity is not a number;
                                                          // zeros are stored instead. The second has mean 4
                                                          // against an overall mean of 2, hence weight 0.5 and
                                                          // the values 1 and 3.
                                                          return call{.wavelengths = {500, 600},
                                                                      .cube = in.image<float>({0, 0, 2, 6}, 2, 1),
                                                                      .pan = in.uniform<uint8_t>(1, 2, 1),
                                                                      .pan_ratio = in.uniform_ratio(1.0f, 2, 1)};
                                                      },
                                                      {0, 0, 1, 3},
                                                      {"500nm", "600nm"}},
                                           value_case{"uint32_is_read_unsigned_with_an_exact_pan",
                                                      [](images& in) {
                                                          // With a single pixel the mean equals the overall
                                                          // mean, 2000000000, and the weight is 1. 3000000000
                                                          // lies above the signed 32-bit range, so a signed
                                                          // reading would change both the mean and the value.
                                                          // The pan is 200 × 2^24.
                                                          return call{
                                                              .wavelengths = {500, 600},
                                                              .cube = in.image<uint32_t>({3000000000u, 1000000000u}, 1),
                                                              .pan = in.image<uint8_t>({200}, 1),
                                                              .pan_ratio = in.ratio({1.0f}, 1),
                                                              .add_pan = true};
                                                      },
                                                      {3355443200.0, 3000000000.0, 1000000000.0},
                                                      {"PAN", "500nm", "600nm"}},
                                           value_case{"multiplier_0_with_the_pan_gives_zeros_behind_it",
                                                      [](images& in) {
                                                          // Only the cube's channels become 0. The pan has the
                                                          // cube's element type here and is passed on as 9,
                                                          // without a conversion factor.
                                                          return call{.wavelengths = {500, 600},
                                                                      .cube = in.image<uint16_t>({1000, 3000}, 1),
                                                                      .pan = in.image<uint16_t>({9}, 1),
                                                                      .pan_ratio = in.ratio({1.0f}, 1),
                                                                      .multiplier = 0,
                                                                      .add_pan = true};
                                                      },
                                                      {9, 0, 0},
                                                      {"PAN", "500nm", "600nm"}}),
                         name_of);

// Images already at the target size are read where they lie: the weights must not be formed in the caller's array.
TEST(pan_ratio, leaves_the_callers_pan_and_pan_ratio_unchanged) {
    // The scale is left at 1.0 and both images are already 4 × 4, so neither needs resizing. The
    // multiplier of 3 makes the weights differ from the ratios, so that a write into the caller's
    // array would show.
    images in;
    auto const* const pan = in.uniform<uint16_t>(9, 4, 4);
    auto const* const ratio = in.ratio(ascending_ratio(), 4, 4);
    auto const result = call{.wavelengths = {500, 600},
                             .cube = flat_cube(in),
                             .pan = pan,
                             .pan_ratio = ratio,
                             .multiplier = 3,
                             .add_pan = true}
                            .on(*algorithm(2));
    ASSERT_NE(result.cube, nullptr);
    EXPECT_EQ(numbers(pan), repeated({9}, 16));
    // ascending_ratio() returns a new vector at each call, so both iterators have to come from
    // this one copy.
    auto const expected_ratio = ascending_ratio();
    EXPECT_EQ(numbers(ratio), std::vector<double>(expected_ratio.begin(), expected_ratio.end()));
}

// Outputs come from a pool of host blocks: one still held is never handed to the next call, and one given back
// serves the next call of its size with every value written anew.
TEST(pan_ratio, a_held_output_keeps_its_values_while_later_calls_reuse_freed_ones) {
    images in;
    // The weight is 0.5 / 0.2 × multiplier, so multipliers 1, 2 and 3 give 2500, 5000 and 7500 in
    // the first channel. Different values per call tell a freshly written block from one with old
    // contents.
    auto const request = [&](float multiplier) {
        return call{.wavelengths = {500, 600},
                    .cube = flat_cube(in),
                    .pan = in.uniform<uint8_t>(1, 4, 4),
                    .pan_ratio = in.uniform_ratio(0.5f, 4, 4),
                    .pan_scale = 0.5,
                    .multiplier = multiplier,
                    .mode = Cube_Reflectance}
            .on(*algorithm(2));
    };
    // This result lives to the end of the test, so its block can not return to the pool in
    // between.
    auto const held = request(1);
    ASSERT_NE(held.cube, nullptr);
    // The result inside the lambda is destroyed on return, which gives its block back. The address
    // that comes out is only compared later and must not be read through.
    void const* const freed = [&] {
        auto const passing = request(2);
        EXPECT_EQ(numbers(passing.cube), repeated({5000, 15000}, 4));
        return passing.cube->get_const_anonymous();
    }();
    // This has to be the next call for an output of the same size, as another one in between could
    // take the freed block.
    auto const next = request(3);
    EXPECT_NE(next.cube->get_const_anonymous(), held.cube->get_const_anonymous());
    EXPECT_EQ(next.cube->get_const_anonymous(), freed);
    EXPECT_EQ(numbers(next.cube), repeated({7500, 22500}, 4));
    // Read last, after two further calls, so that a write into the held block by either of them
    // would be seen.
    EXPECT_EQ(numbers(held.cube), repeated({2500, 7500}, 4));
    EXPECT_EQ(held.cube->getMemoryType(), 0);
}

// The weighted store of 16-bit cubes, eight values at a time, against the arithmetic it replaced, bit for bit: at
// scales of 0.001 and below the weight is the multiplier, so every product v × multiplier of a table of edge
// samples and multipliers (ties of the rounding, the saturation points, denormals, ±0, products beyond the 32-bit
// range, negative ones) is checked, with 41 and 13 channels (whole vectors and tails).
TEST(pan_ratio, weighted_sixteen_bit_values_are_stored_as_before) {
    // Fourteen samples, repeated along the cube. 41 and 13 both leave 13 when divided by 14, so
    // each pixel starts one sample earlier than the pixel before it and the samples move through
    // different places of a vector and its tail.
    std::vector<std::uint16_t> const edges{0, 1, 2, 3, 127, 128, 255, 256, 32767, 32768, 65534, 65535, 40000, 12345};
    // With 0.5 the sample 1 gives the tie 0.5, stored as 0, and 3 gives 1.5, stored as 2. With
    // 2.2e9 and 4.3e9 even the sample 1 leaves the signed and the unsigned 32-bit range, and
    // 3.4e38 takes most samples to infinity.
    std::vector<float> const multipliers{1.0f,        0.5f,        1.5f,       2.5f,   0.25f,  1.0f / 3.0f,
                                         -0.0f,       1e-45f,      1e-38f,     -1.0f,  -0.5f,  65535.5f / 65535.0f,
                                         3.0e4f,      6.5e4f,      1e5f,       2.2e9f, 4.3e9f, 3.4e38f,
                                         0.99999994f, 1.00000012f, 7.99999952f};
    // 41 is five vectors of eight and one value over; 13 is one vector and five values over.
    for (int const channels : {41, 13}) {
        images in;
        std::vector<std::uint16_t> values;
        for (int pixel = 0; pixel < 6; ++pixel)
            for (int channel = 0; channel < channels; ++channel)
                values.push_back(edges[static_cast<std::size_t>(pixel * channels + channel) % edges.size()]);
        std::vector<std::uint32_t> wavelengths;
        // One wavelength for each channel, so that the default selection takes them all and the
        // channel count is not cut.
        for (int channel = 0; channel < channels; ++channel) wavelengths.push_back(400 + 5 * channel);
        auto const* const cube = in.image<uint16_t>(values, 3, 2);
        for (float const multiplier : multipliers) {
            // Scale 0 asks for no columns at all, yet the output keeps the cube's 3 × 2. A pan
            // ratio of 2 would double every value if it were used, so the comparison also shows
            // that it is not.
            auto const result = call{.wavelengths = wavelengths,
                                     .cube = cube,
                                     .pan = in.uniform<uint16_t>(7, 3, 2),
                                     .pan_ratio = in.uniform_ratio(2.0f, 3, 2),
                                     .pan_scale = 0.0,
                                     .multiplier = multiplier,
                                     .add_pan = true}
                                    .on(*algorithm(2));
            ASSERT_NE(result.cube, nullptr);
            std::vector<std::uint16_t> expected;
            // The expected pixel is the pan's 7 followed by the channels in order. The product is
            // formed in float, as a product in double could round differently at the ties.
            for (std::size_t pixel = 0; pixel < 6; ++pixel) {
                expected.push_back(7);
                for (int channel = 0; channel < channels; ++channel)
                    expected.push_back(cv::saturate_cast<std::uint16_t>(
                        static_cast<float>(values[pixel * static_cast<std::size_t>(channels) + channel]) * multiplier));
            }
            // A fatal check, because memcmp below reads as many bytes as expected holds, two for
            // each value.
            ASSERT_EQ(result.cube->length(), expected.size());
            EXPECT_EQ(std::memcmp(result.cube->get_const_anonymous(), expected.data(), expected.size() * 2), 0)
                << channels << " channels, multiplier " << multiplier;
        }
    }
}

// The parameters are whether the pan is there, the selection and add_pan. Exactly one of pan and
// pan ratio is null in each case.
class without_pan_ratio_or_pan : public ::testing::TestWithParam<std::tuple<bool, std::string, bool>> {};

TEST_P(without_pan_ratio_or_pan, logs_once_and_hands_the_cube_back) {
    auto const& [has_pan, selection, add_pan] = GetParam();
    images in;
    auto const* cube = flat_cube(in);
    // No mode is set and the scale is 1.0, so nothing but the absent image keeps the weighting
    // from running.
    call const request{.wavelengths = {500, 600},
                       .selection = selection,
                       .cube = cube,
                       .pan = has_pan ? in.uniform<uint8_t>(1, 4, 4) : nullptr,
                       .pan_ratio = has_pan ? nullptr : in.uniform_ratio(1.0f, 4, 4),
                       .add_pan = add_pan};
    // The capture has to exist before the call, or the message would go past it.
    scoped_capture const capture;
    auto const result = request.on(*algorithm(2));
    // The very pointer that was passed in comes back, with no owner beside it. Whoever uses this
    // result must keep the input cube alive, unlike a sharpened one, which the result owns.
    EXPECT_EQ(result.cube, cube);
    EXPECT_EQ(result.cube_owner, nullptr);
    EXPECT_EQ(result.pan, nullptr);
    EXPECT_EQ(result.cube_scale, 1.0);
    EXPECT_EQ(result.pan_shrink, 1.0);
    // Both names are expected even for the selection of 500, since the cube is handed back with
    // all its channels and the names have to match it.
    EXPECT_EQ(result.channel_names, (std::vector<std::string>{"500nm", "600nm"}));
    // The whole list is compared, so a second message or another level fails the test too.
    EXPECT_EQ(capture.entries(),
              (std::vector<capturing_sink::entry>{
                  {common::level::error,
                   "Failed to perform pansharpening on measurement using VexlarPanRatio algorithm. Either the White "
                   "reference is missing or the measurement has not been processed in mode Reflectance.",
                   "hspex_libs"}}));
}

// 2 × 3 × 2 = 12 combinations, all with the same outcome: neither the selection nor add_pan
// changes what is handed back.
INSTANTIATE_TEST_SUITE_P(any_selection, without_pan_ratio_or_pan,
                         ::testing::Combine(::testing::Bool(), ::testing::Values("", "500", "all"), ::testing::Bool()));

// Pan-ratio images the algorithm refuses, made from the test's images.
class pan_ratio_refusals
    : public ::testing::TestWithParam<std::function<data::GenericData<float const> const*(images&)>> {};

// The cube and the pan are valid and the same in both cases, so the refusal can only come from the
// pan ratio. It is reported with the text used for the panchromatic image.
TEST_P(pan_ratio_refusals, give_the_pans_message) {
    images in;
    call const request{.wavelengths = {500},
                       .cube = in.image<uint16_t>({1, 2}, 2),
                       .pan = in.uniform<uint8_t>(1, 2, 1),
                       .pan_ratio = GetParam()(in)};
    // Caught by hand because the message is checked as well as the type. An exception of another
    // type is not caught here and fails the test.
    try {
        request.on(*algorithm(2));
        // Reached only if the call returns; without it a call that accepts the image would pass
        // unnoticed.
        FAIL() << "no refusal";
    } catch (common::exception_invalid_argument const& error) {
        EXPECT_EQ(get_msgid(error.message), "Panchromatic image format not supported.");
    }
}

INSTANTIATE_TEST_SUITE_P(two_channels_and_another_layout, pan_ratio_refusals,
                         ::testing::Values(
                             [](images& in) {
                                 // Four values over two columns and one row make two channels,
                                 // where one ratio per pixel is needed.
                                 return in.ratio({1.0f, 1.0f, 1.0f, 1.0f}, 2);
                             },
                             [](images& in) {
                                 // Two floats, as many as the two pan pixels need, so the amount
                                 // of data is right and the layout named below is what sets this
                                 // image apart.
                                 auto const memory = array_of<float>({1.0f, 1.0f}, 1)->getMemory();
                                 // keep() returns the general interface, so the cast restores the
                                 // float type that pan_ratio takes. The array is held by the
                                 // test's images, and the pointer stays valid during the call.
                                 return dynamic_cast<data::GenericData<float const> const*>(
                                     in.keep(data::GenericData<float const>::create(
                                         1, 2, 1, memory, false, data::MemoryLayout::columns_rows_channels)));
                             }));

}  // namespace
}  // namespace vexlar::pansharpening
