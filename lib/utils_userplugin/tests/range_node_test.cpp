// The range node: statistics per pixel over the bands between two wavelength inputs.
#include "vexlar/userplugin/range_node.hpp"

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

// Both all_lo and all_hi lie outside the wavelengths of the cubes here, so 0 … 5000 spans every
// band. "odd" keeps its fraction and drops the unit (550.5), "bad" reads as 0, and "s" has the
// wrong type for a bound, so a node linked to it is refused.
constexpr char const* inputs = R"(
    <input id="lo" type="wavelength">500</input><input id="hi" type="wavelength">600</input>
    <input id="all_lo" type="wavelength">0</input><input id="all_hi" type="wavelength">5000</input>
    <input id="odd" type="wavelength">550.5nm</input><input id="bad" type="wavelength">abc</input>
    <input id="s" type="scalar">1</input>)";

// The element is parsed in the constructor, so a malformed one throws from the declaration itself;
// the refusal test depends on that.
struct built : test::built_node<> {
    explicit built(std::string const& element) : built_node(element, inputs) {}
};

// The attributes are pasted as they are, quotes included. Without a child the node reads the cube
// itself; passing another range as the child nests the two.
std::string range(std::string const& attributes, std::string const& child = "") {
    return "<range " + attributes + ">" + child + "</range>";
}

// 2 × 2 pixels with one channel per wavelength, element (p, c) = 10c + p.
data::Cube cube_of(wavelength_list wavelengths) {
    // Taken before the list is moved into the cube below, after which its size could no longer be
    // relied on.
    uint64_t const channels = wavelengths.size();
    auto array = data::GenericData<float>::create(2, 2, channels, {hspex_test::optimised_memory, true, {}, false});
    // The channels of a pixel lie next to each other: with three channels, pixel 1 fills elements
    // 3 … 5 with 1, 11, 21.
    for (uint64_t p = 0; p < 4; ++p)
        for (uint64_t c = 0; c < channels; ++c) array->get_data()[p * channels + c] = static_cast<float>(10 * c + p);
    return data::Cube(std::make_shared<wavelength_list>(std::move(wavelengths)), array);
}

// The flag separates the two reasons for a fallback: true for a method that has no GPU version,
// false for one that the device tried and could not finish.
std::string fallback(std::string const& text, bool missing) {
    return "Userplugin Operator '" + text + (missing ? "' not implemented on GPU" : "' failed to run on GPU") +
           ", using CPU fallback!";
}

// Every statistic over 500 … 600 nm of the 2 × 2 × 3 cube, and the lines the path logs.
void expect_the_statistics(bool gpu) {
    userpluginsUseCUDA();  // its one announcement comes before the capture
    struct statistic_case {
        char const* method;
        std::vector<float> values;
    };
    // Pixel p holds p, 10 + p, 20 + p. The variance divides by n - 1: (100 + 0 + 100) / 2 = 100.
    // The integral is trapezoidal over the wavelengths: 50 · (5 + p) + 50 · (15 + p) = 1000 +
    // 100p. The envelope gives the same numbers because each spectrum is a straight line.
    statistic_case const cases[] = {
        {"average", {10, 11, 12, 13}},
        {"sum", {30, 33, 36, 39}},
        {"median", {10, 11, 12, 13}},
        {"min", {0, 1, 2, 3}},
        {"max", {20, 21, 22, 23}},
        {"std", {10, 10, 10, 10}},
        {"var", {100, 100, 100, 100}},
        {"integral", {1000, 1100, 1200, 1300}},
        {"envelope", {1000, 1100, 1200, 1300}},
        {"fwhm", {0, 0, 0, 0}},
    };
    auto const cube = cube_of({500, 550, 600});
    for (auto const& c : cases) {
        SCOPED_TRACE(c.method);
        built node(range("ref_min=\"lo\" ref_max=\"hi\" method=\"" + std::string(c.method) + "\""));
        // Opened after the node is built and closed with the iteration, so each comparison sees
        // the lines of one evaluation.
        hspex_test::scoped_capture capture;
        auto const result = node.node->evaluate(&cube, true);
        EXPECT_EQ(values_of<float>(*result->get_gendata()), c.values);
        // The bands collapse into one value per pixel, which no longer belongs to a wavelength;
        // hence one channel and an empty list.
        EXPECT_EQ(result->size()[2], 1U);
        EXPECT_TRUE(result->get_wavelengths().empty());
        std::vector<std::string> expected;
        // With the CPU chosen as the target nothing falls back, so even fwhm logs nothing there.
        if (gpu && std::string(c.method) == "fwhm") expected.push_back(fallback(node.node->to_string(), true));
        EXPECT_EQ(capture.texts(), expected);
    }
}

