// The evaluation frame of the threshold, count, accumulate and range nodes (the arithmetic node's has its own
// test beside the node): one computation per pass, the result object kept while the format holds, and the
// GPU refusals that the CPU makes good, logged once per pass on the host back end and never on the CPU path.
#include "vexlar/common/settings_file.hpp"

#include "special_floats.hpp"
#include "vexlar/userplugin/computation_target.hpp"
#include "vexlar/userplugin/expression_factory.hpp"

#include "built_node.hpp"
#include "hspex_test/arrays.hpp"
#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::userplugin {
namespace {

using test::float_inf;

using common::level;
using hspex_test::capturing_sink;
using hspex_test::values_of;
using wavelength_list = std::vector<uint32_t>;

constexpr char const* frame_inputs = R"(<input id="b" type="wavelength">500</input>
    <input id="lo" type="wavelength">500</input><input id="hi" type="wavelength">600</input>
    <input id="all_lo" type="wavelength">0</input><input id="all_hi" type="wavelength">5000</input>
    <input id="s3" type="spectrum">1;2;3</input>)";

struct built_in_frame : test::built_node<> {
    explicit built_in_frame(std::string const& element) : built_node(element, frame_inputs) {}
};

// 2 × 2 pixels of `channels` channels at 500, 550, 600 nm (three channels) or 500, 501, ... (any other count),
// element (p, c) = 10c + p + offset.
data::Cube frame_cube(float offset, uint64_t channels = 3) {
    auto array = data::GenericData<float>::create(2, 2, channels, {hspex_test::optimised_memory, true, {}, false});
    wavelength_list wavelengths;
    for (uint64_t c = 0; c < channels; ++c) {
        wavelengths.push_back(static_cast<uint32_t>(channels == 3 ? 500 + 50 * c : 500 + c));
        for (uint64_t p = 0; p < 4; ++p) array->get_data()[p * channels + c] = static_cast<float>(10 * c + p) + offset;
    }
    return data::Cube(std::make_shared<wavelength_list>(std::move(wavelengths)), array);
}

std::vector<float> values_from(expression_interface<float, uint16_t>::result_type const& result) {
    return values_of<float>(*result->get_gendata());
}

// A fresh node's result for `cube`.
std::vector<float> fresh_result(std::string const& element, data::Cube const& cube) {
    built_in_frame node(element);
    return values_from(node.node->evaluate(&cube, true));
}

TEST(evaluation_frame, every_node_computes_once_per_pass_and_keeps_its_result_object_while_the_format_holds) {
    struct frame_case {
        char const* element;
        bool new_object_at_a_format_change;  // count and accumulate keep the one made at construction
    };
    frame_case const cases[] = {
        {R"(<threshold threshold="-1000"><variable ref="b"/></threshold>)", true},
        {R"(<count target="100"><cube/></count>)", false},
        {R"(<accumulate method="sum"><cube/></accumulate>)", false},
        {R"(<range ref_min="lo" ref_max="hi"/>)", true},
        {R"(<range ref_min="lo" ref_max="hi" method="max"><cube/></range>)", true},
    };
    auto const first_cube = frame_cube(0);
    auto const second_cube = frame_cube(100);
    for (auto const& c : cases) {
        SCOPED_TRACE(c.element);
        auto const first_values = fresh_result(c.element, first_cube);
        auto const second_values = fresh_result(c.element, second_cube);
        ASSERT_NE(first_values, second_values);
        built_in_frame node(c.element);
        // A first pass without a format change builds its result all the same.
        auto const first = node.node->evaluate(&first_cube, false);
        EXPECT_EQ(values_from(first), first_values);
        // Asked again within the pass, it evaluates no operand: the other cube changes nothing.
        EXPECT_EQ(node.node->evaluate(&second_cube, false), first);
        EXPECT_EQ(values_from(first), first_values);
        // The next pass of the same format writes new values into the same object.
        node.node->invalidateBuffers();
        EXPECT_EQ(node.node->evaluate(&second_cube, false), first);
        EXPECT_EQ(values_from(first), second_values);
        // A format change makes a new object, and the old one keeps its values for whoever holds it.
        node.node->invalidateBuffers();
        auto const changed = node.node->evaluate(&first_cube, true);
        EXPECT_EQ(changed != first, c.new_object_at_a_format_change);
        EXPECT_EQ(values_from(changed), first_values);
        if (c.new_object_at_a_format_change) {
            EXPECT_EQ(values_from(first), second_values);
        }
    }
}

