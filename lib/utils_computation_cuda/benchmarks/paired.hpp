#pragma once
// The library's pixel operations timed against baselines fairly. Each side runs once before timing, so that
// outputs are allocated and touched; then every repetition runs the library and the baselines in mirrored
// order (library, baselines, baselines reversed, library), so that a drift in the machine's load weighs on
// all alike. The counters are the minimum and median over the repetitions of the library's time divided by
// each baseline's time in the same repetition (below 1: faster); the iteration time is the library's.
#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using baseline = std::pair<std::string, std::function<void()>>;

template <class F>
double seconds_of(F&& run) {
    auto const start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

template <class Library>
void paired(benchmark::State& state, Library&& library, std::vector<baseline> const& baselines) {
    library();
    for (auto const& each : baselines) each.second();
    std::vector<std::vector<double>> ratios(baselines.size());
    for (auto _ : state) {
        double ours = seconds_of(library);
        std::vector<double> theirs(baselines.size());
        for (std::size_t i = 0; i < baselines.size(); ++i) theirs[i] = seconds_of(baselines[i].second);
        for (std::size_t i = baselines.size(); i-- > 0;) theirs[i] += seconds_of(baselines[i].second);
        ours += seconds_of(library);
        state.SetIterationTime(ours / 2);
        for (std::size_t i = 0; i < baselines.size(); ++i) ratios[i].push_back(ours / theirs[i]);
    }
    for (std::size_t i = 0; i < baselines.size(); ++i) {
        auto& each = ratios[i];
        if (each.empty()) continue;
        std::sort(each.begin(), each.end());
        state.counters["vs_" + baselines[i].first + "_min"] = each.front();
        state.counters["vs_" + baselines[i].first + "_median"] = each[each.size() / 2];
    }
}

// The floor of a pass over a matrix: a memcpy of its bytes into a buffer of their own.
inline baseline memcpy_of(cv::Mat const& source) {
    std::size_t const bytes = source.total() * source.elemSize();
    auto const copy = std::make_shared<std::vector<unsigned char>>(bytes);
    return {"memcpy", [copy, bytes, source] {
                std::memcpy(copy->data(), source.data, bytes);
                benchmark::DoNotOptimize(copy->data());
            }};
}
