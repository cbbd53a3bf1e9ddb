// Application callbacks that call back into the library, on the handles the call that made them is using.
#include "acquisition_setup.hpp"
#include "callback_kinds.hpp"
#include "camera_road.hpp"
#include "export_setup.hpp"
#include "last_error.hpp"
#include "processing_setup.hpp"

#include "vexlar/common/event_queue.hpp"
#include "vexlar/data/GenericData.h"
#include "vexlar/data/Measurement.h"
#include "vexlar/data/calib_file.hpp"
#include "vexlar/data/session_file.hpp"

#include "hspex.h"

#include "hspex_test/calling_sink.hpp"
#include "hspex_test/fresh_process.hpp"
#include "hspex_test/tool_runner.hpp"
#include "hspex_test/watchdog.hpp"

#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace vexlar;
using namespace vexlar::data;
using namespace std::chrono_literals;

namespace {

// A row's name as a test name: its letters and digits, anything else as '_'.
auto const row_name = [](auto const& info) {
    std::string name;
    for (char const ch : std::string(info.param.name)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
};

// A recording of the frames 0, 1 and 3: frame 2 is dropped, and reading it logs while the file is in use. One
// per test process, as tests run in parallel.
std::filesystem::path record_with_a_dropped_frame() {
    auto const path =
        std::filesystem::temp_directory_path() / ("hspex_callback_reentry_" + std::to_string(::getpid()) + ".vx3s");
    std::filesystem::remove(path);
    SessionFile file(path, SessionFile::IOmode::Create, {});
    for (uint32_t const sequence : {0u, 1u, 3u}) {
        auto shot = std::make_shared<Measurement>(
            "/data/shots", "shot", 12.5, AssemblyData::currentAssemblyData(),
            std::make_shared<ProductData const>(ProductData{"Baltora1", "SN-0042"}), time_point{}, time_point{},
            "init_factory_abc", nullptr, nullptr, nullptr, nullptr, "", "", "field", sequence, 1u, 1, sequence,
            Measurement::capability_set{}, true, OperatingMode::Internal, std::nullopt);
        shot->addDataElement("raw", {GenericData<uint16_t>::create(2, 3, 1, MemoryFactory::FactoryArgs{})});
        EXPECT_TRUE(file.write(shot));
    }
    return path;
}

// One call of a family of the C interface, made from inside a callback on the handles in use.
struct family_call {
    char const* family;
    int (*call)();
};

// C callbacks carry no user data: the case being run and what its callback saw are kept here.
struct callback_case {
    int session = 0;
    int measurement = 0;
    int (*inner)() = nullptr;
    std::atomic<bool> armed{false};
    std::promise<int> inner_status;

    // The first callback after arming makes the inner call; later ones (its own messages among them) pass.
    void run_inner_once() {
        if (armed.exchange(false)) inner_status.set_value(inner());
    }
};
callback_case callback_run;

int last_error_call() { return hspex_get_last_error_msg() != nullptr ? status_ok : status_error; }
int measurement_call() {
    int count = 0;
    return hspex_measurement_get_data_count(callback_run.measurement, &count);
}
int session_file_call() {
    int size = 0;
    return hspex_session_file_get_size(callback_run.session, session_item_frames, &size);
}
void ignore_event(int, int) {}
int event_registration_call() {
    int id = 0;
    int const registered = hspex_register_external_event_callback(ignore_event, 0, &id);
    int const unregistered = hspex_unregister_event_callback(id);
    return registered == status_ok ? unregistered : registered;
}
int version_call() {
    char buffer[256];
    return hspex_version(buffer);
}

family_call const families[] = {
    {"last error", last_error_call},     {"measurement", measurement_call},
    {"session file", session_file_call}, {"event registration", event_registration_call},
    {"version", version_call},
};

class CallbackReentry : public ::testing::Test {
protected:
    void SetUp() override {
        path = record_with_a_dropped_frame();
        ASSERT_EQ(hspex_session_file_load(path.c_str(), &callback_run.session), status_ok);
        ASSERT_EQ(hspex_session_file_get_mesu(callback_run.session, 0, session_item_frames, &callback_run.measurement),
                  status_ok);
    }
    void TearDown() override {
        sdk_test::reset_callbacks(0);
        hspex_measurement_free(&callback_run.measurement);
        hspex_session_file_free(&callback_run.session);
        std::filesystem::remove(path);
    }

    std::filesystem::path path;
};

}  // namespace

TEST_F(CallbackReentry, EveryFamilyCanBeCalledFromEveryKindOfCallbackOnTheHandlesInUse) {
    for (sdk_test::callback_kind const kind : sdk_test::every_callback_kind) {
        for (family_call const& family : families) {
            SCOPED_TRACE(sdk_test::name_of(kind) + " callback calling the " + family.family + " family");
            callback_run.inner = family.call;
            callback_run.inner_status = std::promise<int>();
            auto inner_status = callback_run.inner_status.get_future();
            int const registration = sdk_test::register_calling(kind, [] { callback_run.run_inner_once(); });
            ASSERT_GE(registration, 0);
            callback_run.armed = true;

            // The outer call reads the dropped frame: the file is locked while the reader logs.
            int const outer = hspex_test::within_watchdog<int>([] {
                int mesu = 0;
                int const status = hspex_session_file_get_mesu(callback_run.session, 2, session_item_frames, &mesu);
                if (status == status_ok) hspex_measurement_free(&mesu);
                return status;
            });
            EXPECT_EQ(outer, status_no_measurement);
            if (kind == sdk_test::callback_kind::event) get_event_queue().raise<common::dropped_frame_event>("cam", 2);

            ASSERT_EQ(inner_status.wait_for(20s), std::future_status::ready) << "the callback never made its call";
            EXPECT_EQ(inner_status.get(), status_ok);

            EXPECT_TRUE(sdk_test::reset_callbacks(registration));
        }
    }
}

namespace {
std::mutex settings_messages_mutex;
std::vector<std::wstring> settings_messages;
void collect_settings_message(wchar_t const* text, int) {
    char buffer[256];
    hspex_version(buffer);  // and calls back into the library while the settings are being opened
    std::lock_guard lock(settings_messages_mutex);
    settings_messages.emplace_back(text);
}
}  // namespace

TEST(CallbackBeforeInit, ALocalizedCallbackRegisteredBeforeInitReceivesTheSettingsMessages) {
    HSPEX_IN_FRESH_PROCESS({
        auto const empty = std::filesystem::temp_directory_path() / "hspex_empty_settings";
        std::filesystem::remove_all(empty);
        std::filesystem::create_directories(empty);
        ASSERT_EQ(hspex_register_log_callback_localized(collect_settings_message, 4, "en_US"), status_ok);
        EXPECT_EQ(hspex_test::within_watchdog<int>([&] { return hspex_init(empty.c_str(), 4); }), status_ok);
        std::lock_guard lock(settings_messages_mutex);
        EXPECT_NE(std::find(settings_messages.begin(), settings_messages.end(), L"No settings files found."),
                  settings_messages.end());
        std::filesystem::remove_all(empty);
    });
}

namespace {
std::string reinit_directory;
std::atomic<bool> reinit_armed{false};
std::promise<int> reinit_status;
// Calls hspex_init from the first message of the settings load, while that load is still being made.
void init_from_callback(char const* text, int) {
    if (std::string(text).starts_with("Load settings from") && reinit_armed.exchange(false))
        reinit_status.set_value(hspex_init(reinit_directory.c_str(), 4));
}
}  // namespace

TEST(CallbackDuringSettingsLoad, ALogCallbackThatCallsInitReturns) {
    HSPEX_IN_FRESH_PROCESS({
        auto const empty = std::filesystem::temp_directory_path() / "hspex_reinit_settings";
        std::filesystem::remove_all(empty);
        std::filesystem::create_directories(empty);
        reinit_directory = empty.string();
        auto inner = reinit_status.get_future();
        ASSERT_EQ(hspex_register_log_callback(init_from_callback, 4), status_ok);
        reinit_armed = true;
        EXPECT_EQ(hspex_test::within_watchdog<int>([&] { return hspex_init(empty.c_str(), 4); }), status_ok);
        ASSERT_EQ(inner.wait_for(20s), std::future_status::ready) << "the callback never made its call";
        EXPECT_EQ(inner.get(), status_ok);
        hspex_reset_log_callback();
        std::filesystem::remove_all(empty);
    });
}

namespace {
// Runs `program` with `arguments`; its exit status, or -1 when it had not ended after `limit` (it is killed).
int run_within(std::string const& program, std::vector<std::string> arguments, std::chrono::seconds limit) {
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -2;
    auto const deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);  // sleep: pacing: the child against its deadline (waitpid has no time-out)
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}
}  // namespace

