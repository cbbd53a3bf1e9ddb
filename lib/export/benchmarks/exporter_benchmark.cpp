// The TIFF exporter in its three layouts and the ENVI exporter against fwrite of the same cube bytes into the same
// folder, paired in every repetition (hspex_test/paired_timing.hpp): vs_fwrite_min and vs_fwrite_median are the
// exporter's time over fwrite's. The cube is 1024 x 1024 x 100 uint16, exported with Noop, every channel and no pan, so
// the algorithm hands the cube back without a copy and the time is the exporter's and the files'.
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
#include <memory>
#include <random>
#include <string>

#include <benchmark/benchmark.h>

namespace {

using namespace vexlar;
namespace fs = std::filesystem;

constexpr std::uint64_t columns = 1024, rows = 1024, channels = 100;

fs::path folder() {
    static fs::path const made = [] {
        fs::path path = fs::temp_directory_path() / ("hspex_exporter_benchmark_" + std::to_string(::getpid()));
        fs::create_directories(path);
        return path;
    }();
    return made;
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

std::shared_ptr<processing::GeneralExportSettings const> settings() {
    using General = processing::GeneralExportSettings;
    return std::make_shared<General const>(folder(), "all", 1, 0.0, General::InterpolationType::Nearest,
                                           General::Algorithm::Noop, false, false, false, false, 0.0);
}

void against_fwrite(benchmark::State& state, processing::SingleExporter const& exporter, std::string const& name) {
    auto const array = cube();
    auto const source = measurement(array);
    std::size_t const bytes = array->length() * array->bytes();
    hspex_test::paired(state, [&] { benchmark::DoNotOptimize(exporter.apply(source)); },
                       {hspex_test::fwrite_of(array->get_const_anonymous(), bytes, folder() / (name + ".raw"))});
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}

void tiff(benchmark::State& state, processing::TiffFormat::TiffFormat format, std::string const& name) {
    processing::TiffExporter const exporter(settings(), std::make_shared<processing::TiffExportSettings const>(
                                                            format, processing::CompressionAlgorithm::None));
    against_fwrite(state, exporter, name);
}

void tiff_multi_channel(benchmark::State& state) { tiff(state, processing::TiffFormat::MultiChannel, "multi_channel"); }
void tiff_multi_page(benchmark::State& state) { tiff(state, processing::TiffFormat::MultiPage, "multi_page"); }
void tiff_single(benchmark::State& state) { tiff(state, processing::TiffFormat::Single, "single"); }
void envi(benchmark::State& state) {
    processing::EnviExporter const exporter(settings(), std::make_shared<processing::EnviExportSettings const>());
    against_fwrite(state, exporter, "envi");
}

BENCHMARK(tiff_multi_channel)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);
BENCHMARK(tiff_multi_page)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);
BENCHMARK(tiff_single)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);
BENCHMARK(envi)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(15);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    fs::remove_all(folder());
    return 0;
}
