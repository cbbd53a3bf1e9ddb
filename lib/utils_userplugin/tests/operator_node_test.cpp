// The arithmetic node and the evaluation frame it shares with the other computing nodes.
#include "vexlar/userplugin/operator_node.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/common/translate.hpp"
#include "vexlar/userplugin/computation_target.hpp"
#include "vexlar/userplugin/expression_factory.hpp"

#include "built_node.hpp"
#include "hspex_test/arrays.hpp"
#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::userplugin {
namespace {

using common::level;
using hspex_test::capturing_sink;
using hspex_test::values_of;
using wavelength_list = std::vector<uint32_t>;
using node_t = expression_interface<float, uint16_t>;

// Inputs: band "b" at 550 nm, spectra "s3" (three values) and "s2" (two).
constexpr char const* operator_inputs = R"(<input id="b" type="wavelength">550</input>
    <input id="s3" type="spectrum">1;2;3</input><input id="s2" type="spectrum">1;2</input>)";

// One calculation element under a configuration holding `operator_inputs`.
struct built_operator : test::built_node<> {
    explicit built_operator(std::string const& element) : built_node(element, operator_inputs) {}
};

// The operands are raw XML, so calls can be nested to build an operator inside an operator.
std::string op(std::string const& type, std::string const& operands) {
    return "<operator type=\"" + type + "\">" + operands + "</operator>";
}

// 2 × 2 pixels of three channels at 500, 550 and 600 nm, element (p, c) = 10c + p + offset.
data::Cube operator_cube(float offset = 0, int32_t kind = hspex_test::host_memory) {
    auto array = data::GenericData<float>::create(2, 2, 3, {kind, true, {}, false});
    // Channels vary fastest, then pixels. Pixel 3, channel 2 is at index 3 * 3 + 2 = 11 and holds
    // 10 * 2 + 3 = 23 before the offset.
    for (uint64_t p = 0; p < 4; ++p)
        for (uint64_t c = 0; c < 3; ++c) array->get_data()[p * 3 + c] = static_cast<float>(10 * c + p) + offset;
    return data::Cube(std::make_shared<wavelength_list>(wavelength_list{500, 550, 600}), array);
}

// Walks pixels and channels in the same order as operator_cube, so the two line up index by index.
// The element passed to f is the one without offset. As f is a plain function pointer, the lambdas
// given here cannot capture.
std::vector<float> cube_values(float (*f)(float element, uint64_t p, uint64_t c)) {
    std::vector<float> values;
    for (uint64_t p = 0; p < 4; ++p)
        for (uint64_t c = 0; c < 3; ++c) values.push_back(f(static_cast<float>(10 * c + p), p, c));
    return values;
}

struct broadcast_case {
    char const* element;
    std::vector<float> values;
    std::vector<uint64_t> extents;
    wavelength_list wavelengths;
    // Whether a GPU run is expected to log a fallback warning for this case; values, extents and
    // wavelengths have to be the same on both paths.
    bool gpu_refuses;
};

std::vector<broadcast_case> broadcast_cases() {
    // In the first case operand 2 is the one to expand. In the second, band b is channel 1 with
    // values 10 to 13, so 10 - b gives 0 to -3. In the third, both operands expand: the spectrum
    // over the pixels and the band over the channels, from 1 - 10 = -9 at the first element to 3 -
    // 13 = -10 at the last. The two cases marked as refused by the GPU are those in which operand
    // 1 has to expand.
    return {
        {"<cube/><value>2</value>",
         cube_values([](float e, uint64_t, uint64_t) { return e - 2; }),
         {2, 2, 3},
         {500, 550, 600},
         false},
        {"<value>10</value><variable ref=\"b\"/>", {0, -1, -2, -3}, {2, 2, 1}, {550}, true},
        {"<variable ref=\"s3\"/><variable ref=\"b\"/>",
         cube_values([](float, uint64_t p, uint64_t c) { return static_cast<float>(c + 1) - (10.0F + p); }),
         {2, 2, 3},
         {1, 2, 3},
         true},
    };
}

// Every broadcast case of subtract through whichever path the process takes, and whether one went to the CPU
// after the GPU refused.
void expect_the_broadcast_results(bool gpu) {
    userpluginsUseCUDA();  // its one announcement comes before the capture
    for (auto const& c : broadcast_cases()) {
        SCOPED_TRACE(c.element);
        built_operator subtract(op("subtract", c.element));
        auto const cube = operator_cube(0, hspex_test::optimised_memory);
        // Started after the node and the cube exist, so that only entries logged by evaluate are
        // compared.
        hspex_test::scoped_capture capture;
        auto const result = subtract.node->evaluate(&cube, true);
        EXPECT_EQ(values_of<float>(*result->get_gendata()), c.values);
        EXPECT_EQ(std::vector<uint64_t>(result->size(), result->size() + 3), c.extents);
        EXPECT_EQ(result->get_wavelengths(), c.wavelengths);
        // Stays empty on the CPU path, where even the cases the GPU refuses have to run without a
        // log entry.
        std::vector<capturing_sink::entry> expected;
        if (gpu && c.gpu_refuses)
            expected.push_back(
                {level::warning,
                 "Userplugin Operator '" + subtract.node->to_string() + "' failed to run on GPU, using CPU fallback!",
                 "hspex_libs"});
        EXPECT_EQ(capture.entries(), expected);
    }
}

