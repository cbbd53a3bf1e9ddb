#include "vexlar/userplugin/variable.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/userplugin/expression_factory.hpp"

#include "hspex_test/arrays.hpp"
#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::userplugin {
namespace {

using common::level;
using hspex_test::array_of;
using hspex_test::values_of;
using wavelength_list = std::vector<uint32_t>;
using node_t = expression_interface<float, uint16_t>;

// A configuration with `inputs_and_evaluates`, and the variables built from it through the factory.
struct configuration {
    explicit configuration(std::string const& inputs_and_evaluates) {
        document.load_string(("<configuration>" + inputs_and_evaluates + "</configuration>").c_str());
    }
    std::unique_ptr<node_t> variable(std::string const& ref) {
        pugi::xml_document element;
        element.load_string(("<variable ref=\"" + ref + "\"/>").c_str());
        return expression_factory<float, uint16_t>(document.child("configuration"), element.first_child(), storage);
    }
    pugi::xml_document document;
    node_t::storage_type storage;
};

// 2 × 2 pixels of `channels` channels, element (p, c) = 10c + p, in memory of `kind`.
data::Cube cube_of(uint64_t channels, wavelength_list wavelengths, int32_t kind = hspex_test::host_memory) {
    std::vector<float> values;
    for (uint64_t p = 0; p < 4; ++p)
        for (uint64_t c = 0; c < channels; ++c) values.push_back(static_cast<float>(10 * c + p));
    if (channels == 0) values.resize(4);  // no elements: the 2 × 2 frame still has its pixels
    auto array = data::GenericData<float>::create(2, 2, channels, {kind, true, {}, false});
    std::copy_n(values.begin(), array->length(), array->get_data());
    return data::Cube(std::make_shared<wavelength_list>(std::move(wavelengths)), array);
}

std::string wavelength(std::string const& value) { return "<input id=\"w\" type=\"wavelength\">" + value + "</input>"; }

TEST(variable, a_wavelength_takes_the_nearest_band_the_first_of_two_equally_near) {
    struct band_case {
        char const* wavelength;
        wavelength_list cube_wavelengths;
        std::vector<float> band;
        uint32_t band_wavelength;
    };
    band_case const cases[] = {{"550", {500, 550, 600}, {10, 11, 12, 13}, 550},
                               {"525", {500, 550}, {0, 1, 2, 3}, 500},
                               {"300", {500, 550, 600}, {0, 1, 2, 3}, 500},
                               {"900", {500, 550, 600}, {20, 21, 22, 23}, 600}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.wavelength);
        configuration plugin(wavelength(c.wavelength));
        auto const node = plugin.variable("w");
        auto const cube = cube_of(c.cube_wavelengths.size(), c.cube_wavelengths);
        auto const band = node->evaluate(&cube, true);
        EXPECT_EQ(values_of<float>(*band->get_gendata()), c.band);
        EXPECT_EQ(band->get_wavelengths(), wavelength_list{c.band_wavelength});
        EXPECT_EQ(band->size()[2], 1U);
    }
    configuration plugin(wavelength("525"));
    EXPECT_EQ(plugin.variable("w")->to_string(), "CUBE(525.000000 nm)");
}

TEST(variable, a_band_is_copied_again_into_the_same_buffer_while_the_format_holds) {
    configuration plugin(wavelength("550"));
    auto const node = plugin.variable("w");
    auto cube = cube_of(3, {500, 550, 600});
    auto const first = node->evaluate(&cube, true);
    std::static_pointer_cast<data::GenericData<float>>(std::const_pointer_cast<data::IGenericData>(cube.data))
        ->get_data()[1] = 99;
    EXPECT_EQ(node->evaluate(&cube, false), first);  // clean: nothing read
    node->invalidateBuffers();
    auto const second = node->evaluate(&cube, false);
    EXPECT_EQ(second, first);
    EXPECT_EQ(values_of<float>(*second->get_gendata()), (std::vector<float>{99, 11, 12, 13}));
    node->invalidateBuffers();
    auto const third = node->evaluate(&cube, true);
    EXPECT_NE(third, first);
    EXPECT_EQ(values_of<float>(*first->get_gendata()), (std::vector<float>{99, 11, 12, 13}));
}

