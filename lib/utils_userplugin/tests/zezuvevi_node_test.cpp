// The fast mono node on both paths: the GPU one while the library uses CUDA (the test program's host back
// end), the CPU one in a fresh process without a device.
#include "vexlar/userplugin/zezuvevi_node.hpp"

#include "logged_warnings.hpp"

#include "built_node.hpp"
#include "display_fixture.hpp"

#include "vexlar/cuda/data/CudaSwitch.h"
#include "vexlar/userplugin/computation_target.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace vexlar::userplugin {
namespace {

using test::warnings_of;

using hspex_test::capturing_sink;
using test::expect_refused;

// Wavelength mono_inputs at 500, 502, 508, 520, 550, 600 and 650 nm, scalars 1, 0.0005 and 0.001, a spectrum of two
// values, evaluates of 550, 512.7, 519.7, 1e30 and of the spectrum.
constexpr char const* mono_inputs = R"(<input id="w500" type="wavelength">500</input>
    <input id="w502" type="wavelength">502</input><input id="w508" type="wavelength">508</input>
    <input id="w520" type="wavelength">520</input><input id="w550" type="wavelength">550</input>
    <input id="w600" type="wavelength">600</input><input id="w650" type="wavelength">650</input>
    <input id="one" type="scalar">1</input><input id="tiny" type="scalar">0.0005</input>
    <input id="limit" type="scalar">0.001</input><input id="pair" type="spectrum">500;510</input>
    <evaluate id="e550"><value>550</value></evaluate><evaluate id="e512"><value>512.7</value></evaluate>
    <evaluate id="e519"><value>519.7</value></evaluate><evaluate id="ehuge"><value>1e30</value></evaluate>
    <evaluate id="epair"><variable ref="pair"/></evaluate>)";

// A node built from one element beside the shared inputs, so an element can link only to the ids
// declared in mono_inputs. Each instance parses its own document, and tests that need fresh node
// state simply build another.
struct built_mono : test::built_node<float> {
    explicit built_mono(std::string const& element) : built_node(element, mono_inputs) {}
};

// The arguments are ids from mono_inputs, not wavelengths, and nothing is checked here, so a wrong
// id surfaces when the node is built. Without a third argument the normalize attribute is left out
// altogether: mono("w500", "w520") links the two bounds only.
std::string mono(char const* low, char const* high, char const* normalize = nullptr) {
    std::string element = std::string("<zezuvevi wl_min=\"") + low + "\" wl_max=\"" + high + "\"";
    if (normalize) element += std::string(" normalize=\"") + normalize + "\"";
    return element + "/>";
}

// 2 × 2 pixels of `bands` bands from `first` nm in steps of 10, element (p, band) = value(p, band).
data::Cube mono_cube(uint32_t first, uint32_t bands, std::function<float(int, uint32_t)> const& value, int32_t kind) {
    auto wavelengths = std::make_shared<std::vector<uint32_t>>();
    for (uint32_t k = 0; k < bands; ++k) wavelengths->push_back(first + 10 * k);
    std::vector<float> values;
    // Values are laid out pixel by pixel with all bands of a pixel side by side. The callback
    // receives the wavelength in nm as its second argument, not the band index, so the same
    // function describes cubes that start at different wavelengths.
    for (int p = 0; p < 4; ++p)
        for (uint32_t k = 0; k < bands; ++k) values.push_back(value(p, (*wavelengths)[k]));
    // Only the rows and bands are passed; the columns follow from the number of values, 4 × bands
    // ÷ (2 × bands) = 2.
    return data::Cube(wavelengths, hspex_test::array_of<float>(values, 2, bands, kind));
}

// 450 … 950 nm, the test's usual cube.
data::Cube wide_cube(std::function<float(int, uint32_t)> const& value, int32_t kind) {
    return mono_cube(450, 51, value, kind);
}

// The tolerance absorbs float rounding, so one table of expected values serves both paths. A NaN
// fails the comparison, which is why pictures without finite values are checked separately. The
// size check comes first because the loop indexes both vectors.
void expect_near(std::vector<float> const& actual, std::vector<float> const& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) EXPECT_NEAR(actual[i], expected[i], 1e-3) << "pixel " << i;
}

