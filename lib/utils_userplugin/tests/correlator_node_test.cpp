// The correlator node: its element, its three methods on the CPU and (the spectral angle) through the GPU
// path of the test program's host back end, and the clean-up of small match areas.
#include "vexlar/userplugin/correlator_node.hpp"

#include "logged_warnings.hpp"

#include "built_node.hpp"
#include "display_fixture.hpp"

#include "vexlar/common/settings_file.hpp"
#include "vexlar/userplugin/computation_target.hpp"
#include "vexlar/userplugin/configuration_links.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace vexlar::userplugin {
namespace {

using test::warnings_of;

using hspex_test::capturing_sink;
using test::expect_refused;

// Bounds at 450, 500, 600 and 700 nm, thresholds, sizes, references and an evaluate giving one.
constexpr char const* correlator_inputs = R"(<input id="w450" type="wavelength">450</input>
    <input id="w500" type="wavelength">500</input><input id="w600" type="wavelength">600</input>
    <input id="w700" type="wavelength">700</input><input id="t" type="scalar">0.1</input>
    <input id="t99" type="scalar">0.99</input><input id="t9" type="scalar">0.9</input>
    <input id="t8" type="scalar">0.8</input><input id="t6" type="scalar">0.6</input>
    <input id="tneg" type="scalar">-1</input><input id="k3" type="scalar">3</input><input id="k2" type="scalar">2</input>
    <input id="r" type="spectrum">1;2;3</input><input id="short" type="spectrum">1;2</input>
    <input id="empty" type="spectrum"></input>
    <evaluate id="er"><variable ref="r"/></evaluate>)";

// The node is parsed together with the shared inputs, so ids such as `t9` or `w500` resolve. A
// test that needs a further input builds a `test::built_node<float>` itself, with text appended to
// `correlator_inputs`.
struct built_correlator : test::built_node<float> {
    explicit built_correlator(std::string const& element) : built_node(element, correlator_inputs) {}
};

std::string correlation(std::string const& attributes, std::string const& child = "") {
    std::string const element = "<correlation " + attributes;
    return child.empty() ? element + "/>" : element + ">" + child + "</correlation>";
}

// The usual element with `method`, `threshold`, the reference `reference` and bounds 500–600 nm.
std::string usual(char const* method, char const* threshold, char const* reference = "r",
                  std::string const& extra = "ref_min=\"w500\" ref_max=\"w600\"") {
    // The bounds come in through `extra`, so an empty string leaves them out and other text
    // replaces them. Bounds in the fixed part as well would repeat an attribute, which XML does
    // not allow.
    return correlation(std::string("method=\"") + method + "\" threshold_ref=\"" + threshold + "\" spectrum_ref=\"" +
                       reference + "\" match_label=\"1\" nomatch_label=\"0\" " + extra);
}

// Three pixels in a row at 500, 550 and 600 nm: [1, 2, 3], [3, 2, 1], [7, 11, 13].
data::Cube three_pixels(int32_t kind) {
    // Nine values in one row with three channels make three columns, stored pixel by pixel. Bounds
    // of 500 and 600 nm both count as selected, so a reference needs a value for all three bands.
    return data::Cube(std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{500, 550, 600}),
                      hspex_test::array_of<float>({1, 2, 3, 3, 2, 1, 7, 11, 13}, 1, 3, kind));
}

std::vector<float> labels_of(built_correlator const& node, data::Cube const& cube) {
    // The buffers are invalidated first so that a second call on the same node is a new pass and
    // not the first result again. The test that expects a warning from every pass depends on this.
    node.node->invalidateBuffers();
    return hspex_test::values_of<float>(*node.node->evaluate(&cube, true)->get_gendata());
}

// Every method on the three pixels; `kind` is the cube's memory.
void expect_the_labels(int32_t kind) {
    struct method_case {
        char const* method;
        char const* threshold;
        std::vector<float> expected;
    };
    // With the reference [1, 2, 3] the third pixel decides each pair of thresholds. Its Pearson
    // coefficient is 6 / 6.11, about 0.98, between 0.9 and 0.99. Its angle is about 0.16 rad,
    // accepted at 0.8 and rejected at 0.9, while the second pixel at about 0.78 rad is rejected
    // even at 0.8: a larger threshold is stricter, not a wider angle.
    method_case const cases[] = {
        {"spectral_angle", "t9", {1, 0, 0}}, {"spectral_angle", "t8", {1, 0, 1}}, {"euclidean", "t9", {1, 0, 0}},
        {"euclidean", "t6", {1, 0, 1}},      {"pearson", "t99", {1, 0, 0}},       {"pearson", "t9", {1, 0, 1}},
    };
    auto const cube = three_pixels(kind);
    for (auto const& each : cases) {
        SCOPED_TRACE(std::string(each.method) + " " + each.threshold);
        built_correlator const node(usual(each.method, each.threshold));
        // The capture starts after the node is built, so it holds the messages of the evaluation
        // alone. Pearson and euclidean log their CPU fallback at info level, so the warnings stay
        // empty on the GPU path too.
        hspex_test::scoped_capture capture;
        EXPECT_EQ(labels_of(node, cube), each.expected);
        EXPECT_TRUE(warnings_of(capture).empty());
    }
    // A reference from an evaluate's calculation gives the same.
    EXPECT_EQ(labels_of(built_correlator(usual("spectral_angle", "t8", "er")), cube), (std::vector<float>{1, 0, 1}));
}

