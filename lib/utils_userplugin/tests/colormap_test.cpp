#include "vexlar/userplugin/colormap.hpp"

#include "vexlar/userplugin/computation_target.hpp"

#include "display_fixture.hpp"
#include "special_floats.hpp"

#include "hspex_test/arrays.hpp"
#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/fresh_process.hpp"

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::userplugin {
namespace {

using data::GenericData;
using hspex_test::array_of;
using hspex_test::values_of;
using test::float_nan;
using test::without_device;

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
    auto const out =
        array_of<std::uint8_t>(std::vector<std::uint8_t>(3 * c.values.size(), 7), c.values.size(), 3, kind);
    make_colormap(c.name, c.min, c.max, c.discretize)->calc(in, out);
    return values_of<std::uint8_t>(*out);
}

// clang-format off
map_case const cpu_cases[] = {
    {"gray", 0, 255, false, {127.9f, -3, 300, float_nan}, {127, 127, 127, 0, 0, 0, 255, 255, 255, 0, 0, 0}},
    {"gray_inverted", 0, 255, false, {0, 255, float_nan}, {255, 255, 255, 0, 0, 0, 0, 0, 0}},
    {"hot", 0, 1, false, {0.375f, 0.5625f, 0.75f, 1, float_nan},
     {255, 0, 0, 255, 127, 0, 255, 255, 0, 255, 255, 255, 0, 255, 0}},
    {"jet", 0, 1, false, {0, 0.25f, 0.5f, 1, float_nan}, {127, 255, 127, 255, 255, 0, 255, 127, 0, 127, 0, 0, 0, 0, 0}},
    {"hsv", 0, 1, false, {0, 0.25f, 0.5f, 1, 1.5f, float_nan},
     {255, 0, 0, 127, 255, 0, 0, 255, 255, 255, 0, 0, 255, 0, 0, 255, 0, 0}},
    {"ndvi", 0, 1, false, {0.5f, 1, 2, -1, float_nan}, {105, 0, 0, 0, 105, 0, 0, 105, 0, 0, 0, 0, 0, 0, 0}},
    {"red_yellow", 0, 1, false, {0.5f, float_nan}, {255, 127, 0, 255, 0, 0}},
    // min equal to max: above takes t = 1, below t = 0, equal the NaN colour.
    {"hot", 1, 1, false, {2, 0, 1}, {255, 255, 255, 0, 0, 0, 0, 255, 0}},
    {"jet", 1, 1, false, {2, 0, 1}, {127, 0, 0, 127, 255, 127, 0, 0, 0}},
    // Discretised: marked from the threshold on (NaN too), max 300 keeping its low eight bits (44).
    {"gray", 0, 255, true, {254.9f, 255, float_nan}, {0, 0, 0, 0, 255, 0, 0, 255, 0}},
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

// The jet rule as written, in double precision: 0 up to −0.75, rising to 1 at −0.25, 1 up to 0.25, falling to
// 0 at 0.75, 0 beyond.
std::uint8_t jet_channel(double s) {
    double const base = s <= -0.75   ? 0
                        : s <= -0.25 ? 2 * (s + 0.75)
                        : s <= 0.25  ? 1
                        : s <= 0.75  ? 1 - 2 * (s - 0.25)
                                     : 0;
    return static_cast<std::uint8_t>(static_cast<std::int32_t>(255 * base));
}

// Floats spread over [0, 1], every one near the plateaus' edges and near t = 1 / 1020 (where blue crosses 127).
std::vector<float> jet_samples() {
    std::vector<float> samples;
    for (float t = 0; t <= 1; t = std::nextafter(t, 2.0f) + 1e-6f) samples.push_back(t);
    for (float const centre : {0.25f, 0.75f, 1.0f / 1020}) {
        float below = centre, above = centre;
        for (int i = 0; i < 20000; ++i) {
            samples.push_back(below = std::nextafter(below, 0.0f));
            samples.push_back(above = std::nextafter(above, 1.0f));
        }
    }
    return samples;
}

void expect_jet_as_the_double_rule() {
    without_device();
    auto const samples = jet_samples();
    auto const in = array_of<float>(samples, samples.size());
    auto const out = array_of<std::uint8_t>(std::vector<std::uint8_t>(3 * samples.size()), samples.size(), 3);
    make_colormap("jet", 0, 1, false)->calc(in, out);
    auto const colours = values_of<std::uint8_t>(*out);
    std::size_t wrong = 0;
    for (std::size_t p = 0; p < samples.size(); ++p) {
        double const t = samples[p];
        std::uint8_t const expected[] = {jet_channel(t - 0.5), jet_channel(t), jet_channel(t + 0.5)};
        for (int c = 0; c < 3; ++c)
            if (colours[3 * p + c] != expected[c] && ++wrong <= 5)
                ADD_FAILURE() << "t = " << samples[p] << " channel " << c << ": " << int(colours[3 * p + c]);
    }
    EXPECT_EQ(wrong, 0u);
}

TEST(colormap, jet_gives_the_bytes_of_its_double_precision_rule) {
    HSPEX_IN_FRESH_PROCESS(expect_jet_as_the_double_rule());
}

// Expects the map to refuse with exception_xml_error and `text`, leaving the frame as it was.
void expect_refused(std::shared_ptr<GenericData<float>> const& in,
                    std::shared_ptr<GenericData<std::uint8_t>> const& out, std::string const& text) {
    auto const before = values_of<std::uint8_t>(*out);
    test::expect_refused<common::exception_xml_error>([&] { make_colormap("jet", 0, 1, false)->calc(in, out); }, text);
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
    EXPECT_EQ(rendered({"jet", 0, 1, false, {float_nan, 1}, {}}, hspex_test::optimised_memory),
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
        EXPECT_EQ(rendered({"hot", 0, 1, false, {float_nan, 0.75f}, {}}),
                  (std::vector<std::uint8_t>{0, 255, 0, 255, 255, 0}));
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
                  {common::level::warning,
                   "Userplugin colormap 'gray_inverted' failed to run on GPU, using CPU fallback!", "hspex_libs"}}));
}

}  // namespace
}  // namespace vexlar::userplugin
