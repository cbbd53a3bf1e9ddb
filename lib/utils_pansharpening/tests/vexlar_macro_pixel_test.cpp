// Macro-pixel sharpening: the resampled cube weighted per pixel by the blurred pan over the pan averaged on the
// cube's grid. The steps it shares with the other algorithms (refusals included) are shown in noop_test.
#include "vexlar/pansharpening/vexlar_macro_pixel.hpp"

#include "sharpening.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace vexlar::pansharpening {
namespace {

using namespace hspex_test;

// Pan 4 × 4: 0 but for 100 at row 1, column 1.
IGenericData const* spot_pan(images& in) {
    std::vector<uint8_t> values(16, 0);
    // Index 5 is row 1 × 4 columns + column 1. Over a 2 × 2 cube the spot falls into the upper
    // left cube pixel, whose four pan values average 25, while the other three cube pixels average
    // 0. One image therefore gives strong weights around the spot and pixels with no pan signal at
    // all.
    values[5] = 100;
    return in.image<uint8_t>(values, 4, 4);
}

// Each case holds its request as a function because the parameters are built when the tests are
// registered, before the images of any test exist.
class macro_pixel_values : public ::testing::TestWithParam<value_case> {};

TEST_P(macro_pixel_values, fill_the_output_array) {
    // The call carries raw pointers to arrays that this object owns, so it has to be declared
    // first and outlive the call.
    images in;
    expect_filled(GetParam().request(in).on(*algorithm(1)), GetParam());
}

// A 2 × 2 cube under a 4 × 4 pan of one value: the blurred pan equals its own averages, every
// weight is 1, and what remains is the plain enlargement. The factors come from the columns:
// cube_scale is 4 / 2 = 2 and pan_shrink is 4 / 4 = 1.
INSTANTIATE_TEST_SUITE_P(uniform_pan, macro_pixel_values,
                         ::testing::Values(value_case{"weights_of_one_give_the_resized_cube",
                                                      [](images& in) {
                                                          // Interpolation 0 repeats each cube pixel over a 2 ×
                                                          // 2 block, so 10 and 20 fill the first two rows. The
                                                          // pan is returned although add_pan is false, since
                                                          // that flag only decides whether the pan becomes a
                                                          // channel of the cube.
                                                          return call{.wavelengths = {500},
                                                                      .cube = in.image<uint8_t>({10, 20, 30, 40}, 2, 2),
                                                                      .pan = in.uniform<uint8_t>(50, 4, 4)};
                                                      },
                                                      {10, 10, 20, 20, 10, 10, 20, 20, 30, 30, 40, 40, 30, 30, 40, 40},
                                                      {"500nm"},
                                                      repeated({50}, 16),
                                                      2.0,
                                                      1.0},
                                           value_case{"pan_in_front_and_the_multiplier",
                                                      [](images& in) {
                                                          // The multiplier acts on the cube's channel alone:
                                                          // 10 becomes 20, while the pan in front of it stays
                                                          // 50. Channels are interleaved, so the values
                                                          // alternate pan, cube, pan, cube along each row.
                                                          return call{.wavelengths = {500},
                                                                      .cube = in.image<uint8_t>({10, 20, 30, 40}, 2, 2),
                                                                      .pan = in.uniform<uint8_t>(50, 4, 4),
                                                                      .multiplier = 2.0f,
                                                                      .add_pan = true};
                                                      },
                                                      {50, 20, 50, 20, 50, 40, 50, 40, 50, 20, 50, 20, 50, 40, 50, 40,
                                                       50, 60, 50, 60, 50, 80, 50, 80, 50, 60, 50, 60, 50, 80, 50, 80},
                                                      {"PAN", "500nm"},
                                                      repeated({50}, 16),
                                                      2.0,
                                                      1.0}),
                         name_of);

// The same spot over flat cubes, so each output is the weight times a constant. Column 3 and row 3
// keep the cube's value: there the weight is 1, although the averages around them are 0 and a bare
// quotient would not be usable.
INSTANTIATE_TEST_SUITE_P(
    detail_weights, macro_pixel_values,
    ::testing::Values(
        value_case{"uint16",
                   [](images& in) {
                       // Products are rounded, not cut off: the weight at the spot is 0.823769,
                       // and 823.769 is stored as 824. The largest values stand beside the spot's
                       // block, in column 2 or row 2, where the blur still carries signal but the
                       // enlarged average is already small.
                       return call{.wavelengths = {500}, .cube = in.uniform<uint16_t>(1000, 2, 2), .pan = spot_pan(in)};
                   },
                   {1194, 991, 16023, 1000, 991, 824, 13384, 1000, 16023, 13384, 8511, 1000, 1000, 1000, 1000, 1000},
                   {"500nm"}},
        value_case{"uint8_saturates",
                   [](images& in) {
                       // The same weights on a cube of 100: 1.194 gives 119, while 16.023 would
                       // give 1602 and is held at 255. Wrapping to eight bits would leave a dark
                       // pixel in the brightest place.
                       return call{.wavelengths = {500}, .cube = in.uniform<uint8_t>(100, 2, 2), .pan = spot_pan(in)};
                   },
                   {119, 99, 255, 100, 99, 82, 255, 100, 255, 255, 255, 100, 100, 100, 100, 100},
                   {"500nm"}},
        value_case{"none_at_a_scale_of_0_001_and_halves_to_even",
                   [](images& in) {
                       // At this scale the spot has no influence and the multiplier is the whole
                       // weight: 3 × 1.5 = 4.5 goes to the even 4, 5 × 1.5 = 7.5 to the even 8,
                       // and 255 × 1.5 saturates. The output stays on the cube's 2 × 2 grid, so
                       // cube_scale is 1 and pan_shrink is 4 / 2 = 2.
                       return call{.wavelengths = {500},
                                   .cube = in.image<uint8_t>({3, 5, 10, 255}, 2, 2),
                                   .pan = spot_pan(in),
                                   .pan_scale = 0.001,
                                   .multiplier = 1.5f};
                   },
                   {4, 8, 15, 255},
                   {"500nm"},
                   {},
                   1.0,
                   2.0}),
    name_of);

// Which input channel feeds which output channel. Float cubes with ascending values make a wrong
// stride or offset visible, because no value occurs twice in an input.
INSTANTIATE_TEST_SUITE_P(channel_walk, macro_pixel_values,
                         ::testing::Values(value_case{"selected_channels",
                                                      [](images& in) {
                                                          // Eight values over two columns are four channels
                                                          // per pixel. 500 and 700 are channels 1 and 3, which
                                                          // picks 2 and 4 from the first pixel and 6 and 8
                                                          // from the second.
                                                          return call{
                                                              .wavelengths = {400, 500, 600, 700},
                                                              .selection = "500,700",
                                                              .cube = in.image<float>({1, 2, 3, 4, 5, 6, 7, 8}, 2),
                                                              .pan = in.uniform<uint8_t>(7, 2, 1),
                                                              .pan_scale = 0.001};
                                                      },
                                                      {2, 4, 6, 8},
                                                      {"500nm", "700nm"}},
                                           value_case{"selected_channels_behind_the_pan",
                                                      [](images& in) {
                                                          // The uint8 pan is converted to the cube's element
                                                          // type with a factor of 2^24: 7 × 16777216 =
                                                          // 117440512, which a float holds exactly. The
                                                          // returned pan carries the same converted values as
                                                          // the channel in front.
                                                          return call{
                                                              .wavelengths = {400, 500, 600, 700},
                                                              .selection = "500,700",
                                                              .cube = in.image<float>({1, 2, 3, 4, 5, 6, 7, 8}, 2),
                                                              .pan = in.uniform<uint8_t>(7, 2, 1),
                                                              .pan_scale = 0.001,
                                                              .add_pan = true};
                                                      },
                                                      {117440512, 2, 4, 117440512, 6, 8},
                                                      {"PAN", "500nm", "700nm"},
                                                      {117440512, 117440512}},
                                           value_case{"fewer_channels_than_wavelengths_give_every_channel",
                                                      [](images& in) {
                                                          // Two channels against three wavelengths: the
                                                          // selection can not be mapped to channels, so both
                                                          // are copied. The names still follow the selection,
                                                          // which is why one name stands beside two values per
                                                          // pixel.
                                                          return call{.wavelengths = {400, 500, 600},
                                                                      .selection = "600",
                                                                      .cube = in.image<float>({1, 2}, 1),
                                                                      .pan = in.image<uint8_t>({7}, 1)};
                                                      },
                                                      {1, 2},
                                                      {"600nm"}},
                                           value_case{"more_channels_than_wavelengths_move_a_whole_pixel",
                                                      [](images& in) {
                                                          // Three channels against two wavelengths: the first
                                                          // two of each pixel are taken, and the step to the
                                                          // next pixel is still three, so 3 and 6 are skipped.
                                                          // Stepping by the two wavelengths would give 1, 2,
                                                          // 3, 4.
                                                          return call{.wavelengths = {400, 500},
                                                                      .cube = in.image<float>({1, 2, 3, 4, 5, 6}, 2),
                                                                      .pan = in.uniform<uint8_t>(7, 2, 1),
                                                                      .pan_scale = 0.001};
                                                      },
                                                      {1, 2, 4, 5},
                                                      {"400nm", "500nm"}}),
                         name_of);

INSTANTIATE_TEST_SUITE_P(nothing_selected_or_multiplied, macro_pixel_values,
                         ::testing::Values(value_case{"empty_selection_gives_the_pan_channel",
                                                      [](images& in) {
                                                          // With no cube channel kept, the pan alone makes up
                                                          // the output, still at the enlarged 4 × 4 size and
                                                          // with its own name.
                                                          return call{.wavelengths = {500},
                                                                      .selection = "",
                                                                      .cube = in.uniform<uint8_t>(9, 2, 2),
                                                                      .pan = in.uniform<uint8_t>(50, 4, 4),
                                                                      .add_pan = true};
                                                      },
                                                      repeated({50}, 16),
                                                      {"PAN"}},
                                           value_case{"multiplier_0_gives_the_pan_channel_then_zeros",
                                                      [](images& in) {
                                                          // Multiplier 0 does not drop the cube's channels:
                                                          // they keep their places and names and are filled
                                                          // with 0, while the pan channel is not multiplied.
                                                          return call{.wavelengths = {500, 600},
                                                                      .cube = in.uniform<uint8_t>(9, 2, 2, 2),
                                                                      .pan = in.uniform<uint8_t>(50, 4, 4),
                                                                      .multiplier = 0.0f,
                                                                      .add_pan = true};
                                                      },
                                                      repeated({50, 0, 0}, 16),
                                                      {"PAN", "500nm", "600nm"}}),
                         name_of);

// Values above 2147483647, the largest signed 32-bit number, show whether the elements are treated
// as unsigned all the way through.
INSTANTIATE_TEST_SUITE_P(uint32, macro_pixel_values,
                         ::testing::Values(value_case{"pan_channel_and_returned_pan_hold_the_exact_product",
                                                      [](images& in) {
                                                          // 200 × 2^24 = 3355443200 and 4000000000 both fit a
                                                          // float without rounding, so the comparison can be
                                                          // exact. Read as signed numbers, both would be
                                                          // negative.
                                                          return call{.wavelengths = {500},
                                                                      .cube = in.image<uint32_t>({4000000000u}, 1),
                                                                      .pan = in.image<uint8_t>({200}, 1),
                                                                      .pan_scale = 0.0005,
                                                                      .add_pan = true};
                                                      },
                                                      {3355443200.0, 4000000000.0},
                                                      {"PAN", "500nm"},
                                                      {3355443200.0}},
                                           value_case{"negative_products_store_0",
                                                      [](images& in) {
                                                          // 5 × -1 has to end at 0; converting -5 by wrapping
                                                          // would store 4294967291.
                                                          return call{.wavelengths = {500},
                                                                      .cube = in.image<uint32_t>({5}, 1),
                                                                      .pan = in.image<uint8_t>({0}, 1),
                                                                      .multiplier = -1.0f};
                                                      },
                                                      {0},
                                                      {"500nm"}}),
                         name_of);

// The weights themselves, read through a float cube of ones.
TEST(macro_pixel, weights_are_the_blurred_pan_over_the_enlarged_means) {
    images in;
    // The algorithm object is gone at the end of this statement. The result stays usable because
    // it owns its new arrays through cube_owner and pan_owner.
    auto const result =
        call{.wavelengths = {500}, .cube = in.uniform<float>(1.0f, 2, 2), .pan = spot_pan(in)}.on(*algorithm(1));
    auto const weights = numbers(result.cube);
    // A fatal check, since the lines below index up to 15.
    ASSERT_EQ(weights.size(), 16u);
    // The indices 0, 5, 10 and 15 are the diagonal of the 4 × 4 image. The spot itself, at 5,
    // falls below 1 because the blur spreads it out; index 10 is large because little of the
    // average reaches it. Times 1000 these are the 1194, 824 and 8511 of the uint16 case.
    EXPECT_NEAR(weights[0], 1.194056, 1e-6);
    EXPECT_NEAR(weights[5], 0.823769, 1e-6);
    EXPECT_NEAR(weights[10], 8.511361, 1e-6);
    EXPECT_EQ(weights[15], 1.0);
}

TEST(macro_pixel, returned_uint32_pan_is_an_unsigned_array) {
    images in;
    auto const result = call{.wavelengths = {500},
                             .cube = in.image<uint32_t>({4000000000u}, 1),
                             .pan = in.image<uint8_t>({200}, 1),
                             .pan_scale = 0.0005,
                             .add_pan = true}
                            .on(*algorithm(1));
    // numbers() accepts writable and read-only arrays alike, so the value cases do not pin the
    // array's type; this cast asks for the writable unsigned one.
    EXPECT_NE(dynamic_cast<data::GenericData<uint32_t> const*>(result.pan), nullptr);
}

// Interpolation 2 on a value beyond the signed range. 2000 pan columns × 0.001 give 2, so the
// single cube pixel is enlarged to 2 × 2.
TEST(macro_pixel, cubic_resamples_a_uint32_cube) {
    images in;
    auto const result = call{.wavelengths = {500},
                             .cube = in.image<uint32_t>({3000000000u}, 1),
                             .pan = in.uniform<uint8_t>(80, 2000, 2000),
                             .pan_scale = 0.001}
                            .on(*algorithm(1, 2));
    ASSERT_NE(result.cube, nullptr);
    EXPECT_EQ(result.cube->getColumns(), 2u);
    EXPECT_EQ(result.cube->getRows(), 2u);
    // Between 2^31 and 2^32 neighbouring floats are 256 apart, so the tolerance allows one such
    // step and still catches a value read as signed.
    for (double const value : numbers(result.cube)) EXPECT_NEAR(value, 3000000000.0, 256.0);
}

// The first two fields are the input and the rest the expected output. The cube is fixed at 50 ×
// 10 and the pan at 40 rows, so only the pan's columns and the scale vary.
struct macro_pixel_size_case {
    uint64_t pan_columns;
    double pan_scale;
    uint64_t columns, rows;
    double cube_scale, pan_shrink;
};

class macro_pixel_size : public ::testing::TestWithParam<macro_pixel_size_case> {};

TEST_P(macro_pixel_size, follows_the_pan_never_below_the_cube) {
    images in;
    macro_pixel_size_case const& expected = GetParam();
    auto const result = call{.wavelengths = {500},
                             .cube = in.uniform<float>(2.0f, 50, 10),
                             .pan = in.uniform<uint8_t>(30, expected.pan_columns, 40),
                             .pan_scale = expected.pan_scale}
                            .on(*algorithm(1));
    ASSERT_NE(result.cube, nullptr);
    EXPECT_EQ(result.cube->getColumns(), expected.columns);
    EXPECT_EQ(result.cube->getRows(), expected.rows);
    // The returned pan is brought to the size of the output, not left at its own.
    EXPECT_EQ(result.pan->getColumns(), expected.columns);
    // Exact comparison works because the expected factors are written as the same divisions of
    // column counts, such as 101.0 / 50.
    EXPECT_EQ(result.cube_scale, expected.cube_scale);
    EXPECT_EQ(result.pan_shrink, expected.pan_shrink);
    // A uniform pan weighs every pixel by 1, up to the rounding of the averages.
    auto const values = numbers(result.cube);
    ASSERT_EQ(values.size(), expected.columns * expected.rows);
    for (double const value : values) EXPECT_NEAR(value, 2.0, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(all, macro_pixel_size,
                         ::testing::Values(macro_pixel_size_case{200, 1.0, 200, 40, 4.0, 1.0},
                                           macro_pixel_size_case{200, 0.5, 100, 20, 2.0, 2.0},
                                           macro_pixel_size_case{200, 0.2, 50, 10, 1.0, 4.0},
                                           macro_pixel_size_case{200, 0.000005, 50, 10, 1.0, 4.0},
                                           macro_pixel_size_case{201, 0.5, 101, 20, 101.0 / 50, 201.0 / 101}));

TEST(macro_pixel, empty_selection_without_the_pan_gives_the_empty_result) {
    images in;
    auto const result =
        call{.wavelengths = {500}, .selection = "", .cube = in.uniform<uint8_t>(9, 2, 2), .pan = spot_pan(in)}.on(
            *algorithm(1));
    // Nothing is left to write, so no array is made and both factors stay at 1.0, although this
    // pan would otherwise have doubled the cube's size.
    expect_empty(result);
}

}  // namespace
}  // namespace vexlar::pansharpening
