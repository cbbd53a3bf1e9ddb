/*
 * Tests the algorithm tree mostly from outside: a plug-in document and a small cube go in, and the
 * ids, order, values and memory of the outputs are compared. The helpers build cubes whose values
 * reveal their pixel and channel, and pairs of documents of which one makes the tree convert the
 * whole cube and the other just the bands it reads, so that both results can be compared bit for
 * bit. Cases that switch the device off run in a process of their own. The last tests work on the
 * output nodes directly and put a counting probe in place of a named calculation.
 */
#include "vexlar/userplugin/algorithm_tree.hpp"

#include "vexlar/common/data_enums.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/userplugin/computation_target.hpp"
#include "vexlar/userplugin/userplugin.hpp"

#include "display_fixture.hpp"
#include "plugin_documents.hpp"

#include "hspex_test/arrays.hpp"
#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::userplugin {
namespace {

using common::level;
using hspex_test::array_of;
using hspex_test::values_of;
using test::expect_refused;
using test::plugin_document;
using wavelength_list = std::vector<uint32_t>;

// 2 × 2 pixels of three channels, element (p, c) = 10c + p, read-only as cubes come.
data::Cube fixture_cube(wavelength_list wavelengths = {500, 550, 600}, int32_t kind = hspex_test::host_memory) {
    // Filled pixel by pixel: 0, 10, 20 for the first pixel, then 1, 11, 21 for the second. A wrong
    // channel thus shows in the tens and a wrong pixel in the units.
    std::vector<float> values;
    for (int p = 0; p < 4; ++p)
        for (int c = 0; c < 3; ++c) values.push_back(static_cast<float>(10 * c + p));
    // Without freeze the array stays writable, and the tree refuses such a cube.
    return data::Cube(std::make_shared<wavelength_list>(std::move(wavelengths)),
                      array_of<float>(values, 2, 3, kind)->freeze());
}

// The image output stands before the data outputs here, although the results come in the other
// order. Both "img" and "band" read the evaluate "m", while "scalar" does not touch the cube.
std::string const fixture_plugin = plugin_document(R"(<input id="w" type="wavelength">550</input>
    <input id="s" type="scalar">2.5</input>
    <evaluate id="m"><variable ref="w"/></evaluate>
    <output_image id="img"><gray colormap="gray" min="0" max="255"><variable ref="m"/></gray></output_image>
    <output_data id="band"><variable ref="m"/></output_data>
    <output_data id="scalar"><variable ref="s"/></output_data>)");

std::vector<std::string> ids_of(return_t const& outputs) {
    std::vector<std::string> ids;
    for (auto const& output : outputs) ids.push_back(output.id);
    return ids;
}

TEST(algorithm_tree, evaluates_the_fixture_plugin) {
    Userplugin<unsigned char> const plugin(fixture_plugin);
    // The text lists named results first, then data outputs, then image outputs, whatever their
    // order in the document. A reference shows as "@m" and not as the calculation behind it.
    EXPECT_EQ(plugin.to_string(),
              "m:= CUBE(550.000000 nm)\nband(output_variable) := @m\n"
              "scalar(output_variable) := 2.500000\nimg(img) := {Gray: @m }\n");
    auto const cube = fixture_cube();
    auto const outputs = plugin.evaluate(&cube);
    // An assertion that stops the test, because the lines below index into the outputs.
    ASSERT_EQ(ids_of(outputs), (std::vector<std::string>{"band", "scalar", "img"}));
    // 550 nm is channel 1, so the four pixels give 10 + p.
    EXPECT_EQ(values_of<float>(*outputs[0].data), (std::vector<float>{10, 11, 12, 13}));
    // A scalar stays a single element and is not spread over the pixels.
    EXPECT_EQ(values_of<float>(*outputs[1].data), std::vector<float>{2.5F});
    // With a display range of 0 to 255 the gray value equals the input, and it is written three
    // times per pixel, once for each colour channel.
    EXPECT_EQ(values_of<uint8_t>(*outputs[2].data),
              (std::vector<uint8_t>{10, 10, 10, 11, 11, 11, 12, 12, 12, 13, 13, 13}));
    for (auto const& output : outputs) {
        EXPECT_TRUE(output.show);
        EXPECT_EQ(output.data->getMemoryType(), hspex_test::host_memory);
    }
    // Data outputs carry kind 1 and image outputs kind 0.
    EXPECT_EQ(outputs[0].kind, 1);
    EXPECT_EQ(outputs[2].kind, 0);
}

TEST(algorithm_tree, keeps_data_outputs_before_image_outputs_each_in_document_order) {
    std::string const band = "<input id=\"w\" type=\"wavelength\">550</input>";
    std::string const gray = "<gray><variable ref=\"w\"/></gray>";
    struct order_case {
        std::string text;
        std::vector<std::string> ids;
        std::vector<uint8_t> kinds;
        std::vector<bool> shown;
    };
    // The first case mixes the kinds, so B moves ahead of A and C, and it covers "show" as
    // "false", as "1" and absent, where absent means shown. The second has two outputs without an
    // id, which keep their document order under empty ids. The third has a gray element directly
    // in the document, without an output_image around it, and still yields one shown image output.
    order_case const cases[] = {
        {plugin_document(band + "<output_image id=\"A\">" + gray +
                         "</output_image><output_data id=\"B\" show=\"false\">"
                         "<value>1</value></output_data><output_image id=\"C\" show=\"1\">" +
                         gray + "</output_image>"),
         {"B", "A", "C"},
         {1, 0, 0},
         {false, true, true}},
        {plugin_document("<output_data><value>1</value></output_data><output_data><value>2</value></output_data>"),
         {"", ""},
         {1, 1},
         {true, true}},
        {plugin_document(band + gray, "2.3.0"), {""}, {0}, {true}},
    };
    auto const cube = fixture_cube();
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        // The plug-in is a temporary that is gone after this statement, so the outputs must not
        // depend on it.
        auto const outputs = Userplugin<unsigned char>(c.text).evaluate(&cube);
        EXPECT_EQ(ids_of(outputs), c.ids);
        std::vector<uint8_t> kinds;
        std::vector<bool> shown;
        // The comma joins both calls into the one statement of the loop, so the two lists grow
        // together.
        for (auto const& output : outputs) kinds.push_back(output.kind), shown.push_back(output.show);
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(shown, c.shown);
    }
}

