// The worker functions: creation, contexts, inputs, switches, queries, results and the performance trace.
#include "acquisition_setup.hpp"
#include "last_error.hpp"
#include "stores.hpp"
#include "worker_results.hpp"

#include "vexlar/common/settings_file.hpp"
#include "vexlar/data/AssemblyData.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/ProfileData.h"
#include "vexlar/data/calib_file.hpp"
#include "vexlar/data/session_file.hpp"
#include "vexlar/processing/viewer.hpp"
#include "vexlar/worker/worker.hpp"

#include "hspex.h"
#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/eventually.hpp"
#include "hspex_test/file_size_limit.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/settings_directory.hpp"
#include "hspex_test/text_files.hpp"
#include "hspex_test/watchdog.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace vexlar;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Drives the C worker functions end to end: a test builds a worker, feeds it measurements or
// session files by handle, and takes the results back through next(). Handles are ints that the
// sdk stores map to shared objects, so tests also look into those stores to check sharing and
// lifetime. A worker queues while it is paused and processes after hspex_worker_start, which is
// why tests that need exact queue contents or a fixed order ingest first and start later. Bodies
// that depend on process-wide state, such as thread names, trace settings, the working directory
// or shut-down, run in a fresh process.
std::string const returned_ok = "Last function returned 'ok'.";
// The error text for a handle that its store does not hold. Worker handle 0 gives it too, whereas
// 0 passed as a viewer, an exporter or an acquisition context means "none" and is accepted.
std::string const missing = "Element does not exist.";

// The braces zero the struct first, so the can_ flags start switched off. The two inner queues get
// 1 because creation refuses a struct that leaves them at zero.
hspex_worker_settings_t sized(std::uint64_t input = 4, std::uint64_t output = 8) {
    hspex_worker_settings_t settings{};
    settings.input_queue_size = input;
    settings.mandatory_queue_size = 1;
    settings.supplementary_queue_size = 1;
    settings.output_queue_size = output;
    return settings;
}

// Uses EXPECT because ASSERT needs a function returning void. After a failed creation the caller
// gets 0, which later calls refuse as an unknown worker. The caller frees the handle.
int created(hspex_worker_settings_t const& settings = sized()) {
    int worker = 0;
    EXPECT_EQ(hspex_worker_create(&worker, settings), status_ok) << last_error();
    return worker;
}

// A measurement of its own in the measurement store, with a profiling record when `profile_id` is given.
int new_measurement(std::optional<std::uint64_t> profile_id = std::nullopt) {
    // The caller owns the returned handle and frees it, even after ingesting: the worker holds its
    // own share of the object.
    auto made = std::make_shared<data::Measurement>(
        "/tmp", "shot", 10.0, data::AssemblyData::currentAssemblyData(),
        std::make_shared<data::ProductData const>(data::ProductData{"P", "1"}), std::chrono::system_clock::now(),
        data::time_point(), "init_x", nullptr, nullptr, nullptr, nullptr, "", "", "", 0u, 0u, 1, 1,
        data::Measurement::capability_set{}, true, data::OperatingMode::Internal, std::nullopt);
    // This id is the number that follows "ID;" in a trace row. A measurement without the record
    // gives no row at all.
    if (profile_id) made->addDataElement("profiling", {std::make_shared<data::ProfileData>(*profile_id)});
    return sdk::vault_add(sdk::_mesuVault, std::move(made));
}

// A frame of the session "s", video 7: a cube exporter writes it into "s_007.vx3s".
int session_video_frame(std::uint32_t seq) {
    // The sequence number also goes into the name, so frame 2 is called "m2". Session "s" and
    // video 7 stay fixed, which makes successive frames land in one file.
    auto made = std::make_shared<data::Measurement>(
        "/nonexistent_hspex_source", "m" + std::to_string(seq), 10.0, data::AssemblyData::currentAssemblyData(),
        std::make_shared<data::ProductData const>(data::ProductData{"P", "1"}), std::chrono::system_clock::now(),
        data::time_point(), "init.daq",
        std::make_shared<calibfile::CalibFile>(calibfile::CalibFile{"calibration bytes", "x", "delta bytes"}), nullptr,
        nullptr, nullptr, "", "", "s", seq, 7, 1, seq, data::Measurement::capability_set{}, true,
        data::OperatingMode::Internal, 10.0);
    // A small array of 4 by 4 by 1 16-bit values gives the exporter something to write for each
    // frame.
    made->addDataElement("raw",
                         {data::GenericData<std::uint16_t>::create(4, 4, 1, data::MemoryFactory::FactoryArgs{})});
    return sdk::vault_add(sdk::_mesuVault, std::shared_ptr<data::Measurement>(std::move(made)));
}

// The example's session file, copied so that the checked-in file is never opened.
int sample_session() {
    // Found from this source's own path: three parent steps from sdk/tests/workers_test.cpp lead
    // past tests and sdk to the root, and from there into examples.
    fs::path const sample =
        fs::path(__FILE__).parent_path().parent_path().parent_path() / "examples" / "sample_session.vx3s";
    // The process id keeps test processes that run side by side from overwriting each other's
    // copy. Calls within one process share the name, so the copy must be allowed to overwrite.
    fs::path const copy = fs::temp_directory_path() / ("hspex_sdk_workers_" + std::to_string(::getpid()) + ".vx3s");
    fs::copy_file(sample, copy, fs::copy_options::overwrite_existing);
    int session = 0;
    // The caller owns the session handle and frees it when done.
    EXPECT_EQ(hspex_session_file_load(copy.c_str(), &session), status_ok) << last_error();
    return session;
}

int frames_of(int session) {
    int frames = 0;
    // Counts frames without gaps, which is also the number of results a worker gives for the whole
    // file.
    EXPECT_EQ(hspex_session_file_get_size(session, session_item_frames_no_gaps, &frames), status_ok);
    return frames;
}

// Returns a further share of the worker, which raises its use count for as long as the caller
// keeps it. A test that waits for a worker to go must keep a weak pointer instead.
std::shared_ptr<processing::Worker> worker_of(int worker) { return sdk::vault_get(sdk::_workerVault, worker); }

// Hands a result out when one is waiting; the worker runs without contexts, so an ingested measurement comes
// straight back.
int next(int worker, int* mesu, int* view, std::int64_t timeout = 60'000) {
    // The default timeout bounds the wait, so a worker that delivers nothing fails the caller's
    // status check instead of hanging the test.
    return hspex_worker_get_next_result(worker, mesu, view, timeout);
}

