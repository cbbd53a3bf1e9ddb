// One TIFF export file against fwrite of the same image bytes into the same folder, paired in every repetition
// (hspex_test/paired_timing.hpp): vs_fwrite_min and vs_fwrite_median are the writer's time over fwrite's.
// - multi_channel: a 1024 x 1024 x 100 uint16 cube on one page, written straight from the caller's buffer.
// - pages: the same cube one page per channel, which splits the interleaved channels in one pass.
// - pan_page: a 5120 x 3840 uint16 pan image on its own.
// - lzw_pages: a 1024 x 1024 x 100 uint8 cube one page per channel, LZW-compressed.
#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/export/tiff_writer.hpp"

#include "hspex_test/paired_timing.hpp"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

using namespace vexlar;
namespace fs = std::filesystem;

std::shared_ptr<data::Measurement const> measurement() {
    return std::make_shared<data::Measurement const>(
        "", "bench", 10.0, data::AssemblyData::currentAssemblyData(),
        std::make_shared<data::ProductData const>(data::ProductData{"Bench", "B-1"}), data::time_point{},
        data::time_point{}, "init.xml", nullptr, nullptr, nullptr, nullptr, "", "", "", 0, 0, 1, 0,
        data::Measurement::capability_set{}, false, data::OperatingMode::Software, std::nullopt);
}

fs::path folder() {
    static fs::path const made = [] {
        fs::path path = fs::temp_directory_path() / ("hspex_tiff_benchmark_" + std::to_string(::getpid()));
        fs::create_directories(path);
        return path;
    }();
    return made;
}

// Smooth values with noise, as a camera gives them.
template <class T>
std::vector<T> image(std::size_t count, unsigned maximum) {
    std::vector<T> values(count);
    std::mt19937 random(7);
    for (std::size_t i = 0; i < count; ++i) values[i] = static_cast<T>((i / 97 + random() % 16) % maximum);
    return values;
}

template <class T>
void tiff_against_fwrite(benchmark::State& state, std::string const& name, std::uint32_t width, std::uint32_t height,
                         std::uint64_t channels, bool multi_channel, bool lzw) {
    auto const samples = image<T>(std::size_t{width} * height * channels, sizeof(T) == 1 ? 256 : 4096);
    std::vector<std::string> names;
    for (std::uint64_t channel = 0; channel < channels && channels > 1; ++channel)
        names.push_back(std::to_string(400 + channel) + "nm");
    auto const source = measurement();
    std::string const path = (folder() / (name + ".tiff")).string();
    std::size_t const bytes = samples.size() * sizeof(T);
    hspex_test::paired(state,
                       [&] {
                           benchmark::DoNotOptimize(processing::writeTiffExif(
                               source, path, samples.data(), width, height, channels, sizeof(T), 1, names,
                               multi_channel, lzw, 1.0, nullptr, 0, 0, 0, 0));
                       },
                       {hspex_test::fwrite_of(samples.data(), bytes, folder() / (name + ".raw"))});
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

void multi_channel(benchmark::State& state) {
    tiff_against_fwrite<std::uint16_t>(state, "multi_channel", 1024, 1024, 100, true, false);
}
void pages(benchmark::State& state) {
    tiff_against_fwrite<std::uint16_t>(state, "pages", 1024, 1024, 100, false, false);
}
void pan_page(benchmark::State& state) {
    tiff_against_fwrite<std::uint16_t>(state, "pan_page", 5120, 3840, 1, false, false);
}
void lzw_pages(benchmark::State& state) {
    tiff_against_fwrite<std::uint8_t>(state, "lzw_pages", 1024, 1024, 100, false, true);
}

BENCHMARK(multi_channel)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(25);
BENCHMARK(pages)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(25);
BENCHMARK(pan_page)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(25);
BENCHMARK(lzw_pages)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(folder());
    return 0;
}