TEST(algorithm_tree, lists_referenced_evaluates_by_ascending_id_and_builds_no_other) {
    // The document gives b, unused, a, and the text gives a before b, while the outputs x and y
    // keep their order. An evaluate is built when a variable first names it, so the classifier in
    // "unused" is neither built nor listed.
    Userplugin<unsigned char> const plugin(plugin_document(R"(<evaluate id="b"><Eu/></evaluate>
        <evaluate id="unused"><classifier><resource>r</resource></classifier></evaluate>
        <evaluate id="a"><Ref100/></evaluate>
        <output_data id="x"><variable ref="b"/></output_data><output_data id="y"><variable ref="a"/></output_data>)"));
    EXPECT_EQ(plugin.to_string(), "a:= Ref100\nb:= Eu\nx(output_variable) := @b\ny(output_variable) := @a\n");
}

// The cube element as the nodes see it, through <output_data><cube/></output_data>.
std::vector<float> seen_by_the_nodes(data::Cube const& cube) {
    Userplugin<unsigned char> const plugin(plugin_document("<output_data><cube/></output_data>"));
    // at() makes a missing output an exception instead of an undefined access.
    return values_of<float>(*plugin.evaluate(&cube).at(0).data);
}

template <class T>
data::Cube cube_of_values(std::vector<T> const& values, uint8_t capture_mode = 0,
                          int32_t kind = hspex_test::host_memory) {
    // The list is built from a count and a value, so it holds the single wavelength 500 and not 1
    // and 500. Each value becomes a pixel of its own with one channel.
    return data::Cube(std::make_shared<wavelength_list>(1, 500), array_of<T>(values, 1, 1, kind)->freeze(),
                      capture_mode);
}

TEST(algorithm_tree, scales_each_cube_element_type_to_the_reflectance_range) {
    // 8-bit elements are scaled so that 255 becomes 10000.
    EXPECT_EQ(seen_by_the_nodes(cube_of_values<uint8_t>({255, 0})), (std::vector<float>{10000.0F, 0.0F}));
    // For 16-bit elements 4095 is the value that becomes 10000, unless the capture mode says that
    // the cube holds reflectance already, as in the next check.
    EXPECT_EQ(seen_by_the_nodes(cube_of_values<uint16_t>({4095})), std::vector<float>{10000.0F});
    EXPECT_EQ(seen_by_the_nodes(cube_of_values<uint16_t>({4095}, data::CaptureMode::Cube_Reflectance)),
              std::vector<float>{4095.0F});
    // Float elements pass unchanged, negative ones included.
    EXPECT_EQ(seen_by_the_nodes(cube_of_values<float>({-1.5F, 3.25F})), (std::vector<float>{-1.5F, 3.25F}));
}

// `pattern` repeated `times` times, so that a cube runs through the conversion's vector loop and its tail.
template <class T>
std::vector<T> repeated(std::vector<T> const& pattern, std::size_t times) {
    std::vector<T> values;
    for (std::size_t i = 0; i < times; ++i) values.insert(values.end(), pattern.begin(), pattern.end());
    return values;
}

TEST(algorithm_tree, converts_every_element_of_long_cubes_alike) {
    // Patterns of two or three values give 74 or 111 elements. Neither is a multiple of 4, 8 or
    // 16, so a vector loop of such a width leaves a tail.
    std::size_t const times = 37;
    // 51 is a fifth of 255 and must arrive as 2000, which checks the scale between its ends.
    EXPECT_EQ(seen_by_the_nodes(cube_of_values(repeated<uint8_t>({255, 0, 51}, times))),
              repeated<float>({10000.0F, 0.0F, 2000.0F}, times));
    EXPECT_EQ(seen_by_the_nodes(cube_of_values(repeated<uint16_t>({4095, 0}, times))),
              repeated<float>({10000.0F, 0.0F}, times));
    // In reflectance mode 65535 is neither scaled nor cut off at 10000.
    EXPECT_EQ(
        seen_by_the_nodes(cube_of_values(repeated<uint16_t>({65535, 1}, times), data::CaptureMode::Cube_Reflectance)),
        repeated<float>({65535.0F, 1.0F}, times));
    // Rounded to the nearest float, ties to even.
    EXPECT_EQ(seen_by_the_nodes(cube_of_values(repeated<uint32_t>({16777217, 16777219, 4294967295U}, times))),
              repeated<float>({16777216.0F, 16777220.0F, 4294967296.0F}, times));
    EXPECT_EQ(seen_by_the_nodes(cube_of_values(repeated<float>({-1.5F, 3.25F}, times))),
              repeated<float>({-1.5F, 3.25F}, times));
}

// Ranges that read some bands by wavelength: the tree converts only those, and its results keep the bits of a
// tree that converts every band (here because a band variable reads the cube by position); over 37 pixels of
// six bands, two runs of bands, every statistic that converts only them, and a second pass of new values.
TEST(algorithm_tree, converting_only_the_bands_read_gives_the_results_of_converting_all) {
    std::string const inputs = R"(<input id="a" type="wavelength">510</input><input id="b" type="wavelength">520</input>
        <input id="c" type="wavelength">540</input><input id="d" type="wavelength">550</input>)";
    // With the cube below, "low" reads channels 1 and 2, "high" reads 4 and 5, and "std" reads 1
    // to 5, which leaves channel 0 at 500 nm as the one no range needs.
    std::string const body = R"(<evaluate id="low"><range ref_min="a" ref_max="b"/></evaluate>
        <evaluate id="high"><range ref_min="c" ref_max="d" method="median"/></evaluate>
        <output_data id="index"><operator type="divide">
          <operator type="subtract"><variable ref="high"/><variable ref="low"/></operator>
          <operator type="add"><variable ref="high"/><variable ref="low"/></operator></operator></output_data>
        <output_data id="std"><range ref_min="a" ref_max="d" method="std"/></output_data>
        <output_data id="sum"><range ref_min="c" ref_max="c" method="sum"/></output_data>
        <output_image id="map"><gray colormap="ndvi" min="-1" max="1"><variable ref="low"/></gray></output_image>)";
    Userplugin<unsigned char> const some(plugin_document(inputs + body));
    // The extra variable on "w" sets the whole-cube mark when the tree gathers its reads (see
    // Variable::gather_cube_reads), so this tree is the reference.
    Userplugin<unsigned char> const all(plugin_document(inputs + R"(<input id="w" type="wavelength">500</input>)" +
                                                        body +
                                                        R"(<output_data id="band"><variable ref="w"/></output_data>)"));
    // The second seed brings new values in the same format, so a result wrongly kept from the
    // first pass would show.
    for (uint16_t const seed : {3, 11}) {
        std::vector<uint16_t> values(37 * 6);
        // 7919 is odd, so the 222 values are all different modulo 65536, and a mixed-up band or
        // pixel cannot go unnoticed by having equal input.
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint16_t>((i * 7919 + seed) % 65536);
        data::Cube const cube(std::make_shared<wavelength_list>(wavelength_list{500, 510, 520, 530, 540, 550}),
                              array_of<uint16_t>(values, 37, 6)->freeze(), data::CaptureMode::Cube_Reflectance);
        auto const ours = some.evaluate(&cube);
        auto const reference = all.evaluate(&cube);
        // The reference has one output more, "band". As a data output it comes before the image,
        // which moves the map from index 3 to index 4.
        ASSERT_EQ(ours.size(), 4u);
        ASSERT_EQ(reference.size(), 5u);
        for (std::size_t output = 0; output < 3; ++output) {
            EXPECT_EQ(ours[output].id, reference[output].id);
            auto const found = values_of<float>(*ours[output].data);
            auto const expected = values_of<float>(*reference[output].data);
            // Compares bits rather than numbers: == would take 0 and -0 for equal and a NaN for
            // different from itself.
            EXPECT_EQ(0, std::memcmp(found.data(), expected.data(), found.size() * sizeof(float))) << ours[output].id;
            EXPECT_EQ(found.size(), 37u);
        }
        EXPECT_EQ(values_of<uint8_t>(*ours[3].data), values_of<uint8_t>(*reference[4].data));
    }
}