std::vector<float> values_of(expression_interface<float, float>::result_type const& result) {
    return hspex_test::values_of<float>(*result->get_gendata());
}

// 1000 at 500 nm, 2000 at 510 nm, 3000 at 520 nm, 0 elsewhere.
float steps(int, uint32_t wavelength) {
    // The values differ from band to band so that a range that is off by one band changes the
    // mean: 500 to 520 nm gives 2000, 510 to 520 would give 2500.
    return wavelength >= 500 && wavelength <= 520 ? static_cast<float>(wavelength - 490) * 100 : 0.0f;
}

// Checks the arithmetic of valid ranges, each of which must also pass without a warning.
void expect_the_mono_pictures(int32_t kind) {
    struct picture_case {
        char const* name;
        std::string element;
        std::function<float(int, uint32_t)> value;
        std::vector<float> expected;
    };
    // The fixed scale is 255 ÷ 10000 = 0.0255, so 5000 becomes 127.5 and the steps' mean of 2000
    // becomes 51. Normalising by 1 takes the four pixels 1000 to 4000, whose mean is 2500, and
    // multiplies by 128 ÷ 2500 = 0.0512, which gives 51.2 for the first. The bound 512.7 leaves
    // only the band at 520, 3000 × 0.0255 = 76.5, and 519.7 leaves 500 and 510, 1500 × 0.0255 =
    // 38.25. Up to 950 nm there are 46 bands.
    picture_case const cases[] = {
        {"full scale", mono("w500", "w520"), [](int, uint32_t) { return 10000.0f; }, {255, 255, 255, 255}},
        {"half scale", mono("w500", "w520"), [](int, uint32_t) { return 5000.0f; }, {127.5, 127.5, 127.5, 127.5}},
        {"normalised to a mean of 128",
         mono("w500", "w520", "one"),
         [](int p, uint32_t) { return 1000.0f * static_cast<float>(p + 1); },
         {51.2f, 102.4f, 153.6f, 204.8f}},
        {"0.0005 keeps the fixed scale",
         mono("w500", "w520", "tiny"),
         [](int p, uint32_t) { return 1000.0f * static_cast<float>(p + 1); },
         {25.5f, 51, 76.5f, 102}},
        {"0.001 keeps the fixed scale",
         mono("w500", "w520", "limit"),
         [](int, uint32_t) { return 10000.0f; },
         {255, 255, 255, 255}},
        {"the mean over the bands of the range", mono("w500", "w520"), steps, {51, 51, 51, 51}},
        {"a lower bound from an evaluate, truncated", mono("e512", "w520"), steps, {76.5f, 76.5f, 76.5f, 76.5f}},
        // 519.7 rounded would take the band at 520 too.
        {"an upper bound from an evaluate, truncated", mono("w500", "e519"), steps, {38.25f, 38.25f, 38.25f, 38.25f}},
        // Bands 500 … 950 nm, of which 500 … 520 hold 1000, 2000 and 3000.
        {"an upper bound from an evaluate beyond every wavelength",
         mono("w500", "ehuge"),
         steps,
         {6000.0f / 46 * 0.0255f, 6000.0f / 46 * 0.0255f, 6000.0f / 46 * 0.0255f, 6000.0f / 46 * 0.0255f}},
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        // A new node for each case keeps bounds and buffers of one case out of the next, and its
        // first evaluation is therefore announced as a format change.
        built_mono node(each.element);
        auto const cube = wide_cube(each.value, kind);
        // The capture has to exist before the evaluation, or a warning raised by it would go
        // unnoticed.
        hspex_test::scoped_capture capture;
        auto const result = node.node->evaluate(&cube, true);
        // Two columns, two rows and a single channel: the bands are averaged away.
        EXPECT_EQ(std::vector<uint64_t>(result->size(), result->size() + 3), (std::vector<uint64_t>{2, 2, 1}));
        expect_near(values_of(result), each.expected);
        EXPECT_TRUE(warnings_of(capture).empty());
    }
}