TEST(variable, a_band_of_a_cube_without_wavelengths_is_channel_0_without_a_wavelength) {
    configuration plugin(wavelength("550"));
    auto const node = plugin.variable("w");
    auto const cube = cube_of(3, {});
    auto const band = node->evaluate(&cube, true);
    EXPECT_EQ(values_of<float>(*band->get_gendata()), (std::vector<float>{0, 1, 2, 3}));
    EXPECT_TRUE(band->get_wavelengths().empty());
}

std::string invalid_value_of(node_t const& node, data::Cube const* cube) {
    try {
        node.evaluate(cube, true);
    } catch (common::exception_invalid_value const& error) {
        return get_msgid(error.message);
    }
    return "evaluated";
}

TEST(variable, refuses_to_give_a_result_without_elements_or_without_a_cube) {
    configuration plugin(wavelength("550") + R"(<input id="s" type="spectrum"></input>
        <input id="t" type="spectrum">1;2</input>)");
    auto const without_channels = cube_of(0, {});
    auto const with_channels = cube_of(3, {500, 550, 600});
    EXPECT_EQ(invalid_value_of(*plugin.variable("w"), &without_channels),
              "User plug-in variable yields no values for this cube.");
    EXPECT_EQ(invalid_value_of(*plugin.variable("s"), &with_channels),
              "User plug-in variable yields no values for this cube.");
    EXPECT_EQ(invalid_value_of(*plugin.variable("t"), &without_channels),
              "User plug-in variable yields no values for this cube.");
    EXPECT_EQ(invalid_value_of(*plugin.variable("w"), nullptr), "Data has no cube.");
    auto const clean = plugin.variable("t");
    clean->evaluate(&with_channels, true);
    EXPECT_NO_THROW(clean->evaluate(nullptr, false));  // a clean node reads nothing
}

TEST(variable, a_scalar_is_read_as_a_float_and_warns_when_it_loses_precision) {
    struct scalar_case {
        char const* text;
        float value;
        bool warns;
    };
    scalar_case const cases[] = {
        {"16777217", 16777216.0F, true}, {"0.1", 0.1F, false}, {"", 0.0F, false}, {"2.5", 2.5F, false}};
    auto const cube = cube_of(3, {500, 550, 600});
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        hspex_test::scoped_capture capture;
        configuration plugin("<input id=\"s\" type=\"scalar\">" + std::string(c.text) + "</input>");
        auto const node = plugin.variable("s");
        auto const result = node->evaluate(&cube, true);
        EXPECT_EQ(values_of<float>(*result->get_gendata()), std::vector<float>{c.value});
        EXPECT_EQ(result->size()[0] * result->size()[1] * result->size()[2], 1U);
        std::vector<hspex_test::capturing_sink::entry> expected;
        if (c.warns) expected.push_back({level::warning, "Possible data loss in variable s.", "hspex_libs"});
        EXPECT_EQ(capture.entries(), expected);
    }
    configuration plugin("<input id=\"s\" type=\"scalar\">2.5</input>");
    EXPECT_EQ(plugin.variable("s")->to_string(), "2.500000");
}