TEST(range_node, every_statistic_on_the_gpu_path_fwhm_on_the_cpu_after_an_info_line) { expect_the_statistics(true); }

TEST(range_node, every_statistic_on_the_cpu_without_a_gpu_call) {
    // The property is forced on the shared settings instance, so it gets a process of its own, and
    // it is set before the helper first asks for the target.
    HSPEX_IN_FRESH_PROCESS({
        common::settings_file::instance("").force_property("userplugins_computation_target_device", "cpu");
        expect_the_statistics(false);
    });
}

TEST(range_node, a_median_over_more_bands_than_the_device_takes_is_computed_on_the_cpu) {
    userpluginsUseCUDA();
    wavelength_list wavelengths;
    // 500 … 799 nm, all of them between the bounds 0 and 5000.
    for (uint32_t k = 0; k < 300; ++k) wavelengths.push_back(500 + k);
    auto const cube = cube_of(wavelengths);
    // With an even number of bands the median is the mean of the two middle values: for pixel 0,
    // (1490 + 1500) / 2 = 1495.
    built node(range("ref_min=\"all_lo\" ref_max=\"all_hi\" method=\"median\""));
    hspex_test::scoped_capture capture;
    // Channels 0 … 299 of pixel p hold 10c + p: the median is 1495 + p.
    EXPECT_EQ(values_of<float>(*node.node->evaluate(&cube, true)->get_gendata()),
              (std::vector<float>{1495, 1496, 1497, 1498}));
    // The median exists on the GPU, so the line is the "failed to run" one, at warning level.
    EXPECT_EQ(
        capture.entries(),
        (std::vector<capturing_sink::entry>{{level::warning, fallback(node.node->to_string(), false), "hspex_libs"}}));
}

