// Cube assembly at the realistic size (a 400 × 300 × 41 uint16 cube from a 2048 × 1088 uint16 frame) through
// calibration::cubalize on the CPU path, against two baselines measured in the same run and on the same number
// of threads: (a) memcpy of the bytes the table walk reads (table and frame), (b) cv::remap sampling the frame
// bilinearly at the table's 2 × 400 × 300 × 41 positions through float maps. Also one table build for new
// offsets (dispersion map and table) and the GPU functor on the device layer's host back end. Prints the ratios
// with the machine's thread count and the absolute times after the runs.
#include "vexlar/baltora_common/processing_thread_pool.hpp"
#include "vexlar/baltora_processing/BaltoraLutBuilder.hpp"
#include "vexlar/baltora_processing/calibration.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/data/MeasurementTools.h"
#include "vexlar/device/device.hpp"

#include "hspex_test/baltora_document.hpp"
#include "kernels/cubalize.h"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstring>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace gen = hspex_test::baltora;
using vexlar::baltora_common::offsets;
using vexlar::baltora_common::ProcessingDataType;
using vexlar::baltora_processing::BaltoraLutBuilder;

constexpr int default_threads = 8;  // the default of "processing_thread_count"

offsets factory_offsets() { return offsets(std::nullopt, std::nullopt, 1.0, true, std::nullopt, -1.0); }

// The realistic calibration, its rendered frame and its table, made once.
struct scene {
    gen::geometry geometry = gen::realistic(true);
    gen::product_document document{geometry};
    vexlar::baltora_common::lensCalib::data lens{document.chunk("lensCalibration")};
    vexlar::baltora_common::homography::data homo{document.chunk("homography")};
    vexlar::baltora_common::dispersion::data disp{document.chunk("dispersion"), std::nullopt};
    vexlar::baltora_processing::calibration calibration{lens, homo, disp, 450, 850, 10, 41, factory_offsets(),
                                                        nullptr, false};
    cv::Mat frame = gen::render_realistic(geometry);
    std::shared_ptr<vexlar::data::IGenericData const> raw = vexlar::data::genericdata_from_mat(frame)->freeze();
    std::shared_ptr<BaltoraLutBuilder::table> table = [this] {
        vexlar::baltora_common::lensCalib const lens_model(lens);
        vexlar::baltora_common::homography const homo_model(homo);
        vexlar::baltora_common::dispersion const disp_model(disp, homo_model, lens_model, 450, 850, 10, 41,
                                                            std::nullopt);
        return BaltoraLutBuilder(lens, homo).buildLut(factory_offsets(), disp_model);
    }();
};

scene& the_scene() {
    static scene made;
    return made;
}

// Makes the "Processing" pool `threads` workers large (it is made anew from the setting after a join).
void use_pool_of(int threads) {
    static int current = 0;
    if (current == threads) return;
    vexlar::common::settings_file::instance("").force_property("processing_thread_count", std::to_string(threads));
    vexlar::baltora_common::getProcessingThreadPool()->join();
    vexlar::baltora_common::getProcessingThreadPool();
    current = threads;
}

void cube_assembly(benchmark::State& state) {
    int const threads = static_cast<int>(state.range(0));
    use_pool_of(threads);
    scene& s = the_scene();
    for (auto _ : state) {
        auto const result = s.calibration.cubalize(s.raw, factory_offsets(), ProcessingDataType::uint16, std::nullopt);
        benchmark::DoNotOptimize(result.cube->get_const_anonymous());
    }
}

