// The select node on both paths: the GPU one while the library uses CUDA (the test program's host back end),
// the CPU one in a fresh process without a device.
#include "vexlar/userplugin/select_node.hpp"

#include "special_floats.hpp"

#include "built_node.hpp"
#include "display_fixture.hpp"

#include "vexlar/cuda/data/CudaSwitch.h"
#include "vexlar/userplugin/computation_target.hpp"

#include "hspex_test/fresh_process.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace vexlar::userplugin {
namespace {

using test::float_nan;

using test::expect_refused;

// Scalar "2" of 0.25, wavelength "w" at 500 nm, spectrum "s" of five values and "one" of one.
constexpr char const* select_inputs =
    R"(<input id="2" type="scalar">0.25</input><input id="w" type="wavelength">500</input>
    <input id="s" type="spectrum">7;8;9;10;11</input><input id="one" type="spectrum">3</input>)";

// Parses the element while constructing, so the refusal tests need only create one; the inputs
// above can be referred to by id.
struct built_select : test::built_node<float> {
    explicit built_select(std::string const& element) : built_node(element, select_inputs) {}
};

// The threshold is attribute text that may be a number or the id of an input. "2" is the id of a
// scalar input and therefore means 0.25, while "0.5" matches no id and is read as a number.
std::string select(std::string const& operands, std::string const& threshold = "0.5") {
    return "<select threshold=\"" + threshold + "\">" + operands + "</select>";
}

// NaN equal to NaN.
void expect_values(std::vector<float> const& actual, std::vector<float> const& expected) {
    // Leaves this helper on a length mismatch, before the loop could index past the shorter
    // vector.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i)
        EXPECT_TRUE(actual[i] == expected[i] || (std::isnan(actual[i]) && std::isnan(expected[i])))
            << "element " << i << ": " << actual[i] << " instead of " << expected[i];
}

// 2 × 2 pixels of `channels` bands from 500 nm in steps of 10; band 0 is [0.2, 0.5, 0.7, NaN], band k band 0
// plus k.
data::Cube condition_cube(uint64_t channels, int32_t kind) {
    // One value below the default threshold, one exactly on it, one above it and one that compares
    // false with everything.
    float const first[] = {0.2f, 0.5f, 0.7f, float_nan};
    std::vector<float> values;
    // Pixel by pixel, the bands of a pixel side by side: with five bands the first pixel is 0.2,
    // 1.2, 2.2, 3.2, 4.2.
    for (float const value : first)
        for (uint64_t k = 0; k < channels; ++k) values.push_back(value + static_cast<float>(k));
    auto wavelengths = std::make_shared<std::vector<uint32_t>>();
    for (uint64_t k = 0; k < channels; ++k) wavelengths->push_back(500 + 10 * static_cast<uint32_t>(k));
    return data::Cube(wavelengths, hspex_test::array_of<float>(values, 2, channels, kind));
}

void expect_the_choices(int32_t kind) {
    struct choice_case {
        char const* name;
        std::string element;
        uint64_t channels;
        std::vector<float> expected;
    };
    // A first operand at or below the threshold takes the second operand, anything else, NaN
    // included, the third: 0.2 and 0.5 give 1, 0.7 and NaN give 2. With images the choice is made
    // pixel by pixel: 0.2 + 10 = 10.2, but 0.7 · -1 = -0.7. Under the linked threshold 0.25 only
    // 0.2 still takes the second operand.
    choice_case const cases[] = {
        {"two values", select("<cube/><value>1</value><value>2</value>"), 1, {1, 1, 2, 2}},
        {"two images",
         select(R"(<cube/><operator type="add"><cube/><value>10</value></operator>
                                  <operator type="multiply"><cube/><value>-1</value></operator>)"),
         1,
         {10.2f, 10.5f, -0.7f, float_nan}},
        {"a spectrum gives its first value",
         select(R"(<variable ref="w"/><variable ref="s"/><value>2</value>)"),
         5,
         {7, 7, 2, 2}},
        {"a threshold linked to a scalar input",
         select("<cube/><value>1</value><value>2</value>", "2"),
         1,
         {1, 2, 2, 2}},
    };
    for (auto const& each : cases) {
        SCOPED_TRACE(each.name);
        built_select node(each.element);
        auto const cube = condition_cube(each.channels, kind);
        auto const result = node.node->evaluate(&cube, true);
        // One channel comes out even for the five-band cube, because the condition there is the
        // single band at 500 nm.
        EXPECT_EQ(std::vector<uint64_t>(result->size(), result->size() + 3), (std::vector<uint64_t>{2, 2, 1}));
        EXPECT_TRUE(result->get_wavelengths().empty());
        expect_values(hspex_test::values_of<float>(*result->get_gendata()), each.expected);
    }
}

// Operands 2 and 3 of more than one pixel on another grid than operand 1's.
void expect_other_grids_refused(int32_t kind) {
    // "one" as the first operand gives a grid of a single pixel, which a 2 × 2 image cannot match.
    // Both positions are tried, since each operand has to be checked; the plain value beside the
    // image is acceptable on any grid.
    for (std::string const operands :
         {R"(<variable ref="one"/><cube/><value>2</value>)", R"(<variable ref="one"/><value>2</value><cube/>)"}) {
        SCOPED_TRACE(operands);
        built_select node(select(operands));
        auto const cube = condition_cube(1, kind);
        // The refusal comes from evaluate and not from the constructor, because the size of the
        // cube operand is known only once a cube is passed.
        expect_refused<common::exception_invalid_value>([&] { node.node->evaluate(&cube, true); },
                                                        "Userplugin operand has invalid dimension size.");
    }
}

