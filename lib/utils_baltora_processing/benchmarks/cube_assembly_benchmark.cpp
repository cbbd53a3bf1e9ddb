// Cube assembly at the realistic size (a 400 × 300 × 41 uint16 cube from a 2048 × 1088 uint16 frame), and with four
// times its channels, through calibration::cubalize on the CPU path, against memcpy of every byte it touches, the
// stream floor and cv::remap, each paired with it in one run (see cube_assembly below). Also one table build for new
// offsets (dispersion map and table) and the GPU functor on the device layer's host back end.
#include "vexlar/baltora_common/processing_thread_pool.hpp"
#include "vexlar/baltora_processing/BaltoraLutBuilder.hpp"
#include "vexlar/baltora_processing/CpuLutProcessor.hpp"
#include "vexlar/baltora_processing/calibration.hpp"
#include "vexlar/common/settings_file.hpp"
#include "vexlar/data/MeasurementTools.h"
#include "vexlar/device/device.hpp"

#include "hspex_test/baltora_document.hpp"
#include "kernels/cubalize.h"
#include "pooled_memcpy.hpp"

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <sys/resource.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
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

// Wavelengths from 450 nm on, `channels` of them spread over 450 to 850 nm: 41 are the realistic 10 nm steps.
std::shared_ptr<std::vector<unsigned>> wavelengths(unsigned channels) {
    auto made = std::make_shared<std::vector<unsigned>>();
    for (unsigned i = 0; i < channels; ++i) made->push_back(450 + 400 * i / (channels - 1));
    return made;
}

// The realistic calibration with `channels` wavelengths, its rendered frame and its table, made once.
struct scene {
    explicit scene(unsigned channels) : channels(channels) {}

    unsigned channels;
    gen::geometry geometry = gen::realistic(true);
    gen::product_document document{geometry};
    vexlar::baltora_common::lensCalib::data lens{document.chunk("lensCalibration")};
    vexlar::baltora_common::homography::data homo{document.chunk("homography")};
    vexlar::baltora_common::dispersion::data disp{document.chunk("dispersion"), std::nullopt};
    vexlar::baltora_processing::calibration calibration{lens,    homo, disp, wavelengths(channels), factory_offsets(),
                                                        nullptr, false};
    cv::Mat frame = gen::render_realistic(geometry);
    std::shared_ptr<vexlar::data::IGenericData const> raw = vexlar::data::genericdata_from_mat(frame)->freeze();
    std::shared_ptr<BaltoraLutBuilder::table> table = [this] {
        vexlar::baltora_common::lensCalib const lens_model(lens);
        vexlar::baltora_common::homography const homo_model(homo);
        vexlar::baltora_common::dispersion const disp_model(disp, homo_model, lens_model, wavelengths(this->channels),
                                                            std::nullopt);
        return BaltoraLutBuilder(lens, homo).buildLut(factory_offsets(), disp_model);
    }();
    // The size of the form the CPU assembly reads instead of the stored table (the calibration holds its own).
    std::size_t prepared_bytes = [this] {
        auto const form = vexlar::baltora_processing::CpuLutProcessor().prepareTable(
            table->freeze(), static_cast<std::uint64_t>(frame.cols), static_cast<std::uint64_t>(frame.rows));
        return form ? form->bytes() : 0;
    }();
};

constexpr unsigned realistic_channels = 41;

// One scene at a time: the one with four times the channels takes a gigabyte.
scene& the_scene(unsigned channels = realistic_channels) {
    static std::unique_ptr<scene> made;
    if (!made || made->channels != channels) {
        made.reset();
        made = std::make_unique<scene>(channels);
    }
    return *made;
}

// The page faults of one side summed over its runs: memory faulted in while timed shows on the side that touched it.
struct fault_count {
    double faults = 0, runs = 0;

    double per_run() const { return runs > 0 ? faults / runs : 0; }
};

// The process's page faults so far (the pool's workers included).
double page_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_minflt + usage.ru_majflt);
}

