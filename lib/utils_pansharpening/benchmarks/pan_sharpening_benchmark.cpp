// Pan-sharpening of a 400 x 300 x 41 uint16 cube with a 2048 x 1088 uint16 pan at scale 0.5 (output 1024 x 544,
// the pan in front of all 41 channels), on one thread, timed against cv::resize of the cube to the output size
// with the same interpolation (into a new matrix, as the algorithms must make a new array, and into one kept
// from the call before) and against a memcpy of the output's bytes; and alpha blending of an RGB image.
#include "hspex_test/paired_timing.hpp"

#include "vexlar/data/GenericData.h"
#include "vexlar/pansharpening/factory.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <cstring>

namespace {

using namespace vexlar;
using pansharpening::PanSharpeningAlgorithmFactory;

constexpr int cube_columns = 400, cube_rows = 300, channels = 41;
constexpr int pan_columns = 2048, pan_rows = 1088;
constexpr double pan_scale = 0.5;
cv::Size const output_size(1024, 544);

struct inputs {
    std::vector<std::uint32_t> wavelengths;
    std::shared_ptr<data::IGenericData const> cube, pan;
    std::shared_ptr<data::IGenericData const> pan_ratio;
    cv::Mat cube_header;

    inputs() {
        cv::Mat cube_values(cube_rows, cube_columns, CV_16UC(channels));
        cv::randu(cube_values, 500, 4000);
        cv::Mat pan_values(pan_rows, pan_columns, CV_16UC1);
        cv::randu(pan_values, 100, 60000);
        cv::Mat ratio_values(pan_rows, pan_columns, CV_32FC1);
        cv::randu(ratio_values, 0.5f, 1.5f);
        for (int i = 0; i < channels; ++i) wavelengths.push_back(450 + 10 * i);
        cube = data::GenericData<std::uint16_t>::create(cube_values, data::MemoryFactory::host_args())->freeze();
        pan = data::GenericData<std::uint16_t>::create(pan_values, data::MemoryFactory::host_args())->freeze();
        pan_ratio = data::GenericData<float>::create(ratio_values, data::MemoryFactory::host_args())->freeze();
        cube_header = cube->to_mat_const();
    }
};

inputs const& shared_inputs() {
    static inputs const made;
    return made;
}

std::size_t output_bytes() {
    return static_cast<std::size_t>(output_size.area()) * (channels + 1) * sizeof(std::uint16_t);
}

// `kind` 0 resize-only, 1 macro-pixel, 2 pan-ratio in reflectance; `interpolation` 0 nearest, 1 linear exact.
void sharpening(benchmark::State& state) {
    auto const kind = static_cast<PanSharpeningAlgorithmFactory::Algorithm>(state.range(0));
    auto const interpolation = static_cast<PanSharpeningAlgorithmFactory::InterpolationType>(state.range(1));
    int const flag = state.range(1) == 0 ? cv::INTER_NEAREST : cv::INTER_LINEAR_EXACT;
    auto const algorithm = PanSharpeningAlgorithmFactory::generate(kind, interpolation);
    inputs const& in = shared_inputs();
    auto const* const pan_ratio = dynamic_cast<data::GenericData<float const> const*>(in.pan_ratio.get());
    std::vector<unsigned char> const source(output_bytes(), 1);
    cv::Mat warm;
    hspex_test::paired(state,
                       [&] {
                           auto const result = algorithm->sharp_and_select(
                               in.wavelengths, "all", in.cube.get(), in.pan.get(), pan_ratio, pan_scale, 1.0f, true,
                               0.0, data::CaptureMode::Cube_Reflectance);
                           benchmark::DoNotOptimize(result.cube);
                       },
                       {{"cv_resize",
                         [&] {
                             cv::Mat resized;
                             cv::resize(in.cube_header, resized, output_size, 0, 0, flag);
                             benchmark::DoNotOptimize(resized.data);
                         }},
                        {"cv_resize_warm",
                         [&] {
                             cv::resize(in.cube_header, warm, output_size, 0, 0, flag);
                             benchmark::DoNotOptimize(warm.data);
                         }},
                        hspex_test::memcpy_of(source.data(), source.size())});
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(output_bytes()));
}

BENCHMARK(sharpening)
    ->ArgNames({"algorithm", "interpolation"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->UseManualTime()
    ->Iterations(15)
    ->Unit(benchmark::kMillisecond);

// Alpha blending of a 400 x 300 RGB uint8 image with a 2048 x 1088 uint8 pan at scale 1 and opacity 0.5 (output
// 2048 x 1088 x 3), linear exact, against OpenCV doing the same by hand: both resized, the pan merged to three
// channels and blended with cv::addWeighted.
void alpha_blend(benchmark::State& state) {
    cv::Mat image_values(cube_rows, cube_columns, CV_8UC3);
    cv::randu(image_values, 0, 256);
    cv::Mat pan_values(pan_rows, pan_columns, CV_8UC1);
    cv::randu(pan_values, 0, 256);
    auto const host = data::MemoryFactory::host_args();
    auto const image = data::GenericData<std::uint8_t>::create(image_values, host)->freeze();
    auto const pan = data::GenericData<std::uint8_t>::create(pan_values, host)->freeze();
    std::vector<std::uint32_t> const wavelengths{450, 550, 650};
    auto const algorithm = PanSharpeningAlgorithmFactory::generate(PanSharpeningAlgorithmFactory::Algorithm{3},
                                                                   PanSharpeningAlgorithmFactory::InterpolationType{1});
    cv::Size const size(pan_columns, pan_rows);
    std::size_t const bytes = static_cast<std::size_t>(size.area()) * 3;
    std::vector<unsigned char> const source(bytes, 1);
    hspex_test::paired(state,
                       [&] {
                           auto const result =
                               algorithm->sharp_and_select(wavelengths, "all", image.get(), pan.get(), nullptr, 1.0,
                                                           1.0f, false, 0.5, data::CaptureMode::Cube_Raw);
                           benchmark::DoNotOptimize(result.cube);
                       },
                       {{"opencv",
                         [&] {
                             cv::Mat resized, resized_pan, pan_rgb, blended;
                             cv::resize(image_values, resized, size, 0, 0, cv::INTER_LINEAR_EXACT);
                             cv::resize(pan_values, resized_pan, size, 0, 0, cv::INTER_LINEAR_EXACT);
                             cv::merge(std::vector<cv::Mat>(3, resized_pan), pan_rgb);
                             cv::addWeighted(resized, 0.5, pan_rgb, 0.5, 0, blended);
                             benchmark::DoNotOptimize(blended.data);
                         }},
                        hspex_test::memcpy_of(source.data(), bytes)});
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

BENCHMARK(alpha_blend)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace
