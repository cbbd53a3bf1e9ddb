#pragma once
// Ratios of a work to a baseline measured fairly on a shared machine: each side is called once to warm up
// (outputs allocated and touched), then every iteration times work, baseline, baseline, work (ABBA), so that
// both meet the same moments, and the ratio is taken within the iteration. Reported as the min and the median
// of the per-iteration ratios, never as a ratio of sums.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// Seconds of the two calls of each side in one ABBA round.
struct paired_seconds {
    double work;
    double baseline;
};

template <class Work, class Baseline>
paired_seconds abba(Work&& work, Baseline&& baseline) {
    using clock = std::chrono::steady_clock;
    auto const t0 = clock::now();
    work();
    auto const t1 = clock::now();
    baseline();
    auto const t2 = clock::now();
    baseline();
    auto const t3 = clock::now();
    work();
    auto const t4 = clock::now();
    auto const seconds = [](auto from, auto to) { return std::chrono::duration<double>(to - from).count(); };
    return {seconds(t0, t1) + seconds(t3, t4), seconds(t1, t2) + seconds(t2, t3)};
}

// The rounds of one pairing, reported as counters "<name>_min", "<name>_median" (ratios) and "<name>_ms" (the
// baseline's median time of one call).
class ratio_series {
public:
    void add(paired_seconds round) {
        ratios.push_back(round.work / round.baseline);
        baselines.push_back(round.baseline / 2);
    }

    void report(benchmark::State& state, std::string const& name) const {
        if (ratios.empty()) return;
        state.counters[name + "_min"] = *std::min_element(ratios.begin(), ratios.end());
        state.counters[name + "_median"] = median(ratios);
        state.counters[name + "_ms"] = 1000 * median(baselines);
    }

    static double median(std::vector<double> values) {
        auto const middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
        std::nth_element(values.begin(), middle, values.end());
        return *middle;
    }

private:
    std::vector<double> ratios, baselines;
};

// `work` against `copy`, a memcpy of the bytes the work reads and writes. The manual time is the work's
// (one call); the counters give x_memcpy_min / _median and the memcpy time.
template <class Copy, class Work>
void time_against_memcpy(benchmark::State& state, std::size_t bytes, Copy&& copy, Work&& work) {
    work();
    copy();
    ratio_series against_copy;
    for (auto _ : state) {
        paired_seconds const round = abba(work, copy);
        against_copy.add(round);
        state.SetIterationTime(round.work / 2);
    }
    against_copy.report(state, "x_memcpy");
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