// Looks through the threads of the whole process, whichever worker they belong to. A caller that
// expects a name to be gone therefore has to run in a process without other workers.
bool thread_named(std::string const& prefix) {
    for (auto const& task : fs::directory_iterator("/proc/self/task")) {
        // A thread may end between the listing and this open. The read then leaves the name empty,
        // which matches no non-empty prefix, so the walk simply goes on.
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // Searching backwards from position 0 can match at the very start alone, so this is a
        // starts-with test.
        if (name.rfind(prefix, 0) == 0) return true;
    }
    return false;
}

}  // namespace

TEST(WorkerFunctions, CreationReadsTheFlagsAndGivesConsecutiveHandles) {
    auto settings = sized();
    // A flag counts as set when it is above zero: -1 is read back as 0, and 2 as 1. The getters
    // return the normalised value, not the number passed in.
    settings.can_skip_measurements = -1;
    settings.can_skip_supplementary = 2;
    settings.can_drop_results = 0;
    int first = created(settings);
    settings.can_skip_measurements = 2;
    int second = created(settings);
    // Handles count up by one per successful creation, which the check on the third worker below
    // relies on.
    EXPECT_EQ(second, first + 1);
    int value = -1;
    EXPECT_EQ(hspex_worker_get_can_skip_measurements(first, &value), status_ok);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(hspex_worker_get_can_skip_measurements(second, &value), status_ok);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(hspex_worker_get_can_skip_supplementary(first, &value), status_ok);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(hspex_worker_get_can_drop_results(first, &value), status_ok);
    EXPECT_EQ(value, 0);
    std::uint64_t limit = 0;
    EXPECT_EQ(hspex_worker_get_input_queue_limit(first, &limit), status_ok);
    EXPECT_EQ(limit, 4u);
    EXPECT_EQ(hspex_worker_get_mandatory_queue_limit(first, &limit), status_ok);
    EXPECT_EQ(limit, 1u);
    EXPECT_EQ(hspex_worker_get_supplementary_queue_limit(first, &limit), status_ok);
    EXPECT_EQ(limit, 1u);
    EXPECT_EQ(hspex_worker_get_output_queue_limit(first, &limit), status_ok);
    EXPECT_EQ(limit, 8u);

    // Starts at -1 so that the 0 found after the refusal shows that the failed call wrote the
    // output itself.
    int refused = -1;
    EXPECT_EQ(hspex_worker_create(&refused, hspex_worker_settings_t{}), status_error);
    EXPECT_NE(last_error().find("mandatory_queue_size"), std::string::npos) << last_error();
    EXPECT_EQ(refused, 0);
    // A null output is refused with a text naming the parameter and the function, before any
    // worker is made.
    EXPECT_EQ(hspex_worker_create(nullptr, sized()), status_error);
    EXPECT_EQ(last_error(), "input 'o_pWorker' cannot be NULL in function: hspex_worker_create");
    EXPECT_EQ(hspex_worker_free(nullptr), status_error);
    EXPECT_EQ(last_error(), "input 'io_pWorker' cannot be NULL in function: hspex_worker_free");
    int const third = created();
    EXPECT_EQ(third, second + 1) << "a refused creation uses no handle";

    // Freeing sets the caller's variable to 0, so the number must be kept here for freeing the
    // same handle again below.
    int const second_handle = second;
    for (int* handle : {&first, &second}) {
        EXPECT_EQ(hspex_worker_free(handle), status_ok);
        EXPECT_EQ(*handle, 0);
    }
    // Freeing 0 and freeing a handle that is already gone both succeed and leave 0 behind, so
    // clean-up code may free twice without checking.
    int zero = 0, freed = second_handle;
    EXPECT_EQ(hspex_worker_free(&zero), status_ok);
    EXPECT_EQ(zero, 0);
    EXPECT_EQ(hspex_worker_free(&freed), status_ok);
    EXPECT_EQ(freed, 0);
    int last = third;
    hspex_worker_free(&last);
}

TEST(WorkerFunctions, QueriesSkipANullOutputAndRefuseUnknownWorkers) {
    using query_t = std::function<int(int worker, bool given)>;
    // Wraps each getter in the same shape: with `given` false the output pointer is null,
    // otherwise it points to a local that is thrown away. One loop can then check the shared rules
    // for the different output types.
    std::vector<std::pair<char const*, query_t>> const queries = {
        {"query_session_progress",
         [](int w, bool given) { double v = 0; return hspex_worker_query_session_progress(w, given ? &v : nullptr); }},
        {"get_state",
         [](int w, bool given) { hspex_worker_state_t v{}; return hspex_worker_get_state(w, given ? &v : nullptr); }},
        {"has_next_result", [](int w, bool given) { int v = 0; return hspex_worker_has_next_result(w, given ? &v : nullptr); }},
        {"get_input_queue_limit",
         [](int w, bool given) { std::uint64_t v = 0; return hspex_worker_get_input_queue_limit(w, given ? &v : nullptr); }},
        {"get_mandatory_queue_limit",
         [](int w, bool given) {
             std::uint64_t v = 0;
             return hspex_worker_get_mandatory_queue_limit(w, given ? &v : nullptr);
         }},
        {"get_supplementary_queue_limit",
         [](int w, bool given) {
             std::uint64_t v = 0;
             return hspex_worker_get_supplementary_queue_limit(w, given ? &v : nullptr);
         }},
        {"get_output_queue_limit",
         [](int w, bool given) { std::uint64_t v = 0; return hspex_worker_get_output_queue_limit(w, given ? &v : nullptr); }},
        {"get_queue_used", [](int w, bool given) { int v = 0; return hspex_worker_get_queue_used(w, given ? &v : nullptr); }},
        {"get_can_drop_results",
         [](int w, bool given) { int v = 0; return hspex_worker_get_can_drop_results(w, given ? &v : nullptr); }},
        {"get_can_skip_measurements",
         [](int w, bool given) { int v = 0; return hspex_worker_get_can_skip_measurements(w, given ? &v : nullptr); }},
        {"get_can_skip_supplementary",
         [](int w, bool given) { int v = 0; return hspex_worker_get_can_skip_supplementary(w, given ? &v : nullptr); }},
        {"is_processing", [](int w, bool given) { int v = 0; return hspex_worker_is_processing(w, given ? &v : nullptr); }},
        {"is_processing_mandatory",
         [](int w, bool given) { int v = 0; return hspex_worker_is_processing_mandatory(w, given ? &v : nullptr); }},
        {"get_threads_busy",
         [](int w, bool given) { int v = 0; return hspex_worker_get_threads_busy(w, given ? &v : nullptr); }},
    };
    // Guards the table's length, so that an entry lost in an edit is noticed. A new query function
    // has to be added both to the table and to this number.
    ASSERT_EQ(queries.size(), 14u);
    int worker = created();
    int freed = created();
    // Keeps the number of a worker that once existed, because the free resets the variable. A
    // stale handle has to fail in the same way as 0.
    int const gone = freed;
    hspex_worker_free(&freed);
    for (auto const& [name, query] : queries) {
        // Puts a known text in place first, so that finding the "ok" text afterwards proves this
        // call wrote it and not an earlier one.
        mark_last_error();
        // A null output ends the call successfully before the worker's state matters: the progress
        // query passes here without a session, though it fails in that state when given an output.
        EXPECT_EQ(query(worker, false), status_ok) << name;
        EXPECT_EQ(last_error(), returned_ok) << name;
        for (int unknown : {0, gone})
            for (bool given : {false, true}) {
                // The worker is looked up before the output is examined, so an unknown handle
                // fails even when the output is null.
                EXPECT_EQ(query(unknown, given), status_error) << name;
                EXPECT_EQ(last_error(), missing) << name;
            }
    }
    hspex_worker_free(&worker);
}

