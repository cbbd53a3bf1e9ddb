// The fast mono node and the spectral-angle correlator through Userplugin::evaluate in steady state on the
// realistic cube, each against a plain loop that computes the same output with the same arithmetic on one
// thread, and against the cube's conversion to float alone, paired in every repetition (see
// hspex_test/paired_timing.hpp): the mono picture of 500–520 nm with the fixed scale as a data output, and the
// spectral angle over 500–900 nm shown through a labeled display.
#include "vexlar/userplugin/userplugin.hpp"

#include "hspex_test/paired_timing.hpp"
#include "realistic_cube.hpp"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using hspex_test::paired;
using namespace hspex_bench;

std::string const mono_plugin = plugin_of(R"(
    <input id="lo" type="wavelength">500</input><input id="hi" type="wavelength">520</input>
    <input id="fixed" type="scalar">0</input>
    <output_data id="mono"><zezuvevi wl_min="lo" wl_max="hi" normalize="fixed"/></output_data>)");

// A reference that rises over the 41 bands like the cube's mean spectrum.
std::vector<float> reference_spectrum() {
    std::vector<float> reference(bands);
    for (std::size_t b = 0; b < bands; ++b) {
        float const x = static_cast<float>(b) / (bands - 1);
        reference[b] = 5000.0f * (0.7f + 0.3f * std::sin(3.0f * x + 0.5f));
    }
    return reference;
}

std::string reference_text() {
    std::string text;
    for (float const value : reference_spectrum()) text += (text.empty() ? "" : ";") + std::to_string(value);
    return text;
}

std::string const angle_plugin = plugin_of(R"(
    <input id="lo" type="wavelength">500</input><input id="hi" type="wavelength">900</input>
    <input id="t" type="scalar">0.98</input><input id="ref" type="spectrum">)" +
                                           reference_text() + R"(</input>
    <output_image id="angle"><labeled><correlation method="spectral_angle" spectrum_ref="ref" threshold_ref="t"
        match_label="1" nomatch_label="0" ref_min="lo" ref_max="hi"/>
      <assign channel="0" color="#202020"/><assign channel="1" color="#FF8000"/></labeled></output_image>)");

// Bands 0 … 2 (500–520 nm) as float, their mean summed in ascending order, times the float 0.0255.
void plain_mono(uint16_t const* cube, float* mono) {
    for (std::size_t p = 0; p < pixels; ++p) {
        uint16_t const* const at = cube + p * bands;
        float sum = 0;
        for (std::size_t k = 0; k <= 2; ++k) sum += static_cast<float>(at[k]) * 1.0f;
        mono[p] = sum / 3.0f * 0.0255f;
    }
}

// The spectral angle of every pixel against the reference scaled by its mean, each pixel scaled by its own, in
// float; the match colour (255, 128, 0) within 1 − 0.98 rad, else (32, 32, 32).
void plain_angle(uint16_t const* cube, std::vector<float> const& reference, uint8_t* picture) {
    double reference_sum = 0;
    for (float const value : reference) reference_sum += value;
    auto const reference_mean = static_cast<float>(reference_sum / bands);
    std::vector<float> scaled(bands);
    float squares = 0;
    for (std::size_t b = 0; b < bands; ++b) {
        scaled[b] = reference[b] / reference_mean;
        squares += scaled[b] * scaled[b];
    }
    float const reference_norm = std::sqrt(squares);
    double const limit = 1.0 - static_cast<double>(0.98f);
    for (std::size_t p = 0; p < pixels; ++p) {
        uint16_t const* const at = cube + p * bands;
        float x[bands];
        float sum = 0;
        for (std::size_t b = 0; b < bands; ++b) {
            x[b] = static_cast<float>(at[b]) * 1.0f;
            sum += x[b];
        }
        float const mean = sum / static_cast<float>(bands);
        float dot = 0, own = 0;
        for (std::size_t b = 0; b < bands; ++b) {
            float const v = x[b] / mean;
            dot += v * scaled[b];
            own += v * v;
        }
        float const cosine = std::clamp(dot / (std::sqrt(own) * reference_norm), -1.0f, 1.0f);
        bool const match = limit >= static_cast<double>(std::acos(cosine));
        uint8_t const colour[2][3] = {{32, 32, 32}, {255, 128, 0}};
        std::memcpy(picture + 3 * p, colour[match], 3);
    }
}

// The cube's conversion to float alone, the first step of every pass.
hspex_test::baseline conversion_of(std::vector<uint16_t> const& values, cv::Mat& converted) {
    return {"conversion", [&values, &converted] {
                cv::Mat const source(static_cast<int>(pixels), static_cast<int>(bands), CV_16UC1,
                                     const_cast<uint16_t*>(values.data()));
                source.convertTo(converted, CV_32F);
                benchmark::DoNotOptimize(converted.data);
            }};
}

void fast_mono_plugin(benchmark::State& state) {
    std::vector<uint16_t> const values = spectra();
    vexlar::data::Cube const cube = cube_of(values);
    vexlar::userplugin::Userplugin<unsigned char> const plugin(mono_plugin);
    std::vector<float> mono(pixels);
    cv::Mat converted;
    vexlar::userplugin::return_t outputs;
    paired(state,
           [&] {
               outputs = plugin.evaluate(&cube);
               benchmark::DoNotOptimize(outputs.front().data.get());
           },
           {{"loop",
             [&] {
                 plain_mono(values.data(), mono.data());
                 benchmark::DoNotOptimize(mono.data());
             }},
            conversion_of(values, converted)});
    auto const* const computed = static_cast<float const*>(outputs.front().data->get_const_anonymous());
    if (!std::equal(mono.begin(), mono.end(), computed)) state.SkipWithError("pictures differ");
}

void spectral_angle_plugin(benchmark::State& state) {
    std::vector<uint16_t> const values = spectra();
    vexlar::data::Cube const cube = cube_of(values);
    vexlar::userplugin::Userplugin<unsigned char> const plugin(angle_plugin);
    std::vector<float> const reference = reference_spectrum();
    std::vector<uint8_t> picture(3 * pixels);
    cv::Mat converted;
    vexlar::userplugin::return_t outputs;
    paired(state,
           [&] {
               outputs = plugin.evaluate(&cube);
               benchmark::DoNotOptimize(outputs.front().data.get());
           },
           {{"loop",
             [&] {
                 plain_angle(values.data(), reference, picture.data());
                 benchmark::DoNotOptimize(picture.data());
             }},
            conversion_of(values, converted)});
    auto const* const bytes = static_cast<uint8_t const*>(outputs.front().data->get_const_anonymous());
    if (!std::equal(picture.begin(), picture.end(), bytes)) state.SkipWithError("pictures differ");
    state.counters["matches"] = static_cast<double>(std::count(picture.begin(), picture.end(), uint8_t{255}));
}

BENCHMARK(fast_mono_plugin)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(spectral_angle_plugin)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
