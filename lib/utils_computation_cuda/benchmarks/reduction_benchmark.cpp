// compute_accumulate and apply_count on the device layer's host back end against plain loops computing the same
// results and a memcpy of the source's bytes, paired in every repetition (see hspex_test/paired_timing.hpp), all
// on one thread, over a 400 × 300 × 41 float cube.
#include "vexlar/cuda/computation/accumulate.hpp"
#include "vexlar/cuda/computation/count.hpp"
#include "vexlar/data/GenericData.h"

#include "device_arrays.hpp"
#include "hspex_test/paired_timing.hpp"

#include <algorithm>
#include <cmath>

namespace {

using hspex_test::baseline;
using hspex_test::memcpy_of;
using hspex_test::paired;
using vexlar::cuda::computation::AccumulateType;
using vexlar::data::GenericData;

constexpr std::size_t columns = 400, rows = 300, channels = 41, elements = columns * rows * channels;
constexpr float target = 100.0f;

// Only the median uses the copy. All three references are captured, so the caller's variables must
// outlive the returned baseline.
baseline plain_for(AccumulateType type, std::vector<float> const& cube, std::vector<float>& copy, double& result) {
    if (type == AccumulateType::median)
        return {"std::sort", [&cube, &copy, &result] {
                    // Sorting happens in place, so each run starts from a fresh copy; otherwise
                    // every run after the first would sort data already in order. The copying is
                    // part of the measured time.
                    std::ranges::copy(cube, copy.begin());
                    std::sort(copy.begin(), copy.end());
                    // The count is even, and index 2,460,000 of 4,920,000 is the upper of the two
                    // middle values. Each of the 1000 pattern values occurs 4920 times, so this is
                    // value number 500, or 125.0.
                    result = copy[copy.size() / 2];
                    benchmark::DoNotOptimize(result);
                }};
    return {"loop", [&cube, &result, type] {
                // The total is held in double because it reaches 614,385,000 for this pattern,
                // well beyond the 16,777,216 up to which float holds every integer, so a float sum
                // would drop fractions.
                double total = 0;
                for (float const value : cube) total += value;
                // The average multiplies by the reciprocal of the count, as the library does,
                // instead of dividing.
                result = type == AccumulateType::average ? total * (1.0 / static_cast<double>(cube.size())) : total;
                benchmark::DoNotOptimize(result);
            }};
}

template <AccumulateType Type>
void compute_accumulate(benchmark::State& state) {
    std::vector<float> const cube = pattern(elements);
    auto const source = gpu_array(rows, columns, channels, cube);
    // The library refuses a destination of more than one element.
    auto const destination = gpu_array<float>(1, 1, 1, {0});
    std::vector<float> copy(cube.size());
    double result = 0;
    paired(state,
           [&] {
               vexlar::cuda::computation::compute_accumulate(source, destination, Type);
               benchmark::DoNotOptimize(destination->getMemory()->get_const_device());
           },
           {plain_for(Type, cube, copy, result), memcpy_of(cube.data(), cube.size() * sizeof(float))});
    state.SetBytesProcessed(state.iterations() * cube.size() * sizeof(float));
}

void apply_count(benchmark::State& state) {
    std::vector<float> const cube = pattern(elements);
    auto const source = gpu_array(rows, columns, channels, cube);
    auto const destination = gpu_array<float>(1, 1, 1, {0});
    std::uint64_t found = 0;
    paired(state,
           [&] {
               vexlar::cuda::computation::apply_count(source, destination, target);
               benchmark::DoNotOptimize(destination->getMemory()->get_const_device());
           },
           {{"loop",
             [&] {
                 // Counting in a local keeps the loop from writing through the captured reference
                 // for each match.
                 std::uint64_t n = 0;
                 // The difference is taken in float and widened, so it meets the double tolerance
                 // unrounded, with the bound included. Pattern values lie 0.25 apart, so only
                 // 100.0 itself matches: once per 1000 elements, 4920 in the cube.
                 for (float const value : cube) n += static_cast<double>(std::fabs(value - target)) <= 1e-5 ? 1 : 0;
                 found = n;
                 benchmark::DoNotOptimize(found);
             }},
            memcpy_of(cube.data(), cube.size() * sizeof(float))});
    state.SetBytesProcessed(state.iterations() * cube.size() * sizeof(float));
}

BENCHMARK(compute_accumulate<AccumulateType::sum>)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(compute_accumulate<AccumulateType::average>)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(compute_accumulate<AccumulateType::median>)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(apply_count)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