TEST(WorkerFunctions, TheStateAndTheProgressOfAnIngestedSessionFile) {
    int session = sample_session();
    int const frames = frames_of(session);
    // With more than one frame the tests below can tell one result per frame from one result per
    // file.
    ASSERT_GT(frames, 1);
    int worker = created();
    double progress = 0;
    // Progress exists while a session is being worked on. Without one the query fails and also
    // writes -1 to its output, so the earlier 0 does not survive.
    EXPECT_EQ(hspex_worker_query_session_progress(worker, &progress), status_error);
    EXPECT_EQ(last_error(), "Failed to query session progress: No session active!");
    EXPECT_EQ(progress, -1.0);

    // A null selection means every frame of the file.
    EXPECT_EQ(hspex_worker_ingest_session_file(worker, session, nullptr), status_ok) << last_error();
    hspex_worker_state_t state{};
    // The worker is still paused, so the counts are exact: one session file, no single
    // measurements, and as many frames as the file has.
    EXPECT_EQ(hspex_worker_get_state(worker, &state), status_ok);
    EXPECT_EQ(state.sessionFilesInQueue, 1u);
    EXPECT_EQ(state.measurementsInQueue, 0u);
    EXPECT_EQ(state.framesInQueue, static_cast<std::uint64_t>(frames));
    EXPECT_EQ(state.isProcessing, 0);
    EXPECT_EQ(state.hasAcquisitionContext, 0);
    EXPECT_EQ(hspex_worker_query_session_progress(worker, &progress), status_ok);
    // A queued session already counts as active, at progress 0, before the worker has started.
    EXPECT_EQ(progress, 0.0);

    ASSERT_EQ(hspex_worker_start(worker), status_ok);
    int running = 0;
    EXPECT_EQ(hspex_worker_is_processing(worker, &running), status_ok);
    EXPECT_EQ(running, 1);
    for (int frame = 0; frame < frames; ++frame) {
        // The view starts at -1 so that the 0 checked below is seen to be written: without a
        // viewer there is no view to hand out.
        int mesu = 0, view = -1;
        ASSERT_EQ(next(worker, &mesu, &view), status_ok) << frame << " " << last_error();
        EXPECT_NE(mesu, 0);
        EXPECT_EQ(view, 0);
        hspex_measurement_free(&mesu);
    }
    int mesu = -1;
    // A timeout of 0 asks once without waiting. Since the last frame has been taken, nothing is
    // left and the session has ended, so the progress query fails again.
    EXPECT_EQ(next(worker, &mesu, nullptr, 0), status_not_available);
    EXPECT_EQ(hspex_worker_query_session_progress(worker, &progress), status_error);
    EXPECT_EQ(last_error(), "Failed to query session progress: No session active!");
    EXPECT_EQ(progress, -1.0);

    // The selection "all" gives the same frames.
    EXPECT_EQ(hspex_worker_ingest_session_file(worker, session, "all"), status_ok) << last_error();
    for (int frame = 0; frame < frames; ++frame) {
        ASSERT_EQ(next(worker, &mesu, nullptr), status_ok) << frame;
        hspex_measurement_free(&mesu);
    }
    EXPECT_EQ(hspex_worker_stop(worker), status_ok);
    // Each frame has been taken by now, so this shows that dropping with empty queues succeeds
    // too.
    EXPECT_EQ(hspex_worker_drop_all_queued(worker), status_ok);
    hspex_worker_free(&worker);
    hspex_session_file_free(&session);
}

TEST(WorkerFunctions, IngestsAreCheckedInOrder) {
    int session = sample_session();
    acquisition_test::camera_setup cameras(
        "workers_" + std::to_string(::getpid()),
        acquisition_test::simcam("cam", "C", R"(primary="yes")") + R"(<node gain="1"/></device>)");
    int acquisition = cameras.context();
    // An input limit of 1 lets a single ingest fill the queue at the end of the test.
    int worker = created(sized(1));
    int shot = new_measurement();
    // A worker takes its measurements either from an acquisition context or from ingests. While a
    // context is set, both ingest functions refuse.
    ASSERT_EQ(hspex_worker_set_acq_cont(worker, acquisition), status_ok) << last_error();
    // Handle 0 is wrong as well, yet the error speaks of the context: that check comes before the
    // one for an empty measurement.
    EXPECT_EQ(hspex_worker_ingest_mesu(worker, 0), status_error);
    EXPECT_EQ(last_error(), "Failed to ingest measurement: Worker has acquisition context set!");
    EXPECT_EQ(hspex_worker_ingest_session_file(worker, 0, "x"), status_error);
    EXPECT_EQ(last_error(), "Failed to ingest session file: Worker has acquisition context set!");
    // Passing 0 detaches the context, after which ingests get as far as the checks on their
    // arguments.
    ASSERT_EQ(hspex_worker_set_acq_cont(worker, 0), status_ok);

    struct row {
        std::function<int()> call;
        char const* message;
    };
    // Each row breaks one rule and expects that rule's own text. Handle 0 counts as an empty
    // argument and gets a text of its own, while 999999 is looked up and not found. The refused
    // calls must leave the input queue empty, or the ingest after the loop would fail.
    row const rows[] = {
        {[&] { return hspex_worker_ingest_mesu(worker, 0); },
         "Failed to ingest measurement: Empty measurement received!"},
        {[&] { return hspex_worker_ingest_mesu(worker, 999999); }, "Element does not exist."},
        {[&] { return hspex_worker_ingest_session_file(worker, 0, "all"); },
         "Failed to ingest session file: Empty session received."},
        {[&] { return hspex_worker_ingest_session_file(worker, 999999, "all"); }, "Element does not exist."},
        {[&] { return hspex_worker_ingest_session_file(worker, session, "x"); }, "can't parse range selection string"},
        {[&] { return hspex_worker_ingest_mesu(0, shot); }, "Element does not exist."},
    };
    for (auto const& [call, message] : rows) {
        EXPECT_EQ(call(), status_error) << message;
        EXPECT_EQ(last_error(), message);
    }
    // The input list holds one entry; the worker is paused, so it stays full.
    EXPECT_EQ(hspex_worker_ingest_mesu(worker, shot), status_ok);
    EXPECT_EQ(hspex_worker_ingest_mesu(worker, shot), status_error);
    EXPECT_EQ(last_error(), "Failed to ingest measurement: Worker input queue full!");
    // Measurements and session files share the one input list, so the waiting measurement also
    // blocks a session file.
    EXPECT_EQ(hspex_worker_ingest_session_file(worker, session, "all"), status_error);
    EXPECT_EQ(last_error(), "Failed to ingest session file: Worker input queue full!");
    hspex_worker_free(&worker);
    hspex_measurement_free(&shot);
    hspex_acq_cont_free(&acquisition);
    hspex_session_file_free(&session);
}

