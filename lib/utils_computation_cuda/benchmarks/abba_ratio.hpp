#pragma once
// The time of `ours` as a ratio of each baseline's, measured so that the machine's load weighs on both sides
// alike: each side is called once to warm up (outputs allocated and touched), then every iteration is one
// repetition that runs ours, the baselines, the baselines in reverse order and ours again (ABBA), giving one
// ratio per baseline. The counters are the minimum and the median of those per-repetition ratios (below 1:
// faster than the baseline); the manual time is ours.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using abba_baselines = std::vector<std::pair<std::string, std::function<void()>>>;

template <class Ours>
void abba_ratio(benchmark::State& state, Ours&& ours, abba_baselines const& baselines) {
    using clock = std::chrono::steady_clock;
    auto const seconds_of = [](auto&& run) {
        auto const start = clock::now();
        run();
        return std::chrono::duration<double>(clock::now() - start).count();
    };
    ours();
    for (auto const& baseline : baselines) baseline.second();
    std::vector<std::vector<double>> ratios(baselines.size());
    for (auto _ : state) {
        double const first = seconds_of(ours);
        std::vector<double> theirs(baselines.size());
        for (std::size_t i = 0; i < baselines.size(); ++i) theirs[i] += seconds_of(baselines[i].second);
        for (std::size_t i = baselines.size(); i-- > 0;) theirs[i] += seconds_of(baselines[i].second);
        double const second = seconds_of(ours);
        state.SetIterationTime((first + second) / 2);
        for (std::size_t i = 0; i < baselines.size(); ++i) ratios[i].push_back((first + second) / theirs[i]);
    }
    for (std::size_t i = 0; i < baselines.size(); ++i) {
        auto& each = ratios[i];
        if (each.empty()) continue;
        std::ranges::sort(each);
        state.counters["x_" + baselines[i].first + "_min"] = each.front();
        state.counters["x_" + baselines[i].first + "_median"] = each[each.size() / 2];
    }
}
