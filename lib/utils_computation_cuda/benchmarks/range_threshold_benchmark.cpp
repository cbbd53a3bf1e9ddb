// compute_range and compute_threshold on the device layer's host back end against plain loops computing the same
// results and a memcpy of the source's bytes, paired in every repetition (see hspex_test/paired_timing.hpp), all
// on one thread: statistics over the 41 channels of a 400 × 300 cube, a threshold over a 2048 × 2048 frame.
#include "vexlar/cuda/computation/range.hpp"
#include "vexlar/cuda/computation/threshold.hpp"
#include "vexlar/data/GenericData.h"

#include "device_arrays.hpp"
#include "hspex_test/paired_timing.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>

namespace {

using hspex_test::baseline;
using hspex_test::memcpy_of;
using hspex_test::paired;
using vexlar::cuda::computation::RangeType;
using vexlar::data::GenericData;

// Pixels are interleaved: the 41 values of pixel p lie together from index p * channels, which is
// what the plain statistics below rely on.
constexpr std::size_t columns = 400, rows = 300, channels = 41, pixels = columns * rows;
constexpr std::size_t side = 2048;

// The sum starts from the first value and runs in float, so a pixel needs at least one channel.
float plain_average(float const* pixel) {
    float total = pixel[0];
    for (std::size_t c = 1; c < channels; ++c) total += pixel[c];
    return total / static_cast<float>(channels);
}

float plain_stddev(float const* pixel) {
    float const mean = plain_average(pixel);
    float squares = 0.0f;
    // The fused step adds each squared deviation with a single rounding. The divisor below is
    // channels - 1, here 40, which gives the sample deviation and needs at least two channels.
    for (std::size_t c = 0; c < channels; ++c) squares = std::fmaf(mean - pixel[c], mean - pixel[c], squares);
    return std::sqrt(squares / static_cast<float>(channels - 1));
}

// Selection reorders its input, so it works on a copy and the shared cube stays intact for the
// other sides. With 41 channels the middle index is 20, the 21st smallest value and so the exact
// median; an even count would give the upper of the two middle values.
float plain_median(float const* pixel) {
    std::array<float, channels> held;
    std::copy_n(pixel, channels, held.begin());
    auto const middle = held.begin() + channels / 2;
    std::nth_element(held.begin(), middle, held.end());
    return *middle;
}

// The closure holds references only, so cube and result must outlive every run of the baseline. As
// a template argument the statistic is known at compile time and can be inlined into the loop.
template <float (*Statistic)(float const*)>
baseline plain_loop(std::vector<float> const& cube, std::vector<float>& result) {
    return {"loop", [&cube, &result] {
                for (std::size_t p = 0; p < pixels; ++p) result[p] = Statistic(cube.data() + p * channels);
                benchmark::DoNotOptimize(result.data());
            }};
}

// Type and Statistic must name the same statistic; nothing checks that they agree.
template <RangeType Type, float (*Statistic)(float const*)>
void compute_range(benchmark::State& state) {
    std::vector<float> const cube = pattern(pixels * channels);
    auto const source = gpu_array(rows, columns, channels, cube);
    auto const destination = gpu_array(rows, columns, 1, std::vector<float>(pixels));
    std::vector<unsigned> list(channels);
    std::iota(list.begin(), list.end(), 0u);
    std::vector<float> result(pixels);
    paired(state,
           [&] {
               vexlar::cuda::computation::compute_range(source, destination, list, {}, Type);
               benchmark::DoNotOptimize(destination->getMemory()->get_const_device());
           },
           {plain_loop<Statistic>(cube, result), memcpy_of(cube.data(), cube.size() * sizeof(float))});
    state.SetBytesProcessed(state.iterations() * cube.size() * sizeof(float));
}

void compute_threshold(benchmark::State& state) {
    std::vector<float> const frame = pattern(side * side);
    auto const source = gpu_array(side, side, 1, frame);
    auto const destination = gpu_array(side, side, 1, std::vector<float>(frame.size()));
    std::vector<float> result(frame.size());
    constexpr float limit = 100.0f, fill = -1.0f;
    paired(state,
           [&] {
               vexlar::cuda::computation::compute_threshold(source, destination, limit, fill, true);
               benchmark::DoNotOptimize(destination->getMemory()->get_const_device());
           },
           {{"loop",
             [&] {
                 // The comparison is strict, so 100.0 itself becomes -1. The pattern runs through
                 // 0 to 249.75 in steps of 0.25, each value once per 1000 elements, so 400 of
                 // every 1000 are kept.
                 for (std::size_t i = 0; i < frame.size(); ++i) result[i] = frame[i] < limit ? frame[i] : fill;
                 benchmark::DoNotOptimize(result.data());
             }},
            memcpy_of(frame.data(), frame.size() * sizeof(float))});
    state.SetBytesProcessed(state.iterations() * frame.size() * sizeof(float));
}

// Manual time is needed because the baselines run inside the same repetitions, and the wall clock
// of the loop would count them too.
BENCHMARK(compute_range<RangeType::average, plain_average>)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(compute_range<RangeType::stddev, plain_stddev>)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(compute_range<RangeType::median, plain_median>)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(compute_threshold)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
