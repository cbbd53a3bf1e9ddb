// The worker against the same work done one step after the other, on the simulated camera's 1000 × 1000
// frames and a synthetic Baltora calibration of that sensor made in the run. Raw measurements are taken from the
// camera once; every run works on fresh flat copies of them, made before its clock starts. In each repetition
// (ABBA after a warm-up of every case) these run over the same measurements:
// (a) processing alone: ProcessingContext::apply in a loop;
// (b) the worker with the processing context only (second stage, 1 and 2 threads), measurements ingested by a
//     feeder thread and results taken as they come;
// (c) processing then TIFF export one after the other, and the worker with both (first stage);
// (d) the cube exporter's road: the session file export in the first stage, processing and the fallback view
//     (with the thumbnail) in the second, against the same calls one after the other;
// (e) the worker without tasks: its own cost per measurement.
// Counters: min and median over repetitions of each worker's rate over its sequence's in the same repetition
// (b1/b2 over a), the median rates, the median milliseconds per measurement of each step of the sequences (what
// bounds the worker's stages), and (e) in microseconds per measurement.
#include "vexlar/acquisition/acquisition_context.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/export/cube_export_settings.hpp"
#include "vexlar/export/cube_exporter.hpp"
#include "vexlar/export/general_export_settings.hpp"
#include "vexlar/processing/processing_context.hpp"
#include "vexlar/export/tiff_exporter.hpp"
#include "vexlar/processing/viewer.hpp"
#include "vexlar/worker/worker.hpp"

#include "hspex_test/paired_timing.hpp"
#include "hspex_test/simulated_camera_road.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

using namespace vexlar;
using namespace std::chrono_literals;
using measurement_ptr = std::shared_ptr<data::Measurement>;
namespace fs = std::filesystem;

constexpr int side = 1000;  // the simulated camera's default frame
constexpr int measurements = 60;
constexpr int repetitions = 6;
constexpr std::size_t distinct_frames = 8;

void expect(bool condition, char const* what) {
    if (!condition) throw std::runtime_error(what);
}

// The same settings for every worker but its stage sizes: nothing skipped or dropped.
std::shared_ptr<processing::WorkerSettings const> worker_settings(std::uint64_t supplementary) {
    return std::make_shared<processing::WorkerSettings const>(
        processing::WorkerSettings{8, 1, supplementary, 8, false, false, false});
}

struct pipeline {
    fs::path folder = fs::temp_directory_path() / ("hspex_worker_benchmark_" + std::to_string(::getpid()));
    std::shared_ptr<factory::Calibration> calibration;
    std::shared_ptr<processing::ProcessingContext> processing;
    std::shared_ptr<processing::GeneralExportSettings const> general;
    std::shared_ptr<processing::SingleExporter> tiff;
    std::shared_ptr<processing::Viewer> viewer;
    std::vector<measurement_ptr> raw;
    std::uint32_t session_video = 0;  // a session file of its own for every run of (d)

    pipeline() {
        calibration = hspex_test::simulated_camera_calibration(folder, side);
        take_raw_measurements();
        processing = std::make_shared<processing::ProcessingContext>(calibration);
        processing->set_arguments(processing::ProcessingArguments(data::CaptureMode::Cube_Raw));
        using General = processing::GeneralExportSettings;
        general = std::make_shared<General const>(folder / "export", "all", 1, 0.0, General::InterpolationType::Nearest,
                                                  General::Algorithm::Noop, false, false, false, false, 0.0);
        tiff = std::make_shared<processing::TiffExporter>(
            general, std::make_shared<processing::TiffExportSettings const>(processing::TiffFormat::MultiPage,
                                                                            processing::CompressionAlgorithm::None));
        using Viewing = processing::ViewerSettings;
        viewer = std::make_shared<processing::Viewer>(std::make_shared<Viewing const>(
            "", 1.0, Viewing::InterpolationType::Nearest, Viewing::Algorithm::Noop, false, false, 0.0));
    }
    ~pipeline() { fs::remove_all(folder); }

    // The camera runs only here, so that it takes no time from the cases.
    void take_raw_measurements() {
        using update_status = common::relayed_types::update_status;
        acquisition::AcquisitionContext camera(calibration);
        hspex_test::bring_up_in_internal_mode(camera);
        expect(camera.continuous(true).get() == update_status::done, "continuous acquisition refused");
        while (raw.size() < distinct_frames) {
            auto next = camera.get_next_measurement(5s);
            expect(next.has_value(), "no measurement came");
            raw.push_back(std::move(*next));
        }
        expect(camera.continuous(false).get() == update_status::done, "stopping refused");
    }

    // Fresh copies for one run, numbered as one session.
    std::vector<measurement_ptr> copies() {
        ++session_video;
        std::vector<measurement_ptr> made;
        for (int index = 0; index < measurements; ++index) {
            auto copy = raw[index % raw.size()]->makeFlatCopy(true);
            copy->set_sessionName("bench");
            copy->set_videoNo(session_video);
            copy->set_sequenceNo(static_cast<std::uint32_t>(index + 1));
            made.push_back(std::move(copy));
        }
        return made;
    }

    std::shared_ptr<processing::CubeExporter> session_exporter() const {
        return std::make_shared<processing::CubeExporter>(
            general, std::make_shared<processing::CubeExportSettings const>(false, true, true, std::nullopt, false,
                                                                            false, 100, 200, 1000ms, false));
    }

    // Measurements per second of `step` over the copies, one after the other.
    template <class Step>
    double in_sequence(Step step) {
        auto inputs = copies();
        double const seconds = hspex_test::seconds_of([&] {
            for (auto& each : inputs) step(each);
        });
        return measurements / seconds;
    }