struct frame_fallback_case {
    std::string element;
    uint64_t channels;
    std::vector<float> values;
    // The line of each pass on the host back end: none, info (no GPU implementation) or warning (refused).
    std::optional<level> logged;
};

// Two passes of every case through whichever path the process takes: the same results, and on the GPU path
// one line per pass where the device cannot compute.
void expect_the_fallbacks(bool gpu) {
    userpluginsUseCUDA();  // its one announcement comes before the capture
    // Channels 0 … 299 of pixel p hold 10c + p: the median is 1495 + p.
    frame_fallback_case const cases[] = {
        {R"(<range ref_min="lo" ref_max="hi" method="fwhm"/>)", 3, {0, 0, 0, 0}, level::info},
        {R"(<range ref_min="all_lo" ref_max="all_hi" method="median"/>)",
         300,
         {1495, 1496, 1497, 1498},
         level::warning},
        // The first four elements in storage order: pixel 0's three channels and pixel 1's first.
        {R"(<threshold threshold="15"><cube/></threshold>)", 3, {0, 0, 20, 0}, level::warning},
        {R"(<operator type="subtract"><variable ref="s3"/><variable ref="b"/></operator>)",
         3,
         {1, 2, 3, 0, 1, 2, -1, 0, 1, -2, -1, 0},
         level::warning},
        {R"(<operator type="divide"><value>60</value><variable ref="b"/></operator>)",
         3,
         {float_inf, 60, 30, 20},
         level::warning},
        {R"(<range ref_min="lo" ref_max="hi" method="std"/>)", 3, {10, 10, 10, 10}, std::nullopt},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.element);
        auto const cube = frame_cube(0, c.channels);
        built_in_frame node(c.element);
        hspex_test::scoped_capture capture;
        for (int pass = 0; pass < 2; ++pass) {
            node.node->invalidateBuffers();
            auto const values = values_from(node.node->evaluate(&cube, pass == 0));
            EXPECT_EQ(values, c.values);
        }
        std::vector<capturing_sink::entry> expected;
        if (gpu && c.logged) {
            std::string const text = *c.logged == level::info ? "' not implemented on GPU, using CPU fallback!"
                                                              : "' failed to run on GPU, using CPU fallback!";
            capturing_sink::entry const line{*c.logged, "Userplugin Operator '" + node.node->to_string() + text,
                                             "hspex_libs"};
            expected = {line, line};
        }
        EXPECT_EQ(capture.entries(), expected);
    }
}

TEST(evaluation_frame, what_the_device_refuses_is_logged_once_per_pass_and_computed_on_the_cpu) {
    expect_the_fallbacks(true);
}

TEST(evaluation_frame, with_plugins_on_the_cpu_no_node_asks_the_device) {
    HSPEX_IN_FRESH_PROCESS({
        common::settings_file::instance("").force_property("userplugins_computation_target_device", "cpu");
        expect_the_fallbacks(false);
    });
}

TEST(evaluation_frame, the_info_line_of_fwhm_names_the_node_with_its_bounds) {
    userpluginsUseCUDA();
    auto const cube = frame_cube(0);
    built_in_frame node(R"(<range ref_min="lo" ref_max="hi" method="fwhm"/>)");
    hspex_test::scoped_capture capture;
    node.node->evaluate(&cube, true);
    EXPECT_EQ(capture.entries(),
              (std::vector<capturing_sink::entry>{
                  {level::info,
                   "Userplugin Operator 'fwhm(CUBE(500.000000 : 600.000000 nm))' not implemented on GPU, using CPU "
                   "fallback!",
                   "hspex_libs"}}));
}

}  // namespace
}  // namespace vexlar::userplugin