TEST(variable, a_spectrum_gives_its_first_values_as_many_as_the_cube_has_channels) {
    struct spectrum_case {
        char const* text;
        uint64_t channels;
        std::vector<float> values;
    };
    spectrum_case const cases[] = {
        {"0.1;;0.3", 3, {0.1F, 0.0F, 0.3F}}, {"0.1;0.2;", 3, {0.1F, 0.2F}},
        {"1e40", 3, {3.4028235e38F}},        {"-1e400;1.5 nm;1,5", 3, {-3.4028235e38F, 1.5F, 1.0F}},
        {"1;2;3;4;5", 3, {1, 2, 3}},         {"1;2;3;4;5", 10, {1, 2, 3, 4, 5}}};
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        configuration plugin("<input id=\"s\" type=\"spectrum\">" + std::string(c.text) + "</input>");
        auto const cube = cube_of(c.channels, {});
        auto const result = plugin.variable("s")->evaluate(&cube, true);
        EXPECT_EQ(values_of<float>(*result->get_gendata()), c.values);
        EXPECT_EQ(result->size()[0], 1U);
        EXPECT_EQ(result->size()[1], 1U);
        wavelength_list ordinals;
        for (uint32_t i = 1; i <= c.values.size(); ++i) ordinals.push_back(i);
        EXPECT_EQ(result->get_wavelengths(), ordinals);
    }
    configuration plugin("<input id=\"s\" type=\"spectrum\">0.1;0.2</input>");
    EXPECT_EQ(plugin.variable("s")->to_string(), "Spectrum[0.100000, 0.200000]\n");
}

std::string xml_refusal_of(configuration& plugin, std::string const& ref) {
    try {
        plugin.variable(ref);
    } catch (common::exception_xml_error const& error) {
        return get_msgid(error.message);
    }
    return "built";
}

TEST(variable, refuses_inputs_of_displays_names_found_nowhere_and_loops) {
    configuration plugin(R"(<input id="c" type="color">#800080</input><input id="m" type="colormap">jet</input>
        <evaluate id="e1"><variable ref="e2"/></evaluate><evaluate id="e2"><variable ref="e1"/></evaluate>
        <evaluate id="self"><variable ref="self"/></evaluate>)");
    EXPECT_EQ(xml_refusal_of(plugin, "c"), "Error while parsing user plug-in, operator 'Variable', invalid data type.");
    EXPECT_EQ(xml_refusal_of(plugin, "m"), "Error while parsing user plug-in, operator 'Variable', invalid data type.");
    EXPECT_EQ(xml_refusal_of(plugin, ""), "Error while parsing user plug-in, invalid XML data.");
    EXPECT_EQ(xml_refusal_of(plugin, "nothing"), "Error while parsing user plug-in, invalid XML data.");
    EXPECT_EQ(xml_refusal_of(plugin, "e1"), "User plug-in: Algortihm loop detected. Terminating calculation.");
    EXPECT_EQ(xml_refusal_of(plugin, "self"), "User plug-in: Algortihm loop detected. Terminating calculation.");
    EXPECT_TRUE(plugin.storage.empty());  // nothing half-built stays registered
}

// A named result's calculation that counts its computations and invalidations, and fails when told to.
class invalidation_counting_probe final : public Expression<float, uint16_t> {
public:
    std::string to_string() const override { return "probe"; }
    void invalidateBuffers() const override {
        ++invalidations;
        Expression::invalidateBuffers();
    }
    result_type evaluate(data::Cube const*, bool formatChanged) const override {
        return evaluate_cached([&] {
            ++computations;
            if (fail) throw common::exception_invalid_value(translate("invalid value exception"), 1);
            if (needs_new_buffer(formatChanged)) {
                uint64_t const single[3]{1, 1, 1};
                buffer = std::make_shared<ExpressionData<float>>(single, false);
            }
            buffer->get_array()->get_data()[0] = static_cast<float>(computations);
        });
    }
    mutable std::atomic<int> computations = 0;
    mutable int invalidations = 0;
    bool fail = false;
};