TEST(ExitWithoutShutdown, AProgramThatLeavesSessionFileAndMeasurementOpenExitsCleanly) {
    auto const session = record_with_a_dropped_frame();
    auto const settings = std::filesystem::temp_directory_path() / "hspex_exit_settings";
    std::filesystem::create_directories(settings);
    for (char const* callback : {"plain", "localized", "none"})
        EXPECT_EQ(run_within(HSPEX_EXIT_WITHOUT_SHUTDOWN, {settings.string(), session.string(), callback}, 60s), 0)
            << callback;
    std::filesystem::remove(session);
    std::filesystem::remove_all(settings);
}

TEST(ExitWithoutShutdown, AProgramThatLeavesAProcessingContextOpenExitsCleanly) {
    auto const session = record_with_a_dropped_frame();
    auto const settings = std::filesystem::temp_directory_path() / "hspex_exit_processing_settings";
    std::filesystem::create_directories(settings);
    EXPECT_EQ(run_within(HSPEX_EXIT_WITHOUT_SHUTDOWN,
                         {settings.string(), session.string(), "none", HSPEX_SAMPLE_CALIBRATION, "processing"}, 60s),
              0);
    std::filesystem::remove(session);
    std::filesystem::remove_all(settings);
}

// A worker freed from a callback on its own thread leaves its teardown to another thread, which holds the worker's
// acquisition context a while longer. Once the program has freed every handle of the context, a new context of the
// same calibration takes its cameras at once, whether the callback freed the context too or the program did after.
namespace {

struct context_freed {
    char const* name;
    bool in_the_callback;  // else on this thread, once the callback has returned
};

context_freed const contexts_freed[] = {{"with the worker, in its callback", true},
                                        {"after the worker's callback", false}};

struct worker_on_a_camera {
    int worker = 0;
    int context = 0;
    bool free_context = false;
    std::atomic<bool> armed{false};
    std::promise<int> freed;
};
worker_on_a_camera on_camera;

// The worker's coordinator logs each measurement it takes from the context, on its own thread.
void free_the_worker_on_its_thread(std::string const& message) {
    if (!message.starts_with("Worker received mesu from AcqCont") || !on_camera.armed.exchange(false)) return;
    int status = hspex_worker_free(&on_camera.worker);
    if (status == status_ok && on_camera.free_context) status = hspex_acq_cont_free(&on_camera.context);
    on_camera.freed.set_value(status);
}

class ContextOfAFreedWorker : public ::testing::TestWithParam<context_freed> {};

}  // namespace

// Regression: the camera stayed claimed until the worker's teardown had ended, 25-55 ms after the program had freed
// every handle, and the new context was refused as "held by another acquisition context".
TEST_P(ContextOfAFreedWorker, IsMadeAnewAtOnceFromTheSameCalibration) {
    acquisition_test::camera_setup setup("freed_worker_" + std::string(GetParam().in_the_callback ? "in" : "after"),
                                         acquisition_test::capturing_camera);
    int context = setup.context();
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(acquisition_test::online(context));
        ASSERT_TRUE(hspex_test::eventually([&] {
            int ready = 0;
            return hspex_acq_cont_ready_get(context, &ready) == status_ok && ready != 0;
        }));
        hspex_worker_settings_t const settings{1, 1, 1, 1, 1, 1, 1};
        ASSERT_EQ(hspex_worker_create(&on_camera.worker, settings), status_ok) << last_error();
        ASSERT_EQ(hspex_worker_set_acq_cont(on_camera.worker, context), status_ok) << last_error();
        ASSERT_EQ(hspex_worker_start(on_camera.worker), status_ok) << last_error();
        on_camera.context = context;
        on_camera.free_context = GetParam().in_the_callback;
        on_camera.freed = std::promise<int>();
        auto freed = on_camera.freed.get_future();
        ASSERT_EQ(sdk_test::register_calling(sdk_test::callback_kind::log, free_the_worker_on_its_thread), 0);
        on_camera.armed = true;
        ASSERT_EQ(hspex_acq_cont_capture_async(context, nullptr), status_ok) << last_error();
        EXPECT_EQ(hspex_test::within_watchdog<int>([&] { return freed.get(); }), status_ok);
        EXPECT_TRUE(sdk_test::reset_callbacks(0));
        if (!GetParam().in_the_callback) {
            EXPECT_EQ(hspex_acq_cont_free(&context), status_ok);
        }
        ASSERT_EQ(hspex_acq_cont_create_from_calib(setup.calibration, &context), status_ok) << last_error();
    }
    hspex_acq_cont_free(&context);
}

