// The threshold, count and accumulate nodes, on the GPU path of the host back end and on the CPU.
#include "vexlar/userplugin/single_operand_nodes.hpp"

#include "special_floats.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/userplugin/computation_target.hpp"
#include "vexlar/userplugin/expression_factory.hpp"

#include "built_node.hpp"
#include "hspex_test/arrays.hpp"
#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::userplugin {
namespace {

using test::float_nan;

using common::level;
using hspex_test::capturing_sink;
using hspex_test::values_of;
using node_t = expression_interface<float, uint16_t>;

// One calculation element under a configuration with the band input "w" at 500 nm.
struct built_single_operand : test::built_node<> {
    // Throws from the constructor on a malformed element. The one input "w" is what `band` below
    // refers to.
    explicit built_single_operand(std::string const& element)
        : built_node(element, R"(<input id="w" type="wavelength">500</input>)") {}
};

// 2 × 2 pixels of `channels` channels from 500 nm in steps of 10, filled with `values` pixel by pixel.
data::Cube single_operand_cube(std::vector<float> const& values, uint64_t channels = 1) {
    // `values` must hold 4 × `channels` numbers: the copy below writes as many as it is given,
    // without a look at the size of the array.
    auto array = data::GenericData<float>::create(2, 2, channels, {hspex_test::optimised_memory, true, {}, false});
    std::ranges::copy(values, array->get_data());
    std::vector<uint32_t> wavelengths;
    for (uint64_t c = 0; c < channels; ++c) wavelengths.push_back(static_cast<uint32_t>(500 + 10 * c));
    return data::Cube(std::make_shared<std::vector<uint32_t>>(std::move(wavelengths)), array);
}

// An operand of one channel, the band at 500 nm, whereas `<cube/>` passes on all channels.
constexpr char const* band = "<variable ref=\"w\"/>";

// Builds a new node for each call, so no buffer or pending invalidation carries over from one case
// to the next.
std::vector<float> evaluated(std::string const& element, data::Cube const& cube) {
    built_single_operand node(element);
    return values_of<float>(*node.node->evaluate(&cube, true)->get_gendata());
}

void expect_same(std::vector<float> const& actual, std::vector<float> const& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    // NaN is unequal to itself, so an expected NaN needs its own check. All other values are
    // compared exactly, without a tolerance.
    for (std::size_t i = 0; i < actual.size(); ++i)
        if (std::isnan(expected[i]))
            EXPECT_TRUE(std::isnan(actual[i])) << i;
        else
            EXPECT_EQ(actual[i], expected[i]) << i;
}

// `cube` is the band at 500 nm, one value for each of the four pixels. `result` has four values
// for a threshold and a single one for count and accumulate.
struct value_case {
    std::string element;
    std::vector<float> cube;
    std::vector<float> result;
};

// The same results whichever path the process takes, and no fallback on the way.
void expect_the_results() {
    userpluginsUseCUDA();  // its one announcement comes before the capture
    std::string const b = band;
    // A value equal to the threshold passes neither way: 0.5 becomes the default in both the
    // high-pass and the low-pass case, as does NaN. Count accepts a small distance from its
    // target: 1e-6 and -5e-6 count as 0, 2e-5 does not, and 1.00001F, which as a float lies
    // slightly more than 1e-5 from 1, is not counted as 1. Accumulation methods are read without
    // regard to case.
    value_case const cases[] = {
        {"<threshold threshold=\"0.5\">" + b + "</threshold>", {0.2F, 0.5F, 0.7F, float_nan}, {0, 0, 0.7F, 0}},
        {"<threshold threshold=\"0.5\" lowpass=\"true\" defaultto=\"-1\">" + b + "</threshold>",
         {0.2F, 0.5F, 0.7F, float_nan},
         {0.2F, -1, -1, -1}},
        {"<count target=\"0\">" + b + "</count>", {0, 1e-6F, 2e-5F, -5e-6F}, {3}},
        {"<count target=\"1\">" + b + "</count>", {1.00001F, 2, float_nan, 0}, {0}},
        {"<count target=\"2\">" + b + "</count>", {2, 2, float_nan, 2}, {3}},
        {"<accumulate method=\"sum\">" + b + "</accumulate>", {1, 2, 3, 4}, {10}},
        {"<accumulate method=\"average\">" + b + "</accumulate>", {1, 2, 3, 4}, {2.5F}},
        {"<accumulate method=\"median\">" + b + "</accumulate>", {1, 2, 3, 4}, {2.5F}},
        {"<accumulate method=\"median\">" + b + "</accumulate>", {4, 8, 1, 9}, {6}},
        {"<accumulate method=\"SUM\">" + b + "</accumulate>", {1, 2, 3, 4}, {10}},
        {"<accumulate method=\"Median\">" + b + "</accumulate>", {4, 1, 3, 2}, {2.5F}},
        // NaN without sign sorts last, with sign first, on both paths.
        {"<accumulate method=\"median\">" + b + "</accumulate>", {float_nan, 1, 2, 3}, {2.5F}},
        {"<accumulate method=\"median\">" + b + "</accumulate>", {1, float_nan, 3, -float_nan}, {2}},
        {"<accumulate method=\"sum\">" + b + "</accumulate>", {1, float_nan, 3, 4}, {float_nan}},
    };
    // One capture spans all cases, so the single check after the loop covers every evaluation.
    hspex_test::scoped_capture capture;
    // With four values the median is the mean of the middle two: 4, 8, 1, 9 sorts to 1, 4, 8, 9
    // and gives 6. With 1, NaN, 3, -NaN the order is -NaN, 1, 3, NaN, which gives 2. A sum has no
    // such order to hide behind and turns into NaN.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.element);
        expect_same(evaluated(c.element, single_operand_cube(c.cube)), c.result);
    }
    EXPECT_EQ(capture.entries(), std::vector<capturing_sink::entry>{});
}