TEST(select_node, chooses_per_element_on_the_gpu_path) {
    // Guards the premise of the test: without CUDA in use the same numbers would come from the CPU
    // path and prove nothing about this one.
    ASSERT_TRUE(common::cudaUse(false));
    expect_the_choices(hspex_test::optimised_memory);
    expect_other_grids_refused(hspex_test::optimised_memory);
}

TEST(select_node, chooses_the_same_on_the_cpu_path) {
    // Taking the device away affects the whole process, so it happens in a separate one and before
    // the switch is first read there. The arrays are then plain host memory.
    HSPEX_IN_FRESH_PROCESS({
        test::without_device();
        ASSERT_FALSE(common::cudaUse(false));
        expect_the_choices(hspex_test::host_memory);
        expect_other_grids_refused(hspex_test::host_memory);
    });
}

// The library's CUDA switch decides, not the plug-ins' target: only the GPU path asks a host array for its stream.
TEST(select_node, computes_on_the_gpu_while_the_library_uses_cuda_with_plugins_set_to_the_cpu) {
    // The two switches are set against each other, plug-ins on the CPU and the library on CUDA.
    // The stream error on the host array shows that the GPU path was entered; the device array
    // then computes normally on the same node.
    HSPEX_IN_FRESH_PROCESS({
        common::settings_file::instance("").force_property("userplugins_computation_target_device", "cpu");
        ASSERT_FALSE(userpluginsUseCUDA());
        ASSERT_TRUE(common::cudaUse(false));
        built_select node(select("<cube/><value>1</value><value>2</value>"));
        auto const host_cube = condition_cube(1, hspex_test::host_memory);
        expect_refused<common::exception_implementation_error>([&] { node.node->evaluate(&host_cube, true); },
                                                               "MemoryHostTyped has no cuda stream to get!");
        auto const device_cube = condition_cube(1, hspex_test::optimised_memory);
        expect_values(hspex_test::values_of<float>(*node.node->evaluate(&device_cube, false)->get_gendata()),
                      {1, 1, 2, 2});
    });
}

TEST(select_node, raises_a_gpu_error_without_falling_back_to_the_cpu) {
    ASSERT_TRUE(common::cudaUse(false));
    built_select node(select("<cube/><value>1</value><value>2</value>"));
    // A host array is a simple way to make the GPU path throw: it has no stream to hand out. The
    // exception must reach the caller instead of being replaced by a CPU result.
    auto const cube = condition_cube(1, hspex_test::host_memory);
    expect_refused<common::exception_implementation_error>([&] { node.node->evaluate(&cube, true); },
                                                           "MemoryHostTyped has no cuda stream to get!");
    // Still dirty: the next pass computes.
    auto const device_cube = condition_cube(1, hspex_test::optimised_memory);
    // Passing false announces no format change, so these values can only come from the node still
    // knowing that it has to compute.
    expect_values(hspex_test::values_of<float>(*node.node->evaluate(&device_cube, false)->get_gendata()), {1, 1, 2, 2});
}

TEST(select_node, reads_its_threshold_and_refuses_malformed_elements) {
    // The printed 0.250000 shows that the attribute was resolved to the input with id 2 and not
    // read as the number 2.
    EXPECT_EQ(built_select(select("<cube/><value>1</value><value>2</value>", "2")).node->to_string(),
              "Select CUDA (threshold=0.250000)");
    EXPECT_EQ(built_select(select("<cube/><value>1</value><value>2</value>", "0.5")).node->to_string(),
              "Select CUDA (threshold=0.500000)");
    // An id that exists but belongs to a wavelength input is an error; it is not tried as a
    // number.
    expect_refused<common::exception_xml_error>(
        [] { built_select(select("<cube/><value>1</value><value>2</value>", "w")); },
        "Error while parsing user plug-in Select, input linked to 'threshold' must be of type 'scalar'.");
    // Exactly three operands are required, so one too few and one too many are both refused.
    for (std::string const operands :
         {"<cube/><value>1</value>", "<cube/><value>1</value><value>2</value><value>3</value>"}) {
        SCOPED_TRACE(operands);
        expect_refused<common::exception_xml_error>([&] { built_select(select(operands)); },
                                                    "Operator Select has wrong number of sub operands!");
    }
    // The threshold has no default.
    expect_refused<common::exception_xml_error>(
        [] { built_select("<select><cube/><value>1</value><value>2</value></select>"); },
        "Operand 'Select' is missing attribute 'threshold'!");
}

TEST(select_node, passes_invalidation_to_all_three_operands) {
    // The first cube gives 10.2, 10.5, 2, 2: two pixels from the sum, two from the constant.
    built_select node(select(R"(<cube/><operator type="add"><cube/><value>10</value></operator><value>2</value>)"));
    auto const first = condition_cube(1, hspex_test::optimised_memory);
    auto const result = node.node->evaluate(&first, true);
    // A copy, because the node writes later results into the same frame and would change what
    // `result` shows.
    auto const before = hspex_test::values_of<float>(*result->get_gendata());
    // Another cube of the same format: without invalidation nothing changes, after it the operands follow.
    auto const second = test::cube_of({0, 0, 0, 0}, 2, 1, hspex_test::optimised_memory);
    node.node->evaluate(&second, false);
    expect_values(hspex_test::values_of<float>(*result->get_gendata()), before);
    // Has to reach the operands as well as the node. The sum keeps a buffer of its own, and a
    // stale one would leave 10.2 in the first pixel; a stale condition would leave 2 in the last
    // two. Ten everywhere needs both to be fresh.
    node.node->invalidateBuffers();
    EXPECT_EQ(node.node->evaluate(&second, false), result);
    expect_values(hspex_test::values_of<float>(*result->get_gendata()), {10, 10, 10, 10});
}

}  // namespace
}  // namespace vexlar::userplugin