INSTANTIATE_TEST_SUITE_P(ContextFreed, ContextOfAFreedWorker, ::testing::ValuesIn(contexts_freed), row_name);

// The worker is stopped at exit before what its threads use goes, whether or not the library was shut down.
TEST(ExitWithoutShutdown, AProgramThatLeavesAWorkerRunningExitsCleanly) {
    auto const session = record_with_a_dropped_frame();
    auto const settings = std::filesystem::temp_directory_path() / "hspex_exit_worker_settings";
    std::filesystem::create_directories(settings);
    for (char const* mode : {"working", "working_after_shutdown"})
        EXPECT_EQ(run_within(HSPEX_EXIT_WITHOUT_SHUTDOWN,
                             {settings.string(), session.string(), "plain", HSPEX_SAMPLE_CALIBRATION, mode}, 60s),
                  0)
            << mode;
    std::filesystem::remove(session);
    std::filesystem::remove_all(settings);
}

// A program that returns from main while a worker processes and exports the frames of a live camera: what the
// worker's and the exporter's threads use is in place until the exit handler has stopped them, for every
// exporter, the live context made before or after it, with and without a shut-down (which closes the global pool:
// the worker's later processing must not start it again). Each case is run often enough that a race lost one
// time in ten shows.
namespace {

struct exit_while_exporting {
    char const* exporter;  // of the program's arguments
    char const* order;
    bool shut_down;
};

void PrintTo(exit_while_exporting const& row, std::ostream* out) {
    *out << row.exporter << ", " << row.order << (row.shut_down ? ", shut down" : "");
}

std::string name_of(::testing::TestParamInfo<exit_while_exporting> const& info) {
    return std::string(info.param.exporter) + "_" + info.param.order + (info.param.shut_down ? "_shut_down" : "");
}

class ExitWhileExporting : public ::testing::TestWithParam<exit_while_exporting> {};

}  // namespace

TEST_P(ExitWhileExporting, AProgramThatReturnsWhileAWorkerExportsExitsCleanly) {
    constexpr int runs = 10;
    constexpr int at_once = 2;
    auto const scratch =
        std::filesystem::temp_directory_path() / ("hspex_exit_while_exporting_" + std::to_string(::getpid()));
    std::filesystem::create_directories(scratch / "settings");
    auto const run = [&](int index) {
        // No session file: the first measurements the library makes are the camera's.
        std::vector<std::string> arguments{(scratch / "settings").string(),
                                           "none",
                                           "plain",
                                           HSPEX_SAMPLE_CALIBRATION,
                                           GetParam().shut_down ? "exporting_after_shutdown" : "exporting",
                                           GetParam().order,
                                           GetParam().exporter,
                                           (scratch / std::to_string(index)).string()};
        if (std::string(GetParam().exporter) == "view") arguments.push_back(mean_plugin());
        return hspex_test::run_tool(HSPEX_EXIT_WITHOUT_SHUTDOWN, arguments);
    };
    for (int first = 0; first < runs; first += at_once) {
        std::vector<std::future<std::optional<hspex_test::tool_run>>> children;
        for (int index = first; index < first + at_once; ++index)
            children.push_back(std::async(std::launch::async, run, index));
        for (std::size_t child = 0; child < children.size(); ++child) {
            auto const ended = children[child].get();
            ASSERT_TRUE(ended) << "the program is missing";
            SCOPED_TRACE("run " + std::to_string(first + static_cast<int>(child)) + ", errors:\n" + ended->errors);
            EXPECT_EQ(ended->status, 0);
            EXPECT_EQ(ended->errors.find("Sanitizer"), std::string::npos);
            EXPECT_EQ(ended->errors.find("runtime error"), std::string::npos);
        }
    }
    std::filesystem::remove_all(scratch);
}

namespace {
exit_while_exporting const exits_while_exporting[] = {
    {"tiff", "exporter_first", false},        {"tiff", "exporter_first", true},
    {"tiff", "context_first", false},         {"tiff", "context_first", true},
    {"envi", "exporter_first", false},        {"envi", "exporter_first", true},
    {"envi", "context_first", false},         {"envi", "context_first", true},
    {"session", "exporter_first", false},     {"session", "exporter_first", true},
    {"session", "context_first", false},      {"session", "context_first", true},
    {"measurement", "exporter_first", false}, {"measurement", "exporter_first", true},
    {"measurement", "context_first", false},  {"measurement", "context_first", true},
    {"view", "exporter_first", false},        {"view", "exporter_first", true},
    {"view", "context_first", false},         {"view", "context_first", true},
};
}  // namespace
INSTANTIATE_TEST_SUITE_P(EveryExporter, ExitWhileExporting, ::testing::ValuesIn(exits_while_exporting), name_of);

// The contexts' threads still run while the process exits: what they use must outlive the stores that end them.
TEST(ExitWithoutShutdown, AProgramThatLeavesContinuousAcquisitionRunningExitsCleanly) {
    auto const session = record_with_a_dropped_frame();
    auto const settings = std::filesystem::temp_directory_path() / "hspex_exit_acquisition_settings";
    std::filesystem::create_directories(settings);
    EXPECT_EQ(run_within(HSPEX_EXIT_WITHOUT_SHUTDOWN,
                         {settings.string(), session.string(), "plain", HSPEX_SAMPLE_CALIBRATION, "acquiring"}, 60s),
              0);
    std::filesystem::remove(session);
    std::filesystem::remove_all(settings);
}

