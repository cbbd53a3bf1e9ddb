// The road of a shot without hardware: the simulated camera's 1000 × 1000 frames through the live context, the
// Baltora module on a synthetic calibration of that sensor, and the ordered session writer. Three cases, each
// over the same number of measurements, interleaved in every repetition (ABBA: alone, road, processing, then
// the reverse) after one warm-up run of each:
// - camera_alone: Internal mode at the camera's highest rate, a consumer that only takes measurements and keeps
//   the last few (for processing alone), so that frames are recycled as they are on the road;
// - processing_alone: the kept raw measurements processed into raw cubes in a loop;
// - road: acquisition as in the first, every measurement processed into a raw cube and written to a session
//   file.
// Counters: min and median over repetitions of the road's rate over the other two in the same repetition
// (1: the road keeps pace), frames dropped, and CPU milliseconds per frame per stage (by thread: the consumer's
// processing and writing calls, the library's threads by name, unnamed ones together, threads started during
// the run apart: on the road the session writer's), each the median over repetitions. Run it on all cores
// and under `taskset -c 0,1`.
#include "vexlar/acquisition/acquisition_context.hpp"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/session_file.hpp"
#include "vexlar/processing/processing_context.hpp"

#include "hspex_test/paired_timing.hpp"
#include "hspex_test/simulated_camera_road.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <map>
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
constexpr int repetitions = 6;
// Raw measurements camera_alone keeps for processing alone.
constexpr std::size_t kept = 4;
// Below 100: the camera's 20 ms cycle bounds it near 50 frames per second anyway.
constexpr double highest_fps = 99;

