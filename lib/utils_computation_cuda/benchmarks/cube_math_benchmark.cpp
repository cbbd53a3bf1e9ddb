// compute_math on the device layer's host back end against OpenCV and plain loops over the same arrays, paired in
// every repetition (see hspex_test/paired_timing.hpp), all on one thread, over the realistic cube of the synthetic
// calibration (400 × 300 × 41). The floor is a memcpy of the bytes each case reads.
#include <cmath>
#include <memory>
#include <opencv2/core.hpp>
#include <vector>

#include "hspex_test/paired_timing.hpp"
#include "vexlar/cuda/computation/cube_math.h"
#include "vexlar/data/GenericData.h"

namespace {

using hspex_test::baseline;
using hspex_test::memcpy_of;
using hspex_test::paired;
using vexlar::cuda::computation::compute_math;
using vexlar::cuda::computation::MathType;
using vexlar::data::GenericData;

constexpr int columns = 400, rows = 300, channels = 41;
constexpr std::size_t elements = std::size_t{columns} * rows * channels;

// An array in CUDA-optimised memory with its device copy current, and a matrix header over its host bytes
// (one row per cube row), so that both sides read the same values.
template <class T>
struct operand {
    std::shared_ptr<GenericData<T>> array;
    cv::Mat matrix;
};

template <class T>
operand<T> make(int array_columns, int array_rows, int array_channels, T first, T step) {
    auto const array =
        GenericData<T>::create(array_rows, array_columns, array_channels, {2, true, std::nullopt, false});
    auto* const host = static_cast<T*>(array->getMemory()->get_mutable());
    for (std::size_t i = 0; i < array->length(); ++i) host[i] = static_cast<T>(first + step * static_cast<T>(i % 997));
    array->getMemory()->get_const_device();
    return {array, cv::Mat(array_rows, array_columns * array_channels, cv::DataType<T>::type, host)};
}

// The result on the library's side; OpenCV and the loops write their own.
template <class U>
std::shared_ptr<GenericData<U>> result() {
    auto const out = GenericData<U>::create(rows, columns, channels, {2, true, std::nullopt, false});
    out->getMemory()->get_mutable_device();
    return out;
}

template <class T, class U>
auto library(operand<T> const& a, operand<T> const& b, std::shared_ptr<GenericData<U>> const& out, MathType type) {
    return [a, b, out, type] {
        compute_math(a.array, b.array, out, type);
        benchmark::DoNotOptimize(out->getMemory()->get_mutable_device());
    };
}

baseline floor_of(cv::Mat const& read) { return memcpy_of(read.data, read.total() * read.elemSize()); }

// The floor of a case that reads two cubes: a memcpy of as many bytes from a buffer of their own.
baseline floor_of_two(std::size_t element_bytes) {
    auto const read = std::make_shared<std::vector<unsigned char>>(2 * elements * element_bytes, 1);
    baseline floor = memcpy_of(read->data(), read->size());
    return {floor.first, [read, copy = floor.second] { copy(); }};
}

void add_full(benchmark::State& state) {
    auto const a = make<float>(columns, rows, channels, 0.5f, 0.25f), b = make<float>(columns, rows, channels, 1, 3);
    cv::Mat sum(b.matrix.size(), b.matrix.type());
    paired(state, library(a, b, result<float>(), MathType::add),
           {{"cv_add",
             [&] {
                 cv::add(b.matrix, a.matrix, sum);
                 benchmark::DoNotOptimize(sum.data);
             }},
            floor_of_two(sizeof(float))});
}

void multiply_scalar(benchmark::State& state) {
    auto const a = make<float>(1, 1, 1, 1.25f, 0), b = make<float>(columns, rows, channels, 1, 3);
    cv::Mat scaled;
    paired(state, library(a, b, result<float>(), MathType::multiply),
           {{"convertTo",
             [&] {
                 b.matrix.convertTo(scaled, CV_32F, 1.25);
                 benchmark::DoNotOptimize(scaled.data);
             }},
            floor_of(b.matrix)});
}

void divide_spectrum(benchmark::State& state) {
    auto const a = make<float>(1, 1, channels, 0.5f, 0.125f), b = make<float>(columns, rows, channels, 1, 3);
    std::vector<float> quotient(elements);
    paired(state, library(a, b, result<float>(), MathType::divide),
           {{"loop",
             [&] {
                 auto const* spectrum = a.matrix.ptr<float>();
                 auto const* values = b.matrix.ptr<float>();
                 for (std::size_t pixel = 0; pixel < elements / channels; ++pixel)
                     for (std::size_t channel = 0; channel < channels; ++channel)
                         quotient[pixel * channels + channel] = values[pixel * channels + channel] / spectrum[channel];
                 benchmark::DoNotOptimize(quotient.data());
             }},
            floor_of(b.matrix)});
}

void power_scalar(benchmark::State& state) {
    auto const a = make<float>(1, 1, 1, 1.7f, 0), b = make<float>(columns, rows, channels, 0.5f, 0.01f);
    std::vector<float> powers(elements);
    cv::Mat raised;
    paired(state, library(a, b, result<float>(), MathType::power),
           {{"loop",
             [&] {
                 auto const* values = b.matrix.ptr<float>();
                 for (std::size_t i = 0; i < elements; ++i) powers[i] = std::pow(values[i], 1.7f);
                 benchmark::DoNotOptimize(powers.data());
             }},
            {"cv_pow",
             [&] {
                 cv::pow(b.matrix, 1.7, raised);
                 benchmark::DoNotOptimize(raised.data);
             }},
            floor_of(b.matrix)});
}

void subtract_uint16_into_float(benchmark::State& state) {
    auto const a = make<uint16_t>(columns, rows, channels, 3, 1), b = make<uint16_t>(columns, rows, channels, 1000, 5);
    cv::Mat left, right, difference;
    paired(state, library(a, b, result<float>(), MathType::subtract),
           {{"convertTo_subtract",
             [&] {
                 b.matrix.convertTo(left, CV_32F);
                 a.matrix.convertTo(right, CV_32F);
                 cv::subtract(left, right, difference);
                 benchmark::DoNotOptimize(difference.data);
             }},
            floor_of_two(sizeof(uint16_t))});
}

BENCHMARK(add_full)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(multiply_scalar)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(divide_spectrum)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(power_scalar)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(subtract_uint16_into_float)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