namespace {

// The handles the processing rows use; from inside a callback the measurement in use is read and a reference
// of the context in use is set.
struct processing_handles {
    int calib = 0, context = 0, measurement = 0, dark = 0;
};
processing_handles in_use;

int read_and_set_a_reference() {
    int count = 0;
    int const read = hspex_measurement_get_data_count(in_use.measurement, &count);
    int const set = hspex_proc_cont_set_reference(in_use.context, in_use.dark, reference_dark);
    return read == status_ok ? set : read;
}

// The processing of a reference warns of the poor dark (its mean is above the calibration's 300) on a thread of
// the processing pool, while the calling thread holds the context's references.
int set_the_measurement_as_reference() {
    return hspex_proc_cont_set_reference(in_use.context, in_use.measurement, reference_dark);
}

// The context logs the measurement it processes on a thread of the global pool.
int apply_the_context() { return hspex_proc_cont_apply(in_use.context, in_use.measurement); }

// As the above, while the worker's thread holds the measurement for changing.
int apply_the_context_in_a_worker() {
    hspex_worker_settings_t const settings{1, 1, 1, 1, 0, 0, 0};  // one of each queue, nothing skipped
    int worker = 0;
    if (hspex_worker_create(&worker, settings) != status_ok) return status_error;
    int status = hspex_worker_set_proc_cont(worker, in_use.context);
    if (status == status_ok) status = hspex_worker_start(worker);
    if (status == status_ok) status = hspex_worker_ingest_mesu(worker, in_use.measurement);
    int result = 0, view = 0;
    if (status == status_ok) status = hspex_worker_get_next_result(worker, &result, &view, 20'000);
    hspex_measurement_free(&result);
    hspex_viewer_free(&view);
    hspex_worker_free(&worker);
    return status;
}

struct processing_row {
    char const* name;
    int (*outer)();
    char const* message;  // the log line, made on a thread of a pool, whose callback makes the inner call
};

char const* const poor_dark = "Poor dark, too many high counts detected.";
char const* const applying_message = "apply processing context to measurement shot";
processing_row const processing_rows[] = {
    {"reference processing", set_the_measurement_as_reference, poor_dark},
    {"hspex_proc_cont_apply", apply_the_context, applying_message},
    {"a worker's processing", apply_the_context_in_a_worker, applying_message},
};

std::atomic<char const*> inner_message{""};
// An event (an empty text) makes the inner call at once.
void on_processing_message(std::string const& message) {
    if (message.empty() || message == inner_message.load()) callback_run.run_inner_once();
}

void PrintTo(processing_row const& row, std::ostream* out) { *out << row.name; }

class ProcessingCallbackReentry : public ::testing::TestWithParam<processing_row> {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() / ("hspex_processing_reentry_" + std::to_string(::getpid()));
        in_use.calib = sdk_test::processing_calibration(folder);
        ASSERT_NE(in_use.calib, 0);
        calibration = sdk::vault_get(sdk::_calibrationContVault, in_use.calib);
        ASSERT_EQ(hspex_proc_cont_create_from_calib(in_use.calib, &in_use.context), status_ok);
        ASSERT_EQ(hspex_proc_cont_set_args(in_use.context, hspex_proc_args_t{Cube_Raw, 0}), status_ok);
        in_use.dark = sdk_test::calibrated_shot(*calibration, 100);
    }
    void TearDown() override {
        sdk_test::reset_callbacks(0);
        hspex_measurement_free(&in_use.dark);
        hspex_proc_cont_free(&in_use.context);
        hspex_calib_free(&in_use.calib);
        std::filesystem::remove_all(folder);
    }

    std::filesystem::path folder;
    std::shared_ptr<factory::Calibration> calibration;
};

}  // namespace

// A callback on a thread of a pool that the caller waits for, while the caller holds a lock, runs once the
// caller has released it: a callback that blocked on that lock would never return.
TEST_P(ProcessingCallbackReentry, EveryKindOfCallbackReadsTheMeasurementAndSetsAReference) {
    processing_row const& row = GetParam();
    for (sdk_test::callback_kind const kind : sdk_test::every_callback_kind) {
        SCOPED_TRACE(sdk_test::name_of(kind) + " callback");
        in_use.measurement = sdk_test::calibrated_shot(*calibration, 1000);
        callback_run.inner = read_and_set_a_reference;
        callback_run.inner_status = std::promise<int>();
        auto inner_status = callback_run.inner_status.get_future();
        inner_message = row.message;
        int const registration = sdk_test::register_calling(kind, on_processing_message);
        ASSERT_GE(registration, 0);
        callback_run.armed = true;

        // The event is raised as the call begins; the log kinds are called by the call itself.
        auto const outer = row.outer;
        int const status = hspex_test::within_watchdog<int>([outer, kind, &inner_status] {
            if (kind == sdk_test::callback_kind::event) get_event_queue().raise<common::dropped_frame_event>("cam", 2);
            int const made = outer();
            inner_status.wait();
            return made;
        });
        EXPECT_EQ(status, status_ok) << last_error();
        EXPECT_EQ(inner_status.get(), status_ok) << last_error();

        EXPECT_TRUE(sdk_test::reset_callbacks(registration));
        hspex_measurement_free(&in_use.measurement);
    }
}

INSTANTIATE_TEST_SUITE_P(During, ProcessingCallbackReentry, ::testing::ValuesIn(processing_rows), row_name);

