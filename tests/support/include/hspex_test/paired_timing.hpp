#pragma once
// Timing the library against baselines fairly. Each side runs once before timing, so that outputs are allocated
// and touched; then every repetition runs the library and the baselines in mirrored order (library, baselines,
// baselines reversed, library), so that a drift in the machine's load weighs on all alike. The counters are the
// minimum and median over the repetitions of the library's time divided by each baseline's time in the same
// repetition (below 1: faster), never a ratio of sums; the iteration time is the library's.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hspex_test {

template <class F>
double seconds_of(F&& run) {
    auto const start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Sets the counters `<name>_min` and `<name>_median` of per-repetition ratios.
inline void report_ratios(benchmark::State& state, std::string const& name, std::vector<double> ratios) {
    if (ratios.empty()) return;
    std::ranges::sort(ratios);
    state.counters[name + "_min"] = ratios.front();
    state.counters[name + "_median"] = ratios[ratios.size() / 2];
}

using baseline = std::pair<std::string, std::function<void()>>;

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
    for (std::size_t i = 0; i < baselines.size(); ++i) report_ratios(state, "vs_" + baselines[i].first, ratios[i]);
}

// The floor of a pass over `bytes` bytes: a memcpy of them into a buffer of their own.
inline baseline memcpy_of(void const* source, std::size_t bytes) {
    auto const copy = std::make_shared<std::vector<unsigned char>>(bytes);
    return {"memcpy", [copy, source, bytes] {
                std::memcpy(copy->data(), source, bytes);
                benchmark::DoNotOptimize(copy->data());
            }};
}

// The floor of writing a file of `bytes` bytes: fwrite of them into `path`, replaced at every run.
inline baseline fwrite_of(void const* source, std::size_t bytes, std::filesystem::path path) {
    return {"fwrite", [source, bytes, path = std::move(path)] {
                std::FILE* file = std::fopen(path.c_str(), "wb");
                if (file == nullptr) return;
                std::fwrite(source, 1, bytes, file);
                std::fclose(file);
            }};
}

}  // namespace hspex_test
