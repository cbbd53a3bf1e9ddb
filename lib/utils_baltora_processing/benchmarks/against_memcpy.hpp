#pragma once
// Times `work` against `copy`, a memcpy of the bytes the work reads and writes. Both run alternately in every
// iteration, so the ratio compares times of the same moments; the manual time is the work's, the counters give
// the memcpy time and the ratio.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

template <class Copy, class Work>
void time_against_memcpy(benchmark::State& state, std::size_t bytes, Copy&& copy, Work&& work) {
    using clock = std::chrono::steady_clock;
    double copy_seconds = 0, work_seconds = 0;
    for (auto _ : state) {
        auto const start = clock::now();
        copy();
        auto const copied = clock::now();
        work();
        auto const done = clock::now();
        double const worked = std::chrono::duration<double>(done - copied).count();
        copy_seconds += std::chrono::duration<double>(copied - start).count();
        work_seconds += worked;
        state.SetIterationTime(worked);
    }
    double const iterations = static_cast<double>(state.iterations());
    state.counters["memcpy_ms"] = 1000 * copy_seconds / iterations;
    state.counters["x_memcpy"] = work_seconds / copy_seconds;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}
