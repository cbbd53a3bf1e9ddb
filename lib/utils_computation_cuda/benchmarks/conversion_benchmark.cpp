// convertTo on the device layer's host back end against OpenCV's conversion and a memcpy of the source's bytes,
// paired in every repetition (see hspex_test/paired_timing.hpp), all on one thread, over a 2048 × 2048 image of four
// channels.
#include "vexlar/cuda/computation/convertTo.h"
#include "vexlar/data/GenericData.h"

#include "device_arrays.hpp"
#include "hspex_test/paired_timing.hpp"

namespace {

using hspex_test::baseline;
using hspex_test::memcpy_of;
using hspex_test::paired;
using vexlar::data::GenericData;

constexpr int rows = 2048, columns = 2048, channels = 4;

template <class T>
cv::Mat image() {
    cv::Mat matrix(rows, columns, CV_MAKETYPE(cv::DataType<T>::depth, channels));
    auto* element = matrix.ptr<T>();
    for (std::size_t i = 0; i < matrix.total() * channels; ++i) element[i] = static_cast<T>((i * 7919) % 300);
    return matrix;
}

// The image's values in an array already on the device, read-only.
template <class T>
std::shared_ptr<vexlar::data::IGenericData const> gpu_image(cv::Mat const& image) {
    return gpu_array<T>(rows, columns, channels, {image.ptr<T>(), image.ptr<T>() + image.total() * channels})->freeze();
}

template <class D>
baseline opencv_convertTo(cv::Mat const& source, cv::Mat& converted) {
    return {"opencv", [&source, &converted] {
                source.convertTo(converted, cv::DataType<D>::depth);
                benchmark::DoNotOptimize(converted.data);
            }};
}

// Into a new array per call, as convertTo returns one.
template <class S, class D>
void convertTo(benchmark::State& state) {
    cv::Mat const source = image<S>();
    auto const frozen = gpu_image<S>(source);
    cv::Mat converted;
    paired(state,
           [&] {
               auto const result = vexlar::cuda::computation::convertTo<D>(frozen, 1.0f);
               benchmark::DoNotOptimize(result->getMemory()->get_const_device());
           },
           {opencv_convertTo<D>(source, converted), memcpy_of(source.data, source.total() * source.elemSize())});
    state.SetBytesProcessed(state.iterations() * frozen->totalBytes());
}

// Into one array made beforehand, as OpenCV reuses its output.
template <class S, class D>
void convertTo_into(benchmark::State& state) {
    cv::Mat const source = image<S>();
    auto const frozen = gpu_image<S>(source);
    auto const destination = GenericData<D>::create(rows, columns, channels, {2, true, std::nullopt, false});
    cv::Mat converted;
    paired(state,
           [&] {
               vexlar::cuda::computation::convertTo<D>(frozen, destination, 1.0f);
               benchmark::DoNotOptimize(destination->getMemory()->get_const_device());
           },
           {opencv_convertTo<D>(source, converted), memcpy_of(source.data, source.total() * source.elemSize())});
    state.SetBytesProcessed(state.iterations() * frozen->totalBytes());
}

BENCHMARK(convertTo<uint16_t, float>)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(convertTo_into<uint16_t, float>)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(convertTo<float, unsigned char>)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(convertTo_into<float, unsigned char>)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