TEST(single_operand_nodes, threshold_count_and_accumulate_on_the_gpu_path) { expect_the_results(); }

TEST(single_operand_nodes, threshold_count_and_accumulate_on_the_cpu_without_a_gpu_call) {
    // The forced property would stay in force for the rest of the process, so the CPU run has one
    // to itself.
    HSPEX_IN_FRESH_PROCESS({
        common::settings_file::instance("").force_property("userplugins_computation_target_device", "cpu");
        expect_the_results();
    });
}

TEST(single_operand_nodes, a_threshold_of_several_channels_is_computed_on_the_cpu_after_the_device_refused) {
    // Asking for the target logs an announcement the first time; done here, it stays out of the
    // capture below.
    userpluginsUseCUDA();
    // Two channels per pixel: (1, 9), (2, 8), (3, 7), (4, 6).
    auto const cube = single_operand_cube({1, 9, 2, 8, 3, 7, 4, 6}, 2);
    built_single_operand node("<threshold threshold=\"5\"><cube/></threshold>");
    hspex_test::scoped_capture capture;
    // The four results follow the first four elements in memory, 1, 9, 2, 8, of which only 9 and 8
    // exceed 5.
    expect_same(values_of<float>(*node.node->evaluate(&cube, true)->get_gendata()), {0, 9, 0, 8});
    // The entry quotes the text of the node, so it also fixes the defaults of an element without
    // further attributes: high-pass, with 0 as the replacement.
    EXPECT_EQ(capture.entries(),
              (std::vector<capturing_sink::entry>{
                  {level::warning,
                   "Userplugin Operator 'highpass(input cube thd 5.000000 default_to 0.000000)' failed to run on GPU, "
                   "using CPU fallback!",
                   "hspex_libs"}}));
}

TEST(single_operand_nodes, a_threshold_refuses_an_operand_smaller_than_the_frame) {
    auto const cube = single_operand_cube({1, 2, 3, 4});
    // A constant is one element, while the frame has one per pixel of the 2 × 2 cube. The select
    // node accepts such a constant for its choices; this node does not stretch it.
    built_single_operand node("<threshold threshold=\"5\"><value>7</value></threshold>");
    try {
        // Building the node succeeds; the sizes are compared during evaluation, when the cube is
        // there.
        node.node->evaluate(&cube, true);
        FAIL() << "no refusal";
    } catch (common::exception_invalid_value const& error) {
        EXPECT_EQ(get_msgid(error.message), "Userplugin operand has invalid dimension size.");
    }
}

TEST(single_operand_nodes, a_threshold_takes_a_new_frame_at_a_format_change_count_and_accumulate_never) {
    auto const cube = single_operand_cube({1, 2, 3, 4});
    // The frame of a threshold follows the pixels of the cube, so it is made anew when the format
    // changes. Count and accumulate produce one value whatever the cube's size and can keep
    // theirs.
    for (std::string const& element : {"<threshold threshold=\"5\">" + std::string(band) + "</threshold>",
                                       "<count target=\"2\">" + std::string(band) + "</count>",
                                       "<accumulate method=\"sum\">" + std::string(band) + "</accumulate>"}) {
        SCOPED_TRACE(element);
        built_single_operand node(element);
        auto const first = node.node->evaluate(&cube, true);
        // Without this the node could hand back its frame simply because it had nothing to
        // compute.
        node.node->invalidateBuffers();
        EXPECT_EQ(node.node->evaluate(&cube, false), first);
        node.node->invalidateBuffers();
        // `first` still owns the old frame, so an equal pointer really means the same frame and
        // not a reused address.
        EXPECT_EQ(node.node->evaluate(&cube, true) == first, element.starts_with("<threshold") ? false : true);
    }
}

// A named result without elements, which no node of the engine gives.
class no_elements final : public Expression<float, uint16_t> {
public:
    // Zero by zero pixels with one channel: a valid frame whose element count is 0.
    no_elements()
        : Expression(std::make_shared<ExpressionData<float>>(
              data::GenericData<float>::create(0, 0, 1, {hspex_test::host_memory, true, {}, false}))) {}
    std::string to_string() const override { return "none"; }
    // Returns the empty frame made in the constructor, whatever the cube and the flag say, so the
    // node under test sees no elements.
    result_type evaluate(data::Cube const*, bool) const override { return buffer; }
};