// The arguments are the wavelengths, the channel count and the two bounds; the result lists the
// band indices from the one nearest the lower bound to the one nearest the upper, both included.
// On a tie the lower index wins: 455 is as far from 450 as from 460 and gives 0, 465 gives 1.
TEST(range_node, takes_the_bands_nearest_its_bounds) {
    EXPECT_EQ(bands_between({450, 460, 470}, 3, 455, 465), (std::vector<uint32_t>{0, 1}));
    EXPECT_EQ(bands_between({450, 550, 650, 750, 850, 950}, 6, 300, 2000), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    // Equal bounds still select one band, here the first of two equally near ones.
    EXPECT_EQ(bands_between({500, 510}, 2, 505, 505), (std::vector<uint32_t>{0}));
    // An empty list yields band 0, so an operand without wavelengths still has a band to read.
    EXPECT_EQ(bands_between({}, 3, 500, 600), (std::vector<uint32_t>{0}));
    // Only wavelengths that have a channel are candidates.
    EXPECT_EQ(bands_between({450, 550, 650, 750, 850}, 3, 300, 2000), (std::vector<uint32_t>{0, 1, 2}));
    // 750 and 850 nm would be nearest, but with three channels the last candidate is 650 nm at
    // index 2, for both bounds.
    EXPECT_EQ(bands_between({450, 550, 650, 750, 850}, 3, 800, 900), (std::vector<uint32_t>{2}));
    EXPECT_EQ(bands_between({450, 550}, 0, 500, 600), (std::vector<uint32_t>{0}));
}

// A cube whose wavelength list is longer than its channels: the statistics stay within each pixel.
void expect_only_the_cubes_channels_read() {
    auto cube = cube_of({500, 550, 600});
    // Only the list is replaced; the array keeps three channels, so indices 3 and 4 name no
    // element of the same pixel.
    cube.wavelengths = std::make_shared<wavelength_list>(wavelength_list{500, 550, 600, 650, 700});
    struct listed_case {
        char const* attributes;
        std::vector<float> values;
    };
    // In the sum case both bounds land on band 2, leaving 20 + p. Going on to bands 3 and 4 would
    // add 1 and 11 from pixel 1 to pixel 0 and give 32.
    listed_case const cases[] = {
        {"ref_min=\"all_lo\" ref_max=\"all_hi\" method=\"max\"", {20, 21, 22, 23}},
        {"ref_min=\"hi\" ref_max=\"all_hi\" method=\"sum\"", {20, 21, 22, 23}},
        {"ref_min=\"all_lo\" ref_max=\"all_hi\" method=\"integral\"", {1000, 1100, 1200, 1300}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.attributes);
        built node(range(c.attributes));
        EXPECT_EQ(values_of<float>(*node.node->evaluate(&cube, true)->get_gendata()), c.values);
    }
}

TEST(range_node, over_a_cube_listing_more_wavelengths_than_channels_reads_only_its_channels_on_the_gpu_path) {
    expect_only_the_cubes_channels_read();
}

TEST(range_node, over_a_cube_listing_more_wavelengths_than_channels_reads_only_its_channels_on_the_cpu) {
    HSPEX_IN_FRESH_PROCESS({
        common::settings_file::instance("").force_property("userplugins_computation_target_device", "cpu");
        expect_only_the_cubes_channels_read();
    });
}

TEST(range_node, over_a_child_without_wavelengths_takes_its_one_band) {
    auto const cube = cube_of({500, 550, 600});
    // The inner maximum is 20 + p in a single channel without wavelengths. The outer node names no
    // method and so averages, and the average of that one band is the value itself.
    built node(range("ref_min=\"lo\" ref_max=\"hi\"", range("ref_min=\"lo\" ref_max=\"hi\" method=\"max\"")));
    EXPECT_EQ(values_of<float>(*node.node->evaluate(&cube, true)->get_gendata()), (std::vector<float>{20, 21, 22, 23}));
}

TEST(range_node, keeps_its_frame_while_the_format_holds) {
    auto const cube = cube_of({500, 550, 600});
    built node(range("ref_min=\"lo\" ref_max=\"hi\""));
    auto const first = node.node->evaluate(&cube, true);
    // Marks the node for recomputation, so the next call has work to do and still has to reuse its
    // frame.
    node.node->invalidateBuffers();
    EXPECT_EQ(node.node->evaluate(&cube, false), first);
    node.node->invalidateBuffers();
    // Holding the first result keeps the old frame alive, so a new frame cannot turn up at the
    // same address.
    EXPECT_NE(node.node->evaluate(&cube, true), first);
}

TEST(range_node, reads_its_bounds_and_method_and_refuses_bad_ones) {
    struct text_case {
        char const* attributes;
        char const* text;
    };
    // Without a method the node averages. Equal bounds are accepted; only a minimum above the
    // maximum is refused.
    text_case const texts[] = {
        {"ref_min=\"lo\" ref_max=\"hi\"", "avg(CUBE(500.000000 : 600.000000 nm))"},
        {"ref_min=\"odd\" ref_max=\"hi\" method=\"fwhm\"", "fwhm(CUBE(550.500000 : 600.000000 nm))"},
        {"ref_min=\"bad\" ref_max=\"lo\" method=\"var\"", "var(CUBE(0.000000 : 500.000000 nm))"},
        {"ref_min=\"lo\" ref_max=\"lo\" method=\"median\"", "median(CUBE(500.000000 : 500.000000 nm))"},
    };
    for (auto const& c : texts) EXPECT_EQ(built(range(c.attributes)).node->to_string(), c.text);

    struct refusal_case {
        char const* attributes;
        char const* message;
    };
    // A bound must be present and linked to a wavelength input. Method names are case-sensitive
    // here: "average" computes, "Average" is refused.
    refusal_case const refusals[] = {
        {"ref_min=\"s\" ref_max=\"hi\"", "Error while parsing user plugin, invalid XML data."},
        {"ref_max=\"hi\"", "Error while parsing user plugin, invalid XML data."},
        {"ref_min=\"lo\" ref_max=\"s\"", "Error while parsing user plug-in, invalid XML data."},
        {"ref_min=\"hi\" ref_max=\"lo\"", "min > max"},
        {"ref_min=\"lo\" ref_max=\"hi\" method=\"subset\"", "Error while parsing user plug-in, invalid XML data."},
        {"ref_min=\"lo\" ref_max=\"hi\" method=\"Average\"", "Error while parsing user plug-in, invalid XML data."},
    };
    for (auto const& c : refusals) {
        SCOPED_TRACE(c.attributes);
        try {
            built refused(range(c.attributes));
            // Reached only if the constructor did not throw; it also leaves the test, so later
            // cases are not tried.
            FAIL() << "built";
        } catch (common::exception_xml_error const& error) {
            // Compares the message id, so the check does not depend on the language of the
            // translated text.
            EXPECT_EQ(get_msgid(error.message), c.message);
        }
    }
}

}  // namespace
}  // namespace vexlar::userplugin
