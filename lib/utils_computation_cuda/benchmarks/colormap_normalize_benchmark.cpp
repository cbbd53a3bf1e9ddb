// apply_colormap (jet, float into uint8) and normalizeMinMaxInPlace on the device layer's host back end against
// OpenCV (conversion to 8 bits then cv::applyColorMap; cv::normalize with NORM_MINMAX) and a memcpy of the
// source's bytes, paired in every repetition (see hspex_test/paired_timing.hpp), all on one thread, over one 2048 × 2048 float
// image.
#include "vexlar/cuda/computation/colormap.h"
#include "vexlar/cuda/computation/normalize.h"
#include "vexlar/data/GenericData.h"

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

// In CUDA-optimised memory, already on the device.
template <class T>
std::shared_ptr<GenericData<T>> on_device(std::shared_ptr<GenericData<T>> array) {
    array->getMemory()->get_const_device();
    return array;
}

void colormap_jet(benchmark::State& state) {
    cv::Mat const source = image();
    auto const array = on_device(GenericData<float>::create(source, {2, true, std::nullopt, false}));
    auto const colours = on_device(GenericData<uint8_t>::create(rows, columns, 3, {2, true, std::nullopt, false}));
    cv::Mat bytes, mapped;
    paired(
        state,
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
    auto const array = on_device(GenericData<float>::create(source, {2, true, std::nullopt, false}));
    cv::Mat normalised = source.clone();
    paired(
        state,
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
