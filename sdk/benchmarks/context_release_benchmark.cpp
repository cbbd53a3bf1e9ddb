// How long the release of an acquisition context takes, through the public C interface alone: a live context
// of two simulated cameras in continuous acquisition, and a replaying context in its free run (over a session
// file of the simulated product, written at build time). Each case builds its context untimed, waits for its
// first measurement, then times hspex_acq_cont_free; the median of 20 runs is the figure to read.
#include "hspex.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

namespace {

using clock_type = std::chrono::steady_clock;
namespace fs = std::filesystem;

void check(int status, char const* what) {
    if (status != status_ok) throw std::runtime_error(std::string(what) + ": " + hspex_get_last_error_msg());
}

std::string simulated_camera(std::string const& id, std::string const& roles) {
    return R"(<device plugin="SimCam" displayName=")" + id + R"(" id=")" + id + R"(" )" + roles +
           R"(><property id="model" value="sim"/><property id="res_x" value="64"/>)"
           R"(<property id="init_running" value="true"/><node gain="1" integrationTimeFact="1"/></device>)";
}

// A calibration folder of two simulated cameras whose Internal mode runs both on their own clocks.
struct two_cameras {
    two_cameras() {
        fs::create_directories(folder);
        std::ofstream(folder / "init.xml", std::ios::binary)
            << R"(<configuration><product plugin="SIMPRODUCT" displayName="S"><property id="serialNumber" value="1"/></product>)"
            << simulated_camera("cam_a", R"(primary="yes" link="required")") << simulated_camera("cam_b", "")
            << R"(<operation><mode name="Software"><capability>ACQUISITION_CAPTURE</capability></mode>)"
               R"(<mode name="Internal"><capability>ACQUISITION_CONTINUOUS</capability><script>)"
               R"(<acquisition_setTriggerMode deviceID="cam_a" value="InternalClock"/>)"
               R"(<acquisition_setTriggerMode deviceID="cam_b" value="InternalClock"/>)"
               R"(<acquisition_setFPS value="40"/></script></mode><start mode="Software"/></operation></configuration>)";
        check(hspex_calib_create_from_path(folder.c_str(), &calibration), "hspex_calib_create_from_path");
    }
    ~two_cameras() {
        hspex_calib_free(&calibration);
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    fs::path folder = fs::temp_directory_path() / ("hspex_release_benchmark_" + std::to_string(::getpid()));
    int calibration = 0;
};

void wait_ready(int context) {
    auto const deadline = clock_type::now() + std::chrono::minutes(1);
    int ready = 0;
    hspex_hardware_state_t state = hardware_state_offline;
    while (!(hspex_acq_cont_ready_get(context, &ready) == status_ok && ready == 1 &&
             hspex_acq_cont_get_state(context, &state) == status_ok && state == hardware_state_online)) {
        if (clock_type::now() > deadline) throw std::runtime_error("the context did not become ready");
        // Setting-up is untimed; the C interface has no event for readiness.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // sleep: a poll of the context's readiness
    }
}

void take_one(int context) {
    int measurement = 0;
    check(hspex_acq_cont_get_next_measurement(context, &measurement, 60'000), "hspex_acq_cont_get_next_measurement");
    hspex_measurement_free(&measurement);
}

// Seconds that hspex_acq_cont_free takes for the context.
double release(int context) {
    auto const start = clock_type::now();
    check(hspex_acq_cont_free(&context), "hspex_acq_cont_free");
    return std::chrono::duration<double>(clock_type::now() - start).count();
}

void live_two_cameras(benchmark::State& state) {
    two_cameras const setup;
    for (auto _ : state) {
        int context = 0;
        check(hspex_acq_cont_create_from_calib(setup.calibration, &context), "hspex_acq_cont_create_from_calib");
        wait_ready(context);
        check(hspex_acq_cont_operation_mode_set(context, operation_mode_internal), "hspex_acq_cont_operation_mode_set");
        check(hspex_acq_cont_continuous_set(context, 1), "hspex_acq_cont_continuous_set");
        take_one(context);
        state.SetIterationTime(release(context));
    }
}

void replaying(benchmark::State& state) {
    int session = 0;
    check(hspex_session_file_load(HSPEX_RELEASE_SESSION, &session), "hspex_session_file_load");
    for (auto _ : state) {
        int context = 0;
        check(hspex_acq_cont_create_from_session_file(session, 1, &context), "hspex_acq_cont_create_from_session_file");
        check(hspex_acq_cont_fps_set(context, 50), "hspex_acq_cont_fps_set");
        check(hspex_acq_cont_continuous_set(context, 1), "hspex_acq_cont_continuous_set");
        take_one(context);
        state.SetIterationTime(release(context));
    }
    hspex_session_file_free(&session);
}

BENCHMARK(live_two_cameras)
    ->Name("release/live_two_cameras_continuous")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);
BENCHMARK(replaying)
    ->Name("release/replay_free_run")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(20)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    check(hspex_init("", loglevel_error), "hspex_init");
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    hspex_shutdown();
    return 0;
}
