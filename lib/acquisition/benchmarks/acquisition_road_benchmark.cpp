// The road of a shot without hardware: the simulated camera's 1000 × 1000 frames through the live context, the
// Baltora module on a synthetic calibration of that sensor, and the ordered session writer. Three cases in one
// run, each over the same number of measurements:
// - acquisition_alone: Internal mode at the camera's highest rate, a consumer that only takes measurements;
// - processing_alone: raw measurements taken once, processed into raw cubes in a loop;
// - road: acquisition as in the first, every measurement processed into a raw cube and written to a session
//   file. Its counters road_vs_acquisition and road_vs_processing are its rate over the rate of the other two
//   (1: the road keeps pace), and the milliseconds per measurement spent waiting, processing and queueing the
//   write tell which stage bounds it.
#include "vexlar/acquisition/acquisition_context.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/session_file.hpp"
#include "vexlar/factory/calibration_cache.hpp"
#include "vexlar/mods/baltora/baltora1.hpp"
#include "vexlar/mods/simcam/simcam.hpp"
#include "vexlar/processing/processing_context.hpp"

#include "hspex_test/baltora_calibration.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

namespace {

using namespace vexlar;
using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;
using measurement_ptr = std::shared_ptr<data::Measurement>;
namespace fs = std::filesystem;

constexpr int side = 1000;  // the simulated camera's default frame
constexpr int measurements = 100;
// Below 100: the camera's 20 ms cycle bounds it near 50 frames per second anyway.
constexpr double highest_fps = 99;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

void expect(bool condition, char const* what) {
    if (!condition) throw std::runtime_error(what);
}

// One live context and one processing context over a calibration of the camera's sensor, shared by the cases.
struct road {
    fs::path folder = fs::temp_directory_path() / ("hspex_road_benchmark_" + std::to_string(::getpid()));
    std::shared_ptr<factory::Calibration> calibration;
    std::shared_ptr<acquisition::AcquisitionContext> camera;
    std::unique_ptr<processing::ProcessingContext> processing;
    std::vector<measurement_ptr> raw;  // kept from the first run, for processing alone

    road() {
        mods::simcam::register_module();
        mods::baltora::register_module();
        fs::create_directories(folder / "calibration");
        std::ofstream(folder / "calibration" / "init.xml", std::ios::binary)
            << hspex_test::baltora::simulated_camera_init_xml(side);
        calibration = factory::CalibrationCache::get_instance().get_Calibration(folder / "calibration");
        camera = std::make_shared<acquisition::AcquisitionContext>(calibration);
        auto const limit = clock_type::now() + 60s;
        while (!(camera->get_isReady() && camera->get_hardware_state() == 2)) {
            expect(clock_type::now() < limit, "the camera did not come up");
            std::this_thread::sleep_for(1ms);
        }
        using update_status = common::relayed_types::update_status;
        expect(camera->set_operation_mode(data::OperatingMode::Internal).get() == update_status::done,
               "Internal mode refused");
        expect(camera->set_fps(highest_fps).get() == update_status::done, "frame rate refused");
        processing = std::make_unique<processing::ProcessingContext>(calibration);
        processing->set_arguments(processing::ProcessingArguments(data::CaptureMode::Cube_Raw));
    }
    ~road() {
        camera.reset();
        fs::remove_all(folder);
    }

    std::uint64_t dropped() const {
        using cause = acquisition::AcquisitionContext::drop_cause;
        std::uint64_t total = 0;
        for (auto const each : {cause::trigger_queue_full, cause::frame_set_incomplete, cause::measurement_queue_full,
                                cause::capture_queue_full})
            total += camera->get_dropped_frames(each);
        return total;
    }

    // Runs continuous acquisition for `measurements` measurements, each handed to `consume`; the rate is
    // counted from the first measurement taken to the last one consumed.
    template <class Consume>
    void run(benchmark::State& state, Consume consume) {
        using update_status = common::relayed_types::update_status;
        std::uint64_t const dropped_before = dropped();
        expect(camera->continuous(true).get() == update_status::done, "continuous acquisition refused");
        clock_type::time_point first;
        for (int taken = 0; taken < measurements; ++taken) {
            auto next = camera->get_next_measurement(5s);
            expect(next.has_value(), "no measurement came");
            if (taken == 0) first = clock_type::now();
            consume(*next);
        }
        double const elapsed = seconds_since(first);
        expect(camera->continuous(false).get() == update_status::done, "stopping refused");
        camera->flush_measurements();
        state.SetIterationTime(elapsed);
        state.counters["fps"] = (measurements - 1) / elapsed;
        state.counters["dropped"] = static_cast<double>(dropped() - dropped_before);
    }
};

road& the_road() {
    static road made;
    return made;
}

double acquisition_fps = 0, processing_fps = 0;

void acquisition_alone(benchmark::State& state) {
    road& setup = the_road();
    for (auto _ : state) {
        setup.raw.clear();
        setup.run(state, [&](measurement_ptr const& taken) { setup.raw.push_back(taken); });
    }
    acquisition_fps = state.counters["fps"];
}

void processing_alone(benchmark::State& state) {
    road& setup = the_road();
    expect(!setup.raw.empty(), "acquisition_alone runs first");
    for (auto _ : state) {
        auto const start = clock_type::now();
        for (auto const& raw : setup.raw) expect(setup.processing->apply(raw->makeFlatCopy(true)), "processing failed");
        double const elapsed = seconds_since(start);
        state.SetIterationTime(elapsed);
        state.counters["fps"] = static_cast<double>(setup.raw.size()) / elapsed;
    }
    processing_fps = state.counters["fps"];
}

void road_to_session_file(benchmark::State& state) {
    road& setup = the_road();
    for (auto _ : state) {
        double waiting = 0, processing = 0, writing = 0;
        {
            data::SessionFile session(setup.folder / "road.vx3s", data::SessionFile::IOmode::Overwrite, {});
            auto last = clock_type::now();
            setup.run(state, [&](measurement_ptr const& taken) {
                auto const start = clock_type::now();
                waiting += std::chrono::duration<double>(start - last).count();
                expect(setup.processing->apply(taken), "processing failed");
                auto const processed = clock_type::now();
                processing += std::chrono::duration<double>(processed - start).count();
                expect(session.write(taken), "the writer refused a measurement");
                last = clock_type::now();
                writing += std::chrono::duration<double>(last - processed).count();
            });
            auto const closing = clock_type::now();
            session.flush();
            state.counters["flush_ms"] = 1000 * seconds_since(closing);
        }
        state.counters["wait_ms"] = 1000 * waiting / measurements;
        state.counters["process_ms"] = 1000 * processing / measurements;
        state.counters["write_ms"] = 1000 * writing / measurements;
    }
    state.counters["road_vs_acquisition"] = state.counters["fps"] / acquisition_fps;
    state.counters["road_vs_processing"] = state.counters["fps"] / processing_fps;
}

BENCHMARK(acquisition_alone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(processing_alone)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(road_to_session_file)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