// A cube of `pixels` pixels whose channel c lies at 500 + 10 c nm, and ranges that a plug-in reads of it, by
// first and last channel.
struct compact_case {
    // Becomes part of the test's name, so it may hold just letters, digits and underscores.
    std::string name;
    uint32_t channels;
    std::size_t pixels;
    // Channel indices, both ends included; range_statistics turns them into wavelengths.
    std::vector<std::pair<uint32_t, uint32_t>> ranges;
};

// The mean, maximum and minimum over each range; with `every_band`, a band variable as well, which reads the
// cube by position and so makes the tree convert every band.
std::string range_statistics(compact_case const& c, bool every_band) {
    // The input "w" is declared in both variants, so the two documents differ in nothing but the
    // additional output.
    std::string inputs = R"(<input id="w" type="wavelength">500</input>)", outputs;
    for (std::size_t r = 0; r < c.ranges.size(); ++r) {
        auto const [first, last] = c.ranges[r];
        std::string const id = std::to_string(r);
        // Range r gets the inputs "l" and "h" followed by r. Channels 12 to 18 as range 0 become
        // l0 at 620 nm and h0 at 680 nm.
        inputs += "<input id=\"l" + id + "\" type=\"wavelength\">" + std::to_string(500 + 10 * first) + "</input>";
        inputs += "<input id=\"h" + id + "\" type=\"wavelength\">" + std::to_string(500 + 10 * last) + "</input>";
        for (char const* method : {"average", "max", "min"})
            outputs += std::string("<output_data><range ref_min=\"l") + id + "\" ref_max=\"h" + id + "\" method=\"" +
                       method + "\"/></output_data>";
    }
    // Appended last, so that the outputs before it have the same index in both documents.
    if (every_band) outputs += R"(<output_data><variable ref="w"/></output_data>)";
    return plugin_document(inputs + outputs);
}