// An invalid range warns at every pass and gives zeros.
void expect_invalid_ranges_warned_each_pass(int32_t kind) {
    // Three ways to be invalid: the lower bound above the upper one, a bound that evaluates to two
    // values instead of one, and a lower bound of 1e30 above 520. The same 1e30 is valid as an
    // upper bound, where it just takes in the remaining bands.
    for (std::string const& element : {mono("w600", "w500"), mono("epair", "w520"), mono("ehuge", "w520")}) {
        SCOPED_TRACE(element);
        built_mono node(element);
        auto const cube = wide_cube([](int, uint32_t) { return 10000.0f; }, kind);
        hspex_test::scoped_capture capture;
        // The second pass reports no format change, so the warning and the zeros may not depend on
        // the bands being looked up anew.
        for (bool const formatChanged : {true, false}) {
            node.node->invalidateBuffers();
            expect_near(values_of(node.node->evaluate(&cube, formatChanged)), {0, 0, 0, 0});
        }
        // Exactly two entries, one for each pass: neither suppressed after the first nor repeated
        // within a pass.
        EXPECT_EQ(warnings_of(capture), std::vector<std::string>(2, "Invalid wavelength selection for plugin Mono!"));
    }
}

// The bands follow the wavelengths at every format change: 500–520 nm is bands 5 … 7 of the wide cube, 2 … 4
// of ten bands from 480 nm, and of six, where bands 5 … 7 would lie beyond the pixel.
void expect_the_bands_found_again_after_a_format_change(int32_t kind) {
    // One node serves all the cubes on purpose, since only a node that has already found its bands
    // can show stale ones. Bands 5 to 7 of the ten-band cube are 530 to 550 nm, where the steps
    // are 0, so keeping them would give 0 instead of 51.
    built_mono node(mono("w500", "w520"));
    auto const wide = wide_cube(steps, kind);
    expect_near(values_of(node.node->evaluate(&wide, true)), {51, 51, 51, 51});
    for (uint32_t const bands : {10u, 6u}) {
        SCOPED_TRACE(bands);
        auto const narrow = mono_cube(480, bands, steps, kind);
        node.node->invalidateBuffers();
        expect_near(values_of(node.node->evaluate(&narrow, true)), {51, 51, 51, 51});
    }
}

// Kept as they are: a range between two bands selects none and gives NaN, and normalising a picture of mean 0
// gives no finite values.
void expect_the_pictures_without_finite_values(int32_t kind) {
    // The bands lie at 500 and 510 nm, so 502 to 508 is an ordered range that holds no band. It is
    // not treated as invalid, hence NaN, the mean of nothing, rather than zeros.
    auto const two_bands = mono_cube(
        500, 2, [](int, uint32_t) { return 1000.0f; }, kind);
    built_mono between(mono("w502", "w508"));
    for (float const value : values_of(between.node->evaluate(&two_bands, true))) EXPECT_TRUE(std::isnan(value));
    built_mono dark(mono("w500", "w520", "one"));
    auto const black = wide_cube([](int, uint32_t) { return 0.0f; }, kind);
    // A target of 128 over a mean of 0 has no finite factor. The check accepts NaN as well as
    // infinity, as it only rules out finite values.
    for (float const value : values_of(dark.node->evaluate(&black, true))) EXPECT_FALSE(std::isfinite(value));
}

// The memory kind has to suit the path in use: the GPU path refuses host arrays, as the tests
// below show. Both paths are held to the same expected numbers.
void expect_everything_of_the_mono_node(int32_t kind) {
    expect_the_mono_pictures(kind);
    expect_the_pictures_without_finite_values(kind);
    expect_invalid_ranges_warned_each_pass(kind);
    expect_the_bands_found_again_after_a_format_change(kind);
}

TEST(zezuvevi_node, computes_the_band_mean_picture_on_the_gpu_path) {
    // Without this check a machine lacking CUDA would run the CPU path here and the test would
    // pass without touching the GPU one.
    ASSERT_TRUE(common::cudaUse(false));
    expect_everything_of_the_mono_node(hspex_test::optimised_memory);
}

