// convertTo on the device layer's host back end against OpenCV's conversion and a memcpy of the same bytes,
// all on one thread, over a 2048 × 2048 image of four channels.
#include "vexlar/cuda/computation/convertTo.h"
#include "vexlar/data/GenericData.h"

#include "memcpy_floor.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

namespace {

using vexlar::data::GenericData;

constexpr int rows = 2048, columns = 2048, channels = 4;

template <class T>
cv::Mat image() {
    cv::Mat matrix(rows, columns, CV_MAKETYPE(cv::DataType<T>::depth, channels));
    auto* element = matrix.ptr<T>();
    for (std::size_t i = 0; i < matrix.total() * channels; ++i) element[i] = static_cast<T>((i * 7919) % 300);
    return matrix;
}

// The image in CUDA-optimised memory, already on the device.
template <class T>
std::shared_ptr<vexlar::data::IGenericData const> gpu_image() {
    auto const array = GenericData<T>::create(image<T>(), {2, true, std::nullopt, false});
    array->getMemory()->get_const_device();
    return array->freeze();
}

template <class S, class D>
void library_convertTo(benchmark::State& state) {
    auto const source = gpu_image<S>();
    for (auto _ : state) {
        auto const converted = vexlar::cuda::computation::convertTo<D>(source, 1.0f);
        benchmark::DoNotOptimize(converted->getMemory()->get_const_device());
    }
    state.SetBytesProcessed(state.iterations() * source->totalBytes());
}

template <class S, class D>
void opencv_convertTo(benchmark::State& state) {
    cv::Mat const source = image<S>();
    cv::Mat converted;
    for (auto _ : state) {
        source.convertTo(converted, cv::DataType<D>::depth);
        benchmark::DoNotOptimize(converted.data);
    }
    state.SetBytesProcessed(state.iterations() * source.total() * source.elemSize());
}

template <class S>
void memcpy_of_the_source(benchmark::State& state) {
    memcpy_floor(state, image<S>());
}

BENCHMARK(library_convertTo<uint16_t, float>)->Unit(benchmark::kMillisecond);
BENCHMARK(opencv_convertTo<uint16_t, float>)->Unit(benchmark::kMillisecond);
BENCHMARK(memcpy_of_the_source<uint16_t>)->Unit(benchmark::kMillisecond);
BENCHMARK(library_convertTo<float, unsigned char>)->Unit(benchmark::kMillisecond);
BENCHMARK(opencv_convertTo<float, unsigned char>)->Unit(benchmark::kMillisecond);
BENCHMARK(memcpy_of_the_source<float>)->Unit(benchmark::kMillisecond);

}  // namespace