// Without bounds the selection is invalid: the warning at every pass and the no-match label.
void expect_the_invalid_selection_warned_each_pass(int32_t kind) {
    // The empty last argument leaves out `ref_min` and `ref_max`. With valid bounds this threshold
    // matches the first and third pixels, so three zeros can only come from the missing selection.
    built_correlator const node(usual("spectral_angle", "t8", "r", ""));
    auto const cube = three_pixels(kind);
    hspex_test::scoped_capture capture;
    EXPECT_EQ(labels_of(node, cube), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(labels_of(node, cube), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(warnings_of(capture),
              std::vector<std::string>(2, "Invalid wavelength selection for plugin Correlation!"));
}

// Matches at (row 0, column 4) and in a block of `edge` × `edge` pixels from row and column 1 of 5 × 5 pixels,
// all others [3, 2, 1]: a clean-up by `edge` keeps exactly the block, in place also for an even edge, whichever
// label is the larger.
void expect_small_areas_cleaned_up(int32_t kind) {
    for (char const* size : {"k3", "k2"}) {
        // The input ids end in their own value, so `k3` gives 3 and `k2` gives 2. A further size
        // needs an id whose second character is a digit equal to the input's value.
        int const edge = size[1] - '0';
        std::vector<float> values;
        std::vector<float> block;
        for (int row = 0; row < 5; ++row)
            for (int column = 0; column < 5; ++column) {
                // For edge 3 the block covers rows and columns 1 to 3, and its corner (1, 3)
                // touches the lone match at (0, 4) diagonally; the lone pixel must still go. For
                // edge 2 the two are apart.
                bool const inside = row >= 1 && row <= edge && column >= 1 && column <= edge;
                bool const match = inside || (row == 0 && column == 4);
                for (float const v : match ? std::vector<float>{1, 2, 3} : std::vector<float>{3, 2, 1})
                    values.push_back(v);
                block.push_back(inside ? 1.0f : 0.0f);
            }
        data::Cube const cube(std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{500, 550, 600}),
                              hspex_test::array_of<float>(values, 5, 3, kind));
        // Swapped labels make a match 0 and everything else 1. A clean-up that took the larger
        // label for the match would then work on the background in place of the small area.
        for (bool const swapped : {false, true}) {
            SCOPED_TRACE(std::string(size) + (swapped ? ", match label below the no-match label" : ""));
            std::string const labels =
                swapped ? "match_label=\"0\" nomatch_label=\"1\"" : "match_label=\"1\" nomatch_label=\"0\"";
            built_correlator const node(
                correlation("method=\"spectral_angle\" threshold_ref=\"t8\" spectrum_ref=\"r\" " + labels +
                            " ref_min=\"w500\" ref_max=\"w600\" min_result_size=\"" + size + "\""));
            std::vector<float> expected = block;
            if (swapped)
                for (float& label : expected) label = 1 - label;
            EXPECT_EQ(labels_of(node, cube), expected);
        }
    }
}

// A pixel equal to the reference: its cosine may round above 1, clamped back to an angle of 0.
void expect_a_pixel_identical_to_the_reference_matched(int32_t kind) {
    // The squares sum to 1 + 1 + 16 = 18, but the rounded square root need not multiply back to
    // exactly 18. The arc cosine of more than 1 is NaN, which satisfies no ordered comparison, so
    // without the clamp a perfect match could be labelled 0.
    data::Cube const cube(std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{500, 550, 600}),
                          hspex_test::array_of<float>({1, 1, 4}, 1, 3, kind));
    test::built_node<float> const node(
        correlation("method=\"spectral_angle\" threshold_ref=\"t\" spectrum_ref=\"ref\" match_label=\"1\" "
                    "nomatch_label=\"0\" ref_min=\"w500\" ref_max=\"w600\""),
        std::string(correlator_inputs) + R"(<input id="ref" type="spectrum">1;1;4</input>)");
    EXPECT_EQ(hspex_test::values_of<float>(*node.node->evaluate(&cube, true)->get_gendata()), std::vector<float>{1});
}

