/*
 * Builds single calculation elements through expression_factory and checks what the resulting
 * nodes evaluate to, how they print and which elements are refused. built_leaf parses the text and
 * keeps the node together with its document and storage; the tests then evaluate the node on a
 * small two-channel cube, or let refusal_of turn the thrown XML error into its message id. Value
 * nodes run for four cube types, the other tests with the default uint16_t.
 */
#include "vexlar/userplugin/expression_factory.hpp"

#include "vexlar/common/exceptions.hpp"

#include "hspex_test/arrays.hpp"
#include "hspex_test/capturing_sink.hpp"

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::userplugin {
namespace {

using common::level;
using hspex_test::capturing_sink;

// One calculation element, parsed from its text, and the node the factory builds from it.
template <class T = uint16_t>
struct built_leaf {
    explicit built_leaf(std::string const& element) {
        document.load_string(element.c_str());
        node = expression_factory<float, T>(document.child("configuration"), document.first_child(), storage);
    }
    pugi::xml_document document;
    // Declared before node, so that document and storage are destroyed after it.
    typename expression_interface<float, T>::storage_type storage;
    std::unique_ptr<expression_interface<float, T>> node;
};

data::Cube cube_with_bit_depth(uint16_t bit_depth) {
    return data::Cube(std::make_shared<std::vector<uint32_t>>(std::vector<uint32_t>{500, 600}),
                      hspex_test::array_of<float>({1, 2, 3, 4}, 1, 2), 2, bit_depth);
}

template <class Result>
float single_value(Result const& result) {
    // A non-fatal check: the first element is read even when the length is wrong. The cast to
    // float matches the result type that built_leaf fixes for its nodes.
    EXPECT_EQ(result->length(), 1U);
    return static_cast<float const*>(result->get_const_anonymous())[0];
}

template <class T>
class leaf_nodes_of_every_cube_type : public ::testing::Test {};
using cube_types = ::testing::Types<uint8_t, uint16_t, uint32_t, float>;
TYPED_TEST_SUITE(leaf_nodes_of_every_cube_type, cube_types);

TYPED_TEST(leaf_nodes_of_every_cube_type, a_value_reads_its_text_as_a_float) {
    struct value_case {
        char const* element;
        float value;
        char const* text;
    };
    float const infinity = std::numeric_limits<float>::infinity();
    // Comparisons are exact. 1e40 lies beyond the largest float, about 3.4e38, and so becomes
    // infinity instead of an error; an element without text counts as 0.
    value_case const cases[] = {{"<value>2.5</value>", 2.5F, "2.500000"},
                                {"<value>-1E3</value>", -1000.0F, "-1000.000000"},
                                {"<value>1e40</value>", infinity, "inf"},
                                {"<value>-1e40</value>", -infinity, "-inf"},
                                {"<value/>", 0.0F, "0.000000"}};
    auto const cube = cube_with_bit_depth(16);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.element);
        built_leaf<TypeParam> value(c.element);
        EXPECT_EQ(value.node->to_string(), c.text);
        auto const first = value.node->evaluate(&cube, true);
        EXPECT_EQ(single_value(first), c.value);
        // Invalidation followed by a format change makes an operator node replace its result
        // object; a value node has to hand back the same one.
        value.node->invalidateBuffers();
        EXPECT_EQ(value.node->evaluate(&cube, true), first);  // never reallocated
    }
}

TEST(automatic_values, follow_the_cube_of_each_pass_or_nature) {
    built_leaf rangemax("<rangemax/>");
    built_leaf eu("<Eu/>");
    built_leaf ref100("<Ref100/>");
    auto const twelve_bits = cube_with_bit_depth(12);
    auto const sixteen_bits = cube_with_bit_depth(16);
    auto const first = rangemax.node->evaluate(&twelve_bits, true);
    // Read before the second pass, which writes into the same object: 2^12 - 1 = 4095 now, 2^16 -
    // 1 = 65535 afterwards.
    EXPECT_EQ(single_value(first), 4095.0F);
    rangemax.node->invalidateBuffers();
    auto const second = rangemax.node->evaluate(&sixteen_bits, false);
    EXPECT_EQ(second, first);
    EXPECT_EQ(single_value(second), 65535.0F);
    // The literal is the exact decimal expansion of the float nearest to e, so equality needs no
    // tolerance.
    EXPECT_EQ(single_value(eu.node->evaluate(&twelve_bits, true)), 2.71828174591064453125F);
    EXPECT_EQ(single_value(ref100.node->evaluate(&twelve_bits, true)), 10000.0F);
    EXPECT_EQ(rangemax.node->to_string(), "RangeMax");
    EXPECT_EQ(eu.node->to_string(), "Eu");
    EXPECT_EQ(ref100.node->to_string(), "Ref100");
}

TEST(cube_node, gives_a_new_result_over_the_cube_on_every_call) {
    built_leaf cube_node("<cube/>");
    auto const cube = cube_with_bit_depth(16);
    auto const first = cube_node.node->evaluate(&cube, true);
    auto const second = cube_node.node->evaluate(&cube, false);
    // There is no invalidation in between, so a caching node would return first again. As first is
    // still held, the second result cannot reuse its address.
    EXPECT_NE(second, first);
    // Compares pointers: the result refers to the cube's own array.
    EXPECT_EQ(second->get_gendata(), cube.data);
    EXPECT_EQ(second->get_wavelengths(), *cube.wavelengths);
    EXPECT_EQ(cube_node.node->to_string(), "input cube");
}

// Returns the message id of the XML error, or "built_leaf" when construction succeeds, which
// equals no expected message and so fails the caller's check. Other exception types pass through.
std::string refusal_of(std::string const& element) {
    try {
        built_leaf refused(element);
    } catch (common::exception_xml_error const& error) {
        return get_msgid(error.message);
    }
    return "built_leaf";
}

TEST(expression_factory, refuses_names_in_another_letter_case_and_an_empty_position) {
    // gray is an output element, not a calculation, and the empty text leaves the document without
    // a first child, so the factory receives a null node.
    for (char const* element : {"<Rangemax/>", "<eu/>", "<ref100/>", "<Value>1</Value>", "<gray/>", ""}) {
        SCOPED_TRACE(element);
        EXPECT_EQ(refusal_of(element), "Error while parsing user plug-in, invalid XML data.");
    }
}

TEST(expression_factory, refuses_a_classifier_after_both_warnings_whatever_its_engine) {
    for (char const* element : {"<classifier/>", "<classifier engine=\"svm\"/>"}) {
        SCOPED_TRACE(element);
        hspex_test::scoped_capture capture;
        EXPECT_EQ(refusal_of(element), "Unknown classification engine.");
        // The whole list is compared, so order counts and one extra entry fails the test.
        EXPECT_EQ(capture.entries(), (std::vector<capturing_sink::entry>{
                                         {level::warning, "USERPLUGIN_USE_CLASSIFIER_A disabled", "hspex_libs"},
                                         {level::warning, "USERPLUGIN_USE_CLASSIFIER_B disabled", "hspex_libs"}}));
    }
}

}  // namespace
}  // namespace vexlar::userplugin
