// The CPU reflectance arithmetic over a 400 × 300 × 41 cube with 16-bit references, against memcpy of the bytes
// it reads and writes (cube, dark, white and white-dark elements read, the cube written: 10 bytes per element;
// four info words read and one written: 10 bytes per pixel).
#include "vexlar/mods/baltora/baltora1.hpp"

#include "hspex_test/paired_timing.hpp"

#include <benchmark/benchmark.h>

#include <opencv2/core.hpp>

#include <array>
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
    std::vector<unsigned char> const source(bytes, 1);

    // The arithmetic works in place: later passes see earlier results, the same work per element.
    std::memcpy(cube.data(), raw.data(), elements * sizeof(std::uint16_t));
    hspex_test::paired(state,
                       [&] {
                           vexlar::mods::baltora::Baltora1::reflectance_calculus_u16(
                               size, info, dark_info, white_info, white_dark_info, cube.data(), dark.data(),
                               white.data(), white_dark.data(), 1.0, 1.0, 1.0);
                           benchmark::DoNotOptimize(cube.data());
                       },
                       {hspex_test::memcpy_of(source.data(), bytes)});
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

BENCHMARK(cpu_reflectance_against_memcpy)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

}  // namespace
