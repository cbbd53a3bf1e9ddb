/*
 * Checks how LabeledDisplay turns a one-channel label image into three bytes per pixel. The tests
 * build the display from a small XML configuration, whose labeled element holds one child
 * expression and its assign elements, and then look at the frame, the exception, the log lines or
 * the text form. The assignment rules go through colours_of_labels, which evaluates labels 0 to 3
 * at once, so that twelve bytes show both the colour under test and that the other labels stay
 * black.
 */
#include "vexlar/userplugin/display_labeled.hpp"

#include "special_floats.hpp"

#include "display_fixture.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

namespace vexlar::userplugin {
namespace {

using test::float_nan;

using namespace test;

using labeled = built_display<LabeledDisplay>;

// The colour each of the labels 0 .. 3 gets from the assignments of `assignments` (after a `cube` child).
std::vector<uint8_t> colours_of_labels(std::string const& inputs, std::string const& assignments) {
    // Inputs stand beside the labeled element, not inside it; ref_color finds them there by their
    // id.
    labeled built("<configuration>" + inputs + "<labeled><cube/>" + assignments + "</labeled></configuration>",
                  "labeled");
    // Each pixel's value is its own index, so bytes 3n to 3n + 2 of the frame are the colour of
    // label n.
    auto const cube = cube_of({0, 1, 2, 3}, 4);
    return bytes_of(built.display->evaluate(&cube, true));
}

TEST(labeled_display, paints_the_truncated_label_modulo_256_and_leaves_the_rest_black) {
    labeled built(R"(<configuration><labeled><cube/><assign channel="2" color="#800080"/>
                     <assign channel="255" color="#FF8000"/></labeled></configuration>)",
                  "labeled");
    // 2.9 truncates to 2, -1 wraps to 255, and 511.5 truncates to 511, which is 255 modulo 256.
    // 256 becomes label 0, which has no assignment and so is black, as is NaN.
    auto const cube = cube_of({2.9f, 2.0f, -1, 256, 511.5f, float_nan}, 6);
    EXPECT_EQ(bytes_of(built.display->evaluate(&cube, true)),
              (std::vector<uint8_t>{128, 0, 128, 128, 0, 128, 255, 128, 0, 0, 0, 0, 255, 128, 0, 0, 0, 0}));
}

TEST(labeled_display, reads_labels_and_colour_texts_as_written) {
    struct assignment_case {
        char const* inputs;
        char const* assignments;
        std::vector<uint8_t> colours;  // of labels 0 .. 3
    };
    // clang-format off
    assignment_case const cases[] = {
        // The channel modulo 256; the later assignment of a label wins.
        {"", R"(<assign channel="258" color="#010203"/>)", {0, 0, 0, 0, 0, 0, 1, 2, 3, 0, 0, 0}},
        {"", R"(<assign channel="3" color="#010203"/><assign channel="3" color="#0a0B0c"/>)",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 10, 11, 12}},
        // A colour input's text; its first character is dropped whatever it is.
        {R"(<input id="c" type="color">FF8000</input>)", R"(<assign channel="1" ref_color="c"/>)",
         {0, 0, 0, 15, 128, 0, 0, 0, 0, 0, 0, 0}},
        {R"(<input id="c" type="color">#ff8000</input>)", R"(<assign channel="1" ref_color="c"/>)",
         {0, 0, 0, 255, 128, 0, 0, 0, 0, 0, 0, 0}},
        // A lone number sign, or blanks after it, gives black.
        {"", R"(<assign channel="1" color="#FFFFFF"/><assign channel="1" color="#"/>)", std::vector<uint8_t>(12, 0)},
        {"", R"(<assign channel="1" color="#FFFFFF"/><assign channel="1" color="#  "/>)", std::vector<uint8_t>(12, 0)},
        // Neither reference nor colour: no assignment.
        {"", R"(<assign channel="1"/>)", std::vector<uint8_t>(12, 0)},
    };
    // clang-format on
    for (auto const& c : cases) EXPECT_EQ(colours_of_labels(c.inputs, c.assignments), c.colours) << c.assignments;
}

TEST(labeled_display, a_reference_to_no_colour_input_is_logged_and_leaves_the_label_black) {
    // "missing" names no input at all, while "m" names one of another type. The color attribute
    // beside the reference is no fallback: label 1 ends black, not white.
    for (char const* reference : {"missing", "m"}) {
        // A new capture for each reference keeps the counts below separate.
        hspex_test::scoped_capture capture;
        EXPECT_EQ(
            colours_of_labels(R"(<input id="m" type="colormap">jet</input>)",
                              std::string(R"(<assign channel="1" color="#FFFFFF" ref_color=")") + reference + R"("/>)"),
            std::vector<uint8_t>(12, 0));
        // Only once per assignment (the first use of the settings may log as well).
        auto const entries = capture.entries();
        hspex_test::capturing_sink::entry const warning{
            common::level::warning, "tried to assign non-color as color (labeled display)", "hspex_libs"};
        EXPECT_EQ(std::ranges::count(entries, warning), 1);
        // Counting by text alone also rules out a second line with the same words under another
        // level or source.
        EXPECT_EQ(std::ranges::count(entries, warning.text, &hspex_test::capturing_sink::entry::text), 1);
    }
}

TEST(labeled_display, refuses_an_empty_colour_text) {
    // The constructor itself throws, so a display with such an assignment never exists. A lone
    // number sign, by contrast, is accepted as black.
    expect_refused<common::exception_xml_error>(
        [] {
            labeled(R"(<configuration><labeled><cube/><assign channel="1" color=""/></labeled></configuration>)",
                    "labeled");
        },
        "Error while parsing user plug-in, invalid XML data.");
}

TEST(labeled_display, refuses_frames_of_other_shapes_and_compares_pixel_counts_only) {
    labeled built(R"(<configuration><labeled><cube/></labeled></configuration>)", "labeled");
    // Eight values in 2 rows of 2 channels make 2 columns; it is the second channel that makes the
    // input invalid.
    auto const two_channels = cube_of(std::vector<float>(8, 1), 2, 2);
    expect_refused<common::exception_unspecified>([&] { built.display->evaluate(&two_channels, true); },
                                                  "Invalid input format.");
    // 200 labels with a row count of 20 meet 200 three-channel pixels with a row count of 10: the
    // shapes differ but the pixel counts agree, which is enough.
    auto const labels = hspex_test::array_of<float>(std::vector<float>(200, 0), 20);
    auto const three_channels = hspex_test::array_of<uint8_t>(std::vector<uint8_t>(600, 9), 10, 3);
    // The pixel count is right here, so only the channel count can cause the refusal.
    auto const one_channel = hspex_test::array_of<uint8_t>(std::vector<uint8_t>(200, 9), 10);
    // 597 / 3 = 199 pixels, one short of the 200 labels.
    auto const fewer = hspex_test::array_of<uint8_t>(std::vector<uint8_t>(597, 9), 1, 3);
    EXPECT_NO_THROW(built.display->assignColors(labels.get(), three_channels.get()));
    expect_refused<common::exception_unspecified>([&] { built.display->assignColors(labels.get(), one_channel.get()); },
                                                  "Invalid output format.");
    expect_refused<common::exception_unspecified>([&] { built.display->assignColors(labels.get(), fewer.get()); },
                                                  "Input / output resolution mismatch.");
    // The size check has to come before the first write: the frame still holds its fill value.
    EXPECT_EQ(hspex_test::values_of<uint8_t>(*fewer), std::vector<uint8_t>(597, 9));
}

TEST(labeled_display, lists_each_label_once_in_its_text) {
    // The display is only printed, never evaluated, so a constant child will do. Hexadecimal 80
    // appears as decimal 128.
    labeled one(R"(<configuration><labeled><value>1</value><assign channel="2" color="#800080"/></labeled>
                   </configuration>)",
                "labeled");
    EXPECT_EQ(one.display->to_string(), "{Index: 1.000000      ; \n2 => (128,0,128)}");
    // Without assignments the separator and the line break go too.
    labeled none(R"(<configuration><labeled><value>1</value></labeled></configuration>)", "labeled");
    EXPECT_EQ(none.display->to_string(), "{Index: 1.000000}");
}

}  // namespace
}  // namespace vexlar::userplugin