// Elements of every kind the type holds: integers over their whole range, floats of both signs and fractions.
template <class T>
std::vector<T> element_values(std::size_t count, uint32_t seed) {
    std::vector<T> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        // A fixed formula instead of a random generator, so a failure can be repeated. The cast
        // drops the bits above 32, and the odd multiplier spreads neighbouring indices over the
        // whole range.
        uint32_t const bits = static_cast<uint32_t>(i * 2654435761u + seed * 40503u);
        if constexpr (std::is_floating_point_v<T>)
            values[i] = static_cast<float>(static_cast<int32_t>(bits % 200001) - 100000) / 64.0F;
        else
            values[i] = static_cast<T>(bits);
    }
    return values;
}

// The compact conversion against the conversion of every band, bit for bit, over two passes of new values.
template <class T>
void expect_compact_conversion_as_whole(compact_case const& c, uint8_t capture_mode) {
    Userplugin<unsigned char> const some(range_statistics(c, false));
    Userplugin<unsigned char> const all(range_statistics(c, true));
    wavelength_list wavelengths(c.channels);
    // Must follow the same 500 + 10 b rule as range_statistics, or the ranges would select other
    // channels than the case names.
    for (uint32_t b = 0; b < c.channels; ++b) wavelengths[b] = 500 + 10 * b;
    // Both plug-ins stay alive over the two seeds, so the second pass runs on trees that already
    // hold buffers.
    for (uint32_t const seed : {1u, 2u}) {
        data::Cube const cube(std::make_shared<wavelength_list>(wavelengths),
                              array_of<T>(element_values<T>(c.pixels * c.channels, seed), 1, c.channels)->freeze(),
                              capture_mode);
        auto const ours = some.evaluate(&cube);
        auto const reference = all.evaluate(&cube);
        // The reference's surplus output is its last one, which the loop below does not reach.
        ASSERT_EQ(ours.size() + 1, reference.size());
        for (std::size_t output = 0; output < ours.size(); ++output) {
            auto const found = values_of<float>(*ours[output].data);
            auto const expected = values_of<float>(*reference[output].data);
            // Stops the test on a wrong size before the comparison reads that many elements.
            ASSERT_EQ(found.size(), c.pixels);
            // The output number tells range and method, three per range: output 4 is the maximum
            // over range 1.
            EXPECT_EQ(0, std::memcmp(found.data(), expected.data(), found.size() * sizeof(float)))
                << "output " << output << ", pass " << seed;
        }
    }
}

