// A fast RGB plug-in through Userplugin::evaluate in steady state on a realistic cube (uint16 reflectance,
// 400 × 300 pixels × 41 bands from 500 to 900 nm, smooth spectra with noise; three 60 nm ranges, fixed scale)
// against a plain loop computing the same picture with the same arithmetic, the cube's conversion to float
// alone and a memcpy of the cube's bytes, paired in every repetition (see hspex_test/paired_timing.hpp), all on
// one thread.
#include "vexlar/common/data_enums.hpp"
#include "vexlar/data/Cube.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/userplugin/userplugin.hpp"

#include "hspex_test/arrays.hpp"
#include "hspex_test/paired_timing.hpp"
#include "realistic_cube.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

namespace {

using hspex_test::memcpy_of;
using namespace hspex_bench;
using hspex_test::paired;

// First and last band of red (660–720 nm), green (580–640 nm) and blue (500–560 nm).
constexpr unsigned int ranges[3][2] = {{16, 22}, {8, 14}, {0, 6}};

std::string const plugin_text = plugin_of(
    "<input id=\"r0\" type=\"wavelength\">660</input><input id=\"r1\" type=\"wavelength\">720</input>"
    "<input id=\"g0\" type=\"wavelength\">580</input><input id=\"g1\" type=\"wavelength\">640</input>"
    "<input id=\"b0\" type=\"wavelength\">500</input><input id=\"b1\" type=\"wavelength\">560</input>"
    "<input id=\"n\" type=\"scalar\">0</input>"
    "<output_image id=\"rgb\"><fast_rgb red_min=\"r0\" red_max=\"r1\" green_min=\"g0\" green_max=\"g1\" "
    "blue_min=\"b0\" blue_max=\"b1\" normalization=\"n\"/></output_image>");

// The picture as the plug-in computes it: bands to float (reflectance taken as it is), each colour's band mean
// summed in float in ascending order, times the float 0.0255, rounded to nearest (ties to even), saturated.
void plain_fast_rgb(uint16_t const* cube, uint8_t* picture) {
    for (std::size_t p = 0; p < pixels; ++p) {
        uint16_t const* const at = cube + p * bands;
        for (std::size_t c = 0; c < 3; ++c) {
            float sum = 0;
            for (unsigned int k = ranges[c][0]; k <= ranges[c][1]; ++k) sum += static_cast<float>(at[k]) * 1.0f;
            float const mean = sum / static_cast<float>(ranges[c][1] - ranges[c][0] + 1);
            float const scaled = std::nearbyint(mean * 0.0255f);
            picture[3 * p + c] = static_cast<uint8_t>(std::clamp(scaled, 0.0f, 255.0f));
        }
    }
}

void fast_rgb_plugin(benchmark::State& state) {
    std::vector<uint16_t> const values = spectra();
    vexlar::data::Cube const cube = cube_of(values);
    vexlar::userplugin::Userplugin<unsigned char> const plugin(plugin_text);
    std::vector<uint8_t> picture(3 * pixels);
    cv::Mat const source(static_cast<int>(pixels), static_cast<int>(bands), CV_16UC1,
                         const_cast<uint16_t*>(values.data()));
    cv::Mat converted(source.rows, source.cols, CV_32FC1);
    vexlar::userplugin::return_t outputs;
    paired(state,
           [&] {
               outputs = plugin.evaluate(&cube);
               benchmark::DoNotOptimize(outputs.front().data.get());
           },
           {{"loop",
             [&] {
                 plain_fast_rgb(values.data(), picture.data());
                 benchmark::DoNotOptimize(picture.data());
             }},
            {"conversion",
             [&] {
                 source.convertTo(converted, CV_32F);
                 benchmark::DoNotOptimize(converted.data);
             }},
            memcpy_of(values.data(), values.size() * sizeof(uint16_t))});
    // The library's picture is the loop's.
    auto const* const bytes = static_cast<uint8_t const*>(outputs.front().data->get_const_anonymous());
    if (!std::equal(picture.begin(), picture.end(), bytes)) state.SkipWithError("pictures differ");
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(values.size() * sizeof(uint16_t)));
}

BENCHMARK(fast_rgb_plugin)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
