/*
 * Exercises cudaDarkSubtract, which subtracts a dark reference from a cube in place and records
 * underflows and the dark's own flags in one info word per pixel. Small arrays are built in CUDA
 * memory, the settings are forced, the call is made, and cube and info are read back through the
 * same pointers. The function takes its correction switch and its tolerance from the shared
 * settings and not from its arguments, so each test forces them before it calls. The last tests
 * check that unfit arrays are refused with an exact message.
 */
#include "vexlar/baltora_processing/dark_subtract.hpp"

#include "message_of.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/data/GenericData.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace vexlar::cuda::baltora {
namespace {

using baltora_processing::testing::message_of;
using data::GenericData;
using data::IGenericData;
using data::MemoryFactory;

// The default placement for array_of; a test that wants memory without a device side passes
// host_args() instead.
MemoryFactory::FactoryArgs cuda_args() {
    MemoryFactory::FactoryArgs args;
    args.type = 2;
    return args;
}

// A rows × columns × channels array of `fill` in CUDA memory (or in `args`), with `set` elements (row, column,
// channel, value) on top.
template <class T>
std::shared_ptr<GenericData<T>> array_of(std::uint64_t rows, std::uint64_t columns, std::uint64_t channels, T fill,
                                         std::vector<std::tuple<int, int, int, T>> const& set = {},
                                         MemoryFactory::FactoryArgs args = cuda_args()) {
    auto array = GenericData<T>::create(rows, columns, channels, args);
    // The count takes in the channels, since they are stored with the pixels in one block. The
    // single elements must be set after this fill or it would overwrite them.
    std::fill_n(array->get_data(), rows * columns * channels, fill);
    for (auto const& [r, c, k, value] : set) array->at(r, c, k) = value;
    return array;
}

// The values are forced on the shared settings object and stay in force for later calls, so a test
// can't count on defaults and has to call this first.
void use_settings(bool correct, int tolerance) {
    auto const& settings = common::settings_file::instance("");
    settings.force_property("correct_ref_integration_time", correct ? "true" : "false");
    settings.force_property("dark_underflow_tolerance_counts", std::to_string(tolerance));
}

// One pixel of one channel: the cube's value after the subtraction and the pixel's info word.
struct outcome {
    // Wide enough for 8-bit and 16-bit cubes alike, and printed as a number where a std::uint8_t
    // would print as a character.
    unsigned value;
    std::uint16_t info;
    bool operator==(outcome const&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// outcome; it makes a failed comparison show both numbers.
void PrintTo(outcome const& o, std::ostream* out) { *out << "{" << o.value << ", " << o.info << "}"; }

template <class TCube, class TDark>
outcome subtract_one(TCube cube_value, TDark dark_value, std::uint16_t dark_info, double ratio) {
    // The info starts at 0, so whatever it holds afterwards was put there by this one call.
    auto const cube = array_of<TCube>(1, 1, 1, cube_value);
    auto const info = array_of<std::uint16_t>(1, 1, 1, 0);
    // The references are frozen because the function refuses writable ones, as the refusal test
    // below checks.
    cudaDarkSubtract(cube, info, array_of<TDark>(1, 1, 1, dark_value)->freeze(),
                     array_of<std::uint16_t>(1, 1, 1, dark_info)->freeze(), ratio);
    return {cube->at(0, 0, 0), info->at(0, 0, 0)};
}

struct single_case {
    char const* name;
    bool correct;
    int tolerance;
    double ratio;
    // Hides the cube and dark element types, so that cases of different widths fit in one table.
    std::function<outcome(double)> run;  // given the ratio
    outcome expected;
};

template <class TCube, class TDark>
std::function<outcome(double)> pixel(TCube cube_value, TDark dark_value, std::uint16_t dark_info = 0) {
    // Captures by copy, because the lambda runs long after pixel() has returned and its parameters
    // are gone.
    return [=](double ratio) { return subtract_one<TCube, TDark>(cube_value, dark_value, dark_info, ratio); };
}

using u8 = std::uint8_t;
using u16 = std::uint16_t;

TEST(CudaDarkSubtract, SubtractsClampsAndFlagsEachPixel) {
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    // 8-bit values count sixteen-fold: 10 against 11 is 160 - 176 = -16, past the tolerance of 5,
    // so the flag 8 is set. An 8-bit cube is scaled back and cut: (160 - 17) / 16 gives 8. The
    // first case shows that the ratio is ignored while the correction is off. At ratio 20 the dark
    // is 40000, and 1000 - 40000 would turn positive in 16 signed bits. The smallest int tolerance
    // has no positive counterpart in an int, so it can't simply be negated.
    std::vector<single_case> const cases{
        {"plain difference", false, 5, 2.0, pixel<u16, u16>(1000, 400), {600, 0}},
        {"scaled by the ratio", true, 5, 0.5, pixel<u16, u16>(1000, 400), {800, 0}},
        {"within the tolerance", false, 5, 1.0, pixel<u16, u16>(100, 104), {0, 0}},
        {"below the tolerance", false, 5, 1.0, pixel<u16, u16>(100, 106), {0, 8}},
        {"eight-bit pair on the 12-bit scale", false, 5, 1.0, pixel<u8, u8>(10, 11), {0, 8}},
        {"eight-bit cube, 16-bit dark", false, 5, 1.0, pixel<u8, u16>(10, 17), {8, 0}},
        {"16-bit cube, eight-bit dark", false, 5, 1.0, pixel<u16, u8>(1000, 10), {840, 0}},
        {"saturated dark moves to the dark flag", false, 5, 1.0, pixel<u16, u16>(1000, 0, 1), {1000, 8}},
        {"other dark flags carried over", false, 5, 1.0, pixel<u16, u16>(1000, 0, 64), {1000, 64}},
        {"negative tolerance flags any underflow", false, -3, 1.0, pixel<u16, u16>(100, 101), {0, 8}},
        {"negative tolerance, no underflow", false, -3, 1.0, pixel<u16, u16>(100, 100), {0, 0}},
        {"large ratio clamps instead of wrapping", true, 5, 20.0, pixel<u16, u16>(1000, 2000), {0, 8}},
        {"huge ratio stays inside 32 bits", true, 5, 1e30, pixel<u16, u16>(1000, 1), {0, 8}},
        {"smallest tolerance", false, std::numeric_limits<int>::min(), 1.0, pixel<u16, u16>(100, 101), {0, 8}},
        {"ratio 0 leaves the dark as it is", true, 5, 0.0, pixel<u16, u16>(1000, 400), {600, 0}},
        {"negative ratio leaves the dark as it is", true, 5, -2.0, pixel<u16, u16>(1000, 400), {600, 0}},
        {"infinite ratio leaves the dark as it is", true, 5, inf, pixel<u16, u16>(1000, 400), {600, 0}},
        {"NaN ratio leaves the dark as it is", true, 5, nan, pixel<u16, u16>(1000, 400), {600, 0}},
    };
    for (auto const& each : cases) {
        // Set inside the loop, directly before the call that reads them, since the cases differ in
        // both settings.
        use_settings(each.correct, each.tolerance);
        EXPECT_EQ(each.run(each.ratio), each.expected) << each.name;
    }
}

TEST(CudaDarkSubtract, ReadsItsSettingsOnEveryCall) {
    use_settings(false, 5);
    // The extra parentheses keep the macro from splitting its arguments at the commas in the
    // template list and the braces.
    EXPECT_EQ((subtract_one<u16, u16>(1000, 400, 0, 0.5)), (outcome{600, 0}));
    use_settings(true, 5);
    EXPECT_EQ((subtract_one<u16, u16>(1000, 400, 0, 0.5)), (outcome{800, 0}));
    use_settings(true, 500);
    // The difference is -300: clamped to 0, but not flagged because the tolerance is now 500. The
    // earlier 5 would have given 8.
    EXPECT_EQ((subtract_one<u16, u16>(100, 400, 0, 1.0)), (outcome{0, 0}));
}

// Every channel of a pixel and its neighbours: one underflowing channel flags its own pixel only, whatever the
// number of channels; the info layer keeps its own flags.
TEST(CudaDarkSubtract, OneUnderflowingChannelFlagsItsPixelOnly) {
    use_settings(false, 5);
    for (std::uint64_t const channels : {1u, 20u}) {
        // The underflow sits in the last channel, 0 or 19, so a loop that stops short of the end
        // would miss it.
        int const low = static_cast<int>(channels) - 1;
        auto const cube = array_of<u16>(2, 3, channels, 500);
        // Pixel (0, 0) starts with bit 0 set; it must come out as 1, because new flags are added
        // to the word and do not replace it.
        auto const info = array_of<u16>(2, 3, 1, 0, {{0, 0, 0, 1}});
        // 500 - 600 underflows by 100 in this one element, which becomes 0; all other elements
        // give 500 - 100 = 400.
        auto const dark = array_of<u16>(2, 3, channels, 100, {{1, 2, low, 600}});
        cudaDarkSubtract(cube, info, dark->freeze(), array_of<u16>(2, 3, 1, 0)->freeze(), 1.0);
        for (int r = 0; r < 2; ++r)
            for (int c = 0; c < 3; ++c) {
                bool const flagged = r == 1 && c == 2;
                EXPECT_EQ(info->at(r, c, 0), flagged ? 8 : (r == 0 && c == 0 ? 1 : 0)) << channels << " " << r << c;
                for (int k = 0; k < static_cast<int>(channels); ++k)
                    EXPECT_EQ(cube->at(r, c, k), flagged && k == low ? 0 : 400) << channels << " " << r << c << k;
            }
    }
}

TEST(CudaDarkSubtract, RefusesWrongArraysBeforeAnythingIsQueued) {
    use_settings(false, 5);
    using cube_t = std::shared_ptr<IGenericData>;
    using ref_t = std::shared_ptr<IGenericData const>;
    // A valid set of four arrays. Each case swaps out a single one, so the expected message
    // belongs to that array alone.
    cube_t const cube = array_of<u16>(2, 3, 4, 1000);
    cube_t const info = array_of<u16>(2, 3, 1, 0);
    ref_t const dark = array_of<u16>(2, 3, 4, 10)->freeze();
    ref_t const dark_info = array_of<u16>(2, 3, 1, 0)->freeze();
    struct refusal {
        char const* name;
        cube_t cube, info;
        ref_t dark, dark_info;
        std::string message;
    };
    // A reference must be frozen as well as of the right type: the writable dark has valid
    // elements and shape and still gets the pixelformat message. The data arrays may be 8 bits
    // wide, the info layers may not.
    std::vector<refusal> const cases{
        {"float cube", array_of<float>(2, 3, 4, 1.0f), info, dark, dark_info,
         "invalid cube pixelformat (cudaDarkSubtract)"},
        {"no cube", nullptr, info, dark, dark_info, "invalid cube pixelformat (cudaDarkSubtract)"},
        {"eight-bit info", cube, array_of<u8>(2, 3, 1, 0), dark, dark_info,
         "invalid info pixelformat (cudaDarkSubtract)"},
        {"no dark", cube, info, nullptr, dark_info, "invalid dark cube pixelformat (cudaDarkSubtract)"},
        {"writable dark", cube, info, ref_t(array_of<u16>(2, 3, 4, 10)), dark_info,
         "invalid dark cube pixelformat (cudaDarkSubtract)"},
        {"float dark", cube, info, array_of<float>(2, 3, 4, 1.0f)->freeze(), dark_info,
         "invalid dark cube pixelformat (cudaDarkSubtract)"},
        {"eight-bit dark info", cube, info, dark, array_of<u8>(2, 3, 1, 0)->freeze(),
         "invalid dark info pixelformat (cudaDarkSubtract)"},
        {"dark of fewer channels", cube, info, array_of<u16>(2, 3, 3, 10)->freeze(), dark_info,
         "dark cube size differs from cube size (cudaDarkSubtract)"},
        {"dark of other rows", cube, info, array_of<u16>(3, 3, 4, 10)->freeze(), dark_info,
         "dark cube size differs from cube size (cudaDarkSubtract)"},
        {"info of other columns", cube, array_of<u16>(2, 4, 1, 0), dark, dark_info,
         "info size differs from cube size (cudaDarkSubtract)"},
        {"info of two channels", cube, array_of<u16>(2, 3, 2, 0), dark, dark_info,
         "info size differs from cube size (cudaDarkSubtract)"},
        {"dark info of other rows", cube, info, dark, array_of<u16>(1, 3, 1, 0)->freeze(),
         "dark info size differs from info size (cudaDarkSubtract)"},
        {"cube in another layout",
         GenericData<u16>::create(2, 3, 4, cuda_args(), false, data::MemoryLayout::channels_rows_columns), info, dark,
         dark_info, "array is not channel-interleaved with 32-bit extents (cudaDarkSubtract)"},
    };
    for (auto const& each : cases) {
        EXPECT_EQ(message_of([&] { cudaDarkSubtract(each.cube, each.info, each.dark, each.dark_info, 1.0); }),
                  each.message)
            << each.name;
    }
    // Nothing was touched by the refused calls.
    EXPECT_EQ(std::dynamic_pointer_cast<GenericData<u16>>(cube)->at(1, 2, 3), 1000);
}

TEST(CudaDarkSubtract, ArraysWithoutDevicePointersAreRefused) {
    use_settings(false, 5);
    auto const host = MemoryFactory::host_args();
    // The exception type is named because this error is of another kind than the refusals above.
    // Types and sizes are valid, so the call fails only on asking for a device pointer.
    EXPECT_EQ(message_of<common::exception_implementation_error>([&] {
                  cudaDarkSubtract(array_of<u16>(2, 3, 1, 1000, {}, host), array_of<u16>(2, 3, 1, 0, {}, host),
                                   array_of<u16>(2, 3, 1, 10, {}, host)->freeze(),
                                   array_of<u16>(2, 3, 1, 0, {}, host)->freeze(), 1.0);
              }),
              "MemoryHostTyped has no device pointer to get!");
    // A dark in host memory beside a cube in CUDA memory.
    EXPECT_EQ(message_of<common::exception_implementation_error>([&] {
                  // Now only the dark lacks a device side, which shows that the references are
                  // checked too and not just the cube.
                  cudaDarkSubtract(array_of<u16>(2, 3, 1, 1000), array_of<u16>(2, 3, 1, 0),
                                   array_of<u16>(2, 3, 1, 10, {}, host)->freeze(), array_of<u16>(2, 3, 1, 0)->freeze(),
                                   1.0);
              }),
              "MemoryHostTyped has no device pointer to get!");
}

}  // namespace
}  // namespace vexlar::cuda::baltora
