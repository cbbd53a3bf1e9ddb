// Alpha blending: the image weighted by one minus the opacity plus the pan (in the image's value range) weighted
// by the opacity, stored once per output value; its refusals in their order.
#include "vexlar/pansharpening/alphablend.hpp"

#include "sharpening.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>

namespace vexlar::pansharpening {
namespace {

using namespace hspex_test;

// The element type of an array, for the returned pans.
std::string type_of(IGenericData const* array) {
    using namespace vexlar::data;
    // To dynamic_cast a writable array and a read-only one are unrelated classes, so both forms
    // are tried for each element type. A null pointer fails all of the casts and ends up as
    // "other", like a type not listed here.
    if (dynamic_cast<GenericData<uint8_t> const*>(array) || dynamic_cast<GenericData<uint8_t const> const*>(array))
        return "uint8";
    if (dynamic_cast<GenericData<uint16_t> const*>(array) || dynamic_cast<GenericData<uint16_t const> const*>(array))
        return "uint16";
    if (dynamic_cast<GenericData<uint32_t> const*>(array) || dynamic_cast<GenericData<uint32_t const> const*>(array))
        return "uint32";
    if (dynamic_cast<GenericData<float> const*>(array) || dynamic_cast<GenericData<float const> const*>(array))
        return "float";
    return "other";
}

// A call built from the test's images, and what it must give. Empty or 0 expectations are not looked at.
struct blend_case {
    // Becomes the last part of the test's name in googletest, so it must be unique within its
    // suite and use nothing but letters, digits and underscores.
    std::string name;
    // A function instead of a ready call, because the arrays have to be made in an images object
    // that belongs to the running test and outlives the call.
    std::function<call(images&)> request;
    // Ordered pixel by pixel, with the selected channels of a pixel side by side; the length
    // therefore also checks the output size times the channel count.
    std::vector<double> values;
    // Compared without a guard, unlike its neighbours, so each case has to give the names it
    // expects.
    std::vector<std::string> names;
    std::vector<double> pan = {};
    // The returned pan takes the element type of the cube, not its own: a uint16 pan over a uint8
    // cube comes back as "uint8".
    std::string pan_type = {};
    // Output columns over cube columns. It is the switch for both scale checks: left at 0,
    // pan_shrink (pan columns over output columns) is not compared either.
    double cube_scale = 0;  // with pan_shrink
    double pan_shrink = 0;
    uint64_t columns = 0;  // with rows
    uint64_t rows = 0;
};

// Cases print as their names (not as their bytes).
void PrintTo(blend_case const& printed, std::ostream* out) { *out << printed.name; }

class alphablend_values : public ::testing::TestWithParam<blend_case> {};

// One body serves the three suites below. It builds the arrays, runs the call and compares
// whichever expectations the case fills in.
TEST_P(alphablend_values, blend_each_output_value) {
    auto const& expected = GetParam();
    images in;
    auto const result = expected.request(in).on(*algorithm(3));
    // Fatal, since the checks below read through this pointer. The next two lines require the raw
    // pointers to be the very arrays that the owners in the result keep alive.
    ASSERT_NE(result.cube, nullptr);
    EXPECT_EQ(result.cube, result.cube_owner.get());
    EXPECT_EQ(result.pan, result.pan_owner.get());
    if (!expected.values.empty()) {
        EXPECT_EQ(numbers(result.cube), expected.values);
    }
    EXPECT_EQ(result.channel_names, expected.names);
    if (!expected.pan.empty()) {
        EXPECT_EQ(numbers(result.pan), expected.pan);
    }
    if (!expected.pan_type.empty()) {
        EXPECT_EQ(type_of(result.pan), expected.pan_type);
    }
    // Both scales are quotients such as 205 / 100, so they are compared to within a few units in
    // the last place instead of exactly.
    if (expected.cube_scale != 0) {
        EXPECT_DOUBLE_EQ(result.cube_scale, expected.cube_scale);
        EXPECT_DOUBLE_EQ(result.pan_shrink, expected.pan_shrink);
    }
    if (expected.columns != 0) {
        EXPECT_EQ(result.cube->getColumns(), expected.columns);
        EXPECT_EQ(result.cube->getRows(), expected.rows);
        EXPECT_EQ(result.pan->getColumns(), expected.columns);
        EXPECT_EQ(result.pan->getRows(), expected.rows);
    }
}

// One pixel of each, pan scale 1.
blend_case one_pixel(std::string name, std::function<call(images&)> request, double value) {
    // Leaves the pan, its type, the scales and the size at their defaults, so beyond ownership
    // just the single blended value and the channel name are checked.
    return {std::move(name), std::move(request), {value}, {"550nm"}};
}

// The template arguments fix the element types of the two arrays, and with them the conversion
// under test. The values are captured by copy, because the function runs long after the arguments
// of this call are gone.
template <class Cube, class Pan>
std::function<call(images&)> pixel_pair(Cube cube, Pan pan, double opacity) {
    return [=](images& in) {
        return call{.wavelengths = {550},
                    .cube = in.image<Cube>({cube}, 1),
                    .pan = in.image<Pan>({pan}, 1),
                    .opacity = opacity};
    };
}

// Stores round halves to even and saturate: 101 and 100 at 0.5 give 100.5, stored as 100; 3 and 4
// give 3.5, stored as 4; 100 and 10 at 1.5 give -50 + 15 = -35, stored as 0. The pan is first
// brought to the cube's range: times 256 from 8 to 16 bits, times 2^24 from 8 bits to float or
// uint32, so 200 becomes 3355443200. In the float case 0.25 + 8388608 loses the quarter, as floats
// from 2^23 up are whole numbers.
INSTANTIATE_TEST_SUITE_P(
    weights_and_stores, alphablend_values,
    ::testing::Values(blend_case{"a_quarter_of_the_pan",
                                 [](images& in) {
                                     // 0.75 × 200 + 0.25 × 100 = 175. The output has the pan's 4 ×
                                     // 4 pixels, so the cube is enlarged by 2 and the pan is not
                                     // shrunk.
                                     return call{.wavelengths = {550},
                                                 .cube = in.uniform<uint8_t>(200, 2, 2),
                                                 .pan = in.uniform<uint8_t>(100, 4, 4),
                                                 .opacity = 0.25};
                                 },
                                 std::vector<double>(16, 175),
                                 {"550nm"},
                                 std::vector<double>(16, 100),
                                 "uint8",
                                 2.0,
                                 1.0,
                                 4,
                                 4},
                      one_pixel("a_half_rounds_to_even", pixel_pair<uint8_t, uint8_t>(101, 100, 0.5), 100),
                      one_pixel("an_opacity_above_1_saturates_at_0", pixel_pair<uint8_t, uint8_t>(100, 10, 1.5), 0),
                      one_pixel("the_top_stays", pixel_pair<uint8_t, uint8_t>(255, 255, 0.5), 255),
                      one_pixel("uint16_rounds_3_5_to_4", pixel_pair<uint16_t, uint16_t>(3, 4, 0.5), 4),
                      blend_case{"a_tiny_pan_scale_gives_the_pan_no_weight",
                                 [](images& in) {
                                     // The scaled pan would be smaller than the image, so the
                                     // output stays at 2 × 2 and the pan shrinks by 2. With the
                                     // pan ignored despite an opacity of 0.9, the multiplier alone
                                     // acts: 200, 300, 400 and 500, of which the last three
                                     // saturate at 255.
                                     return call{.wavelengths = {550},
                                                 .cube = in.image<uint8_t>({100, 150, 200, 250}, 2, 2),
                                                 .pan = in.uniform<uint8_t>(0, 4, 4),
                                                 .pan_scale = 0.0001,
                                                 .multiplier = 2,
                                                 .opacity = 0.9};
                                 },
                                 {200, 255, 255, 255},
                                 {"550nm"},
                                 {},
                                 {},
                                 1.0,
                                 2.0},
                      blend_case{"a_16_bit_pan_into_8_bits_saturates",
                                 pixel_pair<uint8_t, uint16_t>(0, 65535, 1.0),
                                 {255},
                                 {"550nm"},
                                 {255},
                                 "uint8"},
                      blend_case{"an_8_bit_pan_into_16_bits_times_256",
                                 pixel_pair<uint16_t, uint8_t>(0, 3, 1.0),
                                 {768},
                                 {"550nm"},
                                 {768},
                                 "uint16"},
                      blend_case{"an_8_bit_pan_into_float_times_2_to_the_24",
                                 pixel_pair<float, uint8_t>(0.5f, 1, 0.5),
                                 {8388608.0},
                                 {"550nm"},
                                 {16777216},
                                 "float"},
                      blend_case{"uint32_keeps_values_above_2_to_the_31",
                                 pixel_pair<uint32_t, uint8_t>(4000000000u, 200, 0.0),
                                 {4000000000.0},
                                 {"550nm"},
                                 {3355443200.0},
                                 "uint32"},
                      one_pixel("uint32_takes_the_exact_pan", pixel_pair<uint32_t, uint8_t>(4000000000u, 200, 1.0),
                                3355443200.0),
                      one_pixel("uint32_stores_a_negative_blend_as_0", pixel_pair<uint32_t, uint8_t>(100, 0, 1.5), 0)),
    [](auto const& info) { return info.param.name; });

// The 1 × 1 × 3 image [10, 20, 30] with a pan of 0, at opacity 0.
std::function<call(images&)> three_values(std::vector<uint32_t> wavelengths, std::string selection) {
    // Three different channel values and a pan without weight make each output value show which
    // channel it was read from.
    return [=](images& in) {
        return call{.wavelengths = wavelengths,
                    .selection = selection,
                    .cube = in.image<uint8_t>({10, 20, 30}, 1),
                    .pan = in.image<uint8_t>({0}, 1)};
    };
}

// Far more wavelengths than the three channels of the image: the situation of a picture already
// rendered from a cube of 100 bands.
std::vector<uint32_t> hundred_wavelengths() {
    std::vector<uint32_t> wavelengths;
    for (uint32_t w = 400; w < 500; ++w) wavelengths.push_back(w);
    return wavelengths;
}

// The names follow the selected wavelengths, not the channels stored, so 100 names are expected
// beside three values.
std::vector<std::string> hundred_names() {
    std::vector<std::string> names;
    for (uint32_t w = 400; w < 500; ++w) names.push_back(std::to_string(w) + "nm");
    return names;
}

// With as many channels as wavelengths, a selection picks by position: "450,650" takes channels 0
// and 2, hence 10 and 30. With three channels but two wavelengths, "550" is still position 1 and
// gives 20.
INSTANTIATE_TEST_SUITE_P(
    channel_plans, alphablend_values,
    ::testing::Values(blend_case{"a_rendered_image_gives_every_channel",
                                 three_values(hundred_wavelengths(), "all"),
                                 {10, 20, 30},
                                 hundred_names()},
                      blend_case{
                          "a_full_cube_gives_the_selection", three_values({450, 550, 650}, "550"), {20}, {"550nm"}},
                      blend_case{"two_apart", three_values({450, 550, 650}, "450,650"), {10, 30}, {"450nm", "650nm"}},
                      blend_case{"more_channels_than_wavelengths_read_a_pixel_of_all_channels",
                                 three_values({450, 550}, "550"),
                                 {20},
                                 {"550nm"}}),
    [](auto const& info) { return info.param.name; });

// A uniform 100 × 80 image of 50 with a uniform pan of 50 of `columns` × 330.
std::function<call(images&)> sized(uint64_t columns, double pan_scale) {
    // Blending 50 with 50 at one half gives 50 again, so these cases depend on the output size and
    // not on how pixels are interpolated.
    return [=](images& in) {
        return call{.wavelengths = {550},
                    .cube = in.uniform<uint8_t>(50, 100, 80),
                    .pan = in.uniform<uint8_t>(50, columns, 330),
                    .pan_scale = pan_scale,
                    .opacity = 0.5};
    };
}

// The target is the pan size times the pan scale, but not below the image: 410 × 330 at 0.5 gives
// 205 × 165, while at 0.2 it would be 82 × 66 and becomes 100 × 80. Both scales are taken along
// the columns: 410 / 100 = 4.1, where the rows would give 4.125. For 401 columns 200.5 becomes
// 201; rounding halves to even would give 200.
INSTANTIATE_TEST_SUITE_P(target_sizes, alphablend_values,
                         ::testing::Values(blend_case{"half_the_pan",
                                                      sized(410, 0.5),
                                                      std::vector<double>(205 * 165, 50),
                                                      {"550nm"},
                                                      {},
                                                      "uint8",
                                                      2.05,
                                                      2.0,
                                                      205,
                                                      165},
                                           blend_case{"never_smaller_than_the_image",
                                                      sized(410, 0.2),
                                                      std::vector<double>(100 * 80, 50),
                                                      {"550nm"},
                                                      {},
                                                      "uint8",
                                                      1.0,
                                                      4.1,
                                                      100,
                                                      80},
                                           blend_case{"halves_round_away_from_zero",
                                                      sized(401, 0.5),
                                                      {},
                                                      {"550nm"},
                                                      {},
                                                      "uint8",
                                                      201.0 / 100,
                                                      401.0 / 201,
                                                      201,
                                                      165}),
                         [](auto const& info) { return info.param.name; });

// A call that is refused with `message`, or, when it is empty, gives the empty result.
struct refusal_case {
    std::string name;
    std::function<call(images&)> request;
    // Compared whole with the message id of the exception, so a change of wording in the library
    // has to be repeated here.
    std::string message;
};

void PrintTo(refusal_case const& printed, std::ostream* out) { *out << printed.name; }

class alphablend_refusals : public ::testing::TestWithParam<refusal_case> {};

// A case may break several rules at once; the one reported shows which check runs first.
TEST_P(alphablend_refusals, come_in_order) {
    images in;
    // Built outside the try block, so an exception from making the arrays cannot be mistaken for
    // the refusal that is expected.
    call const request = GetParam().request(in);
    if (GetParam().message.empty()) {
        auto const result = request.on(*algorithm(3));
        expect_empty(result);
        return;
    }
    try {
        // Must throw: coming back with any result reaches FAIL. An exception of another type is
        // not caught below, so it fails the test as well.
        request.on(*algorithm(3));
        FAIL() << "no refusal";
    } catch (common::exception_invalid_argument const& error) {
        EXPECT_EQ(get_msgid(error.message), GetParam().message);
        EXPECT_EQ(error.code, 1u);
    }
}

// A cube of `channels` channels of 1, a pan of `pan_channels` channels of 1, one pixel each.
std::function<call(images&)> shaped(int channels, int pan_channels, std::string selection, float multiplier,
                                    bool add_pan, double pan_scale = 1.0) {
    // Three wavelengths whatever the channel count, so the number of channels can be wrong without
    // changing the selection.
    return [=](images& in) {
        return call{.wavelengths = {450, 550, 650},
                    .selection = selection,
                    .cube = in.uniform<uint8_t>(1, 1, 1, channels),
                    .pan = in.uniform<uint8_t>(1, 1, 1, pan_channels),
                    .pan_scale = pan_scale,
                    .multiplier = multiplier,
                    .add_pan = add_pan};
    };
}

// Shared by several cases, so that two cases expecting the same refusal cannot drift apart in
// wording.
char const* const not_mono_or_rgb = "Alphablend pansharpening mode is only applicable to mono or RGB images!";
char const* const no_pan_in_front = "Cannot use Alphablend pansharpening mode with adding PAN image to cube!";
char const* const pan_format = "Panchromatic image format not supported.";

// Most cases carry a later fault besides the one expected. Together they pin this order: the
// cube's type, the selection's syntax, one or three channels, add_pan, the empty result for a
// multiplier of 0 or an empty selection, then the pan's channels. For example, shaped(3, 3, "", 0,
// true) breaks the last three of these and must report add_pan. Moving a check in the algorithm
// changes which message a caller sees.
INSTANTIATE_TEST_SUITE_P(
    all, alphablend_refusals,
    ::testing::Values(refusal_case{"the_type_before_the_selection",
                                   [](images& in) {
                                       // The double cube and the malformed selection are both
                                       // refusable; the message must be about the cube.
                                       return call{.wavelengths = {550},
                                                   .selection = "1:2:3:4",
                                                   .cube = in.keep(array_of<double>({1.0})),
                                                   .pan = in.image<uint8_t>({1}, 1)};
                                   },
                                   "Spectral image format not supported."},
                      refusal_case{"a_writable_pan",
                                   [](images& in) {
                                       // Differs from an accepted call just in how the pan is
                                       // made: array_of gives a writable array, where in.image
                                       // gives the read-only kind that the other cases pass.
                                       return call{.wavelengths = {550},
                                                   .cube = in.image<uint8_t>({1}, 1),
                                                   .pan = in.keep(array_of<uint8_t>({1}))};
                                   },
                                   pan_format},
                      refusal_case{"the_selection_before_the_channel_count", shaped(2, 1, "1:2:3:4", 1, true),
                                   "can't parse range selection string"},
                      refusal_case{"two_channels_before_add_pan", shaped(2, 1, "all", 1, true), not_mono_or_rgb},
                      refusal_case{"four_channels", shaped(4, 1, "all", 1, false), not_mono_or_rgb},
                      refusal_case{"add_pan", shaped(1, 1, "all", 1, true), no_pan_in_front},
                      refusal_case{"add_pan_before_the_empty_result", shaped(3, 3, "", 0, true), no_pan_in_front},
                      refusal_case{"multiplier_0_before_the_pans_channels", shaped(3, 3, "all", 0, false), ""},
                      refusal_case{"an_empty_selection", shaped(1, 1, "", 1, false), ""},
                      refusal_case{"the_pans_channels", shaped(3, 3, "all", 1, false), pan_format},
                      refusal_case{"a_pan_scale_that_is_not_finite", shaped(1, 1, "all", 1, false, std::nan("")),
                                   "The pan scale does not give an output size that can be made."},
                      refusal_case{"an_oversized_pan_scale", shaped(1, 1, "all", 1, false, 1e12),
                                   "The pan scale does not give an output size that can be made."},
                      refusal_case{"a_cube_in_another_layout",
                                   [](images& in) {
                                       // The element type is one that other cases accept and the
                                       // pan has the same size, which leaves the memory layout as
                                       // the reason for the refusal.
                                       auto const memory = array_of<uint8_t>({1, 2}, 1)->getMemory();
                                       return call{
                                           .wavelengths = {550},
                                           .cube = in.keep(data::GenericData<uint8_t const>::create(
                                               1, 2, 1, memory, false, data::MemoryLayout::columns_rows_channels)),
                                           .pan = in.uniform<uint8_t>(1, 2, 1)};
                                   },
                                   "Spectral image format not supported."}),
    [](auto const& info) { return info.param.name; });

// One pixel enlarged to 2 × 2 must keep its value, which lies above the signed 32-bit range:
// reading it as a signed integer would make it negative.
TEST(alphablend, enlarges_uint32_with_lanczos_without_refusal) {
    images in;
    auto const result =
        call{.wavelengths = {550}, .cube = in.image<uint32_t>({3000000000u}, 1), .pan = in.uniform<uint8_t>(9, 2, 2)}
            .on(*algorithm(3, 3));
    auto const values = numbers(result.cube);
    ASSERT_EQ(values.size(), 4u);
    // Floats between 2^31 and 2^32 are 256 apart, so the tolerance is one step of single
    // precision.
    for (double const value : values) EXPECT_NEAR(value, 3000000000.0, 256.0);
}

// Random images blended by the algorithm equal a separate resize, multiply and single-precision blend, for every
// channel in place and for selections walked apart.
struct random_case {
    // Decides the path: "all" keeps the channels in place, while a part of them has to be gathered
    // from each pixel.
    std::string selection;
    float multiplier;
    double opacity;
};

void PrintTo(random_case const& printed, std::ostream* out) {
    *out << printed.selection << " x" << printed.multiplier << " opacity " << printed.opacity;
}

class alphablend_random : public ::testing::TestWithParam<random_case> {};

// The expected values are worked out here with plain OpenCV calls and one scalar loop, then
// compared exactly. Each rounding step must therefore happen at the same point and in the same
// precision as in the algorithm.
TEST_P(alphablend_random, equals_a_separate_blend) {
    auto const& [selection, multiplier, opacity] = GetParam();
    // OpenCV takes rows first, so this is 7 columns by 5 rows, and the pan doubles both. The upper
    // bounds of randu are exclusive, so the full range of each type is drawn. reshape(1) makes a
    // one-channel view of the same memory, which fills all three channels within the same bounds.
    cv::Mat cube(5, 7, CV_8UC3);
    cv::randu(cube.reshape(1), 0, 256);
    cv::Mat pan(10, 14, CV_16UC1);
    cv::randu(pan, 0, 65536);
    std::vector<uint32_t> const wavelengths{450, 550, 650};
    images in;
    call const request{.wavelengths = wavelengths,
                       .selection = selection,
                       .cube = in.matrix<uint8_t>(cube),
                       .pan = in.matrix<uint16_t>(pan),
                       .multiplier = multiplier,
                       .opacity = opacity};
    auto const result = request.on(*algorithm(3, 1));

    cv::Mat resized;
    // Has to match the interpolation that algorithm(3, 1) uses; INTER_LINEAR rounds differently
    // for bytes and could break the exact comparison.
    cv::resize(cube, resized, pan.size(), 0, 0, cv::INTER_LINEAR_EXACT);
    // Rounded and saturated to bytes before the blend, not after it: at 1.3 a value of 200 becomes
    // 255 here, and the blend starts from 255 instead of 260.
    resized.convertTo(resized, -1, multiplier);
    cv::Mat pan_bytes;
    // 16 bits to 8 by division with rounding, not by dropping the low byte: 384 gives 1.5 and is
    // stored as 2, and 65535 gives just under 256 and saturates at 255.
    pan.convertTo(pan_bytes, CV_8U, 1.0 / 256);
    float const pan_weight = static_cast<float>(opacity);
    // Subtracted in single precision after the opacity is narrowed. Doing it in double could move
    // a sum across a half and change a stored byte.
    float const cube_weight = 1.0f - pan_weight;
    // Filled with pixels outside and selected channels inside, the order in which the result is
    // read. Indexing from the first row's pointer relies on both matrices being continuous, as
    // newly allocated ones are.
    std::vector<double> expected;
    for (int pixel = 0; pixel < static_cast<int>(resized.total()); ++pixel)
        for (uint32_t const index : parseSelection(selection, wavelengths))
            expected.push_back(
                cv::saturate_cast<uint8_t>(cube_weight * static_cast<float>(resized.ptr<uint8_t>()[pixel * 3 + index]) +
                                           pan_weight * static_cast<float>(pan_bytes.ptr<uint8_t>()[pixel])));
    EXPECT_EQ(numbers(result.cube), expected);
}

// Opacities of 1.2 and -0.2 are not clamped: they give the image weights of -0.2 and 1.2, so
// blends can leave the byte range at either end and must saturate. The multipliers 0.7 and 1.3 add
// the rounding step that a multiplier of 1 does not show.
INSTANTIATE_TEST_SUITE_P(in_place_and_apart, alphablend_random,
                         ::testing::Values(random_case{"all", 1.0f, 0.5}, random_case{"all", 0.7f, 0.3},
                                           random_case{"550", 1.0f, 0.5}, random_case{"450,650", 1.3f, 1.2},
                                           random_case{"500-700", 1.0f, -0.2}));

}  // namespace
}  // namespace vexlar::pansharpening
