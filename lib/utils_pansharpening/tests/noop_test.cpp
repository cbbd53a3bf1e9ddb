// The sharpening steps every algorithm shares, shown on the resize-only algorithm (and, for the refusals, on
// the macro-pixel and pan-ratio algorithms too).
#include "vexlar/pansharpening/noop.hpp"

#include "sharpening.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>

namespace vexlar::pansharpening {
namespace {

using namespace hspex_test;

// Runs algorithm 0 on small images and compares the output array, channel names, scale factors,
// pan and ownership with numbers worked out by hand or by a separate OpenCV resize. The table rows
// hold functions, not finished requests: each test creates its own images object, lets the row
// build a call from it, and runs that call while the object still exists. The refusal cases at the
// end start from one valid request, change one thing in it and expect algorithms 0, 1 and 2 to
// throw the same kind of exception.
class noop_values : public ::testing::TestWithParam<value_case> {};

TEST_P(noop_values, fill_the_output_array) {
    images in;
    expect_filled(GetParam().request(in).on(*algorithm(0)), GetParam());
}

INSTANTIATE_TEST_SUITE_P(one_pixel, noop_values,
                         ::testing::Values(value_case{"selection_behind_the_pan",
                                                      [](images& in) {
                                                          // The selection picks indices 0 and 2, so 10 and 30
                                                          // stay and 20 goes. The pan value 7 is put in front
                                                          // of them, and its name leads the list in the same
                                                          // way.
                                                          return call{.wavelengths = {450, 500, 550},
                                                                      .selection = "450,550",
                                                                      .cube = in.image<uint8_t>({10, 20, 30}, 1),
                                                                      .pan = in.image<uint8_t>({7}, 1),
                                                                      .add_pan = true};
                                                      },
                                                      {7, 10, 30},
                                                      {"PAN", "450nm", "550nm"},
                                                      {}},
                                           value_case{"fewer_channels_than_wavelengths_give_every_channel",
                                                      [](images& in) {
                                                          // With two channels for three wavelengths the
                                                          // selected index 2 has no channel to point at. Both
                                                          // channels are then kept, while the names still
                                                          // follow the selection, so the result has two
                                                          // channels and one name.
                                                          return call{.wavelengths = {400, 500, 600},
                                                                      .selection = "600",
                                                                      .cube = in.image<float>({1, 2}, 1),
                                                                      .pan = in.image<uint8_t>({7}, 1)};
                                                      },
                                                      {1, 2},
                                                      {"600nm"},
                                                      {}},
                                           value_case{"float_cube_takes_an_8_bit_pan_times_2_to_the_24",
                                                      [](images& in) {
                                                          // The pan is brought to a 32-bit range before it
                                                          // joins the cube: 1 * 2^24 = 16777216. The cube
                                                          // value 0.5 is left as it is, so the factor belongs
                                                          // to the pan alone.
                                                          return call{.wavelengths = {500},
                                                                      .cube = in.image<float>({0.5f}, 1),
                                                                      .pan = in.image<uint8_t>({1}, 1),
                                                                      .add_pan = true};
                                                      },
                                                      {16777216, 0.5},
                                                      {"PAN", "500nm"},
                                                      {16777216}},
                                           value_case{"uint8_cube_takes_a_16_bit_pan_over_256",
                                                      [](images& in) {
                                                          // 1000 / 256 is 3.90625 and the result is 4, so the
                                                          // quotient is rounded; cutting it off would give 3.
                                                          return call{.wavelengths = {500},
                                                                      .cube = in.image<uint8_t>({9}, 1),
                                                                      .pan = in.image<uint16_t>({1000}, 1),
                                                                      .add_pan = true};
                                                      },
                                                      {4, 9},
                                                      {"PAN", "500nm"},
                                                      {4}},
                                           value_case{"uint16_cube_takes_an_8_bit_pan_times_256",
                                                      [](images& in) {
                                                          // 3 * 256 = 768. The largest 8-bit value gives 255 *
                                                          // 256 = 65280, which still fits into 16 bits.
                                                          return call{.wavelengths = {500},
                                                                      .cube = in.image<uint16_t>({9}, 1),
                                                                      .pan = in.image<uint8_t>({3}, 1),
                                                                      .add_pan = true};
                                                      },
                                                      {768, 9},
                                                      {"PAN", "500nm"},
                                                      {}},
                                           value_case{"uint32_pan_channel_is_exact_above_2_to_the_31",
                                                      [](images& in) {
                                                          // 200 * 2^24 = 3355443200. This and the cube value
                                                          // are both above 2147483647, the largest signed
                                                          // 32-bit number, so a detour through signed integers
                                                          // would lose them.
                                                          return call{.wavelengths = {500},
                                                                      .cube = in.image<uint32_t>({4000000000u}, 1),
                                                                      .pan = in.image<uint8_t>({200}, 1),
                                                                      .add_pan = true};
                                                      },
                                                      {3355443200.0, 4000000000.0},
                                                      {"PAN", "500nm"},
                                                      {3355443200.0}},
                                           value_case{"uint32_takes_a_16_bit_pan_times_2_to_the_16",
                                                      [](images& in) {
                                                          // 65535 * 65536 = 4294901760 is the largest product
                                                          // a 16-bit pan can give. It stays just below the
                                                          // 32-bit limit of 4294967295, so no clamping takes
                                                          // part here.
                                                          return call{.wavelengths = {500},
                                                                      .cube = in.image<uint32_t>({1}, 1),
                                                                      .pan = in.image<uint16_t>({65535}, 1),
                                                                      .add_pan = true};
                                                      },
                                                      {4294901760.0, 1},
                                                      {"PAN", "500nm"},
                                                      {4294901760.0}},
                                           value_case{"uint32_products_clamp_above",
                                                      [](images& in) {
                                                          // The product 8000000000 does not fit and must stop
                                                          // at 4294967295. Wrapping around would give
                                                          // 3705032704 instead.
                                                          return call{.wavelengths = {500},
                                                                      .cube = in.image<uint32_t>({4000000000u}, 1),
                                                                      .pan = in.image<uint8_t>({1}, 1),
                                                                      .multiplier = 2};
                                                      },
                                                      {4294967295.0},
                                                      {"500nm"},
                                                      {}},
                                           value_case{"uint32_products_clamp_below",
                                                      [](images& in) {
                                                          // A negative multiplier is accepted: 5 * -1 = -5
                                                          // becomes 0 and does not wrap to a number near the
                                                          // upper limit.
                                                          return call{.wavelengths = {500},
                                                                      .cube = in.image<uint32_t>({5}, 1),
                                                                      .pan = in.image<uint8_t>({1}, 1),
                                                                      .multiplier = -1};
                                                      },
                                                      {0},
                                                      {"500nm"},
                                                      {}},
                                           value_case{"uint32_products_round_half_to_even",
                                                      [](images& in) {
                                                          // The products are 2.5 and 3.5. Both values are
                                                          // needed: rounding halves up would turn the first
                                                          // into 3, and cutting off would turn the second into
                                                          // 3.
                                                          return call{.wavelengths = {500, 600},
                                                                      .cube = in.image<uint32_t>({5, 7}, 1),
                                                                      .pan = in.image<uint8_t>({1}, 1),
                                                                      .multiplier = 0.5f};
                                                      },
                                                      {2, 4},
                                                      {"500nm", "600nm"},
                                                      {}},
                                           value_case{"no_selection_with_the_pan_gives_the_pan_alone",
                                                      [](images& in) {
                                                          // An empty selection leaves no cube channel, yet the
                                                          // requested pan still makes an output of one
                                                          // channel. Without add_pan the same selection gives
                                                          // the empty result tested further down.
                                                          return call{.wavelengths = {500},
                                                                      .selection = "",
                                                                      .cube = in.image<uint8_t>({10}, 1),
                                                                      .pan = in.image<uint8_t>({7}, 1),
                                                                      .add_pan = true};
                                                      },
                                                      {7},
                                                      {"PAN"},
                                                      {}},
                                           value_case{"multiplier_0_with_the_pan_gives_zeros_behind_it",
                                                      [](images& in) {
                                                          // The multiplier applies to the cube channels and
                                                          // not to the pan, which keeps its 7. The zero
                                                          // channels stay in the output with their names,
                                                          // because the pan in front gives the call something
                                                          // to return.
                                                          return call{.wavelengths = {500, 600},
                                                                      .cube = in.image<uint8_t>({10, 20}, 1),
                                                                      .pan = in.image<uint8_t>({7}, 1),
                                                                      .multiplier = 0,
                                                                      .add_pan = true};
                                                      },
                                                      {7, 0, 0},
                                                      {"PAN", "500nm", "600nm"},
                                                      {}},
                                           value_case{"all_channels_doubled_at_the_cube_size",
                                                      [](images& in) {
                                                          // Cube and pan have the same size, so the multiplier
                                                          // alone forces a new array here. With a multiplier
                                                          // of 1 such a call returns the cube itself.
                                                          return call{.wavelengths = {450, 550},
                                                                      .cube = in.image<uint16_t>(
                                                                          {1, 2, 3, 4, 5, 6, 7, 8}, 2, 2),
                                                                      .pan = in.uniform<uint8_t>(1, 2, 2),
                                                                      .multiplier = 2};
                                                      },
                                                      {2, 4, 6, 8, 10, 12, 14, 16},
                                                      {"450nm", "550nm"},
                                                      {}},
                                           value_case{"enlarged_by_the_nearest_pixel",
                                                      [](images& in) {
                                                          // Each cube pixel becomes a block of 2 by 2, so the
                                                          // row 10, 10, 20, 20 appears twice before the row of
                                                          // 30 and 40. The pan stays out of the cube and comes
                                                          // back separately as sixteen values of 50.
                                                          return call{.wavelengths = {500},
                                                                      .cube = in.image<uint8_t>({10, 20, 30, 40}, 2, 2),
                                                                      .pan = in.uniform<uint8_t>(50, 4, 4)};
                                                      },
                                                      {10, 10, 20, 20, 10, 10, 20, 20, 30, 30, 40, 40, 30, 30, 40, 40},
                                                      {"500nm"},
                                                      std::vector<double>(16, 50)}),
                         name_of);

// The cube is resampled into the output's own memory where it fits there and spread out in place; the result
// must be that of a separate resize walked pixel by pixel, whichever way the output is made.
struct spread_case {
    std::string selection;
    bool add_pan;
    float multiplier;
};

class spread : public ::testing::TestWithParam<spread_case> {};

TEST_P(spread, equals_a_separate_resize) {
    auto const& [selection, add_pan, multiplier] = GetParam();
    cv::Mat cube(5, 7, CV_16UC(6));
    // reshape(1) is a view of the same memory with one channel, so a single range fills all six
    // channels.
    cv::randu(cube.reshape(1), 0, 60000);
    cv::Mat pan(10, 14, CV_16UC1);
    cv::randu(pan, 0, 60000);
    std::vector<uint32_t> const wavelengths{400, 450, 500, 550, 600, 650};
    images in;
    call const request{.wavelengths = wavelengths,
                       .selection = selection,
                       .cube = in.matrix<uint16_t>(cube),
                       .pan = in.matrix<uint16_t>(pan),
                       .multiplier = multiplier,
                       .add_pan = add_pan};
    // Interpolation value 1 has to match INTER_LINEAR_EXACT in the separate resize below; with
    // another pair the two sides would differ in their numbers.
    auto const result = request.on(*algorithm(0, 1));

    cv::Mat resized;
    cv::resize(cube, resized, pan.size(), 0, 0, cv::INTER_LINEAR_EXACT);
    // The depth of -1 keeps 16 bits, so products are rounded and clamped to 65535, which the
    // doubled row can reach. Multiplying comes after the resize, since rounding in the other order
    // could give other values.
    resized.convertTo(resized, -1, multiplier);
    std::vector<double> expected;
    auto const indices = parseSelection(selection, wavelengths);
    for (int pixel = 0; pixel < static_cast<int>(resized.total()); ++pixel) {
        // The pan goes in first and without the multiplier, as in the output under test. It has
        // the cube's 16-bit type, so its values need no conversion.
        if (add_pan) expected.push_back(pan.ptr<uint16_t>()[pixel]);
        // Each pixel takes 6 neighbouring values, so channel 2 of pixel 3 is at 3 * 6 + 2 = 20.
        // Counting on from the first row works because the matrix is stored without gaps between
        // rows.
        for (uint32_t const index : indices) expected.push_back(resized.ptr<uint16_t>()[pixel * 6 + index]);
    }
    EXPECT_EQ(numbers(result.cube), expected);
}

// The outputs have 7, 6, 6, 4 and 4 channels, the pan included, against the 6 of the resized cube.
// The first three therefore have room for it in their own memory and the last two do not. Keep
// rows of both kinds when changing the list.
INSTANTIATE_TEST_SUITE_P(in_place_and_apart, spread,
                         ::testing::Values(spread_case{"all", true, 1.0f}, spread_case{"all", false, 0.5f},
                                           spread_case{"450-650", true, 1.0f}, spread_case{"400,500,650", true, 2.0f},
                                           spread_case{"500-650", false, 1.0f}));

TEST(noop, reports_the_factors_of_an_enlargement) {
    images in;
    auto const result = call{.wavelengths = {500},
                             .cube = in.image<uint8_t>({10, 20, 30, 40}, 2, 2),
                             .pan = in.uniform<uint8_t>(50, 4, 4)}
                            .on(*algorithm(0));
    // The cube grows from 2 to 4 columns, a factor of 4 / 2. The pan is already at the output
    // size, so its own factor stays 1.
    EXPECT_EQ(result.cube_scale, 2.0);
    EXPECT_EQ(result.pan_shrink, 1.0);
    // The pan is an array the record owns, unlike a cube that is handed back with a null owner.
    EXPECT_EQ(result.pan, result.pan_owner.get());
}

TEST(noop, returns_the_float_cubes_pan_as_float_and_the_uint32_cubes_as_unsigned) {
    images in;
    call request{
        .wavelengths = {500}, .cube = in.image<float>({0.5f}, 1), .pan = in.image<uint8_t>({1}, 1), .add_pan = true};
    // The record is a temporary that lives until the end of this statement, so its pan may be
    // inspected here but not kept for later.
    EXPECT_NE(dynamic_cast<data::GenericData<float> const*>(request.on(*algorithm(0)).pan), nullptr);
    // The pan stays the same 8-bit array and the cube alone changes, so the new element type of
    // the returned pan must come from the cube.
    request.cube = in.image<uint32_t>({4000000000u}, 1);
    EXPECT_NE(dynamic_cast<data::GenericData<unsigned int> const*>(request.on(*algorithm(0)).pan), nullptr);
}

class uint32_interpolation : public ::testing::TestWithParam<int> {};

TEST_P(uint32_interpolation, keeps_values_above_2_to_the_31) {
    images in;
    // A constant image must stay constant under each interpolation, so the expected value needs no
    // second resize. 3000000000 lies above the signed 32-bit range.
    auto const result =
        call{.wavelengths = {500}, .cube = in.uniform<uint32_t>(3000000000u, 2, 2), .pan = in.uniform<uint8_t>(1, 4, 4)}
            .on(*algorithm(0, GetParam()));
    auto const values = numbers(result.cube);
    ASSERT_EQ(values.size(), 16u);
    // The tolerance is one millionth of the value, which leaves room for floating-point rounding
    // but not for clamping at 2147483647.
    for (double const value : values) EXPECT_NEAR(value, 3000000000.0, 3000.0);
}

INSTANTIATE_TEST_SUITE_P(linear_exact_cubic_lanczos, uint32_interpolation, ::testing::Values(1, 2, 3));

TEST(noop, hands_the_cube_itself_back_when_nothing_would_change_it) {
    images in;
    auto const* cube = in.image<uint16_t>({1, 2, 3, 4, 5, 6, 7, 8}, 2, 2);
    // Four things come together here: equal sizes, every channel selected, no multiplier set and
    // no pan asked for in the output. The tests above change one or more of them and get a new
    // array.
    auto const result =
        call{.wavelengths = {450, 550}, .cube = cube, .pan = in.uniform<uint8_t>(3, 2, 2)}.on(*algorithm(0));
    EXPECT_EQ(result.cube, cube);
    EXPECT_EQ(result.cube_owner, nullptr);
    // The pan gets an array of its own even though the cube is not copied. The assertion ends the
    // test on a null owner, before the pan is read below.
    ASSERT_NE(result.pan_owner, nullptr);
    EXPECT_EQ(result.pan, result.pan_owner.get());
    // The values stay 3 although the cube has 16 bits. The factor of 256 shows up in the table row
    // that asks for the pan inside the cube, which this call does not.
    EXPECT_EQ(numbers(result.pan), std::vector<double>(4, 3));
    EXPECT_EQ(result.channel_names, (std::vector<std::string>{"450nm", "550nm"}));
}

// Calls with nothing to do; the pan of three channels is not looked at then.
class empty_result : public ::testing::TestWithParam<std::function<call(images&)>> {};

TEST_P(empty_result, has_no_arrays_and_no_names) {
    images in;
    auto const result = GetParam()(in).on(*algorithm(0));
    expect_empty(result);
}

INSTANTIATE_TEST_SUITE_P(all, empty_result,
                         ::testing::Values(
                             [](images& in) {
                                 // Nothing is selected and the pan is not requested, so the output
                                 // would have no channel at all.
                                 return call{.wavelengths = {500},
                                             .selection = "",
                                             .cube = in.image<uint8_t>({1}, 1),
                                             .pan = in.image<uint8_t>({1}, 1)};
                             },
                             [](images& in) {
                                 // A multiplier of 0 would leave nothing but zeros, and without
                                 // the pan in front the result is empty rather than an array of
                                 // zeros.
                                 return call{.wavelengths = {500},
                                             .cube = in.image<uint8_t>({1}, 1),
                                             .pan = in.image<uint8_t>({1}, 1),
                                             .multiplier = 0};
                             },
                             [](images& in) {
                                 // A pan of three channels is refused when there is something to
                                 // compute, so the test for an empty result has to come before the
                                 // check of the pan format.
                                 return call{.wavelengths = {500},
                                             .selection = "",
                                             .cube = in.image<uint8_t>({1}, 1),
                                             .pan = in.image<uint8_t>({1, 2, 3}, 1)};
                             }));

// The first five numbers are the request and the last four the expected answer. cube_scale is
// output columns over cube columns, and pan_shrink is pan columns over output columns.
struct noop_size_case {
    uint64_t pan_columns, pan_rows, cube_columns, cube_rows;
    double pan_scale;
    uint64_t columns, rows;
    double cube_scale, pan_shrink;
};

class target_size : public ::testing::TestWithParam<noop_size_case> {};

TEST_P(target_size, follows_the_pan_scale_and_never_falls_below_the_cube) {
    auto const& size = GetParam();
    images in;
    auto const result = call{.wavelengths = {500},
                             .cube = in.uniform<uint8_t>(1, size.cube_columns, size.cube_rows),
                             .pan = in.uniform<uint8_t>(1, size.pan_columns, size.pan_rows),
                             .pan_scale = size.pan_scale,
                             .add_pan = true}
                            .on(*algorithm(0));
    // Stops here on a null cube, because the next lines read its size through the pointer.
    ASSERT_NE(result.cube, nullptr);
    EXPECT_EQ(result.cube->getColumns(), size.columns);
    EXPECT_EQ(result.cube->getRows(), size.rows);
    // The factors are compared exactly, which is why the table writes them as quotients such as
    // 51.0 / 40 and not as shortened decimals.
    EXPECT_EQ(result.cube_scale, size.cube_scale);
    EXPECT_EQ(result.pan_shrink, size.pan_shrink);
}

// 101 * 0.5 = 50.5 gives 51 pixels. A scale of zero or below gives the cube size. For a pan of 100
// by 16 the target would be 50 by 8; since 8 rows are fewer than the cube's 10, both sides fall
// back to 40 by 10, and pan_shrink is 100 / 40. A scale of 3 enlarges the pan as well, from 4 to
// 12, so its factor drops to 1 / 3.
INSTANTIATE_TEST_SUITE_P(all, target_size,
                         ::testing::Values(noop_size_case{1000, 1000, 250, 250, 0.5, 500, 500, 2.0, 2.0},
                                           noop_size_case{101, 101, 40, 40, 0.5, 51, 51, 51.0 / 40, 101.0 / 51},
                                           noop_size_case{1000, 1000, 250, 250, 0.0, 250, 250, 1.0, 4.0},
                                           noop_size_case{1000, 1000, 250, 250, -3.0, 250, 250, 1.0, 4.0},
                                           noop_size_case{100, 16, 40, 10, 0.5, 40, 10, 1.0, 2.5},
                                           noop_size_case{4, 4, 2, 2, 3.0, 12, 12, 6.0, 1.0 / 3}));

// Inputs the algorithms refuse, on the resize-only, macro-pixel and pan-ratio algorithms alike.
struct noop_refusal_case {
    std::string name;
    // Builds the call only when a test runs, because its arrays come from that test's own images
    // object.
    std::function<call(images&)> request;
    std::string message;  // empty: not looked at
};

// A read-only array over the values whose layout says columns, then rows, then channels.
std::shared_ptr<IGenericData const> permuted(std::vector<uint8_t> const& values, uint64_t rows) {
    auto const memory = array_of<uint8_t>(values, rows)->getMemory();
    // The const element type matters: a writable cube is refused too, and with the same message,
    // so without it the layout would not be what the case tests. Four values in 2 rows give 2
    // columns, with one channel.
    return data::GenericData<uint8_t const>::create(rows, values.size() / rows, 1, memory, false,
                                                    data::MemoryLayout::columns_rows_channels);
}

std::vector<noop_refusal_case> refusal_cases() {
    // A request with nothing to refuse, including the pan ratio, so that the single change made to
    // it is the cause of the exception.
    auto const base = [](images& in) {
        return call{.wavelengths = {500},
                    .cube = in.image<uint8_t>({1, 2, 3, 4}, 2, 2),
                    .pan = in.uniform<uint8_t>(1, 4, 4),
                    .pan_ratio = in.uniform_ratio(1.0f, 4, 4)};
    };
    auto const with = [base](std::function<void(call&, images&)> change) {
        // Both functions are captured by value, since the returned one is stored in the table and
        // called long after refusal_cases has ended.
        return [base, change](images& in) {
            call made = base(in);
            change(made, in);
            return made;
        };
    };
    std::string const spectral = "Spectral image format not supported.";
    std::string const panchromatic = "Panchromatic image format not supported.";
    std::vector<noop_refusal_case> cases{
        {"double_cube", with([](call& c, images& in) { c.cube = in.uniform<double>(1, 2, 2); }), spectral},
        {"writable_cube", with([](call& c, images& in) {
             // The same four values as in the valid request, but in an array whose elements are
             // not const.
             c.cube = in.keep(array_of<uint8_t>({1, 2, 3, 4}, 2));
         }),
         spectral},
        {"cube_in_another_layout", with([](call& c, images& in) {
             c.cube = in.keep(permuted({1, 2, 3, 4}, 2));
         }),
         spectral},
        {"float_pan", with([](call& c, images& in) { c.pan = in.uniform<float>(1, 4, 4); }), panchromatic},
        {"pan_of_three_channels", with([](call& c, images& in) { c.pan = in.uniform<uint8_t>(1, 4, 4, 3); }),
         panchromatic},
        {"pan_in_another_layout",
         with([](call& c, images& in) { c.pan = in.keep(permuted(std::vector<uint8_t>(16, 1), 4)); }), panchromatic}};
    // The six cases above are followed by four scales that give no usable size. 1e9 is finite but
    // asks for 4000000000 columns from a pan of 4. Negative infinity is refused, whereas a finite
    // negative scale such as -3 falls back to the cube size.
    for (double const scale :
         {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 1e9})
        cases.push_back({"pan_scale_" + std::to_string(cases.size()),
                         with([scale](call& c, images&) { c.pan_scale = scale; }), ""});
    return cases;
}

class refusals : public ::testing::TestWithParam<std::tuple<int, noop_refusal_case>> {};

TEST_P(refusals, are_invalid_arguments) {
    images in;
    auto const& [kind, refused] = GetParam();
    try {
        // Any other exception type passes the handler below and makes the test fail, so the type
        // is checked along with the text and the code.
        refused.request(in).on(*algorithm(kind));
        FAIL() << "no refusal";
    } catch (common::exception_invalid_argument const& error) {
        // The scale cases leave the message empty; for them the exception type and the code 1 are
        // enough.
        if (!refused.message.empty()) {
            EXPECT_EQ(get_msgid(error.message), refused.message);
        }
        EXPECT_EQ(error.code, 1u);
    }
}

// Three algorithms times ten cases make 30 tests, so a case added to the list is run on all three.
INSTANTIATE_TEST_SUITE_P(noop_macro_pixel_and_pan_ratio, refusals,
                         ::testing::Combine(::testing::Values(0, 1, 2), ::testing::ValuesIn(refusal_cases())),
                         [](auto const& info) {
                             // Each case name occurs once per algorithm, and the appended number
                             // keeps them apart, as in float_pan_0 and float_pan_2.
                             return std::get<1>(info.param).name + "_" + std::to_string(std::get<0>(info.param));
                         });

}  // namespace
}  // namespace vexlar::pansharpening
