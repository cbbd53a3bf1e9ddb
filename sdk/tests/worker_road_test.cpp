// The simulated camera's frames through workers, by the public C interface alone on the shipped calibration: a
// replayed session traced result by result, an overloaded worker that drops and says so, and a long run.
#include "camera_road.hpp"

#include "hspex.h"

#include "hspex_test/fresh_process.hpp"
#include "hspex_test/settings_directory.hpp"
#include "hspex_test/text_files.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using namespace sdk_test;

hspex_worker_settings_t worker_settings(std::uint64_t input, std::uint64_t mandatory, std::uint64_t supplementary,
                                        std::uint64_t output, int flags) {
    return {input, mandatory, supplementary, output, flags, flags, flags};
}

hspex_export_general_settings_t exporting_into(fs::path const& folder) {
    hspex_export_general_settings_t general{};
    std::snprintf(general.export_dir, sizeof general.export_dir, "%s", folder.c_str());
    general.spectra_multiplier = 1;
    general.pan_scale = 1.0;
    return general;
}

// A folder of the test's own, emptied first.
fs::path fresh_folder(std::string const& name) {
    auto const folder = fs::temp_directory_path() / ("hspex_worker_road_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// Frame ids of the worker's warnings that a full output dropped a result.
struct output_drops {
    std::mutex guard;
    std::set<std::uint64_t> frames;
};
output_drops output_dropped;

void note_output_drop(char const* text, int) {
    static std::regex const dropped(R"(Worker dropped measurement (\d+) - output queue is full!)");
    std::cmatch found;
    if (!std::regex_search(text, found, dropped)) return;
    std::lock_guard const lock(output_dropped.guard);
    output_dropped.frames.insert(std::stoull(found[1].str()));
}

// Every frame id between the first result's and the last one's is a result, a result the full output dropped
// (with its warning) or a frame lost on the camera's side (with its dropped-frame event); ids only increase.
void expect_every_frame_accounted(std::vector<taken_result> const& results) {
    ASSERT_FALSE(results.empty());
    std::uint64_t missing = 0, warned = 0;
    std::lock_guard const lock(output_dropped.guard);
    for (std::size_t index = 1; index < results.size(); ++index) {
        ASSERT_GT(results[index].frame, results[index - 1].frame) << index;
        for (auto frame = results[index - 1].frame + 1; frame < results[index].frame; ++frame)
            ++(output_dropped.frames.contains(frame) ? warned : missing);
    }
    EXPECT_LE(missing, static_cast<std::uint64_t>(dropped_frame_events.load()))
        << missing << " frames missing without a warning of the worker, " << dropped_frame_events.load()
        << " dropped-frame events";
    ::testing::Test::RecordProperty("dropped_by_the_output", static_cast<int>(warned));
    ::testing::Test::RecordProperty("dropped_by_the_camera", static_cast<int>(missing));
}

// Writes the camera's measurements into the session file "trace_001.vx3s" in `folder` through a worker with a
// cube exporter; the number of results.
int record_session(camera_road const& road, fs::path const& folder, int count) {
    hspex_session_info_t const session{"trace", 1, 0};
    EXPECT_EQ(hspex_acq_cont_set_session_info(road.context, &session), status_ok) << last_error();
    auto const cube = live_session_files();
    int exporter = 0, worker = 0;
    EXPECT_EQ(hspex_exporter_create_cube(&exporter, exporting_into(folder), cube), status_ok) << last_error();
    EXPECT_EQ(hspex_worker_create(&worker, worker_settings(8, 2, 2, 8, 0)), status_ok) << last_error();
    EXPECT_EQ(hspex_worker_set_acq_cont(worker, road.context), status_ok) << last_error();
    EXPECT_EQ(hspex_worker_set_exporter(worker, exporter), status_ok) << last_error();
    EXPECT_EQ(hspex_worker_start(worker), status_ok) << last_error();
    EXPECT_EQ(hspex_acq_cont_continuous_set(road.context, 1), status_ok) << last_error();
    std::vector<taken_result> results;
    while (static_cast<int>(results.size()) < count && take(worker, wait_ms, results)) {}
    EXPECT_EQ(hspex_acq_cont_continuous_set(road.context, 0), status_ok) << last_error();
    take_the_rest(worker, road.context, results);
    EXPECT_EQ(hspex_exporter_flush(exporter), status_ok) << last_error();
    EXPECT_EQ(hspex_worker_free(&worker), status_ok);
    EXPECT_EQ(hspex_exporter_free(&exporter), status_ok);
    return static_cast<int>(results.size());
}

void replayed_session_is_traced_per_result() {
    hspex_test::settings_properties properties = hspex_test::plain_scheduling;
    properties.emplace_back("enable_measurement_profiling", "true");
    hspex_test::settings_directory const settings("worker_road_trace_" + std::to_string(::getpid()), properties);
    ASSERT_EQ(hspex_init(settings.path.c_str(), loglevel_warning), status_ok) << last_error();
    auto const recorded = fresh_folder("recorded"), traces = fresh_folder("traces");
    camera_road road;
    ASSERT_GE(record_session(road, recorded, 6), 6);
    // The trace lands in the working directory: only the replay's rows go there.
    fs::current_path(traces);

    int session = 0, replay = 0, worker = 0;
    ASSERT_EQ(hspex_session_file_load((recorded / "trace_001.vx3s").c_str(), &session), status_ok) << last_error();
    ASSERT_EQ(hspex_acq_cont_create_from_session_file(session, 1, &replay), status_ok) << last_error();
    ASSERT_EQ(hspex_worker_create(&worker, worker_settings(8, 2, 2, 8, 0)), status_ok) << last_error();
    ASSERT_EQ(hspex_worker_set_acq_cont(worker, replay), status_ok) << last_error();
    ASSERT_EQ(hspex_worker_set_proc_cont(worker, road.processing), status_ok) << last_error();
    ASSERT_EQ(hspex_worker_start(worker), status_ok) << last_error();
    ASSERT_EQ(hspex_acq_cont_continuous_set(replay, 1), status_ok) << last_error();
    std::vector<taken_result> results;
    int with_measurement = 0;
    for (int index = 0; index < 8; ++index) {
        bool const with_outputs = index % 2 == 0;  // the others are taken without a measurement handle
        ASSERT_TRUE(take(worker, wait_ms, results, with_outputs)) << index;
        EXPECT_EQ(results.back().status, status_ok) << index << ": " << last_error();
        with_measurement += with_outputs;
    }
    ASSERT_EQ(hspex_acq_cont_continuous_set(replay, 0), status_ok) << last_error();
    EXPECT_EQ(hspex_worker_free(&worker), status_ok);

    auto const rows = hspex_test::lines_of_files_in(traces);
    EXPECT_EQ(static_cast<int>(rows.size()), with_measurement);
    for (auto const& row : rows)
        EXPECT_TRUE(std::regex_match(row, std::regex(R"(ID;\d+;(.*;)?capture;\d+;(.*;)?WorkerReturn;\d+)"))) << row;
    EXPECT_EQ(hspex_acq_cont_free(&replay), status_ok);
    EXPECT_EQ(hspex_session_file_free(&session), status_ok);
    fs::current_path(fs::temp_directory_path());
    fs::remove_all(recorded);
    fs::remove_all(traces);
}

TEST(WorkerRoad, AReplayedSessionGivesATraceRowPerResultTakenWithAMeasurement) {
    HSPEX_IN_FRESH_PROCESS(replayed_session_is_traced_per_result());
}

// The log callback of the test, noting the worker's output drops, registered for the scope's lifetime.
struct drop_warnings {
    drop_warnings() {
        std::lock_guard const lock(output_dropped.guard);
        output_dropped.frames.clear();
        EXPECT_EQ(hspex_register_log_callback(note_output_drop, loglevel_warning), status_ok);
    }
    ~drop_warnings() { EXPECT_EQ(hspex_reset_log_callback(), status_ok); }
    drop_warnings(drop_warnings const&) = delete;
    drop_warnings& operator=(drop_warnings const&) = delete;
};

TEST(WorkerRoad, AnOverloadedWorkerDropsWithItsStatusAccountsForEveryFrameAndIsFreedAtOnce) {
    drop_warnings const warnings;
    camera_road road;
    auto const folder = fresh_folder("overload");
    hspex_viewer_settings_t viewing{};
    viewing.userplugin = "";
    viewing.pan_scale = 1.0;
    int exporter = 0, viewer = 0, worker = 0;
    ASSERT_EQ(hspex_exporter_create_tiff(&exporter, exporting_into(folder), {None, MultiPage}), status_ok)
        << last_error();
    ASSERT_EQ(hspex_viewer_create(&viewer, viewing), status_ok) << last_error();
    ASSERT_EQ(hspex_worker_create(&worker, worker_settings(2, 1, 1, 2, 1)), status_ok) << last_error();
    using setter = int (*)(int, int);
    for (auto const& [set, handle] : {std::pair<setter, int>{hspex_worker_set_acq_cont, road.context},
                                      {hspex_worker_set_proc_cont, road.processing},
                                      {hspex_worker_set_exporter, exporter},
                                      {hspex_worker_set_viewer, viewer}})
        ASSERT_EQ(set(worker, handle), status_ok) << last_error();
    ASSERT_EQ(hspex_acq_cont_fps_set(road.context, 99), status_ok) << last_error();  // the camera's highest rate
    ASSERT_EQ(hspex_worker_start(worker), status_ok) << last_error();
    ASSERT_EQ(hspex_acq_cont_continuous_set(road.context, 1), status_ok) << last_error();

    std::vector<taken_result> results;
    ASSERT_EQ(hspex_acq_cont_queue_size_set(road.context, 8), status_ok) << last_error();
    for (int index = 0; index < 60; ++index) {
        // The application pauses the worker and stops taking results for a while: the camera's frames pile up
        // in the context's queue and reach the stages in a burst, while the output is full.
        if (index % 10 == 0) {
            ASSERT_EQ(hspex_worker_stop(worker), status_ok) << last_error();
            std::this_thread::sleep_for(300ms);  // sleep: pacing: the worker stays stopped while frames pile up
            ASSERT_EQ(hspex_worker_start(worker), status_ok) << last_error();
        }
        ASSERT_TRUE(take(worker, wait_ms, results)) << index;
    }
    ASSERT_EQ(hspex_acq_cont_continuous_set(road.context, 0), status_ok) << last_error();
    take_the_rest(worker, road.context, results);

    std::set<std::pair<int, std::string>> statuses;
    for (auto const& result : results) statuses.emplace(result.status, result.reason);
    std::pair<int, std::string> const ok{status_ok, ""},
        overloaded{status_error, "Worker dropped the measurement, the system is overloaded."},
        // A measurement that skipped the first stage has no cube, and the viewer may then make nothing of it.
        unviewed{status_no_view, "Worker could not generate a view."};
    EXPECT_TRUE(statuses.contains(ok));
    EXPECT_TRUE(statuses.contains(overloaded));
    statuses.erase(unviewed);
    EXPECT_EQ(statuses, (std::set{ok, overloaded}));
    expect_every_frame_accounted(results);

    // Freed in the middle of a run, with full stages and a full output.
    ASSERT_EQ(hspex_acq_cont_continuous_set(road.context, 1), status_ok) << last_error();
    ASSERT_TRUE(take(worker, wait_ms, results));
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(hspex_worker_free(&worker), status_ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_EQ(hspex_acq_cont_continuous_set(road.context, 0), status_ok) << last_error();
    EXPECT_EQ(hspex_viewer_free(&viewer), status_ok);
    EXPECT_EQ(hspex_exporter_free(&exporter), status_ok);
    fs::remove_all(folder);
}

long resident_kilobytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

// Outside the default run (ctest -C long -L long), where HSPEX_WORKER_LONG_RUN_FRAMES gives the frame count.
TEST(WorkerRoadLong, ThousandsOfFramesThroughProcessingAndViewerKeepMemoryFlatAndAccountForEveryFrame) {
    char const* const given = std::getenv("HSPEX_WORKER_LONG_RUN_FRAMES");
    if (given == nullptr) GTEST_SKIP() << "a long run: set HSPEX_WORKER_LONG_RUN_FRAMES";
    int const frames = std::atoi(given), warm_up = frames / 10;
    drop_warnings const warnings;
    camera_road road;
    hspex_viewer_settings_t viewing{};
    viewing.userplugin = "";
    viewing.pan_scale = 1.0;
    int viewer = 0, worker = 0;
    ASSERT_EQ(hspex_viewer_create(&viewer, viewing), status_ok) << last_error();
    ASSERT_EQ(hspex_worker_create(&worker, worker_settings(8, 2, 2, 8, 0)), status_ok) << last_error();
    ASSERT_EQ(hspex_worker_set_acq_cont(worker, road.context), status_ok) << last_error();
    ASSERT_EQ(hspex_worker_set_proc_cont(worker, road.processing), status_ok) << last_error();
    ASSERT_EQ(hspex_worker_set_viewer(worker, viewer), status_ok) << last_error();
    ASSERT_EQ(hspex_worker_start(worker), status_ok) << last_error();
    ASSERT_EQ(hspex_acq_cont_continuous_set(road.context, 1), status_ok) << last_error();
    std::vector<taken_result> results;
    long after_warm_up = 0;
    for (int index = 0; index < frames; ++index) {
        if (index % 200 == 100)
            std::this_thread::sleep_for(200ms);  // sleep: pacing: a consumer that pauses now and then
        ASSERT_TRUE(take(worker, wait_ms, results)) << index;
        ASSERT_EQ(results.back().status, status_ok) << index << ": " << last_error();
        ASSERT_EQ(results.back().views, 1) << index;
        if (index == warm_up) after_warm_up = resident_kilobytes();
    }
    long const growth = resident_kilobytes() - after_warm_up;
    ASSERT_EQ(hspex_acq_cont_continuous_set(road.context, 0), status_ok) << last_error();
    take_the_rest(worker, road.context, results);
    expect_every_frame_accounted(results);
    EXPECT_LT(growth, 16 * 1024) << "resident memory grew by " << growth << " kB after the warm-up";
    RecordProperty("resident_growth_kb", static_cast<int>(growth));
    EXPECT_EQ(hspex_worker_free(&worker), status_ok);
    EXPECT_EQ(hspex_viewer_free(&viewer), status_ok);
}

}  // namespace