// GoogleTest finds this through the type's namespace and shows the name in its messages instead of
// the object's bytes.
void PrintTo(compact_case const& c, std::ostream* os) { *os << c.name; }

class compact_conversion : public ::testing::TestWithParam<compact_case> {};

// Runs shorter and longer than the conversion's vectors, runs that end at the last band (so that a vector read
// past a run reaches the next pixel), lone bands, and cubes so small that no pixel has a whole vector ahead.
TEST_P(compact_conversion, gives_the_elements_of_converting_every_band) {
    // 16-bit cubes run twice because the capture mode decides whether their elements are scaled or
    // taken over as they are.
    auto const& c = GetParam();
    expect_compact_conversion_as_whole<uint8_t>(c, 0);
    expect_compact_conversion_as_whole<uint16_t>(c, 0);
    expect_compact_conversion_as_whole<uint16_t>(c, data::CaptureMode::Cube_Reflectance);
    expect_compact_conversion_as_whole<uint32_t>(c, 0);
    expect_compact_conversion_as_whole<float>(c, 0);
}

// Each layout leaves some bands unread, so the compact form differs from the whole cube. The first
// has two runs of seven with gaps around them. The second has a run of 19 bands up to the last
// channel, 23, next to the lone band 2. The small ones have few elements in all: one pixel of 12
// channels ends right after its second run, with no further pixel behind it.
INSTANTIATE_TEST_SUITE_P(
    layouts, compact_conversion,
    ::testing::Values(compact_case{"two_runs_of_seven", 41, 29, {{12, 18}, {28, 34}}},
                      compact_case{"a_long_run_to_the_last_band_and_a_lone_band", 24, 13, {{2, 2}, {5, 23}}},
                      compact_case{"lone_bands", 9, 11, {{0, 0}, {4, 4}, {8, 8}}},
                      compact_case{"the_last_of_three_bands", 3, 10, {{2, 2}}},
                      compact_case{"one_pixel", 12, 1, {{1, 3}, {9, 11}}},
                      compact_case{"two_pixels", 12, 2, {{1, 3}, {9, 11}}}),
    [](auto const& info) { return info.param.name; });

// 16777216 is 2 to the power of 24, up to which a float holds each integer exactly, so the values
// can be compared for equality. They also show that 32-bit elements are not scaled.
std::vector<float> const large_integers{7.0F, 4000000.0F, 16777216.0F};

TEST(algorithm_tree, takes_uint32_cubes_on_the_float_tree_on_the_gpu_with_cuda) {
    // The same values come from two kinds of memory and must reach the nodes alike.
    for (int32_t kind : {hspex_test::optimised_memory, hspex_test::host_memory})
        EXPECT_EQ(seen_by_the_nodes(cube_of_values<uint32_t>({7, 4000000, 16777216}, 0, kind)), large_integers);
}