namespace {

// The exporter rows: a cube exporter that writes session files is at work, under an apply of the C interface or in
// a worker; from inside a callback every exporter function is called on it.
struct exporter_handles {
    std::filesystem::path folder;
    int exporter = 0;
    int frame = 0;        // exported by the outer call
    int inner_frame = 0;  // by the callback
};
exporter_handles exporting;

// A frame of the session "s", video 7, with a calibration: a cube exporter writes it into "s_007.vx3s".
int frame_to_export(uint32_t sequence) {
    auto made = std::make_shared<Measurement>(
        "/nonexistent_hspex_source", "m" + std::to_string(sequence), 10.0, AssemblyData::currentAssemblyData(),
        std::make_shared<ProductData const>(ProductData{"P", "1"}), std::chrono::system_clock::now(), time_point{},
        "init.daq", std::make_shared<calibfile::CalibFile>(calibfile::CalibFile{"calibration bytes", "x", "delta"}),
        nullptr, nullptr, nullptr, "", "", "s", sequence, 7, 1, sequence, Measurement::capability_set{}, true,
        OperatingMode::Internal, 10.0);
    made->addDataElement("raw", {GenericData<uint16_t>::create(4, 4, 1, MemoryFactory::FactoryArgs{})});
    return sdk::vault_add(sdk::_mesuVault, std::shared_ptr<Measurement>(std::move(made)));
}

// What the exporter functions answered inside the callback, with the last error of each that failed.
struct inner_answer {
    char const* call;
    int status;
    std::string error;
};
std::vector<inner_answer> inner_answers;

void answered(char const* call, int status) {
    inner_answers.push_back({call, status, status == status_ok ? "" : hspex_get_last_error_msg()});
}

// Every exporter function: creating and freeing exporters of each kind, then the queue, an apply, a flush and the
// free of the exporter at work, whose outer call or worker still holds it.
int call_every_exporter_function() {
    auto const general = general_settings_into(exporting.folder);
    hspex_export_cube_settings_t cube{};
    for (auto const& create : std::vector<std::pair<char const*, std::function<int(int*)>>>{
             {"hspex_exporter_create_cube", [&](int* made) { return hspex_exporter_create_cube(made, general, cube); }},
             {"hspex_exporter_create_tiff",
              [&](int* made) {
                  return hspex_exporter_create_tiff(made, general, {None, Single});
              }},
             {"hspex_exporter_create_envi", [&](int* made) { return hspex_exporter_create_envi(made, general); }},
             {"hspex_exporter_create_view",
              [&](int* made) { return hspex_exporter_create_view(made, general, {mean_plugin().c_str()}); }}}) {
        int made = 0;
        answered(create.first, create.second(&made));
        answered("hspex_exporter_free (a new one)", hspex_exporter_free(&made));
    }
    int used = 0;
    answered("hspex_exporter_get_queue_used", hspex_exporter_get_queue_used(exporting.exporter, &used));
    answered("hspex_exporter_apply", hspex_exporter_apply(exporting.exporter, exporting.inner_frame));
    answered("hspex_exporter_flush", hspex_exporter_flush(exporting.exporter));
    answered("hspex_exporter_free", hspex_exporter_free(&exporting.exporter));
    return status_ok;
}

int apply_the_exporter() { return hspex_exporter_apply(exporting.exporter, exporting.frame); }

int export_in_a_worker() {
    hspex_worker_settings_t const settings{1, 1, 1, 1, 0, 0, 0};  // one of each queue, nothing skipped
    int worker = 0;
    if (hspex_worker_create(&worker, settings) != status_ok) return status_error;
    int status = hspex_worker_set_exporter(worker, exporting.exporter);
    if (status == status_ok) status = hspex_worker_start(worker);
    if (status == status_ok) status = hspex_worker_ingest_mesu(worker, exporting.frame);
    int result = 0;
    if (status == status_ok) status = hspex_worker_get_next_result(worker, &result, nullptr, 10'000);
    hspex_measurement_free(&result);
    // The worker holds the exporter's last share once the callback freed its handle.
    hspex_worker_free(&worker);
    return status;
}

struct exporter_row {
    char const* name;
    int (*outer)();
};

exporter_row const exporter_rows[] = {
    {"hspex_exporter_apply", apply_the_exporter},
    {"a worker's export", export_in_a_worker},
};

void PrintTo(exporter_row const& row, std::ostream* out) { *out << row.name; }

// The session file's writer logs as it writes the outer frame, on its own thread; the log callback for that line runs
// on the delivery thread. The event is raised at that moment, and the event callback makes the inner call on the
// event thread.
std::string const writing_the_frame = "Session File write callback called (seq 1)";
void on_export_message(std::string const& message) {
    if (message.empty() || message == writing_the_frame) callback_run.run_inner_once();
}

class ExporterCallbackReentry : public ::testing::TestWithParam<exporter_row> {
protected:
    void SetUp() override {
        exporting.folder =
            std::filesystem::temp_directory_path() / ("hspex_exporter_reentry_" + std::to_string(::getpid()));
        exporting.frame = frame_to_export(1);
        exporting.inner_frame = frame_to_export(2);
    }
    void TearDown() override {
        sdk_test::reset_callbacks(0);
        hspex_exporter_free(&exporting.exporter);
        hspex_measurement_free(&exporting.frame);
        hspex_measurement_free(&exporting.inner_frame);
        std::filesystem::remove_all(exporting.folder);
    }
};

}  // namespace

// A log callback for a line of the session file's writer thread, while the export waits for that writer, gets every
// answer: it runs on the delivery thread, not on the writer, so even the calls that wait for the writer complete.
TEST_P(ExporterCallbackReentry, EveryKindOfCallbackCallsEveryExporterFunctionOnTheExporterAtWork) {
    exporter_row const& row = GetParam();
    for (sdk_test::callback_kind const kind : sdk_test::every_callback_kind) {
        SCOPED_TRACE(sdk_test::name_of(kind) + " callback");
        std::filesystem::remove_all(exporting.folder);
        hspex_export_cube_settings_t cube{};
        cube.allow_session_file = 1;
        cube.operation_mode = operation_mode_internal;
        cube.fps = 10.0;
        cube.soft_limit = 100;
        cube.hard_limit = 100;
        cube.max_queue_time = 50;
        ASSERT_EQ(hspex_exporter_create_cube(&exporting.exporter, general_settings_into(exporting.folder), cube),
                  status_ok)
            << last_error();
        inner_answers.clear();
        callback_run.inner = call_every_exporter_function;
        callback_run.inner_status = std::promise<int>();
        auto inner_status = callback_run.inner_status.get_future();
        int const registration = sdk_test::register_calling(kind, on_export_message);
        ASSERT_GE(registration, 0);
        std::optional<hspex_test::scoped_calling_sink> raising;
        if (kind == sdk_test::callback_kind::event)
            raising.emplace(writing_the_frame, [] { get_event_queue().raise<common::dropped_frame_event>("cam", 2); });
        callback_run.armed = true;

        auto const outer = row.outer;
        int const status = hspex_test::within_watchdog<int>([outer, &inner_status] {
            int const made = outer();
            inner_status.wait();
            return made;
        });
        raising.reset();
        EXPECT_EQ(status, status_ok) << last_error();
        EXPECT_EQ(inner_status.get(), status_ok);
        EXPECT_TRUE(sdk_test::reset_callbacks(registration));

        // No callback runs on the writer's thread: the lines it logs reach the application on the delivery thread, so
        // every call completes, the waits for the writer too.
        for (auto const& answer : inner_answers)
            EXPECT_EQ(answer.status, status_ok) << answer.call << ": " << answer.error;
        EXPECT_EQ(inner_answers.size(), 12u);
        // Every frame reported stored is in the file, which is complete once the exporter has gone.
        SessionFile const written(exporting.folder / "s_007.vx3s", SessionFile::IOmode::Read, {});
        EXPECT_EQ(written.frames(SessionFile::ReadType::FramesWithoutGaps), 2u);
    }
}

INSTANTIATE_TEST_SUITE_P(During, ExporterCallbackReentry, ::testing::ValuesIn(exporter_rows), row_name);

namespace {

// The thread that completes a cube exporter's closed session files ("SessionWriter") logs as it flushes one.
struct finishing_state {
    std::atomic<bool> armed{false};
    std::promise<std::vector<inner_answer>> answers;
};
finishing_state finishing;

bool on_the_finishing_thread() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return std::string(name) == "SessionWriter";
}

// The callback for the first line of a file's flush once armed, which the finishing thread logs. It runs on the
// delivery thread, never on the finishing thread: a callback there would stop the test.
bool first_flush_on_the_finishing_thread(char const* text) {
    if (on_the_finishing_thread()) std::abort();
    return std::string(text) == "SessionFile flushed!" && finishing.armed.exchange(false);
}

// A session file of its own for every frame, completed by the finishing thread.
hspex_export_cube_settings_t one_frame_files() {
    hspex_export_cube_settings_t cube{};
    cube.allow_session_file = 1;
    cube.allow_fragmentation = 1;
    cube.operation_mode = operation_mode_internal;
    cube.soft_limit = 100;
    cube.hard_limit = 100;
    cube.max_queue_time = 50;
    return cube;
}

void call_from_the_finishing_thread(char const* text, int) {
    if (!first_flush_on_the_finishing_thread(text)) return;
    inner_answers.clear();
    answered("hspex_exporter_flush", hspex_exporter_flush(exporting.exporter));
    int used = 0;
    answered("hspex_exporter_get_queue_used", hspex_exporter_get_queue_used(exporting.exporter, &used));
    answered("hspex_exporter_apply", hspex_exporter_apply(exporting.exporter, exporting.inner_frame));
    finishing.answers.set_value(inner_answers);
}

}  // namespace

