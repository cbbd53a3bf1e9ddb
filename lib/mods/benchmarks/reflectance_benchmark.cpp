// The CPU reflectance arithmetic over a 400 × 300 × 41 cube with 16-bit references, against memcpy of the bytes
// it reads and writes (cube, dark, white and white-dark elements read, the cube written: 10 bytes per element;
// four info words read and one written: 10 bytes per pixel). Both run alternately in every iteration, so the
// ratio compares times of the same moments; the counters give the memcpy time and the ratio.
#include "vexlar/mods/baltora/baltora1.hpp"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr unsigned long columns = 400, rows = 300, channels = 41;
constexpr std::size_t elements = columns * rows * channels;

std::vector<std::uint16_t> counts(std::mt19937& random, int low, int high) {
    std::uniform_int_distribution<int> values(low, high);
    std::vector<std::uint16_t> made(elements);
    for (auto& each : made) each = static_cast<std::uint16_t>(values(random));
    return made;
}

void cpu_reflectance_against_memcpy(benchmark::State& state) {
    std::mt19937 random(3);
    auto const raw = counts(random, 0, 4095), dark = counts(random, 80, 120), white = counts(random, 2000, 4000),
               white_dark = counts(random, 80, 120);
    std::vector<std::uint16_t> cube(elements);
    cv::Mat info = cv::Mat::zeros(static_cast<int>(rows), static_cast<int>(columns), CV_16UC1);
    cv::Mat dark_info = info.clone(), white_dark_info = info.clone();
    cv::Mat const white_info = info.clone();
    std::array<unsigned long, 3> size{columns, rows, channels};

    std::size_t const bytes = elements * 10 + columns * rows * 10;
    std::vector<unsigned char> source(bytes, 1), target(bytes);

    using clock = std::chrono::steady_clock;
    double copy_seconds = 0, reflectance_seconds = 0;
    for (auto _ : state) {
        std::memcpy(cube.data(), raw.data(), elements * sizeof(std::uint16_t));  // the arithmetic works in place
        auto const start = clock::now();
        std::memcpy(target.data(), source.data(), bytes);
        benchmark::DoNotOptimize(target.data());
        auto const copied = clock::now();
        vexlar::mods::baltora::Baltora1::reflectance_calculus_u16(size, info, dark_info, white_info, white_dark_info,
                                                                  cube.data(), dark.data(), white.data(),
                                                                  white_dark.data(), 1.0, 1.0, 1.0);
        benchmark::DoNotOptimize(cube.data());
        auto const done = clock::now();
        double const reflectance = std::chrono::duration<double>(done - copied).count();
        copy_seconds += std::chrono::duration<double>(copied - start).count();
        reflectance_seconds += reflectance;
        state.SetIterationTime(reflectance);
    }
    double const iterations = static_cast<double>(state.iterations());
    state.counters["memcpy_ms"] = 1000 * copy_seconds / iterations;
    state.counters["x_memcpy"] = reflectance_seconds / copy_seconds;
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

BENCHMARK(cpu_reflectance_against_memcpy)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace
