// The TIFF exporter in its three layouts and the ENVI exporter against fwrite of the same cube bytes, on the disk
// (the temporary folder) and in memory (/dev/shm). The cube is 1024 x 1024 x 100 uint16, exported with Noop, every
// channel and no pan, so the algorithm hands the cube back without a copy and the time is the exporter's and the
// files'. Every repetition runs both sides in mirrored order (exporter, fwrite, fwrite, exporter); each run writes
// into a folder of its own, made before and removed after it, and starts after a sync, so that no run replaces
// another's file or meets the write-back of what another dirtied. vs_fwrite_min and vs_fwrite_median: the minimum
// and median over the repetitions of the exporter's time over fwrite's.
#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/Cube.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/ProcDataGen.h"
#include "vexlar/export/envi_exporter.hpp"
#include "vexlar/export/tiff_exporter.hpp"

#include "hspex_test/paired_timing.hpp"

#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

using namespace vexlar;
namespace fs = std::filesystem;

constexpr std::uint64_t columns = 1024, rows = 1024, channels = 100;

// A new folder under `root` for every run.
fs::path fresh_folder(fs::path const& root) {
    static int runs = 0;
    fs::path path = root / ("hspex_exporter_benchmark_" + std::to_string(::getpid()) + "_" + std::to_string(++runs));
    fs::create_directories(path);
    return path;
}

// Smooth values with noise, as a camera gives them.
std::shared_ptr<data::IGenericData const> cube() {
    auto made = data::GenericData<std::uint16_t>::create(rows, columns, channels, {0, true, {}, false});
    std::mt19937 random(7);
    auto* values = made->get_data();
    for (std::size_t i = 0; i < made->length(); ++i)
        values[i] = static_cast<std::uint16_t>((i / 97 + random() % 16) % 4096);
    return made->freeze();
}

std::shared_ptr<data::Measurement> measurement(std::shared_ptr<data::IGenericData const> const& array) {
    auto made = std::make_shared<data::Measurement>(
        "", "bench", 10.0, data::AssemblyData::currentAssemblyData(),
        std::make_shared<data::ProductData const>(data::ProductData{"Bench", "B-1"}), data::time_point{},
        data::time_point{}, "init.xml", nullptr, nullptr, nullptr, nullptr, "", "", "", 0, 0, 1, 0,
        data::Measurement::capability_set{}, false, data::OperatingMode::Software, std::nullopt);
    std::vector<std::uint32_t> wavelengths(channels);
    for (std::uint32_t channel = 0; channel < channels; ++channel) wavelengths[channel] = 400 + 3 * channel;
    made->addDataElement(
        "cube", {std::make_shared<data::ProcDataGen>(std::make_shared<data::Cube>(
                    std::make_shared<std::vector<std::uint32_t>>(wavelengths), array, data::CaptureMode::Cube_Raw))});
    return made;
}

std::shared_ptr<processing::GeneralExportSettings const> settings(fs::path const& folder) {
    using General = processing::GeneralExportSettings;
    return std::make_shared<General const>(folder, "all", 1, 0.0, General::InterpolationType::Nearest,
                                           General::Algorithm::Noop, false, false, false, false, 0.0);
}

using make_exporter = std::function<std::unique_ptr<processing::SingleExporter>(fs::path const& folder)>;

// One run of a side in a fresh folder under `root`, after a sync; `timed` returns its seconds. The folder is
// removed after it.
template <class Timed>
double fresh_run(fs::path const& root, Timed&& timed) {
    fs::path const folder = fresh_folder(root);
    ::sync();
    double const seconds = timed(folder);
    fs::remove_all(folder);
    return seconds;
}

void against_fwrite(benchmark::State& state, make_exporter const& make, fs::path const& root) {
    auto const array = cube();
    auto const source = measurement(array);
    std::size_t const bytes = array->length() * array->bytes();
    auto const exporter_side = [&] {
        return fresh_run(root, [&](fs::path const& folder) {
            auto const exporter = make(folder);  // made in the run's folder, outside the exporter's time
            return hspex_test::seconds_of([&] { benchmark::DoNotOptimize(exporter->apply(source)); });
        });
    };
    auto const fwrite_side = [&] {
        return fresh_run(root, [&](fs::path const& folder) {
            auto const plain = hspex_test::fwrite_of(array->get_const_anonymous(), bytes, folder / "cube.raw");
            return hspex_test::seconds_of(plain.second);
        });
    };
    exporter_side();
    fwrite_side();
    std::vector<double> ratios;
    for (auto _ : state) {
        double ours = exporter_side();
        double const theirs = fwrite_side() + fwrite_side();
        ours += exporter_side();
        state.SetIterationTime(ours / 2);
        ratios.push_back(ours / theirs);
    }
    hspex_test::report_ratios(state, "vs_fwrite", std::move(ratios));
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

make_exporter tiff(processing::TiffFormat::TiffFormat format) {
    return [format](fs::path const& folder) {
        return std::make_unique<processing::TiffExporter>(
            settings(folder),
            std::make_shared<processing::TiffExportSettings const>(format, processing::CompressionAlgorithm::None));
    };
}

make_exporter envi() {
    return [](fs::path const& folder) {
        return std::make_unique<processing::EnviExporter>(settings(folder),
                                                          std::make_shared<processing::EnviExportSettings const>());
    };
}

fs::path const disk = fs::temp_directory_path();
fs::path const memory = "/dev/shm";

BENCHMARK_CAPTURE(against_fwrite, tiff_multi_channel_disk, tiff(processing::TiffFormat::MultiChannel), disk)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15);
BENCHMARK_CAPTURE(against_fwrite, tiff_multi_channel_shm, tiff(processing::TiffFormat::MultiChannel), memory)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15);
BENCHMARK_CAPTURE(against_fwrite, tiff_multi_page_disk, tiff(processing::TiffFormat::MultiPage), disk)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15);
BENCHMARK_CAPTURE(against_fwrite, tiff_multi_page_shm, tiff(processing::TiffFormat::MultiPage), memory)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15);
BENCHMARK_CAPTURE(against_fwrite, tiff_single_disk, tiff(processing::TiffFormat::Single), disk)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15);
BENCHMARK_CAPTURE(against_fwrite, tiff_single_shm, tiff(processing::TiffFormat::Single), memory)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15);
BENCHMARK_CAPTURE(against_fwrite, envi_disk, envi(), disk)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15);
BENCHMARK_CAPTURE(against_fwrite, envi_shm, envi(), memory)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