// A fragment is completed on the exporter's finishing thread: the log callback for its line runs on the delivery
// thread and gets every answer, a flush, which waits for the finishing thread, too.
TEST_F(ExporterCallbackReentry, ACallbackOnTheThreadThatCompletesTheSessionFilesIsAnsweredAtOnce) {
    ASSERT_EQ(
        hspex_exporter_create_cube(&exporting.exporter, general_settings_into(exporting.folder), one_frame_files()),
        status_ok)
        << last_error();
    auto answers = finishing.answers.get_future();
    ASSERT_EQ(hspex_register_log_callback(call_from_the_finishing_thread, 4), status_ok);
    finishing.armed = true;
    EXPECT_EQ(hspex_test::within_watchdog<int>([&] {
                  int const outer = hspex_exporter_apply(exporting.exporter, exporting.frame);
                  return outer == status_ok && answers.wait_for(20s) == std::future_status::ready ? status_ok
                                                                                                  : status_error;
              }),
              status_ok);
    hspex_reset_log_callback();
    auto const seen = answers.get();
    ASSERT_EQ(seen.size(), 3u);
    for (auto const& answer : seen) EXPECT_EQ(answer.status, status_ok) << answer.call << answer.error;
}

namespace {

// Frees the exporter on the finishing thread, as it flushes the first file: nothing else holds the exporter then.
void free_from_the_finishing_thread(char const* text, int) {
    if (!first_flush_on_the_finishing_thread(text)) return;
    inner_answers.clear();
    answered("hspex_exporter_free", hspex_exporter_free(&exporting.exporter));
    finishing.answers.set_value(inner_answers);
}

}  // namespace

// The session files in `folder`, each with its count of stored frames.
std::vector<std::size_t> frames_of_the_files_in(std::filesystem::path const& folder) {
    std::vector<std::size_t> frames;
    for (auto const& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".vx3s")
            frames.push_back(SessionFile(entry.path(), SessionFile::IOmode::Read, {})
                                 .frames(SessionFile::ReadType::FramesWithoutGaps));
    return frames;
}