TEST(WorkerFunctions, SettersShareTheObjectsBehindTheirHandles) {
    int worker = created();
    auto viewer = std::make_shared<processing::Viewer>(std::make_shared<processing::ViewerSettings const>(
        "", 0.0, processing::ViewerSettings::InterpolationType::Nearest, processing::ViewerSettings::Algorithm::Noop,
        false, false, 0.0));
    int viewer_handle = sdk::vault_add(sdk::_viewerVault, std::shared_ptr<processing::Viewer>(viewer));
    ASSERT_EQ(hspex_worker_set_viewer(worker, viewer_handle), status_ok) << last_error();
    // Checked as a minimum because the worker may hold more than one share internally. The exact
    // number is recorded next for comparison.
    EXPECT_GE(viewer.use_count(), 3) << "the test, the store and the worker";
    auto const held = viewer.use_count();
    EXPECT_EQ(hspex_worker_set_viewer(worker, 999999), status_error);
    EXPECT_EQ(last_error(), missing);
    // A failed set must change nothing: the unknown handle is refused before the old viewer is
    // released.
    EXPECT_EQ(viewer.use_count(), held) << "the worker keeps its viewer";
    EXPECT_EQ(hspex_worker_set_viewer(worker, 0), status_ok);
    // Exactly two shares remain, the test's and the store's, so the worker dropped whatever number
    // it had.
    EXPECT_EQ(viewer.use_count(), 2) << "the worker let it go";
    sdk::vault_free(sdk::_viewerVault, viewer_handle);

    hspex_export_general_settings_t general{};
    std::strcpy(general.export_dir, "/tmp");
    std::strcpy(general.channel_selection, "all");
    int exporter = 0;
    ASSERT_EQ(hspex_exporter_create_tiff(&exporter, general, {None, Single}), status_ok);
    int mandatory = -1;
    EXPECT_EQ(hspex_worker_is_processing_mandatory(worker, &mandatory), status_ok);
    // The answer depends on the exporter and not on running: it goes from 0 to 1 when one is set
    // and back to 0 when it is removed, while this worker is never started.
    EXPECT_EQ(mandatory, 0);
    ASSERT_EQ(hspex_worker_set_exporter(worker, exporter), status_ok);
    EXPECT_EQ(hspex_worker_is_processing_mandatory(worker, &mandatory), status_ok);
    EXPECT_EQ(mandatory, 1);
    ASSERT_EQ(hspex_worker_set_exporter(worker, 0), status_ok);
    EXPECT_EQ(hspex_worker_is_processing_mandatory(worker, &mandatory), status_ok);
    EXPECT_EQ(mandatory, 0);
    EXPECT_EQ(hspex_worker_set_proc_cont(worker, 999999), status_error);
    EXPECT_EQ(last_error(), missing);
    // The exporter handle is valid here, so the error comes from the worker lookup.
    EXPECT_EQ(hspex_worker_set_exporter(0, exporter), status_error);
    EXPECT_EQ(last_error(), missing);
    hspex_exporter_free(&exporter);
    hspex_worker_free(&worker);
}

// The worker shares the exporter behind the handle: freeing the handle leaves it exporting into the same file.
namespace {

// A cube exporter writing session files into `folder`, which it starts anew.
int session_file_exporter(fs::path const& folder) {
    // Clears what an earlier run may have left, so that the file examined later holds this run's
    // frames alone.
    fs::remove_all(folder);
    hspex_export_general_settings_t general{};
    // Copies one byte less than the array holds. The struct was zeroed, so the last byte stays 0
    // and even an overlong path ends properly.
    std::strncpy(general.export_dir, folder.c_str(), sizeof general.export_dir - 1);
    std::strcpy(general.channel_selection, "all");
    hspex_export_cube_settings_t cube{};
    cube.allow_session_file = 1;
    cube.operation_mode = operation_mode_internal;
    cube.fps = 10.0;
    cube.soft_limit = 100;
    cube.hard_limit = 100;
    cube.max_queue_time = 50;
    int exporter = 0;
    EXPECT_EQ(hspex_exporter_create_cube(&exporter, general, cube), status_ok) << last_error();
    return exporter;
}

}  // namespace

TEST(WorkerFunctions, AWorkerKeepsExportingAfterTheExportersHandleIsFreed) {
    auto const folder = fs::temp_directory_path() / ("hspex_sdk_worker_cube_" + std::to_string(::getpid()));
    int exporter = session_file_exporter(folder);
    ASSERT_NE(exporter, 0);
    int worker = created();
    ASSERT_EQ(hspex_worker_set_exporter(worker, exporter), status_ok);
    ASSERT_EQ(hspex_worker_start(worker), status_ok);
    int first = session_video_frame(1), second = session_video_frame(2);
    ASSERT_EQ(hspex_worker_ingest_mesu(worker, first), status_ok);
    int mesu = 0;
    // Waiting for this result before the exporter's handle is freed puts one frame on each side of
    // the free. The second frame then depends on the worker's own share.
    ASSERT_EQ(next(worker, &mesu, nullptr), status_ok) << last_error();
    hspex_measurement_free(&mesu);
    ASSERT_EQ(hspex_exporter_free(&exporter), status_ok);
    ASSERT_EQ(hspex_worker_ingest_mesu(worker, second), status_ok);
    ASSERT_EQ(next(worker, &mesu, nullptr), status_ok) << last_error();
    hspex_measurement_free(&mesu);
    // The worker held the last share: the exporter finishes its file as the worker goes.
    EXPECT_EQ(hspex_test::within_watchdog<int>([&] { return hspex_worker_free(&worker); }), status_ok);
    // Opened after the worker is gone, because the exporter finishes the file at that point.
    // Reading earlier could meet an unfinished file.
    data::SessionFile const written(folder / "s_007.vx3s", data::SessionFile::IOmode::Read, {});
    // Two frames in one file show that the exporter went on with the same file after its handle
    // was freed.
    EXPECT_EQ(written.frames(data::SessionFile::ReadType::FramesWithoutGaps), 2u);
    hspex_measurement_free(&first);
    hspex_measurement_free(&second);
    fs::remove_all(folder);
}

