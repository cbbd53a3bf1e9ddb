// The factory, the channel selection and what every algorithm does with a null cube.
#include "vexlar/pansharpening/factory.hpp"

#include "sharpening.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/pansharpening/alphablend.hpp"
#include "vexlar/pansharpening/noop.hpp"
#include "vexlar/pansharpening/vexlar_macro_pixel.hpp"
#include "vexlar/pansharpening/vexlar_pan_ratio.hpp"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

namespace vexlar::pansharpening {
namespace {

using namespace hspex_test;

// Checks which class or refusal the factory gives for a pair of algorithm and interpolation
// values, that the interpolation value reaches the resize, and which channel indices a selection
// text picks. The tests that sharpen declare an images object first, build a call from its arrays
// and run it on one algorithm; the returned record is what they assert on. The suite over
// algorithm values 0 to 3 holds the answers these four share when the cube or the pan is absent.
struct refused_generate {
    int kind;
    int interpolation;
    std::string message;
};

class generate_refusals : public ::testing::TestWithParam<refused_generate> {};

// The exception must carry the expected text and code 1. The row {9, 9} fixes the order of the
// checks: both values are unknown, and the interpolation is the one reported.
TEST_P(generate_refusals, name_the_interpolation_first) {
    try {
        algorithm(GetParam().kind, GetParam().interpolation);
        FAIL() << "no refusal";
    } catch (common::exception_invalid_argument const& error) {
        EXPECT_EQ(get_msgid(error.message), GetParam().message);
        EXPECT_EQ(error.code, 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(all, generate_refusals,
                         ::testing::Values(refused_generate{0, 4, "Unkown interpolation type."},
                                           refused_generate{4, 0, "Unkown algorithm."},
                                           refused_generate{9, 9, "Unkown interpolation type."}));

TEST(generate, builds_the_class_of_each_algorithm_value) {
    EXPECT_NE(dynamic_cast<Noop const*>(algorithm(0).get()), nullptr);
    EXPECT_NE(dynamic_cast<VexlarMacroPixel const*>(algorithm(1).get()), nullptr);
    EXPECT_NE(dynamic_cast<VexlarPanRatio const*>(algorithm(2).get()), nullptr);
    EXPECT_NE(dynamic_cast<Alphablend const*>(algorithm(3, 3).get()), nullptr);
    // A count of 1 means the caller is the sole owner, so the factory keeps no copy of the
    // pointer.
    EXPECT_EQ(algorithm(2, 2).use_count(), 1);
}

TEST(generate, gives_linear_exact_the_bit_exact_bilinear_flag) {
    // Every pixel has the same mean, so the weights are 1 and the output is the resized cube.
    images in;
    // The two channels alternate, and each pair adds up to 100, which gives the mean of 50 in all
    // four pixels.
    std::vector<uint8_t> const values{0, 100, 100, 0, 20, 80, 80, 20};
    call const request{.wavelengths = {500, 600},
                       .cube = in.image<uint8_t>(values, 2, 2),
                       .pan = in.uniform<uint8_t>(1, 5, 3),
                       .pan_ratio = in.uniform_ratio(1.0f, 5, 3)};
    auto const result = request.on(*algorithm(2, 1));
    cv::Mat resized;
    cv::resize(cv::Mat(2, 2, CV_8UC2, const_cast<uint8_t*>(values.data())), resized, cv::Size(5, 3), 0, 0,
               cv::INTER_LINEAR_EXACT);
    cv::Mat nearest;
    cv::resize(cv::Mat(2, 2, CV_8UC2, const_cast<uint8_t*>(values.data())), nearest, cv::Size(5, 3), 0, 0,
               cv::INTER_NEAREST);
    std::vector<double> const expected(resized.data, resized.data + resized.total() * 2);
    EXPECT_EQ(numbers(result.cube), expected);
    // Guards the test itself: if nearest gave the same 30 numbers, the check above could not tell
    // which interpolation ran.
    EXPECT_NE(expected, std::vector<double>(nearest.data, nearest.data + nearest.total() * 2));
}

class every_algorithm : public ::testing::TestWithParam<int> {};

TEST_P(every_algorithm, gives_the_empty_record_for_a_null_cube) {
    images in;
    // The pan is present, so the empty record is due to the cube alone.
    auto const result = call{.wavelengths = {500}, .pan = in.uniform<uint8_t>(1, 2, 2)}.on(*algorithm(GetParam()));
    expect_empty(result);
}

// Without a pan there is nothing to sharpen with: the cube itself comes back, named after every wavelength
// whatever the selection, with neither owner nor pan.
TEST_P(every_algorithm, hands_the_cube_back_without_a_pan) {
    images in;
    auto const* const cube = in.uniform<uint16_t>(3, 2, 2, 3);
    auto const result =
        call{.wavelengths = {400, 450, 500, 550, 600}, .selection = "", .cube = cube, .add_pan = true}.on(
            *algorithm(GetParam()));
    // Comparing addresses shows that no copy is made; the null owner below leaves ownership with
    // the caller.
    EXPECT_EQ(result.cube, cube);
    EXPECT_EQ(result.cube_owner, nullptr);
    EXPECT_EQ(result.pan, nullptr);
    EXPECT_EQ(result.pan_owner, nullptr);
    EXPECT_EQ(result.cube_scale, 1.0);
    EXPECT_EQ(result.pan_shrink, 1.0);
    EXPECT_EQ(result.channel_names, (std::vector<std::string>{"400nm", "450nm", "500nm", "550nm", "600nm"}));
}

INSTANTIATE_TEST_SUITE_P(all, every_algorithm, ::testing::Values(0, 1, 2, 3));

struct selection_case {
    std::string selection;
    std::vector<uint32_t> wavelengths;
    std::vector<uint32_t> indices;
};

class selection : public ::testing::TestWithParam<selection_case> {};

// A tie goes to the first channel: 550 lies 50 from both 500 and 600 and gives index 0. In a list
// the ends bound the result: 448 is close to 450 but below it, so it is left out.
TEST_P(selection, takes_the_nearest_channels_within_the_selected_range) {
    EXPECT_EQ(parseSelection(GetParam().selection, GetParam().wavelengths), GetParam().indices);
}

// With "all", the repeated 500 counts once, by its first index, and 20000 is dropped while 400
// stays.
INSTANTIATE_TEST_SUITE_P(all, selection,
                         ::testing::Values(selection_case{"", {500, 600, 700}, {}},
                                           selection_case{"550", {500, 600, 700}, {0}},
                                           selection_case{"650", {500, 600, 700}, {1}},
                                           selection_case{"450,550,650", {448, 550, 652}, {1}},
                                           selection_case{"500-600", {480, 510, 560, 610}, {1, 2}},
                                           selection_case{"all", {500, 500, 600}, {0, 2}},
                                           selection_case{"all", {}, {}}, selection_case{"all", {400, 20000}, {0}}));

TEST(selection, passes_the_refusal_of_an_unreadable_text_on) {
    EXPECT_THROW(parseSelection("1:2:3:4", {500}), common::exception_invalid_argument);
}

}  // namespace
}  // namespace vexlar::pansharpening