// The last share of an exporter dropped in the callback for a line of the thread that completes its session files,
// which runs on the delivery thread: its teardown waits for the finishing thread from there. The program goes on and
// ends, with or without a shut-down, and returns from exit only once the teardown has completed the file.
TEST_F(ExporterCallbackReentry, AnExporterFreedOnTheThreadThatCompletesItsFilesGoesOnceThatThreadIsLeft) {
    // Named by this process for the ones that run the bodies, whose temporary folders are their own; each of them
    // runs this test up to its body, so this one reads the files only once both have ended.
    ::setenv("HSPEX_TEST_FREED_EXPORTER_FOLDER", std::filesystem::temp_directory_path().c_str(), 0);
    auto const base = std::filesystem::path(std::getenv("HSPEX_TEST_FREED_EXPORTER_FOLDER")) / "freed_exporter";
    for (bool const shut_down : {true, false}) {
        SCOPED_TRACE(shut_down ? "exit after a shut-down" : "exit without a shut-down");
        auto const folder = base / (shut_down ? "shut_down" : "exit");
        auto const later = folder / "later";
        EXPECT_EXIT(
            {
                auto const cube = one_frame_files();
                ASSERT_EQ(hspex_exporter_create_cube(&exporting.exporter, general_settings_into(folder), cube),
                          status_ok)
                    << last_error();
                auto answers = finishing.answers.get_future();
                ASSERT_EQ(hspex_register_log_callback(free_from_the_finishing_thread, 4), status_ok);
                finishing.armed = true;
                ASSERT_EQ(hspex_exporter_apply(exporting.exporter, exporting.frame), status_ok) << last_error();
                auto const seen = hspex_test::within_watchdog<std::vector<inner_answer>>([&] { return answers.get(); });
                ASSERT_EQ(seen.size(), 1u);
                EXPECT_EQ(seen[0].status, status_ok) << seen[0].error;
                EXPECT_EQ(exporting.exporter, 0);
                EXPECT_EQ(hspex_reset_log_callback(), status_ok);

                // The program goes on: another exporter writes the next frame into a file of its own.
                int other = 0;
                ASSERT_EQ(hspex_exporter_create_cube(&other, general_settings_into(later), cube), status_ok)
                    << last_error();
                EXPECT_EQ(hspex_exporter_apply(other, exporting.inner_frame), status_ok) << last_error();
                EXPECT_EQ(hspex_exporter_free(&other), status_ok);
                if (shut_down) {
                    EXPECT_EQ(hspex_test::within_watchdog<int>([] { return hspex_shutdown(); }), status_ok);
                }
                std::fflush(stdout);
                std::exit(::testing::Test::HasFailure() ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), "");
    }
    for (char const* row : {"shut_down", "exit"})
        for (auto const& written : {base / row, base / row / "later"})
            EXPECT_EQ(frames_of_the_files_in(written), std::vector<std::size_t>{1}) << written;
    std::filesystem::remove_all(base);
}

namespace {

// The live rows: a worker exports a live camera's frames into session files while log callbacks on every thread
// and an event callback flush the exporter at work and call every getter of it and of the worker.
enum live_caller { narrow_log, localized_log, dropped_frame, live_callers };
char const* const caller_names[live_callers] = {"log", "localized log", "event"};

// What the callbacks call into, and what they answered. Each result the session takes grants every caller one
// round of calls, so that they spread over the whole export.
struct live_export {
    int exporter = 0, worker = 0;
    std::mutex guard;
    std::condition_variable rounds_ended;
    bool armed = false;
    int granted[live_callers] = {};
    int rounds[live_callers] = {};
    int in_flight = 0;
    std::vector<std::string> unexpected;  // the answers that were not the expected ones, with the caller

    bool admit(live_caller caller) {
        std::lock_guard lock(guard);
        if (!armed || granted[caller] == 0) return false;
        --granted[caller];
        ++rounds[caller];
        ++in_flight;
        return true;
    }
    void leave(std::vector<std::string> const& found) {
        std::lock_guard lock(guard);
        unexpected.insert(unexpected.end(), found.begin(), found.end());
        --in_flight;
        rounds_ended.notify_all();
    }
    void grant_everyone() {
        std::lock_guard lock(guard);
        for (int& grant : granted) grant = 1;
    }
    // Stops the calls and waits for those under way: the handles stay valid while a callback uses them.
    void disarm() {
        std::unique_lock lock(guard);
        armed = false;
        rounds_ended.wait(lock, [&] { return in_flight == 0; });
    }
};
live_export live;

void call_the_exporter_and_the_worker_at_work(live_caller caller) {
    if (!live.admit(caller)) return;
    std::vector<std::string> found;
    auto const expect_ok = [&](char const* call, int status) {
        if (status != status_ok)
            found.push_back(std::string(caller_names[caller]) + ": " + call + " gave " + std::to_string(status) + ": " +
                            hspex_get_last_error_msg());
    };
    int const exporter = live.exporter, worker = live.worker;
    expect_ok("hspex_exporter_flush", hspex_exporter_flush(exporter));
    int used = 0;
    expect_ok("hspex_exporter_get_queue_used", hspex_exporter_get_queue_used(exporter, &used));
    // No session file heads a live worker's input.
    double progress = 0;
    if (hspex_worker_query_session_progress(worker, &progress) == status_ok || progress != -1.0)
        found.push_back(std::string(caller_names[caller]) + ": hspex_worker_query_session_progress gave " +
                        std::to_string(progress));
    hspex_worker_state_t state{};
    expect_ok("hspex_worker_get_state", hspex_worker_get_state(worker, &state));
    std::uint64_t limit = 0;
    for (auto const& [call, get] : std::initializer_list<std::pair<char const*, int (*)(int, std::uint64_t*)>>{
             {"hspex_worker_get_input_queue_limit", hspex_worker_get_input_queue_limit},
             {"hspex_worker_get_mandatory_queue_limit", hspex_worker_get_mandatory_queue_limit},
             {"hspex_worker_get_supplementary_queue_limit", hspex_worker_get_supplementary_queue_limit},
             {"hspex_worker_get_output_queue_limit", hspex_worker_get_output_queue_limit}})
        expect_ok(call, get(worker, &limit));
    int value = 0;
    for (auto const& [call, get] : std::initializer_list<std::pair<char const*, int (*)(int, int*)>>{
             {"hspex_worker_has_next_result", hspex_worker_has_next_result},
             {"hspex_worker_get_queue_used", hspex_worker_get_queue_used},
             {"hspex_worker_get_can_drop_results", hspex_worker_get_can_drop_results},
             {"hspex_worker_get_can_skip_measurements", hspex_worker_get_can_skip_measurements},
             {"hspex_worker_get_can_skip_supplementary", hspex_worker_get_can_skip_supplementary},
             {"hspex_worker_is_processing", hspex_worker_is_processing},
             {"hspex_worker_is_processing_mandatory", hspex_worker_is_processing_mandatory},
             {"hspex_worker_get_threads_busy", hspex_worker_get_threads_busy}})
        expect_ok(call, get(worker, &value));
    live.leave(found);
}

void live_narrow(char const*, int) { call_the_exporter_and_the_worker_at_work(narrow_log); }
void live_localized(wchar_t const*, int) { call_the_exporter_and_the_worker_at_work(localized_log); }
void live_event(int, int) { call_the_exporter_and_the_worker_at_work(dropped_frame); }

struct live_export_row {
    char const* name;
    bool safe_log_mode;  // the localized callback on a thread per message
};

void PrintTo(live_export_row const& row, std::ostream* out) { *out << row.name; }

class LiveExportCallbackReentry : public ::testing::TestWithParam<live_export_row> {
protected:
    void SetUp() override {
        folder = std::filesystem::temp_directory_path() / ("hspex_live_export_reentry_" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        ASSERT_EQ(hspex_acq_cont_fps_set(road.context, 20), status_ok) << last_error();
        sdk::use_safe_log_callbacks(GetParam().safe_log_mode);
        ASSERT_EQ(hspex_register_log_callback(live_narrow, loglevel_debug), status_ok);
        ASSERT_EQ(hspex_register_log_callback_localized(live_localized, loglevel_debug, "en_US"), status_ok);
        ASSERT_EQ(hspex_register_external_event_callback(live_event, event_dropped_frame, &events), status_ok);
    }
    void TearDown() override {
        live.disarm();
        hspex_worker_free(&live.worker);
        hspex_exporter_free(&live.exporter);
        EXPECT_TRUE(sdk_test::reset_callbacks(events));
        std::filesystem::remove_all(folder);
    }

    // One session into a folder of its own: `frames` results taken, each of them granting the callbacks a round and
    // raising a dropped-frame event, then the rest of the camera's frames; every result stored, and every one in the
    // session files.
    void export_one_session(std::uint32_t number, int frames) {
        auto const into = folder / std::to_string(number);
        hspex_session_info_t const session{"live", number, 0};
        ASSERT_EQ(hspex_acq_cont_set_session_info(road.context, &session), status_ok) << last_error();
        auto const cube = sdk_test::live_session_files();
        ASSERT_EQ(hspex_exporter_create_cube(&live.exporter, general_settings_into(into), cube), status_ok)
            << last_error();
        ASSERT_EQ(hspex_worker_create(&live.worker, hspex_worker_settings_t{16, 4, 4, 16, 0, 0, 0}), status_ok)
            << last_error();
        ASSERT_EQ(hspex_worker_set_acq_cont(live.worker, road.context), status_ok) << last_error();
        ASSERT_EQ(hspex_worker_set_proc_cont(live.worker, road.processing), status_ok) << last_error();
        ASSERT_EQ(hspex_worker_set_exporter(live.worker, live.exporter), status_ok) << last_error();
        {
            std::lock_guard lock(live.guard);
            live.armed = true;
            for (int& rounds : live.rounds) rounds = 0;
        }
        ASSERT_EQ(hspex_worker_start(live.worker), status_ok) << last_error();
        ASSERT_EQ(hspex_acq_cont_continuous_set(road.context, 1), status_ok) << last_error();
        std::vector<sdk_test::taken_result> results;
        while (static_cast<int>(results.size()) < frames && sdk_test::take(live.worker, sdk_test::wait_ms, results)) {
            live.grant_everyone();
            get_event_queue().raise<common::dropped_frame_event>("cam", 2);
        }
        EXPECT_EQ(static_cast<int>(results.size()), frames) << "results received of those requested";
        EXPECT_EQ(hspex_acq_cont_continuous_set(road.context, 0), status_ok) << last_error();
        sdk_test::take_the_rest(live.worker, road.context, results);
        live.disarm();
        for (std::size_t index = 0; index < results.size(); ++index)
            EXPECT_EQ(results[index].status, status_ok) << "result " << index << ": " << results[index].reason;
        {
            std::lock_guard lock(live.guard);
            for (int caller = 0; caller < live_callers; ++caller)
                EXPECT_GT(live.rounds[caller], 0) << caller_names[caller] << " callback never called";
            EXPECT_EQ(live.unexpected, std::vector<std::string>{});
            live.unexpected.clear();
        }
        EXPECT_EQ(hspex_exporter_flush(live.exporter), status_ok) << last_error();
        EXPECT_EQ(hspex_worker_free(&live.worker), status_ok);
        EXPECT_EQ(hspex_exporter_free(&live.exporter), status_ok);

        // A frame the camera made before the session's name reached it goes into a session file of the default name.
        int stored = 0;
        for (auto const& entry : std::filesystem::directory_iterator(into)) {
            int file = 0, size = 0;
            ASSERT_EQ(hspex_session_file_load(entry.path().c_str(), &file), status_ok) << last_error();
            EXPECT_EQ(hspex_session_file_get_size(file, session_item_frames, &size), status_ok) << last_error();
            stored += size;
            EXPECT_EQ(hspex_session_file_free(&file), status_ok);
        }
        EXPECT_EQ(stored, static_cast<int>(results.size())) << "frames in the session files of those exported";
    }

    sdk_test::camera_road road;
    std::filesystem::path folder;
    int events = 0;
};

}  // namespace

// The flushes wait for the session file's writer, which must never wait for a thread that runs application code:
// the race lost about one time in five shows in a few rounds, and a round that hangs ends the test program.
TEST_P(LiveExportCallbackReentry, CallbacksOnEveryThreadFlushAndReadTheExporterAndTheWorkerAtWork) {
    constexpr int frames = 20;
    constexpr std::uint32_t rounds = 8;
    for (std::uint32_t round = 1; round <= rounds; ++round) {
        hspex_test::within_watchdog<int>(
            [&] {
                SCOPED_TRACE("round " + std::to_string(round));
                export_one_session(round, frames);
                return 0;
            },
            60s, "A session of round " + std::to_string(round) + " (" + GetParam().name + ")");
        if (HasFatalFailure()) return;
    }
}

live_export_row const live_export_rows[] = {
    {"plain log callbacks", false},
    {"safe log callbacks", true},
};

INSTANTIATE_TEST_SUITE_P(During, LiveExportCallbackReentry, ::testing::ValuesIn(live_export_rows), row_name);
