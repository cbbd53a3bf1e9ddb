#include "vexlar/userplugin/display_gray.hpp"

#include "special_floats.hpp"

#include "display_fixture.hpp"

#include "hspex_test/fresh_process.hpp"

#include <limits>

#include <gtest/gtest.h>

namespace vexlar::userplugin {
namespace {

using test::float_nan;

using namespace test;

using gray = built_display<GrayDisplay>;

struct gray_case {
    char const* configuration;
    std::vector<float> values;
    std::vector<uint8_t> colours;
};

void expect_the_cpu_grays() {
    without_device();
    // clang-format off
    gray_case const cases[] = {
        // A map named without a window: min = max = 0, so 1 takes t = 1, −1 takes t = 0 and 0 the NaN colour.
        {R"(<configuration><gray colormap="jet"><cube/></gray></configuration>)",
         {1, -1, 0}, {127, 0, 0, 127, 255, 127, 0, 0, 0}},
        {R"(<configuration><gray colormap="hot" min="0" max="1" discretize="true"><cube/></gray></configuration>)",
         {0.5f, 1, float_nan}, {0, 0, 0, 0, 255, 0, 0, 255, 0}},
        // From a colour-map input, with the input's window; the gray element's own is not read.
        {R"(<configuration><input id="m" type="colormap" min="0" max="2">red_yellow</input>
            <gray ref_colormap="m" min="5" max="9"><cube/></gray></configuration>)",
         {1, float_nan}, {255, 127, 0, 255, 0, 0}},
        // Otherwise gray over [0, 255]: without a reference, or naming no input or an evaluate.
        {R"(<configuration><gray min="0" max="1" discretize="true"><cube/></gray></configuration>)",
         {100, 300}, {100, 100, 100, 255, 255, 255}},
        {R"(<configuration><evaluate id="m"/><gray ref_colormap="m"><cube/></gray></configuration>)",
         {100, 300}, {100, 100, 100, 255, 255, 255}},
        // A name with spaces around it is no map's: gray, over the input's window.
        {R"(<configuration><input id="m" type="colormap" min="0" max="255"> jet </input>
            <gray ref_colormap="m"><cube/></gray></configuration>)",
         {100, 300}, {100, 100, 100, 255, 255, 255}},
    };
    // clang-format on
    for (auto const& c : cases) {
        gray built(c.configuration, "gray");
        auto const cube = cube_of(c.values, c.values.size());
        EXPECT_EQ(bytes_of(built.display->evaluate(&cube, true)), c.colours) << c.configuration;
    }
}

TEST(gray_display, renders_its_expression_through_the_chosen_map_without_a_device) {
    HSPEX_IN_FRESH_PROCESS(expect_the_cpu_grays());
}

TEST(gray_display, refuses_a_referenced_input_that_is_no_colour_map) {
    for (char const* input : {R"(<input id="m" type="color">jet</input>)", R"(<input id="m">jet</input>)"}) {
        expect_refused<common::exception_xml_error>(
            [&] {
                gray(
                    std::string("<configuration>") + input + R"(<gray ref_colormap="m"><cube/></gray></configuration>)",
                    "gray");
            },
            "Error while parsing user plug-in, referenced colormap input is not a colormap, invalid XML data.");
    }
}

TEST(gray_display, shows_its_expression_and_not_its_map_in_its_text) {
    gray built(R"(<configuration><gray colormap="jet" min="1"><value>1</value></gray></configuration>)", "gray");
    EXPECT_EQ(built.display->to_string(), "{Gray: 1.000000 }");
}

}  // namespace
}  // namespace vexlar::userplugin