// (a) The table and frame bytes copied in as many slices as threads, on the same pool.
void memcpy_of_table_and_frame(benchmark::State& state) {
    int const threads = static_cast<int>(state.range(0));
    use_pool_of(threads);
    scene& s = the_scene();
    struct slice {
        unsigned char const* from;
        unsigned char* to;
        std::size_t bytes;
    };
    std::size_t const table_bytes = s.table->totalBytes(), frame_bytes = s.frame.total() * s.frame.elemSize();
    std::vector<unsigned char> table_copy(table_bytes), frame_copy(frame_bytes);
    std::vector<slice> slices;
    auto const split = [&](void const* from, unsigned char* to, std::size_t bytes) {
        std::size_t const part = (bytes + threads - 1) / threads;
        for (std::size_t start = 0; start < bytes; start += part)
            slices.push_back({static_cast<unsigned char const*>(from) + start, to + start, std::min(part, bytes - start)});
    };
    split(s.table->get_data(), table_copy.data(), table_bytes);
    split(s.frame.data, frame_copy.data(), frame_bytes);
    for (auto _ : state) {
        vexlar::common::runOnThreadPool(slices, [](slice const& one) { std::memcpy(one.to, one.from, one.bytes); },
                                        vexlar::baltora_common::getProcessingThreadPool(), true);
        benchmark::DoNotOptimize(table_copy.data());
        benchmark::DoNotOptimize(frame_copy.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(table_bytes + frame_bytes));
}

// (b) The same gather by cv::remap: every table position, sampled bilinearly from the frame.
void remap_at_the_table_positions(benchmark::State& state) {
    int const threads = static_cast<int>(state.range(0));
    scene& s = the_scene();
    // One map row per table row and channel (remap takes fewer than 32767 columns): x1, y1 then x2, y2 of
    // every entry.
    std::uint64_t const columns = s.table->getColumns(), count = s.table->length();
    cv::Mat map(static_cast<int>(count / columns), static_cast<int>(2 * columns), CV_32FC2);
    auto const* entry = s.table->get_data();
    auto* out = map.ptr<cv::Vec2f>();
    for (std::uint64_t i = 0; i < count; ++i, ++entry) {
        out[2 * i] = cv::Vec2f(entry->x1, entry->y1);
        out[2 * i + 1] = cv::Vec2f(entry->x2, entry->y2);
    }
    int const previous = cv::getNumThreads();
    cv::setNumThreads(threads);
    cv::Mat sampled;
    for (auto _ : state) {
        cv::remap(s.frame, sampled, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(sampled.data);
    }
    cv::setNumThreads(previous);
}

// A table for offsets not seen before: dispersion map and table.
void table_build_for_new_offsets(benchmark::State& state) {
    use_pool_of(default_threads);
    scene& s = the_scene();
    vexlar::baltora_common::lensCalib const lens_model(s.lens);
    vexlar::baltora_common::homography const homo_model(s.homo);
    vexlar::baltora_common::dispersion const disp_model(s.disp, homo_model, lens_model, 450, 850, 10, 41,
                                                        std::nullopt);
    BaltoraLutBuilder builder(s.lens, s.homo);
    float shift = 0;
    for (auto _ : state) {
        shift += 0.25f;
        std::vector<cv::Point2f> const points(16, cv::Point2f(40 + shift, shift));
        auto const table = builder.buildLut(offsets(points, std::nullopt, 1.0, false, std::nullopt, -1.0), disp_model);
        benchmark::DoNotOptimize(table->get_data());
    }
}

// The GPU kernels' functors run through the device layer on its host back end (one thread), for reference.
void gpu_functor_on_the_host_back_end(benchmark::State& state) {
    using namespace vexlar::baltora_processing::kernels;
    scene& s = the_scene();
    std::uint64_t const rows = s.table->getRows(), columns = s.table->getColumns(), channels = s.table->getChannels();
    std::vector<std::uint16_t> cube(rows * columns * channels), flags(cube.size()), info(rows * columns);
    vexlar::device::dim3 const cube_size(static_cast<unsigned>(columns), static_cast<unsigned>(rows),
                                         static_cast<unsigned>(channels));
    strides const interleaved{columns * channels, channels, 1};
    cubalize_element<std::uint16_t, std::uint16_t> const element{
        cube.data(),
        flags.data(),
        s.frame.ptr<std::uint16_t>(),
        s.table->get_data(),
        nullptr,
        nullptr,
        cube_size,
        vexlar::device::dim3(static_cast<unsigned>(s.frame.cols), static_cast<unsigned>(s.frame.rows), 1),
        interleaved,
        interleaved,
        -1};
    reduce_info_layer const reduction{flags.data(), info.data(), cube_size, strides{columns, 1, 1}};
    for (auto _ : state) {
        vexlar::device::launch(element, cube.size(), nullptr);
        vexlar::device::launch(reduction, info.size(), nullptr);
        benchmark::DoNotOptimize(cube.data());
        benchmark::DoNotOptimize(info.data());
    }
}

// Wall time, and the CPU time of all the process's threads, which a machine busy with other work disturbs less.
BENCHMARK(cube_assembly)->Arg(default_threads)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(memcpy_of_table_and_frame)
    ->Arg(default_threads)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(remap_at_the_table_positions)
    ->Arg(default_threads)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(table_build_for_new_offsets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(gpu_functor_on_the_host_back_end)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

struct times_of_run {
    double real = 0, cpu = 0;  // per iteration, milliseconds
};

// Keeps each run's times by name.
class ratio_reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(std::vector<Run> const& runs) override {
        for (Run const& run : runs)
            if (run.run_type == Run::RT_Iteration)
                times[run.benchmark_name()] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, times_of_run> times;
};

// The reported name of a benchmark's run on `threads` threads.
std::string run_name(char const* benchmark, int threads) {
    char name[128];
    std::snprintf(name, sizeof name, "%s/%d/process_time/real_time", benchmark, threads);
    return name;
}

void print_ratios(std::map<std::string, times_of_run> const& times) {
    auto const time_of = [&](std::string const& name) {
        auto const found = times.find(name);
        return found == times.end() ? 0.0 : found->second.real;
    };
    auto const cpu_of = [&](std::string const& name) {
        auto const found = times.find(name);
        return found == times.end() ? 0.0 : found->second.cpu;
    };
    std::printf("\nmachine threads: %u\n", std::thread::hardware_concurrency());
    for (int threads : {default_threads, 1}) {
        double const assembly = time_of(run_name("cube_assembly", threads)),
                     copy = time_of(run_name("memcpy_of_table_and_frame", threads)),
                     remap = time_of(run_name("remap_at_the_table_positions", threads));
        if (assembly == 0 || copy == 0 || remap == 0) continue;
        std::printf("%d thread(s): assembly %.2f ms = %.2f x memcpy (%.2f ms, goal <= 1.5), %.2f x remap (%.2f ms, goal < 1)\n",
                    threads, assembly, assembly / copy, copy, assembly / remap, remap);
        double const assembly_cpu = cpu_of(run_name("cube_assembly", threads)),
                     copy_cpu = cpu_of(run_name("memcpy_of_table_and_frame", threads)),
                     remap_cpu = cpu_of(run_name("remap_at_the_table_positions", threads));
        std::printf("  process CPU time: assembly %.2f ms = %.2f x memcpy (%.2f ms), %.2f x remap (%.2f ms)\n",
                    assembly_cpu, assembly_cpu / copy_cpu, copy_cpu, assembly_cpu / remap_cpu, remap_cpu);
    }
    double const build = time_of("table_build_for_new_offsets/iterations:3/real_time");
    double const assembly = time_of(run_name("cube_assembly", default_threads));
    if (build != 0 && assembly != 0)
        std::printf("table build for new offsets: %.1f ms = %.1f assemblies\n", build, build / assembly);
    double const functor = time_of("gpu_functor_on_the_host_back_end/iterations:3/real_time");
    if (functor != 0 && assembly != 0)
        std::printf("GPU functor on the host back end (one thread): %.1f ms = %.1f assemblies\n", functor,
                    functor / assembly);
}

}  // namespace

int main(int argc, char** argv) {
    // The host back end for the functor; CUDA counts as not in use, so the calibration takes the CPU processor.
    vexlar::device::use_host_backend();
    vexlar::common::settings_file::instance("").force_property("force_gpu_mode", "false");
    benchmark::Initialize(&argc, argv);
    ratio_reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratios(reporter.times);
    benchmark::Shutdown();
    return 0;
}