void expect_everything_of_the_correlator(int32_t kind) {
    expect_the_labels(kind);
    expect_a_pixel_identical_to_the_reference_matched(kind);
    expect_the_invalid_selection_warned_each_pass(kind);
    expect_small_areas_cleaned_up(kind);
}

TEST(correlator_node, labels_on_the_gpu_path_where_plugins_compute_there) {
    // Without this check the test could pass on the CPU and say nothing about the GPU path.
    ASSERT_TRUE(userpluginsUseCUDA());
    expect_everything_of_the_correlator(hspex_test::optimised_memory);
}

TEST(correlator_node, labels_the_same_on_the_cpu) {
    // The forced property sits in a shared settings object, so the CPU run gets a process of its
    // own and leaves the other tests on the GPU path. It is set before that process first asks
    // about CUDA.
    HSPEX_IN_FRESH_PROCESS({
        common::settings_file::instance("").force_property("userplugins_computation_target_device", "cpu");
        ASSERT_FALSE(userpluginsUseCUDA());
        expect_everything_of_the_correlator(hspex_test::host_memory);
    });
}

TEST(correlator_node, logs_that_pearson_and_euclidean_have_no_gpu_path) {
    ASSERT_TRUE(userpluginsUseCUDA());
    auto const cube = three_pixels(hspex_test::optimised_memory);
    for (char const* method : {"pearson", "euclidean"}) {
        built_correlator const node(usual(method, "t9"));
        hspex_test::scoped_capture capture;
        EXPECT_EQ(labels_of(node, cube), (std::vector<float>{1, 0, method == std::string("pearson") ? 1.0f : 0.0f}));
        // The whole log is compared, not just its warnings: one pass gives exactly one info entry,
        // whose text carries the node's own description.
        EXPECT_EQ(capture.entries(),
                  (std::vector<capturing_sink::entry>{{common::level::info,
                                                       "Userplugin Operator '" + node.node->to_string() +
                                                           "' not implemented on GPU, using CPU fallback!",
                                                       "hspex_libs"}}));
    }
}

TEST(correlator_node, refuses_a_reference_shorter_than_the_selected_bands_and_labels_no_band_as_no_match) {
    auto const cube = three_pixels(hspex_test::optimised_memory);
    for (char const* reference : {"short", "empty"}) {
        SCOPED_TRACE(reference);
        // Building the node succeeds even with too few values, since the number needed depends on
        // the cube's bands. Three bands are selected here, against two values and none, and the
        // evaluation refuses.
        built_correlator const node(usual("spectral_angle", "t8", reference));
        expect_refused<common::exception_invalid_value>(
            [&] { labels_of(node, cube); },
            "Userplugin correlation reference has fewer values than the selected bands.");
    }
    // 520 … 540 nm lies between the bands 500 and 550.
    test::built_node<float> between(
        usual("pearson", "t9", "r", "ref_min=\"lo\" ref_max=\"hi\""),
        std::string(correlator_inputs) +
            R"(<input id="lo" type="wavelength">520</input><input id="hi" type="wavelength">540</input>)");
    // With no band selected there is nothing to correlate, yet this is neither refused nor a
    // match.
    EXPECT_EQ(hspex_test::values_of<float>(*between.node->evaluate(&cube, true)->get_gendata()),
              (std::vector<float>{0, 0, 0}));
}

// Pearson matches where the coefficient is at least the threshold: with -1 every pixel whose coefficient exists,
// but not a flat spectrum, whose coefficient is NaN.
TEST(correlator_node, pearson_never_matches_a_flat_spectrum) {
    data::Cube const cube(std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{500, 550, 600}),
                          hspex_test::array_of<float>({3, 2, 1, 2, 2, 2}, 1, 3, hspex_test::optimised_memory));
    // [3, 2, 1] falls where the reference rises, so its coefficient is -1 and just reaches the
    // threshold. [2, 2, 2] has no spread, which makes the quotient 0 / 0, and NaN compares false
    // even with the lowest threshold.
    EXPECT_EQ(labels_of(built_correlator(usual("pearson", "tneg")), cube), (std::vector<float>{1, 0}));
}

TEST(correlator_node, reads_its_element_and_writes_its_text) {
    built_correlator const node(
        correlation("method=\"spectral_angle\" threshold_ref=\"t\" spectrum_ref=\"r\" match_label=\"1\" "
                    "nomatch_label=\"0\" ref_min=\"w450\" ref_max=\"w700\""));
    EXPECT_EQ(node.node->to_string(),
              "Correlator (cutoff angle=0.100000 Wavelengths from=450 to=700 match label=1.000000 no match "
              "label=0.000000 minimum detection size=1)");
    // The method name is read without regard to case. Labels end up as whole numbers from 0
    // upwards: 2.7 is cut to 2 and -1 becomes 0. Bounds that are not given show as -1.
    EXPECT_EQ(built_correlator(correlation("method=\"Spectral_Angle\" threshold_ref=\"t\" spectrum_ref=\"r\" "
                                           "match_label=\"2.7\" nomatch_label=\"-1\" min_result_size=\"k2\""))
                  .node->to_string(),
              "Correlator (cutoff angle=0.100000 Wavelengths from=-1 to=-1 match label=2.000000 no match "
              "label=0.000000 minimum detection size=2)");
}