TEST(operator_node, broadcasts_the_smaller_operand_on_the_gpu_where_it_can_and_else_on_the_cpu) {
    // Relies on this process computing plug-ins on the GPU. On the CPU path no warning would be
    // logged, and the second and third cases would fail.
    expect_the_broadcast_results(true);
}

TEST(operator_node, broadcasts_the_smaller_operand_on_the_cpu_when_plugins_compute_there) {
    // The target has to be set before this process first calls userpluginsUseCUDA, and a process
    // of its own also keeps the forced property away from the other tests.
    HSPEX_IN_FRESH_PROCESS({
        common::settings_file::instance("").force_property("userplugins_computation_target_device", "cpu");
        expect_the_broadcast_results(false);
    });
}

TEST(operator_node, computes_each_operation_as_operand_1_op_operand_2) {
    struct operation_case {
        char const* type;
        char const* operands;
        float value;
    };
    // Swapped operands would show in four of the six cases: 2 - 6 = -4, 2 / 6, 2^6 = 64 and the
    // logarithm of 2 to base 8, which is 1/3. For the logarithm, operand 1 is the argument and
    // operand 2 the base.
    operation_case const cases[] = {
        {"add", "<value>6</value><value>2</value>", 8},       {"subtract", "<value>6</value><value>2</value>", 4},
        {"multiply", "<value>6</value><value>2</value>", 12}, {"divide", "<value>6</value><value>2</value>", 3},
        {"power", "<value>6</value><value>2</value>", 36},    {"logarithm", "<value>8</value><value>2</value>", 3}};
    auto const cube = operator_cube();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.type);
        built_operator node(op(c.type, c.operands));
        // Neither operand depends on the cube's extents, so the result stays a single element
        // although the cube has 2 × 2 × 3.
        EXPECT_EQ(values_of<float>(*node.node->evaluate(&cube, true)->get_gendata()), std::vector<float>{c.value});
    }
}

TEST(operator_node, takes_the_wavelengths_of_the_operand_with_more_and_of_operand_2_on_a_tie) {
    auto const cube = operator_cube();
    built_operator first_more(op("add", "<cube/><value>1</value>"));
    EXPECT_EQ(first_more.node->evaluate(&cube, true)->get_wavelengths(), (wavelength_list{500, 550, 600}));
    // Both operands have three channels. The result carries the spectrum's own 1, 2, 3, not the
    // cube's 500, 550, 600.
    built_operator tie(op("add", "<cube/><variable ref=\"s3\"/>"));
    EXPECT_EQ(tie.node->evaluate(&cube, true)->get_wavelengths(), (wavelength_list{1, 2, 3}));
}

TEST(operator_node, refuses_extents_that_differ_above_1_at_the_format_change) {
    auto const cube = operator_cube();
    // Three channels against two: neither is 1, so neither can be expanded. Building the node
    // succeeds, and the refusal comes from evaluate, once the extents are known.
    built_operator node(op("add", "<cube/><variable ref=\"s2\"/>"));
    try {
        node.node->evaluate(&cube, true);
        FAIL() << "no refusal";
    } catch (common::exception_invalid_value const& error) {
        EXPECT_EQ(get_msgid(error.message), "Userplugin operand has invalid dimension size.");
    }
}

// 10 × 10 pixels of `channels` channels from 500 nm in steps of 50, every element `value`.
data::Cube frame_of(uint64_t channels, float value = 1) {
    wavelength_list wavelengths;
    // Five channels, for example, run from 500 to 700 nm. Band b at 550 nm exists from two
    // channels upwards.
    for (uint64_t c = 0; c < channels; ++c) wavelengths.push_back(static_cast<uint32_t>(500 + 50 * c));
    return data::Cube(std::make_shared<wavelength_list>(std::move(wavelengths)),
                      hspex_test::array_of<float>(std::vector<float>(100 * channels, value), 10, channels));
}

