#pragma once
// The floor the pixel operations are measured against: a memcpy of a matrix's bytes.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <cstring>
#include <vector>

inline void memcpy_floor(benchmark::State& state, cv::Mat const& source) {
    std::size_t const bytes = source.total() * source.elemSize();
    std::vector<unsigned char> copy(bytes);
    for (auto _ : state) {
        std::memcpy(copy.data(), source.data, bytes);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(state.iterations() * bytes);
}