    // Measurements per second through a worker that `equip` gives its contexts: a feeder thread ingests the
    // copies, this thread takes the results. The feeder waits for a free place: it keeps at most as many
    // measurements in the worker as the input list holds, so that no ingest is refused and it never spins.
    template <class Equip>
    double through_worker(std::uint64_t supplementary, Equip equip) {
        auto inputs = copies();
        auto const settings = worker_settings(supplementary);
        double seconds = 0;
        {
            processing::Worker worker(settings);
            equip(worker);
            worker.startProcessing();
            std::counting_semaphore<> places(static_cast<std::ptrdiff_t>(settings->input_queue_size));
            std::atomic<bool> refused = false;
            seconds = hspex_test::seconds_of([&] {
                std::thread feeder([&] {
                    for (auto const& each : inputs) {
                        places.acquire();
                        if (!worker.ingestMeasurement(each)) refused = true;
                    }
                });
                for (int taken = 0; taken < measurements && !refused; ++taken) {
                    auto const result = worker.getNextResult(std::chrono::steady_clock::now() + 60s);
                    expect(result && result->status == 0, "a result failed");
                    places.release();
                }
                places.release(measurements);  // a feeder left waiting after a refusal ends
                feeder.join();
            });
            expect(!refused, "the worker refused an ingest");
        }
        return measurements / seconds;
    }
};

struct case_run {
    std::string name;
    std::function<double()> rate;
};

void worker_pipeline(benchmark::State& state) {
    pipeline setup;
    auto const process = [&](measurement_ptr const& m) { expect(setup.processing->apply(m), "processing failed"); };
    auto const processing_only = [&](processing::Worker& w) { w.setProcessingContext(setup.processing); };
    // Milliseconds per measurement of each step of the sequences, summed over a run: what bounds each stage.
    std::map<std::string, double> step_ms;
    std::map<std::string, std::vector<double>> step_ms_per_run;
    auto const timed = [&](std::string const& step, auto&& call) {
        step_ms[step] += 1000 * hspex_test::seconds_of(call) / measurements;
    };
    std::vector<case_run> const cases{
        {"a_processing", [&] { return setup.in_sequence(process); }},
        {"b1_worker", [&] { return setup.through_worker(1, processing_only); }},
        {"b2_worker", [&] { return setup.through_worker(2, processing_only); }},
        {"c_sequence",
         [&] {
             return setup.in_sequence([&](measurement_ptr const& m) {
                 timed("c_processing", [&] { process(m); });
                 timed("c_tiff_export", [&] { expect(setup.tiff->apply(m), "TIFF export failed"); });
             });
         }},
        {"c_worker",
         [&] {
             return setup.through_worker(1, [&](auto& w) {
                 w.setProcessingContext(setup.processing);
                 w.setExporter(setup.tiff);
             });
         }},
        {"d_sequence",
         [&] {
             auto const cube = setup.session_exporter();
             double const rate = setup.in_sequence([&](measurement_ptr const& m) {
                 timed("d_session_export", [&] { expect(cube->apply(m), "session export failed"); });
                 timed("d_processing", [&] { process(m); });
                 timed("d_view", [&] { benchmark::DoNotOptimize(setup.viewer->apply(m)); });
                 timed("d_thumbnail", [&] { cube->notify_thumbnail(m); });
             });
             return rate;
         }},
        {"d_worker",
         [&] {
             return setup.through_worker(1, [&](auto& w) {
                 w.setProcessingContext(setup.processing);
                 w.setExporter(setup.session_exporter());
                 w.setViewer(setup.viewer);
             });
         }},
        {"e_worker_alone", [&] { return setup.through_worker(1, [](auto&) {}); }},
    };
    std::map<std::string, std::vector<double>> rates;
    for (auto _ : state) {
        for (auto const& each : cases) each.rate();
        for (int repetition = 0; repetition < repetitions; ++repetition) {
            auto run = [&](case_run const& each) {
                step_ms.clear();
                rates[each.name].push_back(each.rate());
                for (auto const& [step, ms] : step_ms) step_ms_per_run[step].push_back(ms);
            };
            if (repetition % 2 == 0)
                std::ranges::for_each(cases, run);
            else
                std::for_each(cases.rbegin(), cases.rend(), run);
        }
    }
    auto const ratios = [&](std::string const& ours, std::string const& theirs) {
        std::vector<double> each;
        for (std::size_t i = 0; i < rates.at(ours).size(); ++i) each.push_back(rates.at(ours)[i] / rates.at(theirs)[i]);
        return each;
    };
    hspex_test::report_ratios(state, "b1_vs_a", ratios("b1_worker", "a_processing"));
    hspex_test::report_ratios(state, "b2_vs_a", ratios("b2_worker", "a_processing"));
    hspex_test::report_ratios(state, "c_worker_vs_sequence", ratios("c_worker", "c_sequence"));
    hspex_test::report_ratios(state, "d_worker_vs_sequence", ratios("d_worker", "d_sequence"));
    for (auto& [name, each] : rates) {
        std::ranges::sort(each);
        state.counters[name + "_per_s"] = each[each.size() / 2];
    }
    for (auto& [step, each] : step_ms_per_run) {
        std::ranges::sort(each);
        state.counters[step + "_ms"] = each[each.size() / 2];
    }
    state.counters["e_us_per_measurement"] = 1e6 / state.counters["e_worker_alone_per_s"];
    state.counters["cores"] = std::thread::hardware_concurrency();
    state.counters["frame_side"] = side;
}

// One run only: the repetitions are inside, interleaved.
BENCHMARK(worker_pipeline)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
