// 200 measurements of 2 MiB (one 1024 x 1024 uint16 frame each) through the cube exporter (session format,
// full export, blocking queue), against the same measurements written directly with SessionFile::write and
// against fwrite of the bytes of the file the exporter wrote, with compression on (argument 1) and off (0).
// Reported per repetition: the exporter's time divided by each baseline's ("vs_session_write" near 1: the
// exporter adds nothing to the writer). The files go to the folder named by HSPEX_BENCHMARK_FOLDER, else the
// current folder.
#include "vexlar/data/Measurement.h"
#include "vexlar/data/MeasurementTools.h"
#include "vexlar/data/calib_file.hpp"
#include "vexlar/data/session_file.hpp"
#include "vexlar/export/cube_exporter.hpp"

#include "hspex_test/paired_timing.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>

namespace {

using namespace vexlar;
namespace fs = std::filesystem;

constexpr std::uint32_t frame_count = 200;
// More than a cache holds, so that no side writes from warm memory.
constexpr int distinct_frames = 16;

fs::path folder() {
    char const* given = std::getenv("HSPEX_BENCHMARK_FOLDER");
    return given ? fs::path(given) : fs::current_path();
}

std::vector<std::shared_ptr<data::Measurement>> measurements() {
    auto const calibration =
        std::make_shared<calibfile::CalibFile>(calibfile::CalibFile{std::string(4096, 'c'), "x", std::nullopt});
    std::vector<std::shared_ptr<data::Measurement>> frames;
    for (int i = 0; i < distinct_frames; ++i) {
        cv::Mat image(1024, 1024, CV_16U);
        cv::randu(image, 0, 4096);
        auto made = std::make_shared<data::Measurement>(
            "", "m", 10.0, data::AssemblyData::currentAssemblyData(),
            std::make_shared<data::ProductData const>(data::ProductData{"P", "1"}), std::chrono::system_clock::now(),
            data::time_point(), "init.daq", calibration, nullptr, nullptr, nullptr, "", "", "bench", 0u, 1u, 1, 0,
            data::Measurement::capability_set{}, true, data::OperatingMode::Internal, 10.0);
        made->addDataElement("raw", {data::genericdata_from_mat(image)});
        frames.push_back(made);
    }
    std::vector<std::shared_ptr<data::Measurement>> all;
    for (std::uint32_t seq = 1; seq <= frame_count; ++seq) {
        auto copy = frames[seq % distinct_frames]->makeFlatCopy(true);
        copy->set_sequenceNo(seq);
        all.push_back(copy);
    }
    return all;
}

void cube_export(benchmark::State& state) {
    data::Measurement::activateCompression(state.range(0) != 0);
    auto const all = measurements();
    auto const dir = folder() / "hspex_cube_export_benchmark";
    fs::create_directories(dir);
    auto const general = std::make_shared<processing::GeneralExportSettings const>(
        dir, "all", 1, 0.0, processing::GeneralExportSettings::InterpolationType::Cubic,
        processing::GeneralExportSettings::Algorithm::VexlarPanRatio, false, false, false, false, 1.0);
    auto const settings = std::make_shared<processing::CubeExportSettings const>(
        false, true, true, data::SessionFileHeader{2, 10.0}, false, false, 20, 40, std::chrono::milliseconds(1000),
        true);
    auto const exported = dir / "bench_001.vx3s";
    auto const direct = dir / "direct.vx3s";
    auto const through_exporter = [&] {
        processing::CubeExporter exporter(general, settings);
        for (auto const& frame : all)
            if (!exporter.apply(frame)) state.SkipWithError("the exporter refused a frame");
    };
    auto const through_session_file = [&] {
        data::SessionFile file(direct, data::SessionFile::IOmode::Overwrite, {});
        file.set_queue_performance(true, 20, 40, std::chrono::milliseconds(1000));
        data::SessionFileHeader const header{2, 10.0};
        file.write(&header);
        for (auto const& frame : all)
            if (!file.write(frame)) state.SkipWithError("the session file refused a frame");
    };
    through_exporter();
    std::ifstream written(exported, std::ios::binary);
    auto const bytes =
        std::make_shared<std::string>(std::istreambuf_iterator<char>(written), std::istreambuf_iterator<char>{});
    hspex_test::paired(state, through_exporter,
                       {{"session_write", through_session_file},
                        hspex_test::fwrite_of(bytes->data(), bytes->size(), dir / "plain.raw")});
    state.counters["file_MiB"] = static_cast<double>(bytes->size()) / (1 << 20);
    fs::remove_all(dir);
}

BENCHMARK(cube_export)->Arg(1)->Arg(0)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