TEST(correlator_node, reads_spectrum_texts_item_by_item) {
    struct spectrum_case {
        char const* text;
        std::vector<float> values;
    };
    // An empty item or one that is no number counts as 0, but a last separator adds no item:
    // `1;2.5;;4` gives four values and `1;2;` gives two. A comma neither separates items nor marks
    // decimals, so `0,5` is read as 0. Numbers beyond the float range are limited to its largest
    // and lowest finite values.
    spectrum_case const cases[] = {{"1;2.5;;4", {1, 2.5f, 0, 4}},
                                   {"1;2;", {1, 2}},
                                   {" 3 ; x;", {3, 0}},
                                   {"0,5", {0}},
                                   {"1e40", {std::numeric_limits<float>::max()}},
                                   {"-1e999", {std::numeric_limits<float>::lowest()}},
                                   {"", {}}};
    for (auto const& each : cases) EXPECT_EQ(spectrum_of(each.text), each.values) << each.text;
}

TEST(correlator_node, refuses_missing_and_mistyped_attributes_in_order) {
    std::string const rest = "threshold_ref=\"t\" spectrum_ref=\"r\" match_label=\"1\" nomatch_label=\"0\"";
    struct refusal_case {
        std::string attributes;
        std::string message;
    };
    std::string const linked = "Error while parsing user plug-in Correlator, input linked to '";
    // The second case lacks both `method` and `spectrum_ref` and must name `method`, which fixes
    // the order of these checks. Unknown ids are reported differently: a `threshold_ref` that
    // names nothing counts as the wrong type, while such a `spectrum_ref` gives the general XML
    // message.
    refusal_case const cases[] = {
        {rest, "Error while parsing user plug-in Correlator, missing attribute 'method'."},
        {"threshold_ref=\"t\" match_label=\"1\" nomatch_label=\"0\"",
         "Error while parsing user plug-in Correlator, missing attribute 'method'."},
        {"method=\"cosine\" " + rest,
         "Error while parsing user plug-in Correlator, attribute 'method' has unknown value!\nMust be any of: "
         "'spectral_angle', 'pearson', 'euclidean'."},
        {"method=\"pearson\" threshold_ref=\"t\" match_label=\"1\" nomatch_label=\"0\"",
         "Error while parsing user plug-in Correlator, missing attribute 'spectrum_ref'."},
        {"method=\"pearson\" spectrum_ref=\"r\" match_label=\"1\" nomatch_label=\"0\"",
         "Error while parsing user plug-in Correlator, missing attribute 'threshold_ref'."},
        {"method=\"pearson\" threshold_ref=\"t\" spectrum_ref=\"r\" nomatch_label=\"0\"",
         "Error while parsing user plug-in Correlator, missing attribute 'match_label'."},
        {"method=\"pearson\" threshold_ref=\"t\" spectrum_ref=\"r\" match_label=\"0\"",
         "Error while parsing user plug-in Correlator, missing attribute 'nomatch_label'."},
        {"method=\"pearson\" threshold_ref=\"nothing\" spectrum_ref=\"r\" match_label=\"1\" nomatch_label=\"0\"",
         linked + "threshold_ref' must be of type 'scalar'."},
        {"method=\"pearson\" threshold_ref=\"t\" spectrum_ref=\"t\" match_label=\"1\" nomatch_label=\"0\"",
         linked + "spectrum_ref' must be of type 'spectrum'."},
        {"method=\"pearson\" ref_min=\"er\" " + rest, linked + "ref_min' must be of type 'wavelength'."},
        {"method=\"pearson\" ref_max=\"t\" " + rest, linked + "ref_max' must be of type 'wavelength'."},
        {"method=\"pearson\" min_result_size=\"w500\" " + rest, linked + "min_result_size' must be of type 'scalar'."},
        {"method=\"pearson\" threshold_ref=\"t\" spectrum_ref=\"nothing\" match_label=\"1\" nomatch_label=\"0\"",
         "Error while parsing user plug-in, invalid XML data."},
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.attributes);
        // The refusal comes while the node is constructed, before it sees a cube.
        expect_refused<common::exception_xml_error>([&] { built_correlator(correlation(each.attributes)); },
                                                    each.message);
    }
}

}  // namespace
}  // namespace vexlar::userplugin
