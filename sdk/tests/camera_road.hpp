#pragma once
// What the tests of live workers through the C interface share: the shipped calibration's simulated camera ready
// in the Internal mode with a processing context of raw cubes, and the results taken from a worker one by one.
#include "last_error.hpp"

#include "hspex.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sdk_test {

using namespace std::chrono_literals;

inline constexpr std::int64_t wait_ms = 30000;  // generous for a loaded machine

// Dropped-frame events of any context: the tests run one camera at a time.
inline std::atomic<int> dropped_frame_events{0};
inline void count_dropped_frame(int, int) { ++dropped_frame_events; }

// The shipped calibration, its live context ready in the Internal mode, a processing context making raw cubes,
// and the counters of dropped frames.
class camera_road {
public:
    camera_road() {
        EXPECT_EQ(hspex_calib_create_from_path(HSPEX_SAMPLE_CALIBRATION, &calibration), status_ok) << last_error();
        EXPECT_EQ(hspex_acq_cont_create_from_calib(calibration, &context), status_ok) << last_error();
        auto const limit = std::chrono::steady_clock::now() + 60s;
        int ready = 0;
        while (hspex_acq_cont_ready_get(context, &ready) == status_ok && ready == 0 &&
               std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();  // sleep: a poll: the C interface announces readiness by no event
        EXPECT_EQ(ready, 1) << last_error();
        EXPECT_EQ(hspex_acq_cont_operation_mode_set(context, operation_mode_internal), status_ok) << last_error();
        EXPECT_EQ(hspex_proc_cont_create_from_calib(calibration, &processing), status_ok) << last_error();
        EXPECT_EQ(hspex_proc_cont_set_args(processing, hspex_proc_args_t{Cube_Raw, 0}), status_ok) << last_error();
        dropped_frame_events = 0;
        EXPECT_EQ(hspex_register_external_event_callback(count_dropped_frame, event_dropped_frame, &events), status_ok);
    }
    ~camera_road() {
        EXPECT_EQ(hspex_unregister_event_callback(events), status_ok);
        EXPECT_EQ(hspex_proc_cont_free(&processing), status_ok);
        EXPECT_EQ(hspex_acq_cont_free(&context), status_ok);
        EXPECT_EQ(hspex_calib_free(&calibration), status_ok);
    }
    camera_road(camera_road const&) = delete;
    camera_road& operator=(camera_road const&) = delete;

    int calibration = 0, context = 0, processing = 0, events = 0;
};

// A cube exporter's settings for the session files of a live acquisition: every frame stored, none dropped for
// its age.
inline hspex_export_cube_settings_t live_session_files() {
    hspex_export_cube_settings_t cube{};
    cube.allow_session_file = 1;
    cube.operation_mode = operation_mode_internal;
    cube.fps = -1;
    cube.soft_limit = 100;
    cube.hard_limit = 200;
    cube.max_queue_time = 1000;
    return cube;
}

// One result taken from a worker: its status with the reason of a failed one, its frame id (when it has a
// measurement) and its view count.
struct taken_result {
    int status = 0;
    std::string reason;
    bool has_measurement = false;
    std::uint64_t frame = 0;
    int views = -1;
};

// Takes the next result; false when none came in time. The handles are freed.
inline bool take(int worker, std::int64_t timeout_ms, std::vector<taken_result>& results, bool with_outputs = true) {
    int mesu = 0, view = 0;
    int* const mesu_out = with_outputs ? &mesu : nullptr;
    int* const view_out = with_outputs ? &view : nullptr;
    int const status = hspex_worker_get_next_result(worker, mesu_out, view_out, timeout_ms);
    if (status == status_not_available) return false;
    taken_result result{status, status == status_ok ? "" : last_error(), mesu != 0};
    hspex_mesu_metadata_t metadata{};
    if (mesu != 0 && hspex_measurement_get_metadata(mesu, &metadata) == status_ok) result.frame = metadata.frame_id;
    if (view != 0) {
        EXPECT_EQ(hspex_view_get_data_count(view, &result.views), status_ok);
    }
    EXPECT_EQ(hspex_view_free(&view), status_ok);
    EXPECT_EQ(hspex_measurement_free(&mesu), status_ok);
    results.push_back(result);
    return true;
}

// After the camera stopped: takes every result still under way, until the worker and the context's queue are empty.
inline void take_the_rest(int worker, int context, std::vector<taken_result>& results) {
    auto const limit = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < limit) {
        if (take(worker, 500, results)) continue;
        hspex_worker_state_t state{};
        int queued = 0;
        ASSERT_EQ(hspex_worker_get_state(worker, &state), status_ok);
        ASSERT_EQ(hspex_acq_cont_queue_used_get(context, &queued), status_ok);
        if (state.framesInQueue == 0 && state.measurementsBeingProcessed == 0 && state.resultsInQueue == 0 &&
            queued == 0)
            return;
    }
    ADD_FAILURE() << "the worker did not empty within 60 s";
}

}  // namespace sdk_test