TEST(algorithm_tree, takes_uint32_cubes_on_their_own_tree_without_a_device) {
    // The device is switched off before seen_by_the_nodes builds its plug-in, so both the tree's
    // construction and its evaluation happen without one.
    HSPEX_IN_FRESH_PROCESS({
        test::without_device();
        EXPECT_EQ(seen_by_the_nodes(cube_of_values<uint32_t>({7, 4000000, 16777216})), large_integers);
    });
}

TEST(algorithm_tree, refuses_no_cube_and_cubes_of_other_arrays) {
    Userplugin<unsigned char> const plugin(plugin_document("<output_data><cube/></output_data>"));
    expect_refused<common::exception_unspecified>([&] { plugin.evaluate(nullptr); }, "Cannot operate with empty cube.");
    // Each of the three cubes breaks one condition: this one is float but not frozen, the next is
    // frozen but holds doubles, and the last has no array at all. The missing cube above is
    // refused with a message of its own.
    data::Cube const writable(std::make_shared<wavelength_list>(1, 500), array_of<float>({1}));
    data::Cube const doubles(std::make_shared<wavelength_list>(1, 500), array_of<double>({1})->freeze());
    data::Cube const empty(std::make_shared<wavelength_list>(), nullptr);
    for (auto const* cube : {&writable, &doubles, &empty})
        expect_refused<common::exception_unspecified>([&] { plugin.evaluate(cube); },
                                                      "Failed to use user plug-in. Unsupported cube format.");
}

long format_lines(hspex_test::scoped_capture const& capture) {
    auto const texts = capture.texts();
    // Matches the whole logged text, so a change in its wording or spacing turns the count to 0.
    // The numbers are the dimensions of fixture_cube, two by two pixels and three channels.
    return std::count(texts.begin(), texts.end(), "newvexlar::userplugin format!: 2/2/3");
}

TEST(algorithm_tree, notices_format_changes_and_leaves_earlier_outputs_alone) {
    // The test counts log lines, so the level is lowered before the tree runs.
    set_global_loglevel(level::debug);
    Userplugin<unsigned char> const plugin(fixture_plugin);
    // Starts after the plug-in is built, which leaves the constructor's own debug text out of the
    // capture.
    hspex_test::scoped_capture capture;
    auto const cube = fixture_cube();
    auto const first = plugin.evaluate(&cube);
    // Equal wavelengths in a separate list and array: the format is compared by content and not by
    // address, so the count stays at 1.
    auto const again = fixture_cube({500, 550, 600});
    auto const second = plugin.evaluate(&again);
    EXPECT_EQ(format_lines(capture), 1);
    // The first outputs are still held, so the second pass has to deliver another object.
    EXPECT_NE(first[0].data, second[0].data);
    // The second pass wrote other values; the first pass's outputs keep theirs.
    auto other = fixture_cube();
    // Twelve equal elements fill the same 2 by 2 by 3 shape, and with the wavelength list of the
    // fixture this is no new format.
    auto changed = array_of<float>(std::vector<float>(12, 99.0F), 2, 3)->freeze();
    data::Cube const same_format(other.wavelengths, changed);
    auto const third = plugin.evaluate(&same_format);
    EXPECT_EQ(format_lines(capture), 1);
    EXPECT_EQ(values_of<float>(*third[0].data), (std::vector<float>(4, 99.0F)));
    EXPECT_EQ(values_of<float>(*first[0].data), (std::vector<float>{10, 11, 12, 13}));
    // One wavelength moved by 1 nm is enough for a new format, even though the shape is the same
    // and channel 1 is still the nearest to 550.
    auto const moved = fixture_cube({500, 551, 600});
    plugin.evaluate(&moved);
    EXPECT_EQ(format_lines(capture), 2);
    // On a tree that never saw wavelengths every pass is a new format, and the band is channel 0.
    Userplugin<unsigned char> const fresh(fixture_plugin);
    // With an empty list Variable::rebuild_buffer has no candidates and stays at channel 0, whose
    // elements are 0 to 3.
    auto const without = fixture_cube({});
    for (int pass = 0; pass < 2; ++pass)
        EXPECT_EQ(values_of<float>(*fresh.evaluate(&without)[0].data), (std::vector<float>{0, 1, 2, 3}));
    // Two lines from before and one for each of the two passes without wavelengths.
    EXPECT_EQ(format_lines(capture), 4);
}