// Once the disk is full, the session file takes no more: every result refused after the failure says which file
// failed and why, after the worker's own text.
TEST(WorkerFunctions, EveryResultRefusedByAFailedSessionFileNamesTheFileAndTheReason) {
    auto const folder = fs::temp_directory_path() / ("hspex_sdk_worker_full_" + std::to_string(::getpid()));
    auto const path = folder / "s_007.vx3s";
    int exporter = session_file_exporter(folder);
    ASSERT_NE(exporter, 0);
    int worker = created();
    ASSERT_EQ(hspex_worker_set_exporter(worker, exporter), status_ok);
    ASSERT_EQ(hspex_worker_start(worker), status_ok);
    // Sends one frame through the worker and returns the status together with the error text. Each
    // frame is ingested and taken before the next, so a status belongs to its own frame.
    auto const export_frame = [&](std::uint32_t seq) {
        int frame = session_video_frame(seq), mesu = 0;
        EXPECT_EQ(hspex_worker_ingest_mesu(worker, frame), status_ok);
        int const status = next(worker, &mesu, nullptr);
        // Copied before the two frees, which are library calls themselves and may replace the last
        // error.
        std::string const error = last_error();
        hspex_measurement_free(&mesu);
        hspex_measurement_free(&frame);
        return std::pair{status, error};
    };
    // The first frame has to succeed because it creates the file, whose size then becomes the
    // limit.
    ASSERT_EQ(export_frame(1).first, status_ok);
    // The worker's own sentence comes first and the cause follows in parentheses, ending with the
    // system's text for exceeding a file size limit and the path of the file.
    std::string const failure =
        "Worker could not store the measurement. (Cannot write to file, Data Stream is closed "
        "or inaccessible (File too large: '" +
        path.string() + "'))";
    {
        // The block confines the log capture and the size limit to the failing exports, so neither
        // is in force when the worker and the exporter are freed.
        hspex_test::scoped_capture capture;
        hspex_test::file_size_limit const full(fs::file_size(path));  // the next frame's bytes do not fit
        // Nine frames follow, numbers 2 to 10. The later ones meet a file that has already failed,
        // and they must still give the full reason instead of a shorter follow-up error.
        for (std::uint32_t seq = 2; seq <= 10; ++seq) {
            auto const [status, error] = export_frame(seq);
            EXPECT_EQ(status, status_not_stored) << seq;
            EXPECT_EQ(error, failure) << seq;
        }
    }
    EXPECT_EQ(hspex_worker_free(&worker), status_ok);
    EXPECT_EQ(hspex_exporter_free(&exporter), status_ok);
    fs::remove_all(folder);
}

namespace {

// A running worker goes with its threads, at once.
void free_ends_the_threads() {
    int worker = created();
    ASSERT_EQ(hspex_worker_start(worker), status_ok);
    int shot = new_measurement();
    ASSERT_EQ(hspex_worker_ingest_mesu(worker, shot), status_ok);
    // A started worker needs a moment until its threads exist and carry their names, so this
    // polls. Without it, the check for absent names below could pass because no thread had
    // appeared yet.
    EXPECT_TRUE(hspex_test::eventually([] { return thread_named("WorkCoordinator"); }));
    auto const start = std::chrono::steady_clock::now();
    // The watchdog catches a free that hangs, and the clock check after it catches one that ends
    // but takes a second or more.
    EXPECT_EQ(hspex_test::within_watchdog<int>([&] { return hspex_worker_free(&worker); }), status_ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // Linux keeps at most 15 characters of a thread name, which is why the last one breaks off
    // after "Wo". A longer prefix would match nothing and make the check pass for the wrong
    // reason.
    for (char const* name : {"WorkCoordinator", "MandatoryWorker", "SupplementaryWo"})
        EXPECT_FALSE(thread_named(name)) << name;
    hspex_measurement_free(&shot);
}

}  // namespace

// Needs a process of its own because the thread search would also find the threads of workers left
// by other tests.
TEST(WorkerFunctions, FreeingARunningWorkerEndsItsThreads) { HSPEX_IN_FRESH_PROCESS(free_ends_the_threads()); }

// A call that waits holds its own share: the free returns at once, and the worker goes when the call returns.
TEST(WorkerFunctions, AWorkerFreedDuringAWaitGoesWhenTheWaitEnds) {
    int worker = created();
    // A weak pointer watches the worker without adding to its use count. The share returned by
    // worker_of ends with this statement.
    std::weak_ptr<processing::Worker> const watched = worker_of(worker);
    auto waiting = std::async(std::launch::async, [worker] {
        int mesu = 0;
        int const status = next(worker, &mesu, nullptr, std::numeric_limits<std::int64_t>::max());
        hspex_measurement_free(&mesu);
        return status;
    });
    // The count reaches 2 once the waiting call has looked up its worker. Freeing before that
    // could make the call fail on an unknown handle instead of waiting.
    ASSERT_TRUE(hspex_test::eventually([&] { return watched.use_count() == 2; })) << "the store's share and the call's";
    int freed = worker;
    EXPECT_EQ(hspex_test::within_watchdog<int>([&] { return hspex_worker_free(&freed); }), status_ok);
    // The handle is gone but the object lives on, kept by the waiting call's share.
    EXPECT_FALSE(watched.expired());
    // A result ends the wait.
    int shot = new_measurement();
    {
        // The handle no longer leads to the worker, so the test reaches it through the weak
        // pointer and calls the C++ object directly. The share ends with this block, which leaves
        // the waiting call with the last one.
        auto const working = watched.lock();
        ASSERT_TRUE(working);
        ASSERT_TRUE(working->ingestMeasurement(sdk::vault_get(sdk::_mesuVault, shot)));
        working->startProcessing();
    }
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), status_ok);
    // Once the call has returned, its share is released and the worker is destroyed.
    EXPECT_TRUE(watched.expired());
    hspex_measurement_free(&shot);
}

