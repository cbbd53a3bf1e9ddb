/*
 * Builds fast RGB displays from generated configuration text, feeds them small synthetic cubes and
 * compares the colour bytes exactly. The helpers that hold the expected pictures take the cube's
 * memory kind, so the same expectations run on the CPU in a fresh process and through CUDA on the
 * host back end. The CPU run has to switch the device off before it evaluates anything. Further
 * tests cover refused links, the text form and the display inside a loaded plug-in.
 */
#include "vexlar/userplugin/display_fast_rgb.hpp"

#include "display_fixture.hpp"
#include "plugin_documents.hpp"

#include "vexlar/cuda/data/CudaSwitch.h"
#include "vexlar/common/data_enums.hpp"
#include "vexlar/userplugin/userplugin.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <gtest/gtest.h>

#include <numeric>

namespace vexlar::userplugin {
namespace {

using namespace test;
using fast_rgb = built_display<FastRGBDisplay>;

// Inputs i0 … i5 and n, and a fast_rgb element that links the ranges and, where `norm` is given, the
// normalisation value.
std::string inputs_and_element(int const (&limits)[6], char const* norm = nullptr, char const* red_type = "wavelength",
                               char const* norm_type = "scalar") {
    // The order pairs with `limits`: `i0` is linked as red_min and `i5` as blue_max. `red_type`
    // changes `i0` alone, so a test can give exactly one range link the wrong type.
    char const* const names[] = {"red_min", "red_max", "green_min", "green_max", "blue_min", "blue_max"};
    std::string inputs, links;
    for (int i = 0; i < 6; ++i) {
        std::string const id = "i" + std::to_string(i);
        inputs += "<input id='" + id + "' type='" + (i == 0 ? red_type : "wavelength") + "'>" +
                  std::to_string(limits[i]) + "</input>";
        links += std::string(" ") + names[i] + "='" + id + "'";
    }
    if (norm) {
        inputs += std::string("<input id='n' type='") + norm_type + "'>" + norm + "</input>";
        links += " normalization='n'";
    }
    return inputs + "<fast_rgb" + links + "/>";
}

std::string document(int const (&limits)[6], char const* norm = nullptr, char const* red_type = "wavelength",
                     char const* norm_type = "scalar") {
    return "<configuration>" + inputs_and_element(limits, norm, red_type, norm_type) + "</configuration>";
}

constexpr int usual_bands[6] = {600, 650, 520, 560, 440, 480};

// One pixel per entry of `pixels`, bands first … first + 10 × (count − 1) nm, `fill` giving a band's value.
data::Cube spectral_cube(uint32_t first, std::size_t count, std::size_t pixels, float (*fill)(uint32_t), int32_t kind) {
    auto wavelengths = std::make_shared<std::vector<uint32_t>>(count);
    // Bands are 10 nm apart, so 23 bands from 440 nm end at 660 nm and 12 bands from 540 nm end at
    // 650 nm.
    for (std::size_t k = 0; k < count; ++k) (*wavelengths)[k] = first + static_cast<uint32_t>(10 * k);
    std::vector<float> values;
    for (std::size_t p = 0; p < pixels; ++p)
        for (uint32_t const wavelength : *wavelengths) values.push_back(fill(wavelength));
    return data::Cube(wavelengths, hspex_test::array_of<float>(values, 1, count, kind));
}

// 10000 in 600–650 nm, 4000 in 520–560 nm, 0 elsewhere.
float coloured(uint32_t wavelength) {
    if (wavelength >= 600 && wavelength <= 650) return 10000;
    if (wavelength >= 520 && wavelength <= 560) return 4000;
    return 0;
}
float uniform(uint32_t) { return 3000; }
float dark(uint32_t) { return 0; }

// The pictures each path must give; `kind` is the cubes' memory.
void expect_the_fast_rgb_pictures(int32_t kind) {
    struct picture_case {
        char const* name;
        std::string text;
        float (*fill)(uint32_t);
        std::vector<uint8_t> expected;
    };
    constexpr int outside[6] = {600, 650, 700, 760, 440, 480};
    // The fixed scale takes 10000 to 255, so 4000 gives 102 and 3000 gives 76.5, cut to 76.
    // Normalising brings the mean to 128 times the value: 1 gives 128, and 0.0011 gives 0.14, cut
    // to 0. A mean of 0 gives black instead of a division by zero. A range that holds no band
    // gives 0 for its colour, as green does from 700 nm when the list ends at 660 nm.
    picture_case const cases[] = {
        {"fixed scale", document(usual_bands), coloured, {255, 102, 0}},
        {"normalised", document(usual_bands, "1"), uniform, {128, 128, 128}},
        {"0.001 keeps the fixed scale", document(usual_bands, "0.001"), uniform, {76, 76, 76}},
        {"0.0011 normalises", document(usual_bands, "0.0011"), uniform, {0, 0, 0}},
        {"mean of 0", document(usual_bands, "1"), dark, {0, 0, 0}},
        {"range outside the list", document(outside), coloured, {255, 0, 0}},
    };
    for (auto const& each : cases) {
        fast_rgb built(each.text, "fast_rgb");
        auto const cube = spectral_cube(440, 23, 1, each.fill, kind);
        EXPECT_EQ(bytes_of(built.display->evaluate(&cube, true)), each.expected) << each.name;
    }
    // Normalised to half of 128 over two pixels.
    fast_rgb built(document(usual_bands, "0.5"), "fast_rgb");
    auto const cube = spectral_cube(440, 23, 2, uniform, kind);
    EXPECT_EQ(bytes_of(built.display->evaluate(&cube, true)), std::vector<uint8_t>(6, 64));
}

// After a format change to 12 bands from 540 nm, the colours come from the new bands.
void expect_the_new_bands_after_a_format_change(int32_t kind) {
    fast_rgb built(document(usual_bands), "fast_rgb");
    auto const first = spectral_cube(440, 23, 1, coloured, kind);
    EXPECT_EQ(bytes_of(built.display->evaluate(&first, true)), (std::vector<uint8_t>{255, 102, 0}));
    // Counted from 0, 600 nm is band 16 of the first cube but band 6 of this one, which has only
    // 12 bands, so positions kept from the first format would not fit. Green still finds 540, 550
    // and 560 nm, all 4000, and blue finds none, so the expected bytes stay the same.
    auto const narrow = spectral_cube(540, 12, 1, coloured, kind);
    EXPECT_EQ(bytes_of(built.display->evaluate(&narrow, true)), (std::vector<uint8_t>{255, 102, 0}));
    // While the format holds, the table stays.
    EXPECT_EQ(bytes_of(built.display->evaluate(&narrow, false)), (std::vector<uint8_t>{255, 102, 0}));
}

// A child whose result is not of the cube's grid.
void expect_other_grids_refused() {
    std::string text = document(usual_bands);
    // Opens the self-closing element to hold a child: only the two characters `/>` are replaced,
    // and searching for them together with the closing configuration tag finds the end of the
    // right element.
    text.replace(text.find("/></configuration>"), 2, "><value>5</value></fast_rgb>");
    fast_rgb built(text, "fast_rgb");
    auto const cube = spectral_cube(440, 23, 2, coloured, hspex_test::optimised_memory);
    expect_refused<common::exception_invalid_value>([&] { built.display->evaluate(&cube, true); },
                                                    "Userplugin operand has invalid dimension size.");
}

void expect_the_cpu_path() {
    // This comes first because the setting has to be in place before the process asks whether it
    // may use CUDA.
    without_device();
    ASSERT_FALSE(common::cudaUse(false));
    hspex_test::scoped_capture capture;
    expect_the_fast_rgb_pictures(hspex_test::host_memory);
    expect_the_new_bands_after_a_format_change(hspex_test::host_memory);
    expect_other_grids_refused();
    std::vector<std::string> warnings;
    for (auto const& entry : capture.entries())
        if (entry.level == common::level::warning) warnings.push_back(entry.text);
    // Several displays are evaluated above, yet the pair of warnings is expected once, so it is
    // given once per process and not per display. This is a further reason for the fresh process.
    EXPECT_EQ(warnings, (std::vector<std::string>{"Cannot execute userplugin 'fast_rgb' with CUDA acceleration, as "
                                                  "it is not enabeled or available!",
                                                  "Using fallback CPU mode..."}));
}

TEST(fast_rgb_display, renders_on_the_cpu_without_a_device) { HSPEX_IN_FRESH_PROCESS(expect_the_cpu_path()); }

// The test program runs on the device layer's host back end: the library uses CUDA.
TEST(fast_rgb_display, renders_the_same_pictures_through_the_gpu_path) {
    ASSERT_TRUE(common::cudaUse(false));
    hspex_test::scoped_capture capture;
    expect_the_fast_rgb_pictures(hspex_test::optimised_memory);
    expect_the_new_bands_after_a_format_change(hspex_test::optimised_memory);
    expect_other_grids_refused();
    // A warning would point to a fallback to the CPU, which the colours cannot reveal because both
    // paths give the same pictures.
    for (auto const& entry : capture.entries()) EXPECT_NE(entry.level, common::level::warning) << entry.text;
}

TEST(fast_rgb_display, refuses_links_to_inputs_of_another_type) {
    expect_refused<common::exception_xml_error>(
        [] { fast_rgb built(document(usual_bands, nullptr, "scalar"), "fast_rgb"); },
        "Error while parsing user plug-in FastRGB, input linked to 'red_min' must be of type 'wavelength'.");
    expect_refused<common::exception_xml_error>(
        [] { fast_rgb built(document(usual_bands, "1", "wavelength", "wavelength"), "fast_rgb"); },
        "Error while parsing user plug-in FastRGB, input linked to 'normalization' must be of type 'scalar'.");
}

TEST(fast_rgb_display, text_form_and_debug_line_show_the_ranges) {
    // The capture must exist before the display, whose construction logs the debug line.
    hspex_test::scoped_capture capture;
    fast_rgb const built(document(usual_bands), "fast_rgb");
    std::string const text = "FastRGBDisplay (RED[600 - 650], GREEN[520 - 560], BLUE[440 - 480])";
    EXPECT_EQ(built.display->to_string(), text);
    auto const entries = capture.entries();
    EXPECT_NE(std::ranges::find(entries, hspex_test::capturing_sink::entry{common::level::debug,
                                                                           "FastRGB initialized as: " + text, ""}),
              entries.end());
    // Limits are signed and shown as given, even where the upper one lies below the lower.
    constexpr int negative[6] = {-5, 650, 520, -560, 440, 480};
    EXPECT_EQ(fast_rgb(document(negative), "fast_rgb").display->to_string(),
              "FastRGBDisplay (RED[-5 - 650], GREEN[520 - -560], BLUE[440 - 480])");
}

// One pixel of a uint16 reflectance cube (taken as it is), bands first … first + 10 × (count − 1) nm.
data::Cube reflectance_cube(uint32_t first, std::size_t count, int32_t kind) {
    data::Cube const floats = spectral_cube(first, count, 1, coloured, hspex_test::host_memory);
    // The values are whole numbers up to 10000, so they fit into uint16 without loss.
    auto const values = hspex_test::values_of<float>(*floats.data);
    return data::Cube(floats.wavelengths,
                      hspex_test::array_of<uint16_t>({values.begin(), values.end()}, 1, count, kind)->freeze(),
                      data::CaptureMode::Cube_Reflectance);
}

// Through a loaded plug-in: the image output shows the fast RGB picture, and follows a format change.
void expect_the_plugin_pictures(int32_t kind) {
    // The schema wants a normalisation value; 0 keeps the fixed scale.
    std::string text = inputs_and_element(usual_bands, "0");
    // `insert` changes `text` and returns it, so the output element opens right before
    // `<fast_rgb`, after the inputs, and the appended tag closes it.
    Userplugin<unsigned char> const plugin(
        test::plugin_document(text.insert(text.find("<fast_rgb"), "<output_image id=\"f\">") + "</output_image>"));
    EXPECT_NE(plugin.to_string().find("f(img) := FastRGBDisplay (RED[600 - 650], GREEN[520 - 560], BLUE[440 - 480])"),
              std::string::npos);
    // One plug-in takes both cubes in turn and is passed no sign of a change, so it has to notice
    // the new wavelength list itself.
    for (auto const& cube : {reflectance_cube(440, 23, kind), reflectance_cube(540, 12, kind)}) {
        auto const outputs = plugin.evaluate(&cube);
        ASSERT_EQ(outputs.size(), 1u);
        EXPECT_EQ(outputs[0].id, "f");
        EXPECT_EQ(hspex_test::values_of<uint8_t>(*outputs[0].data), (std::vector<uint8_t>{255, 102, 0}));
    }
}

TEST(fast_rgb_display, is_the_display_of_an_image_output) {
    expect_the_plugin_pictures(hspex_test::optimised_memory);
    // The setting that turns the device off would stay in force for later tests, so only this half
    // runs in a process of its own.
    HSPEX_IN_FRESH_PROCESS({
        without_device();
        expect_the_plugin_pictures(hspex_test::host_memory);
    });
}

}  // namespace
}  // namespace vexlar::userplugin