TEST(operator_node, refuses_frames_of_other_channels_and_keeps_its_previous_result) {
    // The cube against a one-band frame plus a three-value spectrum, 10 × 10 × 3.
    built_operator node(op("add", "<cube/>" + op("add", "<variable ref=\"b\"/><variable ref=\"s3\"/>")));
    auto const three = frame_of(3);
    auto const five = frame_of(5);
    auto const first = node.node->evaluate(&three, true);
    // With every cube element 1, this is 1 + (1 + 1): cube, band b and the first spectrum value.
    EXPECT_EQ(values_of<float>(*first->get_gendata())[0], 3);
    node.node->invalidateBuffers();
    try {
        // The inner sum keeps three channels whatever the cube has, because the band gives one and
        // the spectrum three. The outer node therefore meets 5 against 3.
        node.node->evaluate(&five, true);
        FAIL() << "10 × 10 × 5 against 10 × 10 × 3";
    } catch (common::exception_invalid_value const& error) {
        EXPECT_EQ(get_msgid(error.message), "Userplugin operand has invalid dimension size.");
    }
    // Still dirty, it computes again without an invalidation, into the result it kept.
    auto const twos = frame_of(3, 2);
    EXPECT_EQ(node.node->evaluate(&twos, false), first);
    // 4, not 5: the inner sum finished during the refused pass and is clean, so it still returns 1
    // + 1 = 2 from the five-channel frame. Only the outer node computes again, adding the new
    // cube's 2.
    EXPECT_EQ(values_of<float>(*first->get_gendata())[0], 4);
}

TEST(operator_node, writes_its_operation_with_both_operands_and_refuses_other_types) {
    struct text_case {
        char const* type;
        char const* text;
    };
    // The band prints as its wavelength and not as its id "b". The logarithm puts operand 2, the
    // base, first.
    text_case const cases[] = {
        {"add", "( CUBE(550.000000 nm) + 2.000000 )"},    {"subtract", "( CUBE(550.000000 nm) - 2.000000 )"},
        {"divide", "( CUBE(550.000000 nm) / 2.000000 )"}, {"multiply", "( CUBE(550.000000 nm) * 2.000000 )"},
        {"power", "CUBE(550.000000 nm) ^( 2.000000 )"},   {"logarithm", "log_{ 2.000000 }( CUBE(550.000000 nm) )"}};
    for (auto const& c : cases) {
        // The third operand, 7, appears in none of the expected texts: the node takes the first
        // two and ignores what follows.
        built_operator node(op(c.type, "<variable ref=\"b\"/><value>2</value><value>7</value>"));
        EXPECT_EQ(node.node->to_string(), c.text);
    }
    // One type in another letter case and one operator with no type attribute. Both are refused
    // while the node is being built, before any evaluation.
    for (std::string const& element : {op("Add", "<value>1</value><value>2</value>"),
                                       std::string("<operator><value>1</value><value>2</value></operator>")}) {
        SCOPED_TRACE(element);
        try {
            built_operator refused(element);
            FAIL() << "built_operator";
        } catch (common::exception_xml_error const& error) {
            EXPECT_EQ(get_msgid(error.message), "Error while parsing user plug-in, invalid XML data for operator.");
        }
    }
}

TEST(evaluation_frame, computes_once_per_pass_and_keeps_its_result_while_the_format_holds) {
    built_operator node(op("add", "<cube/><value>1</value>"));
    auto const first_cube = operator_cube();
    auto const second_cube = operator_cube(100);
    // A first pass without a format change still builds the result.
    auto const first = node.node->evaluate(&first_cube, false);
    // A copy, needed because the next pass of the same format overwrites the object that first
    // points to.
    auto const first_values = values_of<float>(*first->get_gendata());
    EXPECT_EQ(first_values, cube_values([](float e, uint64_t, uint64_t) { return e + 1; }));
    // Asked again within the pass, it reads no operand: the other cube changes nothing.
    EXPECT_EQ(node.node->evaluate(&second_cube, false), first);
    EXPECT_EQ(values_of<float>(*first->get_gendata()), first_values);
    // The next pass of the same format overwrites the same object.
    node.node->invalidateBuffers();
    EXPECT_EQ(node.node->evaluate(&second_cube, false), first);
    EXPECT_EQ(values_of<float>(*first->get_gendata()),
              cube_values([](float e, uint64_t, uint64_t) { return e + 101; }));
    // A format change makes a new object; the old one keeps its values for whoever holds it.
    node.node->invalidateBuffers();
    // Back to the cube without offset, so the new object has to repeat the values of the very
    // first pass.
    auto const changed = node.node->evaluate(&first_cube, true);
    EXPECT_NE(changed, first);
    EXPECT_EQ(values_of<float>(*changed->get_gendata()), first_values);
    // The value from the second pass, 0 + 100 + 1, untouched by the third.
    EXPECT_EQ(values_of<float>(*first->get_gendata())[0], 101);
}

}  // namespace
}  // namespace vexlar::userplugin