TEST(WorkerFunctions, TimeOutsOfTheResultWait) {
    int worker = created();
    // Zero and negative timeouts behave alike: one look, no waiting.
    for (std::int64_t timeout : {std::int64_t{0}, std::int64_t{-5}}) {
        // Both outputs start at -1 to show that a call without a result still resets them to 0.
        int mesu = -1, view = -1;
        EXPECT_EQ(next(worker, &mesu, &view, timeout), status_not_available) << timeout;
        EXPECT_EQ(mesu, 0);
        EXPECT_EQ(view, 0);
        EXPECT_EQ(last_error(), "Worker does not have a result ready.");
    }
    int shot = new_measurement();
    ASSERT_EQ(hspex_worker_ingest_mesu(worker, shot), status_ok);
    ASSERT_EQ(hspex_worker_start(worker), status_ok);
    // Waits until the result is really there, so that the next call tests taking a ready result
    // and not waiting for one.
    ASSERT_TRUE(hspex_test::eventually([&] {
        int ready = 0;
        return hspex_worker_has_next_result(worker, &ready) == status_ok && ready == 1;
    }));
    mark_last_error();
    int mesu = 0;
    // The largest timeout is an edge case, as adding it to a clock reading would overflow. It must
    // still hand out the ready result, and the watchdog ends the test if it does not.
    EXPECT_EQ(hspex_test::within_watchdog<int>(
                  [&] { return next(worker, &mesu, nullptr, std::numeric_limits<std::int64_t>::max()); }),
              status_ok);
    EXPECT_EQ(last_error(), "marker") << "a result of status 0 leaves the last error";
    // Compares the objects behind the two handles, not the handles: without contexts the worker
    // passes the measurement through uncopied.
    EXPECT_EQ(sdk::vault_get(sdk::_mesuVault, mesu), sdk::vault_get(sdk::_mesuVault, shot)) << "the same object";
    hspex_measurement_free(&mesu);

    // A result arriving during a long wait is handed out when it arrives: ingested once the call holds its
    // share of the worker, beside the store's and this test's.
    auto const watched = worker_of(worker);
    auto waiting = std::async(std::launch::async, [worker] {
        int handed = 0;
        int const status = next(worker, &handed, nullptr, std::numeric_limits<std::int64_t>::max());
        hspex_measurement_free(&handed);
        return status;
    });
    // Three shares this time, because `watched` is a shared pointer here and counts as well.
    ASSERT_TRUE(hspex_test::eventually([&] { return watched.use_count() == 3; }));
    EXPECT_EQ(hspex_worker_ingest_mesu(worker, shot), status_ok);
    ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(waiting.get(), status_ok);
    // Both outputs null: the result is taken, nothing stored.
    EXPECT_EQ(hspex_worker_ingest_mesu(worker, shot), status_ok);
    // The store's next id serves as a counter. If it is the same after the call, no entry was
    // made, which no returned handle could show as both outputs are null.
    int const next_measurement = sdk::_mesuVault.load()->get_accessor()->next_id;
    EXPECT_EQ(next(worker, nullptr, nullptr), status_ok);
    EXPECT_EQ(sdk::_mesuVault.load()->get_accessor()->next_id, next_measurement);
    int ready = -1;
    EXPECT_EQ(hspex_worker_has_next_result(worker, &ready), status_ok);
    // The result has left the worker although it was stored nowhere.
    EXPECT_EQ(ready, 0);
    hspex_measurement_free(&shot);
    hspex_worker_free(&worker);
}

TEST(WorkerFunctions, ResultStatusesBecomeCStatuses) {
    struct row {
        int item_status;
        int status;
        char const* message;
    };
    // Statuses 1 to 3 have C statuses of their own, while 4 and anything unknown become the
    // general error. The values 5 and -1 lie just outside the known range on either side. Success
    // expects "marker" because it leaves the last error untouched.
    row const rows[] = {
        {0, status_ok, "marker"},
        {1, status_not_processed, "Worker could not process the measurement."},
        {2, status_not_stored, "Worker could not store the measurement."},
        {3, status_no_view, "Worker could not generate a view."},
        {4, status_error, "Worker dropped the measurement, the system is overloaded."},
        {5, status_error, "Unkown error in worker."},
        {-1, status_error, "Unkown error in worker."},
    };
    for (auto const& [item_status, status, message] : rows) {
        // Three cases per status: bare, with a view, and with a reason.
        for (auto const& [with_views, with_reason] : {std::pair{false, false}, {true, false}, {false, true}}) {
            processing::Worker::workerItem item;
            item.status = item_status;
            // The failure that set a status follows the status's own text.
            if (with_reason && item_status != 0) item.reason = to_wmsg("disk gone: 'x.vx3s'");
            // For status 2 with a reason this gives "Worker could not store the measurement. (disk
            // gone: 'x.vx3s')". For status 0 no reason was set, so the marker stays as it is.
            std::string const expected =
                item.reason ? std::string(message) + " (disk gone: 'x.vx3s')" : std::string(message);
            int original = new_measurement();
            item.measurement = sdk::vault_get(sdk::_mesuVault, original);
            // The item keeps its own share, so the measurement survives this free and hand_out has
            // to make a new handle for it.
            hspex_measurement_free(&original);
            if (with_views) item.views.push_back(userplugin::output_t{"img", 0, nullptr, true});
            int mesu = -1, view = -1;
            mark_last_error();
            EXPECT_EQ(sdk::hand_out(item, sdk::stores_for(&mesu, &view), &mesu, &view), status) << item_status;
            EXPECT_EQ(last_error(), expected);
            EXPECT_NE(mesu, 0) << "failed results still give their measurement";
            // A view handle is given exactly when the item carries a view, even if the status
            // reports a failure. Otherwise the output becomes 0.
            EXPECT_EQ(view != 0, with_views);
            if (with_views) {
                EXPECT_EQ(sdk::vault_get(sdk::_viewVault, view).front().id, "img");
            }
            hspex_measurement_free(&mesu);
            sdk::vault_free(sdk::_viewVault, view);
        }
    }
    // A default item counts as a success, and its absent measurement turns the -1 into handle 0.
    processing::Worker::workerItem empty;
    int mesu = -1;
    EXPECT_EQ(sdk::hand_out(empty, sdk::stores_for(&mesu, nullptr), &mesu, nullptr), status_ok);
    EXPECT_EQ(mesu, 0) << "a result without measurement";
}