// e names f, whose calculation is the probe; two variables name e.
TEST(variable, variables_naming_one_evaluate_share_its_result_computed_once_per_pass) {
    configuration plugin(
        R"(<evaluate id="e"><variable ref="f"/></evaluate><evaluate id="f"><value>1</value></evaluate>)");
    auto const first = plugin.variable("e");
    ASSERT_EQ(plugin.storage.size(), 2U);
    auto& record = *plugin.storage.at("f");
    record.expression = std::make_unique<invalidation_counting_probe>();
    auto const& counted = static_cast<invalidation_counting_probe const&>(*record.expression);
    auto const second = plugin.variable("e");
    EXPECT_EQ(first->to_string(), "@e");
    auto const cube = cube_of(3, {500, 550, 600});
    for (int pass = 1; pass <= 3; ++pass) {
        first->invalidateBuffers();
        second->invalidateBuffers();
        auto const a = first->evaluate(&cube, pass == 1);
        auto const b = second->evaluate(&cube, pass == 1);
        EXPECT_EQ(a, b);
        EXPECT_EQ(counted.computations, pass);
        EXPECT_EQ(values_of<float>(*a->get_gendata()), std::vector<float>{static_cast<float>(pass)});
        // Both variables pass the invalidation on to e, but below e it stops at the variable it made dirty.
        EXPECT_EQ(counted.invalidations, pass - 1);
    }
}

TEST(variable, a_named_result_that_failed_is_computed_in_full_by_the_next_pass) {
    configuration plugin(R"(<evaluate id="e"><value>1</value></evaluate>)");
    auto const first = plugin.variable("e");
    auto& record = *plugin.storage.at("e");
    record.expression = std::make_unique<invalidation_counting_probe>();
    auto& probe =
        const_cast<invalidation_counting_probe&>(static_cast<invalidation_counting_probe const&>(*record.expression));
    auto const cube = cube_of(3, {500, 550, 600});
    probe.fail = true;
    EXPECT_THROW(first->evaluate(&cube, true), common::exception_invalid_value);
    probe.fail = false;
    first->invalidateBuffers();
    EXPECT_EQ(values_of<float>(*first->evaluate(&cube, true)->get_gendata()), std::vector<float>{2.0F});
    EXPECT_EQ(probe.computations, 2);
}

// The band of a cube in CUDA-optimised memory, as the current process computes it.
std::vector<float> band_in_optimised_memory() {
    configuration plugin(wavelength("600"));
    auto const node = plugin.variable("w");
    auto const cube = cube_of(3, {500, 550, 600}, hspex_test::optimised_memory);
    return values_of<float>(*node->evaluate(&cube, true)->get_gendata());
}

bool fell_back(hspex_test::scoped_capture const& capture) {
    auto const texts = capture.texts();
    return std::ranges::any_of(
        texts, [](std::string const& text) { return text.find("using CPU fallback!") != std::string::npos; });
}

TEST(variable, the_band_comes_through_the_gpu_channel_extraction_on_the_host_back_end) {
    hspex_test::scoped_capture capture;
    EXPECT_EQ(band_in_optimised_memory(), (std::vector<float>{20, 21, 22, 23}));
    EXPECT_FALSE(fell_back(capture));
}

TEST(variable, the_band_is_copied_on_the_cpu_without_a_device) {
    HSPEX_IN_FRESH_PROCESS({
        common::settings_file::instance("").force_property("force_gpu_mode", "false");
        EXPECT_EQ(band_in_optimised_memory(), (std::vector<float>{20, 21, 22, 23}));
    });
}

TEST(variable, a_failing_gpu_extraction_falls_back_to_the_cpu_copy) {
    configuration plugin(wavelength("550"));
    auto const node = plugin.variable("w");
    auto const cube = cube_of(3, {500, 550, 600}, hspex_test::host_memory);
    hspex_test::scoped_capture capture;
    EXPECT_EQ(values_of<float>(*node->evaluate(&cube, true)->get_gendata()), (std::vector<float>{10, 11, 12, 13}));
    EXPECT_TRUE(fell_back(capture));
}

}  // namespace
}  // namespace vexlar::userplugin
