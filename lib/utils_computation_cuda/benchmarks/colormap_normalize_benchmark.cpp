// apply_colormap (jet, float into uint8) and normalizeMinMaxInPlace on the device layer's host back end against
// OpenCV (conversion to 8 bits then cv::applyColorMap; cv::normalize with NORM_MINMAX) and a memcpy of the
// source's bytes, all on one thread, over one 2048 × 2048 float image.
#include "vexlar/cuda/computation/colormap.h"
#include "vexlar/cuda/computation/normalize.h"
#include "vexlar/data/GenericData.h"

#include "memcpy_floor.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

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

void library_colormap_jet(benchmark::State& state) {
    auto const source = on_device(GenericData<float>::create(image(), {2, true, std::nullopt, false}));
    auto const colours = on_device(GenericData<uint8_t>::create(rows, columns, 3, {2, true, std::nullopt, false}));
    for (auto _ : state) {
        using vexlar::cuda::computation::ColorMapType;
        vexlar::cuda::computation::apply_colormap(source, colours, 0.0f, 1.0f, ColorMapType::jet);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * source->totalBytes());
}

void opencv_colormap_jet(benchmark::State& state) {
    cv::Mat const source = image();
    cv::Mat bytes, colours;
    for (auto _ : state) {
        source.convertTo(bytes, CV_8U, 255.0);
        cv::applyColorMap(bytes, colours, cv::COLORMAP_JET);
        benchmark::DoNotOptimize(colours.data);
    }
    state.SetBytesProcessed(state.iterations() * source.total() * source.elemSize());
}

void library_normalizeMinMaxInPlace(benchmark::State& state) {
    auto const array = on_device(GenericData<float>::create(image(), {2, true, std::nullopt, false}));
    for (auto _ : state) {
        vexlar::cuda::computation::normalizeMinMaxInPlace(array, 0.0, 255.0);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * array->totalBytes());
}

void opencv_normalize(benchmark::State& state) {
    cv::Mat const source = image();
    cv::Mat normalised;
    for (auto _ : state) {
        cv::normalize(source, normalised, 0.0, 255.0, cv::NORM_MINMAX);
        benchmark::DoNotOptimize(normalised.data);
    }
    state.SetBytesProcessed(state.iterations() * source.total() * source.elemSize());
}

void memcpy_of_the_source(benchmark::State& state) { memcpy_floor(state, image()); }

BENCHMARK(library_colormap_jet)->Unit(benchmark::kMillisecond);
BENCHMARK(opencv_colormap_jet)->Unit(benchmark::kMillisecond);
BENCHMARK(library_normalizeMinMaxInPlace)->Unit(benchmark::kMillisecond);
BENCHMARK(opencv_normalize)->Unit(benchmark::kMillisecond);
BENCHMARK(memcpy_of_the_source)->Unit(benchmark::kMillisecond);

}  // namespace
