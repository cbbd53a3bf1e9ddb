#include "vexlar/userplugin/colormap.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/userplugin/computation_target.hpp"

#include "hspex_test/arrays.hpp"
#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::userplugin {
namespace {

using data::GenericData;
using hspex_test::array_of;
using hspex_test::values_of;

constexpr float nan = std::numeric_limits<float>::quiet_NaN();

// The library computes without CUDA in this process; only for fresh processes.
void without_device() { common::settings_file::instance("").force_property("force_gpu_mode", "false"); }

struct map_case {
    std::string name;
    float min, max;
    bool discretize;
    std::vector<float> values;
    std::vector<std::uint8_t> colours;
};

// A column of values rendered by the named map into a frame of `kind` that starts at 7.
std::vector<std::uint8_t> rendered(map_case const& c, std::int32_t kind = hspex_test::host_memory) {
    auto const in = array_of<float>(c.values, c.values.size(), 1, kind);
    auto const out = array_of<std::uint8_t>(std::vector<std::uint8_t>(3 * c.values.size(), 7), c.values.size(), 3, kind);
    make_colormap(c.name, c.min, c.max, c.discretize)->calc(in, out);
    return values_of<std::uint8_t>(*out);
}

// clang-format off
map_case const cpu_cases[] = {
    {"gray", 0, 255, false, {127.9f, -3, 300, nan}, {127, 127, 127, 0, 0, 0, 255, 255, 255, 0, 0, 0}},
    {"gray_inverted", 0, 255, false, {0, 255, nan}, {255, 255, 255, 0, 0, 0, 0, 0, 0}},
    {"hot", 0, 1, false, {0.375f, 0.5625f, 0.75f, 1, nan},
     {255, 0, 0, 255, 127, 0, 255, 255, 0, 255, 255, 255, 0, 255, 0}},
    {"jet", 0, 1, false, {0, 0.25f, 0.5f, 1, nan}, {127, 255, 127, 255, 255, 0, 255, 127, 0, 127, 0, 0, 0, 0, 0}},
    {"hsv", 0, 1, false, {0, 0.25f, 0.5f, 1, 1.5f, nan},
     {255, 0, 0, 127, 255, 0, 0, 255, 255, 255, 0, 0, 255, 0, 0, 255, 0, 0}},
    {"ndvi", 0, 1, false, {0.5f, 1, 2, -1, nan}, {105, 0, 0, 0, 105, 0, 0, 105, 0, 0, 0, 0, 0, 0, 0}},
    {"red_yellow", 0, 1, false, {0.5f, nan}, {255, 127, 0, 255, 0, 0}},
    // min equal to max: above takes t = 1, below t = 0, equal the NaN colour.
    {"hot", 1, 1, false, {2, 0, 1}, {255, 255, 255, 0, 0, 0, 0, 255, 0}},
    {"jet", 1, 1, false, {2, 0, 1}, {127, 0, 0, 127, 255, 127, 0, 0, 0}},
    // Discretised: marked from the threshold on (NaN too), max 300 keeping its low eight bits (44).
    {"gray", 0, 255, true, {254.9f, 255, nan}, {0, 0, 0, 0, 255, 0, 0, 255, 0}},
    {"gray", 0, 300, true, {43.9f, 44}, {0, 0, 0, 0, 255, 0}},
    {"hsv", 0, 255, true, {10, 255}, {255, 0, 0, 255, 255, 0}},
    // Names are exact: anything else is the gray map.
    {"Jet", 0, 255, false, {100}, {100, 100, 100}},
    {"rainbow", 0, 255, false, {100}, {100, 100, 100}},
};
// clang-format on

void expect_the_cpu_colours() {
    without_device();
    for (auto const& c : cpu_cases) EXPECT_EQ(rendered(c), c.colours) << c.name << " " << c.min << ".." << c.max;
}

TEST(colormap, renders_by_the_cpu_rules_without_a_device) { HSPEX_IN_FRESH_PROCESS(expect_the_cpu_colours()); }

// Expects the map to refuse with exception_xml_error and `text`, leaving the frame as it was.
void expect_refused(std::shared_ptr<GenericData<float>> const& in, std::shared_ptr<GenericData<std::uint8_t>> const& out,
                    std::string const& text) {
    auto const before = values_of<std::uint8_t>(*out);
    try {
        make_colormap("jet", 0, 1, false)->calc(in, out);
        ADD_FAILURE() << "not refused: " << text;
    } catch (common::exception_xml_error const& error) {
        EXPECT_EQ(get_msgid(error.message), text);
        EXPECT_EQ(error.code, 1u);
    }
    EXPECT_EQ(values_of<std::uint8_t>(*out), before);
}

void expect_shape_refusals() {
    without_device();
    auto const frame = [](std::uint64_t rows, std::uint64_t columns, std::uint64_t channels) {
        return array_of<std::uint8_t>(std::vector<std::uint8_t>(rows * columns * channels, 9), rows, channels);
    };
    auto const image = [](std::uint64_t rows, std::uint64_t columns, std::uint64_t channels) {
        return array_of<float>(std::vector<float>(rows * columns * channels, 0.5f), rows, channels);
    };
    expect_refused(image(10, 10, 2), frame(10, 10, 3), "Invalid output format.");
    expect_refused(image(10, 10, 1), frame(10, 10, 1), "Invalid output format.");
    expect_refused(image(10, 10, 1), frame(10, 11, 3), "Input / output mismatch.");
}

TEST(colormap, refuses_wrong_shapes_before_writing) { HSPEX_IN_FRESH_PROCESS(expect_shape_refusals()); }

// The test program runs on the device layer's host back end: plug-ins compute with CUDA.
TEST(colormap, with_cuda_renders_through_the_gpu_map_continuously) {
    ASSERT_TRUE(userpluginsUseCUDA());  // decided (and logged) before the capture
    hspex_test::scoped_capture capture;
    // The GPU maps colour NaN as t = 0 and ignore the discretised mode.
    EXPECT_EQ(rendered({"jet", 0, 1, false, {nan, 1}, {}}, hspex_test::optimised_memory),
              (std::vector<std::uint8_t>{127, 255, 127, 127, 0, 0}));
    EXPECT_EQ(rendered({"gray", 0, 255, true, {100}, {}}, hspex_test::optimised_memory),
              (std::vector<std::uint8_t>{100, 100, 100}));
    EXPECT_TRUE(capture.entries().empty());
}

TEST(colormap, with_cuda_falls_back_to_the_cpu_once_per_call_by_the_kind_of_failure) {
    using hspex_test::capturing_sink;
    ASSERT_TRUE(userpluginsUseCUDA());
    // Host memory has no device side.
    for (int pass = 0; pass < 2; ++pass) {
        hspex_test::scoped_capture capture;
        EXPECT_EQ(rendered({"hot", 0, 1, false, {nan, 0.75f}, {}}), (std::vector<std::uint8_t>{0, 255, 0, 255, 255, 0}));
        EXPECT_EQ(capture.entries(),
                  (std::vector<capturing_sink::entry>{
                      {common::level::info, "Userplugin colormap 'hot' not implemented on GPU, using CPU fallback!",
                       "hspex_libs"}}));
    }
    // Shapes the GPU map refuses and the CPU map accepts (equal pixel counts).
    hspex_test::scoped_capture capture;
    auto const in = array_of<float>({0, 255}, 2, 1, hspex_test::optimised_memory);
    auto const out = array_of<std::uint8_t>(std::vector<std::uint8_t>(6, 7), 1, 3, hspex_test::optimised_memory);
    make_colormap("gray_inverted", 0, 255, false)->calc(in, out);
    EXPECT_EQ(values_of<std::uint8_t>(*out), (std::vector<std::uint8_t>{255, 255, 255, 0, 0, 0}));
    EXPECT_EQ(capture.entries(),
              (std::vector<capturing_sink::entry>{
                  {common::level::warning, "Userplugin colormap 'gray_inverted' failed to run on GPU, using CPU fallback!",
                   "hspex_libs"}}));
}

}  // namespace
}  // namespace vexlar::userplugin