void expect_no_elements_read() {
    struct empty_case {
        char const* element;
        float value;
    };
    // Count and sum of nothing are 0; median and average have no value to give and yield NaN.
    empty_case const cases[] = {
        {"<count target=\"0\"><variable ref=\"none\"/></count>", 0},
        {"<accumulate method=\"sum\"><variable ref=\"none\"/></accumulate>", 0},
        {"<accumulate method=\"median\"><variable ref=\"none\"/></accumulate>", float_nan},
        {"<accumulate method=\"average\"><variable ref=\"none\"/></accumulate>", float_nan},
    };
    // Needed as an argument for evaluate only. Its values 1 … 4 must not show up in a result,
    // since the sole operand is the empty one.
    auto const cube = single_operand_cube({1, 2, 3, 4});
    for (auto const& c : cases) {
        SCOPED_TRACE(c.element);
        // Assembled by hand, without the helper above, because the empty operand has to be placed
        // in the storage directly. The documents and the storage are declared before the node and
        // so outlive it.
        pugi::xml_document document, calculation;
        document.load_string("<configuration/>");
        calculation.load_string(c.element);
        node_t::storage_type storage;
        storage["none"] = std::make_shared<node_t::storage_element>();
        // The key is the name that `ref` looks up, so the variable element resolves to this
        // expression.
        storage["none"]->expression = std::make_unique<no_elements>();
        auto const node =
            expression_factory<float, uint16_t>(document.child("configuration"), calculation.first_child(), storage);
        // The expected vector has one element: even without input the node delivers a single
        // value.
        expect_same(values_of<float>(*node->evaluate(&cube, true)->get_gendata()), {c.value});
    }
}

TEST(single_operand_nodes, count_and_accumulate_of_no_elements_read_nothing_on_the_gpu_path) {
    expect_no_elements_read();
}

TEST(single_operand_nodes, count_and_accumulate_of_no_elements_read_nothing_on_the_cpu) {
    // Runs the same cases with the CPU as target, again in a separate process because the setting
    // is shared.
    HSPEX_IN_FRESH_PROCESS({
        common::settings_file::instance("").force_property("userplugins_computation_target_device", "cpu");
        expect_no_elements_read();
    });
}

TEST(single_operand_nodes, write_their_texts_and_refuse_bad_elements) {
    struct text_case {
        std::string element;
        char const* text;
    };
    std::string const b = band;
    // Numbers are printed with six decimals, and the operand prints its own text inside. `lowpass`
    // takes "1" as well as "true", and "AVERAGE" prints as avg, so the text does not echo the
    // attribute.
    text_case const texts[] = {
        {"<threshold threshold=\"0.5\">" + b + "</threshold>",
         "highpass(CUBE(500.000000 nm) thd 0.500000 default_to 0.000000)"},
        {"<threshold threshold=\"10\" lowpass=\"1\" defaultto=\"-1\">" + b + "</threshold>",
         "lowpass(CUBE(500.000000 nm) thd 10.000000 default_to -1.000000)"},
        {"<count target=\"0\">" + b + "</count>", "count(CUBE(500.000000 nm) == 0.000000)"},
        {"<accumulate method=\"sum\">" + b + "</accumulate>", "sum(CUBE(500.000000 nm))"},
        {"<accumulate method=\"median\">" + b + "</accumulate>", "median(CUBE(500.000000 nm))"},
        {"<accumulate method=\"AVERAGE\">" + b + "</accumulate>", "avg(CUBE(500.000000 nm))"},
    };
    for (auto const& c : texts) EXPECT_EQ(built_single_operand(c.element).node->to_string(), c.text);

    struct refusal_case {
        std::string element;
        char const* message;
    };
    // A threshold needs its attribute and exactly one operand; none and two are both refused. For
    // accumulate, an unknown method and a missing one end in different messages: the first names
    // the accumulation type, the second is the general XML error.
    refusal_case const refusals[] = {
        {"<threshold>" + b + "</threshold>", "Error while parsing user plug-in, operator Threshold, invalid XML data."},
        {"<threshold threshold=\"1\">" + b + b + "</threshold>",
         "Error while parsing user plug-in, operator Threshold, invalid XML data."},
        {"<threshold threshold=\"1\"/>", "Error while parsing user plug-in, operator Threshold, invalid XML data."},
        {"<count>" + b + "</count>", "Error while parsing user plug-in, invalid XML data."},
        {"<accumulate method=\"max\">" + b + "</accumulate>",
         "Error while parsing user plug-in, cannot determine 'accumulation_type', invalid XML data."},
        {"<accumulate>" + b + "</accumulate>", "xml error exception"},
    };
    for (auto const& c : refusals) {
        SCOPED_TRACE(c.element);
        try {
            built_single_operand refused(c.element);
            // Reached only when the element was accepted. An exception of another type passes the
            // handler below and fails the test as well.
            FAIL() << "built_single_operand";
        } catch (common::exception_xml_error const& error) {
            EXPECT_EQ(get_msgid(error.message), c.message);
        }
    }
}

}  // namespace
}  // namespace vexlar::userplugin