TEST(zezuvevi_node, computes_the_same_picture_on_the_cpu_path) {
    // Taking the device away must not reach the other tests, which assert that CUDA is in use, so
    // it happens in a separate process.
    HSPEX_IN_FRESH_PROCESS({
        test::without_device();
        ASSERT_FALSE(common::cudaUse(false));
        expect_everything_of_the_mono_node(hspex_test::host_memory);
    });
}

// The library's CUDA switch decides, not the plug-ins' target: only the GPU path asks a host array for its stream.
TEST(zezuvevi_node, computes_on_the_gpu_while_the_library_uses_cuda_with_plugins_set_to_the_cpu) {
    // The forced setting stays within this process. The refused host cube proves that the GPU path
    // ran, because a CPU evaluation would need no stream. The device cube has the same wavelengths
    // and extents, so it is evaluated without a format change, and must give 255 even though the
    // evaluation before it threw.
    HSPEX_IN_FRESH_PROCESS({
        common::settings_file::instance("").force_property("userplugins_computation_target_device", "cpu");
        ASSERT_FALSE(userpluginsUseCUDA());
        ASSERT_TRUE(common::cudaUse(false));
        built_mono node(mono("w500", "w520"));
        auto const host_cube = wide_cube([](int, uint32_t) { return 10000.0f; }, hspex_test::host_memory);
        expect_refused<common::exception_implementation_error>([&] { node.node->evaluate(&host_cube, true); },
                                                               "MemoryHostTyped has no cuda stream to get!");
        auto const device_cube = wide_cube([](int, uint32_t) { return 10000.0f; }, hspex_test::optimised_memory);
        expect_near(values_of(node.node->evaluate(&device_cube, false)), {255, 255, 255, 255});
    });
}

// A fallback would return a picture of 255 and raise nothing, so the exception itself is the
// evidence that the error reaches the caller.
TEST(zezuvevi_node, raises_a_gpu_error_without_falling_back_to_the_cpu) {
    ASSERT_TRUE(common::cudaUse(false));
    built_mono node(mono("w500", "w520"));
    auto const cube = wide_cube([](int, uint32_t) { return 10000.0f; }, hspex_test::host_memory);
    expect_refused<common::exception_implementation_error>([&] { node.node->evaluate(&cube, true); },
                                                           "MemoryHostTyped has no cuda stream to get!");
}

TEST(zezuvevi_node, reads_its_bounds_and_refuses_unresolvable_links) {
    EXPECT_EQ(built_mono(mono("w550", "w650")).node->to_string(), "Mono CUDA (from=550 to=650)");
    // A bound linked to a wavelength input is known once the node is built, while one linked to an
    // evaluate has no value before a pass and shows as -1.
    EXPECT_EQ(built_mono(mono("e550", "w650")).node->to_string(), "Mono CUDA (from=-1 to=650)");
    // A scalar is no valid wavelength bound and gets the general message, whereas a bad normalize
    // link is named. An unknown id there reads the same as one of the wrong type.
    expect_refused<common::exception_xml_error>([] { built_mono(mono("one", "w650")); },
                                                "Error while parsing user plug-in, invalid XML data.");
    expect_refused<common::exception_xml_error>(
        [] { built_mono(mono("w550", "w650", "w500")); },
        "Error while parsing user plug-in Mono, input linked to 'normalize' must be of type 'scalar'.");
    expect_refused<common::exception_xml_error>(
        [] { built_mono(mono("w550", "w650", "missing")); },
        "Error while parsing user plug-in Mono, input linked to 'normalize' must be of type 'scalar'.");
}

// The child doubles 2500 to 5000, which scales to 127.5; averaging the cube itself would give
// 63.75.
TEST(zezuvevi_node, averages_its_child_instead_of_the_cube) {
    built_mono node(R"(<zezuvevi wl_min="w500" wl_max="w520"><operator type="multiply"><cube/><value>2</value>
                  </operator></zezuvevi>)");
    auto const cube = wide_cube([](int, uint32_t) { return 2500.0f; }, hspex_test::optimised_memory);
    expect_near(values_of(node.node->evaluate(&cube, true)), {127.5, 127.5, 127.5, 127.5});
}

}  // namespace
}  // namespace vexlar::userplugin
