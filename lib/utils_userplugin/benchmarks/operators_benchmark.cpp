// Plug-ins of operator nodes through Userplugin::evaluate in steady state on the realistic cube, each against
// a plain loop that computes the same outputs (the index's band means in float, which its few uint16 values
// give exactly; extended-precision sums for the statistics, the median selected in the GPU sort's order) on one
// thread, paired in every repetition (see hspex_test/paired_timing.hpp):
// an index (the normalised difference of the band means over 620–680 and 780–840 nm, as data and through the
// ndvi colour map as an image) and band statistics (median and std over 500–900 nm).
#include "vexlar/device/sort_key.hpp"
#include "vexlar/userplugin/userplugin.hpp"

#include "hspex_test/paired_timing.hpp"
#include "realistic_cube.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using hspex_test::paired;
using namespace hspex_bench;

std::string const index_plugin = plugin_of(R"(
    <input id="r0" type="wavelength">620</input><input id="r1" type="wavelength">680</input>
    <input id="n0" type="wavelength">780</input><input id="n1" type="wavelength">840</input>
    <evaluate id="red"><range ref_min="r0" ref_max="r1"/></evaluate>
    <evaluate id="nir"><range ref_min="n0" ref_max="n1"/></evaluate>
    <evaluate id="ndvi"><operator type="divide">
      <operator type="subtract"><variable ref="nir"/><variable ref="red"/></operator>
      <operator type="add"><variable ref="nir"/><variable ref="red"/></operator>
    </operator></evaluate>
    <output_data id="index"><variable ref="ndvi"/></output_data>
    <output_image id="map"><gray colormap="ndvi" min="-1" max="1"><variable ref="ndvi"/></gray></output_image>)");

std::string const statistics_plugin = plugin_of(R"(
    <input id="lo" type="wavelength">500</input><input id="hi" type="wavelength">900</input>
    <output_data id="median"><range ref_min="lo" ref_max="hi" method="median"/></output_data>
    <output_data id="std"><range ref_min="lo" ref_max="hi" method="std"/></output_data>)");

// As a user would write it: a float sum of a few uint16 values is exact, so the mean is the plug-in's
// extended-precision one.
float band_mean(uint16_t const* pixel, std::size_t first, std::size_t last) {
    float sum = 0;
    for (std::size_t b = first; b <= last; ++b) sum += pixel[b];
    return sum / static_cast<float>(last - first + 1);
}

uint8_t byte(double value) { return static_cast<uint8_t>(static_cast<int32_t>(value)); }

// The ndvi map of an index in the window [−1, 1]: black, dark red, red, yellow, green, dark green.
void ndvi_colour(float index, uint8_t* rgb) {
    float const t = (index - -1.0f) / 2.0f;
    double const l = 2.0 * (static_cast<double>(t) - 0.5);
    uint8_t red = 0, green = 0;
    if (l < -1.0 || l != l) {
    } else if (l < 0.0) {
        red = byte(255.0 * 0.4125 * (l + 1.0));
    } else if (l <= 0.1875) {
        red = byte(255.0 * (0.4125 + 0.5875 * l / 0.1875));
    } else if (l <= 0.5) {
        red = 255;
        green = byte(255.0 * (1.0 - (0.5 - l) / 0.3125));
    } else if (l <= 0.8125) {
        red = byte(255.0 * (1.0 - (l - 0.5) / 0.3125));
        green = 255;
    } else if (l <= 1.0) {
        green = byte(255.0 * (0.4125 + 0.5875 * (1.0 - l) / 0.1875));
    } else {
        green = 105;
    }
    rgb[0] = red;
    rgb[1] = green;
    rgb[2] = 0;
}

void plain_index(uint16_t const* cube, float* index, uint8_t* map) {
    for (std::size_t p = 0; p < pixels; ++p) {
        float const red = band_mean(cube + p * bands, 12, 18);
        float const nir = band_mean(cube + p * bands, 28, 34);
        index[p] = (nir - red) / (nir + red);
        ndvi_colour(index[p], map + 3 * p);
    }
}

void plain_statistics(uint16_t const* cube, float* median, float* deviation) {
    static_assert(bands % 2 == 1, "the median of an odd count is one selected value");
    std::vector<float> scratch(bands);
    for (std::size_t p = 0; p < pixels; ++p) {
        uint16_t const* const pixel = cube + p * bands;
        long double sum = 0, squares = 0;
        for (std::size_t b = 0; b < bands; ++b) {
            long double const value = scratch[b] = static_cast<float>(pixel[b]);
            sum += value;
            squares += value * value;
        }
        // The middle of an odd count, selected in the GPU sort's order.
        std::ranges::nth_element(scratch, scratch.begin() + bands / 2,
                                 [](float a, float b) { return vexlar::device::sorts_before(a, b); });
        median[p] = scratch[bands / 2];
        deviation[p] = static_cast<float>(std::sqrt((squares - sum * sum / bands) / (bands - 1)));
    }
}

// The outputs' values in order, for the check that both sides agree.
std::vector<float> first_values(vexlar::userplugin::return_t const& outputs, std::size_t which) {
    auto const* const first = static_cast<float const*>(outputs.at(which).data->get_const_anonymous());
    return {first, first + pixels};
}

void index_plugin_benchmark(benchmark::State& state) {
    std::vector<uint16_t> const values = spectra();
    vexlar::data::Cube const cube = cube_of(values);
    vexlar::userplugin::Userplugin<unsigned char> const plugin(index_plugin);
    std::vector<float> index(pixels);
    std::vector<uint8_t> map(3 * pixels);
    vexlar::userplugin::return_t outputs;
    paired(state,
           [&] {
               outputs = plugin.evaluate(&cube);
               benchmark::DoNotOptimize(outputs.front().data.get());
           },
           {{"loop", [&] {
                 plain_index(values.data(), index.data(), map.data());
                 benchmark::DoNotOptimize(index.data());
                 benchmark::DoNotOptimize(map.data());
             }}});
    if (first_values(outputs, 0) != index) state.SkipWithError("indices differ");
    auto const* const picture = static_cast<uint8_t const*>(outputs.at(1).data->get_const_anonymous());
    if (!std::equal(map.begin(), map.end(), picture)) state.SkipWithError("maps differ");
}

void statistics_plugin_benchmark(benchmark::State& state) {
    std::vector<uint16_t> const values = spectra();
    vexlar::data::Cube const cube = cube_of(values);
    vexlar::userplugin::Userplugin<unsigned char> const plugin(statistics_plugin);
    std::vector<float> median(pixels), deviation(pixels);
    vexlar::userplugin::return_t outputs;
    paired(state,
           [&] {
               outputs = plugin.evaluate(&cube);
               benchmark::DoNotOptimize(outputs.front().data.get());
           },
           {{"loop", [&] {
                 plain_statistics(values.data(), median.data(), deviation.data());
                 benchmark::DoNotOptimize(median.data());
             }}});
    if (first_values(outputs, 0) != median) state.SkipWithError("medians differ");
    if (first_values(outputs, 1) != deviation) state.SkipWithError("deviations differ");
}

BENCHMARK(index_plugin_benchmark)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(statistics_plugin_benchmark)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