// Without a device the outputs are views of the tree's own results: two outputs of one named result show the
// same memory, a pass while they are held writes elsewhere, and one after all were let go writes there again.
TEST(algorithm_tree, outputs_in_host_memory_are_views_of_the_results_not_copies) {
    // Both outputs name "m", so their addresses must agree. While "first" is held, the second pass
    // writes to other memory, and the old values 10 to 13 remain readable. The third pass may
    // return to the address in "latest" because both result lists were cleared before it; holding
    // "second" any longer would force it elsewhere again.
    HSPEX_IN_FRESH_PROCESS({
        test::without_device();
        Userplugin<unsigned char> const plugin(plugin_document(R"(<input id="w" type="wavelength">550</input>
            <evaluate id="m"><variable ref="w"/></evaluate>
            <output_data id="a"><variable ref="m"/></output_data><output_data id="b"><variable ref="m"/></output_data>)"));
        auto const cube = fixture_cube();
        auto first = plugin.evaluate(&cube);
        ASSERT_EQ(first.size(), 2u);
        EXPECT_EQ(first[1].data->get_const_anonymous(), first[0].data->get_const_anonymous());
        EXPECT_EQ(first[0].data->getMemoryType(), hspex_test::host_memory);
        data::Cube const other(cube.wavelengths, array_of<float>(std::vector<float>(12, 99.0F), 2, 3)->freeze());
        auto second = plugin.evaluate(&other);
        void const* const latest = second[0].data->get_const_anonymous();
        EXPECT_NE(latest, first[0].data->get_const_anonymous());
        EXPECT_EQ(values_of<float>(*first[1].data), (std::vector<float>{10, 11, 12, 13}));
        EXPECT_EQ(values_of<float>(*second[1].data), std::vector<float>(4, 99.0F));
        first.clear();
        second.clear();
        auto const third = plugin.evaluate(&cube);
        EXPECT_EQ(third[0].data->get_const_anonymous(), latest);
        EXPECT_EQ(values_of<float>(*third[0].data), (std::vector<float>{10, 11, 12, 13}));
    });
}

// A result held on another thread keeps its values while the tree runs pass after pass on other cubes (under
// ThreadSanitizer this also shows that no pass writes what the other thread reads).
TEST(algorithm_tree, a_result_read_on_another_thread_keeps_its_values_while_later_passes_run) {
    // The promise holds the passes back until the reader has started; otherwise all 50 could be
    // over before its first comparison. The flag is set after the last pass, and the thread is
    // joined before the held outputs and the plug-in go out of scope, as its lambda refers to
    // them.
    HSPEX_IN_FRESH_PROCESS({
        test::without_device();
        Userplugin<unsigned char> const plugin(fixture_plugin);
        auto const cube = fixture_cube();
        auto const held = plugin.evaluate(&cube);
        std::promise<void> reading;
        std::atomic<bool> stop = false;
        std::thread reader([&] {
            // Compares with the values of the first pass; the later passes compute 99 for each
            // pixel, so an overwritten element is bound to differ.
            auto const unchanged = [&] {
                return values_of<float>(*held[0].data) == std::vector<float>{10, 11, 12, 13};
            };
            // Differences are counted and checked once after the loop, which avoids a failure
            // message for each round.
            int differing = 0;
            // Signals just before the loop, so the main thread starts its passes while this one is
            // reading.
            reading.set_value();
            while (!stop.load()) differing += !unchanged();
            EXPECT_EQ(differing, 0);
            // Runs after the flag was seen, hence after the last pass, and so covers a write that
            // the loop could have missed.
            EXPECT_TRUE(unchanged()) << "after the last pass";
        });
        reading.get_future().wait();
        data::Cube const other(cube.wavelengths, array_of<float>(std::vector<float>(12, 99.0F), 2, 3)->freeze());
        for (int pass = 0; pass < 50; ++pass)
            EXPECT_EQ(values_of<float>(*plugin.evaluate(&other)[0].data), std::vector<float>(4, 99.0F));
        stop = true;
        reader.join();
    });
}

// A named result's calculation that counts its computations: one frame of the cube's pixels.
class frame_counting_probe final : public Expression<float, float> {
public:
    std::string to_string() const override { return "probe"; }
    result_type evaluate(data::Cube const* cube, bool formatChanged) const override {
        return evaluate_cached([&] {
            // Counted inside the cached part, so a call answered from the kept result does not add
            // to it.
            ++computations;
            if (needs_new_buffer(formatChanged)) {
                // Same columns and rows as the cube, with a single channel.
                uint64_t const dims[3]{cube->size()[0], cube->size()[1], 1};
                buffer = std::make_shared<ExpressionData<float>>(dims, false);
            }
            // Writes the count into each pixel, so the outputs themselves reveal which computation
            // they came from.
            std::fill_n(buffer->get_array()->get_data(), buffer->length(), static_cast<float>(computations));
        });
    }
    // Mutable because evaluate is const, and atomic because the channels of the display may ask
    // from several threads.
    mutable std::atomic<int> computations = 0;
};

// Two data outputs and the three channels of an RGB display name one evaluate: per pass its calculation runs
// once, whichever thread of the pool asks first, and the data outputs get the same result object.
void expect_one_computation_per_pass() {
    pugi::xml_document document;
    // The nodes are built straight from this document, without Userplugin and its schema check.
    // The value 0 is a placeholder that the probe replaces below.
    document.load_string(R"(<configuration><evaluate id="e"><value>0</value></evaluate>
        <output_data id="x"><variable ref="e"/></output_data><output_data id="y"><variable ref="e"/></output_data>
        <output_image id="rgb"><R><variable ref="e"/></R><G><variable ref="e"/></G><B><variable ref="e"/></B>
        </output_image></configuration>)");
    auto const configuration = document.child("configuration");
    // Shared by the three outputs, which is how they come to use the same record for "e".
    expression_interface<float, float>::storage_type storage;
    // Has to be built first: its variable registers "e" in the storage, and the lookup below would
    // throw without that.
    Output_data<float, float> const x(configuration, configuration.child("output_data"), storage);
    auto& record = *storage.at("e");
    // Variables hold the record and not its expression, so "x", though already built, uses the
    // probe as well.
    record.expression = std::make_unique<frame_counting_probe>();
    auto const& probe = static_cast<frame_counting_probe const&>(*record.expression);
    // The second output_data follows the first directly, so the next sibling is "y".
    Output_data<float, float> const y(configuration, configuration.child("output_data").next_sibling(), storage);
    Output_image<uint8_t, float, float> const rgb(configuration, configuration.child("output_image"), storage);
    auto const cube = fixture_cube();
    for (int pass = 1; pass <= 2; ++pass) {
        // All three are invalidated before any is evaluated. An invalidation in between would drop
        // the shared result, and the probe would compute twice in one pass.
        x.invalidateBuffers();
        y.invalidateBuffers();
        rgb.invalidateBuffers();
        // Just the first pass reports a new format, so the second runs on buffers that exist
        // already.
        auto const frame = rgb.evaluate(&cube, pass == 1);
        auto const a = x.evaluate(&cube, pass == 1);
        auto const b = y.evaluate(&cube, pass == 1);
        // Compares the pointers, not the values: both outputs must hand out the same object.
        EXPECT_EQ(a, b);
        // Five variables asked in this pass, yet the count grows by one: it is 1 after the first
        // pass and 2 after the second.
        EXPECT_EQ(probe.computations, pass);
        // Four pixels with three colour bytes make 12 elements, each equal to the pass number, as
        // the display leaves these small values unchanged.
        EXPECT_EQ(values_of<uint8_t>(*frame->get_gendata()), std::vector<uint8_t>(12, static_cast<uint8_t>(pass)));
    }
}

TEST(algorithm_tree, a_named_result_is_computed_once_per_pass_for_all_that_name_it) {
    expect_one_computation_per_pass();
}

TEST(algorithm_tree, a_named_result_is_computed_once_per_pass_also_by_channels_on_the_pool) {
    // The same check with the device switched off. The expectation on userpluginsUseCUDA makes
    // sure that the host path is really the one being tested.
    HSPEX_IN_FRESH_PROCESS({
        test::without_device();
        EXPECT_FALSE(userpluginsUseCUDA());
        expect_one_computation_per_pass();
    });
}

}  // namespace
}  // namespace vexlar::userplugin