// `run`, adding its page faults to `count`.
std::function<void()> counting_faults(std::function<void()> run, fault_count& count) {
    return [run = std::move(run), &count] {
        double const before = page_faults();
        run();
        count.faults += page_faults() - before;
        ++count.runs;
    };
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

// The assembly through calibration::cubalize on `threads` workers and with `channels` wavelengths (41 the
// realistic cube, 164 four times its size) against four baselines, paired with it in every repetition
// (hspex_test/paired_timing.hpp) on the same workers:
// - memcpy of every byte the assembly touches, the table as the assembly reads it (its prepared form: memcpy,
//   the goal) and as it is stored (memcpy_stored), with frame, cube and info layer, split into as many slices as
//   threads;
// - the stream floor: the table read and the cube written, row by row, without reading the frame;
// - cv::remap sampling the frame bilinearly at the table's positions through float maps, on as many threads.
// The page faults per run of the assembly and of memcpy (their first, untimed runs included) show whether either
// side wrote into memory the system had to fault in. The assembly is bound by the processor and memcpy by memory:
// a worker whose processor is shared slows the assembly alone, so one thread is measured pinned to an idle
// processor (taskset -c).
void cube_assembly(benchmark::State& state) {
    int const threads = static_cast<int>(state.range(0));
    use_pool_of(threads);
    scene& s = the_scene(static_cast<unsigned>(state.range(1)));
    if (s.prepared_bytes == 0) {
        state.SkipWithError("no prepared form of the table");
        return;
    }
    auto const pool = vexlar::baltora_common::getProcessingThreadPool();
    std::uint64_t const rows = s.table->getRows(), columns = s.table->getColumns(), channels = s.table->getChannels();
    fault_count assembly_faults, memcpy_faults;
    auto const assemble = counting_faults(
        [&] {
            auto const result =
                s.calibration.cubalize(s.raw, factory_offsets(), ProcessingDataType::uint16, std::nullopt);
            benchmark::DoNotOptimize(result.cube->get_const_anonymous());
        },
        assembly_faults);

    std::size_t const around_table = s.frame.total() * s.frame.elemSize() +
                                     rows * columns * channels * sizeof(std::uint16_t) +
                                     rows * columns * sizeof(std::uint16_t);
    std::size_t const touched = s.prepared_bytes + around_table;
    std::size_t const touched_stored = s.table->totalBytes() + around_table;

    // Every field of every entry is read, as the assembly reads them.
    std::vector<std::uint16_t> floor_cube(rows * columns * channels);
    std::vector<std::size_t> row_numbers(rows);
    std::iota(row_numbers.begin(), row_numbers.end(), std::size_t{0});
    auto const stream = [&] {
        vexlar::common::runOnThreadPool(
            row_numbers,
            [&](std::size_t row) {
                std::size_t const length = columns * channels;
                auto const* entry = s.table->get_data() + row * length;
                std::uint16_t* out = floor_cube.data() + row * length;
                for (std::size_t i = 0; i < length; ++i) {
                    auto const& e = entry[i];
                    out[i] = static_cast<std::uint16_t>(e.x1 * e.w1 + e.x2 * e.w2 + e.y1 + e.y2);
                }
            },
            pool, true);
        benchmark::DoNotOptimize(floor_cube.data());
    };

    // x1, y1 then x2, y2 of every entry, in map rows of whole table rows: `group` table channels of a cube row
    // per map row, as few as keep both extents below 32767 (remap's limit).
    std::uint64_t const count = s.table->length();
    std::uint64_t group = 1;
    while (rows * channels / group >= SHRT_MAX || (rows * channels) % group != 0) ++group;
    cv::Mat map(static_cast<int>(rows * channels / group), static_cast<int>(2 * columns * group), CV_32FC2);
    auto const* entry = s.table->get_data();
    auto* position = map.ptr<cv::Vec2f>();
    for (std::uint64_t i = 0; i < count; ++i, ++entry) {
        position[2 * i] = cv::Vec2f(entry->x1, entry->y1);
        position[2 * i + 1] = cv::Vec2f(entry->x2, entry->y2);
    }
    int const previous = cv::getNumThreads();
    cv::setNumThreads(threads);
    cv::Mat sampled;
    auto const remap = [&] {
        cv::remap(s.frame, sampled, map, cv::noArray(), cv::INTER_LINEAR, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(sampled.data);
    };

    auto const workers = static_cast<std::size_t>(threads);
    auto goal = pooled_memcpy(touched, workers, "memcpy");
    goal.second = counting_faults(std::move(goal.second), memcpy_faults);
    hspex_test::paired(state, assemble,
                       {std::move(goal),
                        pooled_memcpy(touched_stored, workers, "memcpy_stored"),
                        {"stream", stream},
                        {"remap", remap}});
    cv::setNumThreads(previous);
    state.counters["faults_per_assembly"] = assembly_faults.per_run();
    state.counters["faults_per_memcpy"] = memcpy_faults.per_run();
    state.counters["touched_MB"] = static_cast<double>(touched) / 1e6;
    state.counters["touched_stored_MB"] = static_cast<double>(touched_stored) / 1e6;
    state.counters["prepared_B_per_entry"] =
        static_cast<double>(s.prepared_bytes) / static_cast<double>(s.table->length());
}

// A table for offsets not seen before: dispersion map and table.
void table_build_for_new_offsets(benchmark::State& state) {
    use_pool_of(default_threads);
    scene& s = the_scene();
    vexlar::baltora_common::lensCalib const lens_model(s.lens);
    vexlar::baltora_common::homography const homo_model(s.homo);
    vexlar::baltora_common::dispersion const disp_model(s.disp, homo_model, lens_model, 450, 850, 10, 41, std::nullopt);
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

// On one thread and on as many as the machine has; on all of them also at four times the realistic cube.
int const all_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
BENCHMARK(cube_assembly)
    ->ArgNames({"threads", "channels"})
    ->Args({1, realistic_channels})
    ->Args({all_threads, realistic_channels})
    ->Args({all_threads, 4 * realistic_channels})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->MinTime(3.0);
BENCHMARK(table_build_for_new_offsets)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(gpu_functor_on_the_host_back_end)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    // The host back end for the functor; CUDA counts as not in use, so the calibration takes the CPU processor.
    vexlar::device::use_host_backend();
    vexlar::common::settings_file::instance("").force_property("force_gpu_mode", "false");
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
