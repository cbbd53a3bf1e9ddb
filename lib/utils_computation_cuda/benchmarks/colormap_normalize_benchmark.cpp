// apply_colormap (jet, float into uint8) and normalizeMinMaxInPlace on the device layer's host back end against
// OpenCV (conversion to 8 bits then cv::applyColorMap; cv::normalize with NORM_MINMAX) and a memcpy of the
// source's bytes, paired in every repetition (see hspex_test/paired_timing.hpp), all on one thread, over one 2048 ×
// 2048 float image.
#include "vexlar/cuda/computation/colormap.h"
#include "vexlar/cuda/computation/normalize.h"
#include "vexlar/data/GenericData.h"

#include "device_arrays.hpp"
#include "hspex_test/paired_timing.hpp"

#include <opencv2/imgproc.hpp>

namespace {

using hspex_test::baseline;
using hspex_test::memcpy_of;
using hspex_test::paired;
using vexlar::data::GenericData;

constexpr int rows = 2048, columns = 2048;

cv::Mat image() {
    cv::Mat matrix(rows, columns, CV_32FC1);
    auto* element = matrix.ptr<float>();
    for (std::size_t i = 0; i < matrix.total(); ++i) element[i] = static_cast<float>((i * 7919) % 1000) / 999.0f;
    return matrix;
}

// The image's values in an array already on the device.
std::shared_ptr<GenericData<float>> gpu_image(cv::Mat const& image) {
    return gpu_array<float>(rows, columns, 1, {image.ptr<float>(), image.ptr<float>() + image.total()});
}

void colormap_jet(benchmark::State& state) {
    cv::Mat const source = image();
    auto const array = gpu_image(source);
    auto const colours = gpu_array<uint8_t>(rows, columns, 3, std::vector<uint8_t>(3 * source.total()));
    cv::Mat bytes, mapped;
    paired(state,
           [&] {
               using vexlar::cuda::computation::ColorMapType;
               vexlar::cuda::computation::apply_colormap(array, colours, 0.0f, 1.0f, ColorMapType::jet);
               benchmark::ClobberMemory();
           },
           {{"opencv",
             [&] {
                 source.convertTo(bytes, CV_8U, 255.0);
                 cv::applyColorMap(bytes, mapped, cv::COLORMAP_JET);
                 benchmark::DoNotOptimize(mapped.data);
             }},
            memcpy_of(source.data, source.total() * source.elemSize())});
    state.SetBytesProcessed(state.iterations() * array->totalBytes());
}

// Both stretch their own copy in place, so that both touch the same bytes (an out-of-place OpenCV would touch
// twice as many, which a large cache holds for the library alone); every repetition after the first stretches
// [0, 255] onto itself, the same work each time.
void normalizeMinMaxInPlace(benchmark::State& state) {
    cv::Mat const source = image();
    auto const array = gpu_image(source);
    cv::Mat normalised = source.clone();
    paired(state,
           [&] {
               vexlar::cuda::computation::normalizeMinMaxInPlace(array, 0.0, 255.0);
               benchmark::ClobberMemory();
           },
           {{"opencv",
             [&] {
                 cv::normalize(normalised, normalised, 0.0, 255.0, cv::NORM_MINMAX);
                 benchmark::DoNotOptimize(normalised.data);
             }},
            memcpy_of(source.data, source.total() * source.elemSize())});
    state.SetBytesProcessed(state.iterations() * array->totalBytes());
}

BENCHMARK(colormap_jet)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(normalizeMinMaxInPlace)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