double seconds_since(clock_type::time_point start) {
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

void expect(bool condition, char const* what) {
    if (!condition) throw std::runtime_error(what);
}

double thread_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Run time in seconds of every thread of the process by thread id, with the stage it counts for: its name
// without a pool's "_<number>", the consumer (this thread) apart, unnamed threads together.
struct thread_times {
    std::map<pid_t, std::pair<std::string, double>> seconds;

    static thread_times now() {
        static std::string const unnamed = [] {
            std::ifstream comm("/proc/self/comm");
            std::string name;
            std::getline(comm, name);
            return name;
        }();
        thread_times taken;
        for (auto const& task : fs::directory_iterator("/proc/self/task")) {
            std::ifstream comm(task.path() / "comm"), schedstat(task.path() / "schedstat");
            std::string name;
            double nanoseconds = 0;
            if (!std::getline(comm, name) || !(schedstat >> nanoseconds)) continue;  // ended meanwhile
            auto const id = static_cast<pid_t>(std::stol(task.path().filename().string()));
            if (id == ::getpid())
                name = "consumer";
            else if (name == unnamed)
                name = "unnamed";
            else if (auto const cut = name.find_last_not_of("0123456789"); cut + 1 < name.size() && name[cut] == '_')
                name.erase(cut);
            taken.seconds[id] = {name, 1e-9 * nanoseconds};
        }
        return taken;
    }

    // Seconds per stage since `before`; threads started since count from zero, apart from the others of
    // their name (unnamed ones are then the session writer's).
    std::map<std::string, double> since(thread_times const& before) const {
        std::map<std::string, double> stages;
        for (auto const& [id, named] : seconds) {
            auto const found = before.seconds.find(id);
            if (found == before.seconds.end())
                stages[named.first + "_started_in_run"] += named.second;
            else
                stages[named.first] += named.second - found->second.second;
        }
        return stages;
    }
};

// One run of a case: its rate, drops and CPU milliseconds per frame by stage.
struct run_result {
    double fps = 0;
    double dropped = 0;
    std::map<std::string, double> cpu_ms;
};

struct recorder {
    std::map<std::string, std::vector<double>> values;

    void add(std::string const& name, double value) { values[name].push_back(value); }
    void add(std::string const& prefix, run_result const& run) {
        add(prefix + "_fps", run.fps);
        add(prefix + "_dropped", run.dropped);
        for (auto const& [stage, ms] : run.cpu_ms) add(prefix + "_cpu_ms:" + stage, ms);
    }
    static double median(std::vector<double> each) {
        std::ranges::sort(each);
        return each[each.size() / 2];
    }
};

// One live context and one processing context over a calibration of the camera's sensor, shared by the cases.
struct road {
    fs::path folder = fs::temp_directory_path() / ("hspex_road_benchmark_" + std::to_string(::getpid()));
    std::shared_ptr<factory::Calibration> calibration;
    std::shared_ptr<acquisition::AcquisitionContext> camera;
    std::unique_ptr<processing::ProcessingContext> processing;
    std::vector<measurement_ptr> raw;  // the last `kept` of camera_alone's run, for processing alone

    road() {
        calibration = hspex_test::simulated_camera_calibration(folder, side);
        camera = std::make_shared<acquisition::AcquisitionContext>(calibration);
        hspex_test::bring_up_in_internal_mode(*camera);
        using update_status = common::relayed_types::update_status;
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
    // counted from the first measurement taken to the last one consumed, the CPU from `threads_before` to the
    // end of `finish`.
    template <class Consume, class Finish>
    run_result run(Consume consume, Finish finish, thread_times const& threads_before = thread_times::now()) {
        using update_status = common::relayed_types::update_status;
        std::uint64_t const dropped_before = dropped();
        expect(camera->continuous(true).get() == update_status::done, "continuous acquisition refused");
        clock_type::time_point first;
        for (int taken = 0; taken < measurements; ++taken) {
            auto next = camera->get_next_measurement(5s);
            expect(next.has_value(), "no measurement came");
            if (taken == 0) first = clock_type::now();
            consume(std::move(*next));
        }
        double const elapsed = seconds_since(first);
        finish();
        run_result result;
        for (auto const& [stage, seconds] : thread_times::now().since(threads_before))
            result.cpu_ms[stage] = 1000 * seconds / measurements;
        expect(camera->continuous(false).get() == update_status::done, "stopping refused");
        camera->flush_measurements();
        result.fps = (measurements - 1) / elapsed;
        result.dropped = static_cast<double>(dropped() - dropped_before);
        return result;
    }

    run_result camera_alone() {
        raw.clear();
        return run(
            [&](measurement_ptr taken) {
                if (raw.size() == kept) raw.erase(raw.begin());
                raw.push_back(std::move(taken));
            },
            [] {});
    }

    run_result processing_alone() {
        expect(!raw.empty(), "camera_alone runs first");
        auto const threads_before = thread_times::now();
        auto const start = clock_type::now();
        for (int done = 0; done < measurements; ++done)
            expect(processing->apply(raw[done % raw.size()]->makeFlatCopy(true)), "processing failed");
        run_result result;
        result.fps = measurements / seconds_since(start);
        for (auto const& [stage, seconds] : thread_times::now().since(threads_before))
            result.cpu_ms[stage] = 1000 * seconds / measurements;
        return result;
    }

    // The consumer's CPU is split into its processing and its writing calls.
    run_result to_session_file() {
        double processing_cpu = 0, writing_cpu = 0;
        // Taken before the session exists, so that the writer's threads count as started in the run.
        auto const threads_before = thread_times::now();
        data::SessionFile session(folder / "road.vx3s", data::SessionFile::IOmode::Overwrite, {});
        auto result = run(
            [&](measurement_ptr const& taken) {
                double const start = thread_cpu_seconds();
                expect(processing->apply(taken), "processing failed");
                double const processed = thread_cpu_seconds();
                expect(session.write(taken), "the writer refused a measurement");
                writing_cpu += thread_cpu_seconds() - processed;
                processing_cpu += processed - start;
            },
            [&] { session.flush(); }, threads_before);
        result.cpu_ms["consumer"] -= 1000 * (processing_cpu + writing_cpu) / measurements;
        result.cpu_ms["consumer_processing"] = 1000 * processing_cpu / measurements;
        result.cpu_ms["consumer_writing"] = 1000 * writing_cpu / measurements;
        return result;
    }
};

void camera_processing_road(benchmark::State& state) {
    road setup;
    recorder record;
    for (auto _ : state) {
        setup.camera_alone();
        setup.to_session_file();
        setup.processing_alone();
        for (int repetition = 0; repetition < repetitions; ++repetition) {
            run_result alone, on_road, processing;
            if (repetition % 2 == 0) {
                alone = setup.camera_alone();
                on_road = setup.to_session_file();
                processing = setup.processing_alone();
            } else {
                processing = setup.processing_alone();
                on_road = setup.to_session_file();
                alone = setup.camera_alone();
            }
            record.add("alone", alone);
            record.add("road", on_road);
            record.add("processing", processing);
            record.add("road_vs_alone", on_road.fps / alone.fps);
            record.add("road_vs_processing", on_road.fps / processing.fps);
        }
    }
    for (auto const& name : {"road_vs_alone", "road_vs_processing"})
        hspex_test::report_ratios(state, name, record.values.at(name));
    for (auto const& name : {"alone_fps", "road_fps", "processing_fps", "alone_dropped", "road_dropped"})
        state.counters[name] = recorder::median(record.values.at(name));
    std::cout << "CPU ms per frame by stage, median of " << repetitions << " repetitions:\n";
    for (auto const& [name, each] : record.values) {
        auto const cut = name.find("_cpu_ms:");
        if (cut == std::string::npos) continue;
        std::cout << "  " << std::left << std::setw(12) << name.substr(0, cut) << std::setw(28) << name.substr(cut + 8)
                  << std::fixed << std::setprecision(3) << recorder::median(each) << "\n";
    }
}

// One run only: the repetitions are inside, interleaved.
BENCHMARK(camera_processing_road)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