namespace {

std::vector<std::string> lines_of_files_in(fs::path const& folder, std::size_t expected_files = 1) {
    // Checks the number of files first, so that rows spread over several trace files are not
    // mistaken for one good file.
    EXPECT_EQ(hspex_test::regular_files_in(folder).size(), expected_files);
    return hspex_test::lines_of_files_in(folder);
}

// The trace settings are read once per process, the file lands in the working directory.
fs::path trace_setup(std::string const& name, hspex_test::settings_properties properties) {
    properties.emplace_back("enable_measurement_profiling", "true");
    // Static, so that the settings directory lives on after this function returns, while the
    // worker is still running.
    static std::unique_ptr<hspex_test::settings_directory> settings;
    settings = std::make_unique<hspex_test::settings_directory>(name + "_" + std::to_string(::getpid()), properties);
    // Has to come before a worker hands out its first result, since a later change of the settings
    // would not be read.
    EXPECT_EQ(hspex_init(settings->path.c_str(), 2), status_ok);
    auto const folder =
        fs::temp_directory_path() / ("hspex_sdk_worker_trace_" + name + "_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    // The trace path is relative, so changing the working directory decides where the file lands.
    // This affects the whole process, one more reason for running these bodies in a fresh one.
    fs::current_path(folder);
    return folder;
}

void traces_each_result_in_order() {
    auto const folder = trace_setup("order", {{"profiling_path", "tr_"}});
    int worker = created();
    int first = new_measurement(41), second = new_measurement(42), plain = new_measurement(),
        untaken = new_measurement(43);
    // Queued before the start, so the results come out in exactly this order.
    for (int shot : {first, second, plain, untaken}) ASSERT_EQ(hspex_worker_ingest_mesu(worker, shot), status_ok);
    ASSERT_EQ(hspex_worker_start(worker), status_ok);
    // Three rounds take `first`, `second` and `plain`. That leaves `untaken` for the call without
    // outputs.
    for (int i = 0; i < 3; ++i) {
        int mesu = 0;
        ASSERT_EQ(next(worker, &mesu, nullptr), status_ok);
        hspex_measurement_free(&mesu);
    }
    // Taken without outputs: not stored, so not traced.
    ASSERT_EQ(next(worker, nullptr, nullptr), status_ok);
    auto const lines = lines_of_files_in(folder);
    ASSERT_EQ(lines.size(), 2u) << "neither a result without profiling record nor one not stored gives a row";
    // The optional middle part lets other steps stand between the id and the hand-out, but the row
    // must end with WorkerReturn and its number.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(ID;41;(.*;)?WorkerReturn;\d+)"))) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(ID;42;(.*;)?WorkerReturn;\d+)"))) << lines[1];
    for (auto const& entry : fs::directory_iterator(folder))
        EXPECT_TRUE(std::regex_match(entry.path().filename().string(), std::regex(R"(tr_\d{8}_\d{6}\.csv)")));
    hspex_worker_free(&worker);
    for (int* shot : {&first, &second, &plain, &untaken}) hspex_measurement_free(shot);
}

void trace_without_a_file_keeps_the_results() {
    // The folder "later" does not exist yet, so the trace file cannot be opened at first.
    auto const folder = trace_setup("unopened", {{"profiling_path", "later/tr_"}});
    int worker = created();
    int first = new_measurement(1), second = new_measurement(2);
    for (int shot : {first, second}) ASSERT_EQ(hspex_worker_ingest_mesu(worker, shot), status_ok);
    ASSERT_EQ(hspex_worker_start(worker), status_ok);
    int mesu = 0;
    {
        hspex_test::scoped_capture capture;
        EXPECT_EQ(next(worker, &mesu, nullptr), status_ok);
        auto const entries = capture.entries();
        EXPECT_TRUE(std::ranges::any_of(entries, [](auto const& entry) {
            return entry.level == common::level::error &&
                   entry.text == "Could not open performance log file for writing!";
        }));
    }
    EXPECT_NE(mesu, 0);
    EXPECT_EQ(sdk::vault_get(sdk::_mesuVault, mesu), sdk::vault_get(sdk::_mesuVault, first));
    hspex_measurement_free(&mesu);
    // The trace does not create the absent folder, nor does it fall back to another place.
    EXPECT_TRUE(fs::is_empty(folder));
    fs::create_directories(folder / "later");
    // Opening is tried again for the next result, so tracing begins as soon as the folder exists.
    EXPECT_EQ(next(worker, &mesu, nullptr), status_ok);
    hspex_measurement_free(&mesu);
    auto const lines = lines_of_files_in(folder / "later");
    // The first result's row is lost for good and not written afterwards: the file starts with id
    // 2.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(ID;2;(.*;)?WorkerReturn;\d+)"))) << lines[0];
    hspex_worker_free(&worker);
    for (int* shot : {&first, &second}) hspex_measurement_free(shot);
}

// Eight threads take the results of four workers: one file of whole rows.
void traces_rows_of_many_callers() {
    auto const folder = trace_setup("many", {});
    constexpr int per_worker = 20;
    std::vector<int> workers;
    std::vector<int> shots;
    for (int w = 0; w < 4; ++w) {
        // Both queues have room for 20, so the ingests fit while the worker is paused and the
        // results fit before a thread takes them.
        workers.push_back(created(sized(per_worker, per_worker)));
        for (int i = 0; i < per_worker; ++i) {
            // Gives every measurement a different id: number 5 of worker 3 becomes 305.
            shots.push_back(new_measurement(static_cast<std::uint64_t>(100 * w + i)));
            ASSERT_EQ(hspex_worker_ingest_mesu(workers.back(), shots.back()), status_ok);
        }
        ASSERT_EQ(hspex_worker_start(workers.back()), status_ok);
    }
    std::vector<std::thread> takers;
    for (int t = 0; t < 8; ++t)
        takers.emplace_back([&, t] {
            // Thread t serves worker t % 4, so two threads share each worker. At 10 results each
            // they take exactly its 20, and no call is left waiting for one that will not come.
            for (int i = 0; i < per_worker / 2; ++i) {
                int mesu = 0;
                EXPECT_EQ(next(workers[t % 4], &mesu, nullptr), status_ok);
                hspex_measurement_free(&mesu);
            }
        });
    for (auto& taker : takers) taker.join();
    auto const lines = lines_of_files_in(folder);
    // Four workers with 20 results each give 80 rows. A lost row changes this count, and rows
    // mixed into each other fail the pattern below.
    EXPECT_EQ(lines.size(), 4u * per_worker);
    for (auto const& line : lines)
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(ID;\d+;(.*;)?WorkerReturn;\d+)"))) << line;
    // Without a configured path the file name starts with the default prefix.
    for (auto const& entry : fs::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().rfind("hspex_performance_trace_", 0), 0u);
    for (int& worker : workers) hspex_worker_free(&worker);
    for (int& shot : shots) hspex_measurement_free(&shot);
}

// A session file with a calibration and three frames, which a replaying acquisition context hands out over
// and over at 100 frames a second.
fs::path replayable_session(fs::path const& folder) {
    auto const path = folder / "replayed.vx3s";
    // Local to this function, so the file is closed on return, before the caller loads it.
    data::SessionFile file(path, data::SessionFile::IOmode::Create, {});
    data::SessionFileHeader const header{static_cast<std::uint8_t>(operation_mode_internal), 100.0};
    // The header is written first, then the calibration, then the frames.
    file.write(&header);
    EXPECT_TRUE(file.write(std::make_shared<calibfile::CalibFile>(
        calibfile::CalibFile{R"(<configuration><product plugin="SIMPRODUCT" displayName="S">)"
                             R"(<property id="serialNumber" value="1"/></product></configuration>)",
                             "calib", std::nullopt})));
    for (std::uint32_t seq = 0; seq < 3; ++seq) {
        int frame = session_video_frame(seq);
        EXPECT_TRUE(file.write(sdk::vault_get(sdk::_mesuVault, frame)));
        hspex_measurement_free(&frame);
    }
    return path;
}

// The replay stamps each frame with a profiling record and its capture step; the worker adds its hand-out.
void traces_a_replayed_session() {
    auto const folder = trace_setup("replay", {{"profiling_path", "tr_"}});
    // The session file goes into a subfolder because the count of files in `folder` has to find
    // the trace file alone.
    fs::create_directories(folder / "session");
    int session = 0;
    ASSERT_EQ(hspex_session_file_load(replayable_session(folder / "session").c_str(), &session), status_ok)
        << last_error();
    int replaying = 0;
    ASSERT_EQ(hspex_acq_cont_create_from_session_file(session, 1, &replaying), status_ok) << last_error();
    int worker = created();
    ASSERT_EQ(hspex_worker_set_acq_cont(worker, replaying), status_ok) << last_error();
    ASSERT_EQ(hspex_worker_start(worker), status_ok);
    // The replay is switched on last, when the worker has its context and is running, so it is
    // ready for the first frame.
    ASSERT_EQ(hspex_acq_cont_continuous_set(replaying, 1), status_ok) << last_error();
    // More than the three frames in the file, so the replay has to start over at least once.
    constexpr int results = 5;
    for (int i = 0; i < results; ++i) {
        int mesu = 0;
        ASSERT_EQ(next(worker, &mesu, nullptr), status_ok) << i << " " << last_error();
        hspex_measurement_free(&mesu);
    }
    EXPECT_EQ(hspex_acq_cont_continuous_set(replaying, 0), status_ok) << last_error();
    EXPECT_EQ(hspex_worker_stop(worker), status_ok);
    auto const lines = lines_of_files_in(folder);
    // Rows are written on hand-out. Frames the replay produced beyond the five taken here leave no
    // row, however many there were.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(results));
    // Stricter than the patterns above: exactly a capture step and then the hand-out, with nothing
    // in between.
    std::regex const row(R"(ID;(\d+);capture;(\d+);WorkerReturn;(\d+))");
    std::optional<std::uint64_t> previous;
    for (auto const& line : lines) {
        std::smatch parts;
        ASSERT_TRUE(std::regex_match(line, parts, row)) << line;
        auto const id = std::stoull(parts[1]);
        if (previous) {
            // Ids keep rising even where the replay begins again with the first frame, so they
            // number the replayed frames and not the positions in the file.
            EXPECT_GT(id, *previous) << "rows in the order of the replay";
        }
        previous = id;
        EXPECT_LE(std::stoll(parts[2]), std::stoll(parts[3])) << "captured before handed out";
    }
    hspex_worker_free(&worker);
    hspex_acq_cont_free(&replaying);
    hspex_session_file_free(&session);
}

}  // namespace

// Each trace test gets its own process because the settings are read once and the working
// directory is changed.
TEST(WorkerTrace, EachProfiledResultGivesARowInOrder) { HSPEX_IN_FRESH_PROCESS(traces_each_result_in_order()); }
TEST(WorkerTrace, AFileThatCannotBeOpenedLosesNoResult) {
    HSPEX_IN_FRESH_PROCESS(trace_without_a_file_keeps_the_results());
}
TEST(WorkerTrace, RowsOfManyCallersStayWholeInTheDefaultFile) { HSPEX_IN_FRESH_PROCESS(traces_rows_of_many_callers()); }
TEST(WorkerTrace, AReplayedSessionIsTracedFrameByFrame) { HSPEX_IN_FRESH_PROCESS(traces_a_replayed_session()); }

namespace {

// Shut-down leaves workers alone; what needs a dropped store fails and leaves everything as it was.
void workers_outlive_shutdown() {
    int worker = created();
    int shot = new_measurement();
    ASSERT_EQ(hspex_worker_ingest_mesu(worker, shot), status_ok);
    ASSERT_EQ(hspex_worker_start(worker), status_ok);
    // The result must be waiting before the shut-down, or the count checked afterwards could still
    // be 0.
    ASSERT_TRUE(hspex_test::eventually([&] {
        int ready = 0;
        return hspex_worker_has_next_result(worker, &ready) == status_ok && ready == 1;
    }));
    ASSERT_EQ(hspex_shutdown(), status_ok);
    hspex_worker_state_t state{};
    EXPECT_EQ(hspex_worker_get_state(worker, &state), status_ok);
    EXPECT_EQ(state.resultsInQueue, 1u);
    // Fails whatever the number, since setting an exporter needs a store that the shut-down
    // dropped.
    EXPECT_EQ(hspex_worker_set_exporter(worker, 5), status_error);
    int mesu = -1;
    EXPECT_EQ(hspex_worker_get_next_result(worker, &mesu, nullptr, 0), status_error);
    // The output stays at -1, unlike after a time-out, which writes 0. The call fails before it
    // touches its outputs or takes the result, so nothing is lost.
    EXPECT_EQ(mesu, -1);
    int ready = 0;
    EXPECT_EQ(hspex_worker_has_next_result(worker, &ready), status_ok);
    EXPECT_EQ(ready, 1) << "the result stays in the worker";
    // With both outputs null no store is needed, so the same result can still be taken.
    EXPECT_EQ(hspex_worker_get_next_result(worker, nullptr, nullptr, 0), status_ok);
    // Freeing works after the shut-down too, and ends the running worker without hanging.
    EXPECT_EQ(hspex_test::within_watchdog<int>([&] { return hspex_worker_free(&worker); }), status_ok);
    EXPECT_EQ(worker, 0);
}

}  // namespace

// The shut-down drops stores that other tests in the same process would still need.
TEST(WorkerFunctions, WorkersOutliveTheShutDown) { HSPEX_IN_FRESH_PROCESS(workers_outlive_shutdown()); }
