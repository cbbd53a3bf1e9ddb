// Acquisition contexts through the C interface: handles, properties, devices, session counters, and the
// values refused before anything changes.
#include "acquisition_setup.hpp"
#include "stores.hpp"

#include "vexlar/acquisition/generic_acquisition_context.hpp"

#include "hspex_test/fresh_process.hpp"

#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

using namespace acquisition_test;

namespace {

// Expected text for a handle that its store does not hold, whether it was freed earlier or, like
// 9999, never given out.
std::string const element_missing = "Element does not exist.";
std::string const ok = "Last function returned 'ok'.";

// `call` is more than a label for failures: ReadsItsPropertiesAndDevices picks the calls it skips
// by this text, so renaming an entry can change which calls run there.
struct call_case {
    std::string call;
    std::function<int()> run;
};

// Every function that works on a context handle, with valid arguments.
std::vector<call_case> calls_on(int h) {
    // The outputs are static because the closures run after calls_on has returned. [=] copies only
    // `h`; static variables are not captured, so the closures of every list write to the same
    // objects.
    static double d;
    static int i;
    static hspex_operation_mode_t mode;
    static hspex_hardware_state_t state;
    static hspex_component_info_t component;
    static hspex_session_info_t session;
    // hspex_comp_pixel_format_get is given no buffer length, so the room for the text has to be
    // ensured here.
    static char text[256];
    // The order counts on a live context: get_session_info fills `session` before set_session_info
    // writes it back. The mode set is Software, which ReadsItsPropertiesAndDevices still expects
    // after running the list.
    return {
        {"fps_get", [=] { return hspex_acq_cont_fps_get(h, &d); }},
        {"fps_set", [=] { return hspex_acq_cont_fps_set(h, 2); }},
        {"average_get", [=] { return hspex_acq_cont_average_get(h, &i); }},
        {"average_set", [=] { return hspex_acq_cont_average_set(h, 1); }},
        {"binning_get", [=] { return hspex_acq_cont_binning_get(h, &i); }},
        {"binning_set", [=] { return hspex_acq_cont_binning_set(h, 0); }},
        {"integration_time_get", [=] { return hspex_acq_cont_integration_time_get(h, &d); }},
        {"integration_time_set", [=] { return hspex_acq_cont_integration_time_set(h, 10); }},
        {"continuous_set", [=] { return hspex_acq_cont_continuous_set(h, 0); }},
        {"operation_mode_set", [=] { return hspex_acq_cont_operation_mode_set(h, operation_mode_software); }},
        {"operation_mode_get", [=] { return hspex_acq_cont_operation_mode_get(h, &mode); }},
        {"bandwidth_get", [=] { return hspex_acq_cont_bandwidth_get(h, &i); }},
        {"queue_size_get", [=] { return hspex_acq_cont_queue_size_get(h, &i); }},
        {"queue_used_get", [=] { return hspex_acq_cont_queue_used_get(h, &i); }},
        {"queue_size_set", [=] { return hspex_acq_cont_queue_size_set(h, 5); }},
        {"auto_exp_set", [=] { return hspex_acq_cont_auto_exp_set(h, 0); }},
        {"auto_exp_get", [=] { return hspex_acq_cont_auto_exp_get(h, &i); }},
        {"auto_exp_comp_set", [=] { return hspex_acq_cont_auto_exp_comp_set(h, 1); }},
        {"auto_exp_comp_get", [=] { return hspex_acq_cont_auto_exp_comp_get(h, &d); }},
        {"has_next_measurement", [=] { return hspex_acq_cont_has_next_measurement(h, &i); }},
        {"ready_get", [=] { return hspex_acq_cont_ready_get(h, &i); }},
        {"get_state", [=] { return hspex_acq_cont_get_state(h, &state); }},
        {"get_component_count", [=] { return hspex_acq_cont_get_component_count(h, &i); }},
        {"get_component_info", [=] { return hspex_acq_cont_get_component_info(h, 0, &component); }},
        {"get_session_info", [=] { return hspex_acq_cont_get_session_info(h, &session); }},
        {"set_session_info", [=] { return hspex_acq_cont_set_session_info(h, &session); }},
        {"get_next_measurement", [=] { return hspex_acq_cont_get_next_measurement(h, &i, 0); }},
        {"capture_async", [=] { return hspex_acq_cont_capture_async(h, &i); }},
        {"fps_set_async", [=] { return hspex_acq_cont_fps_set_async(h, &i, 2); }},
        {"continuous_set_async", [=] { return hspex_acq_cont_continuous_set_async(h, &i, 0); }},
        {"comp_gain_get", [=] { return hspex_comp_gain_get(h, 0, &d); }},
        {"comp_online_get", [=] { return hspex_comp_online_get(h, 0, &i); }},
        {"comp_pixel_format_get", [=] { return hspex_comp_pixel_format_get(h, 0, text); }},
        {"comp_gain_set", [=] { return hspex_comp_gain_set(h, 0, 1); }},
        {"comp_pixel_format_set_async", [=] { return hspex_comp_pixel_format_set_async(h, &i, 0, "Mono8"); }},
    };
}

// A session name of 255 characters and both counters read back as they were set.
void round_trip_session_info(int context, char letter, std::uint32_t session_no, std::uint32_t sequence_no) {
    // Zeroed first, so that the byte after the 255 copied characters is the NUL that ends the
    // name; memcpy does not add one.
    hspex_session_info_t session{};
    std::string const name(255, letter);
    std::memcpy(session.name, name.data(), name.size());
    session.session_no = session_no;
    session.sequence_no = sequence_no;
    EXPECT_EQ(hspex_acq_cont_set_session_info(context, &session), status_ok) << last_error();
    hspex_session_info_t read;
    // Filled with 'x' so that the name's NUL and both counters must come from the call. A getter
    // that left a field alone would fail the comparisons below instead of passing on leftover
    // zeros.
    std::memset(&read, 'x', sizeof read);
    EXPECT_EQ(hspex_acq_cont_get_session_info(context, &read), status_ok) << last_error();
    EXPECT_EQ(std::string(read.name), name);
    EXPECT_EQ(read.session_no, session_no);
    EXPECT_EQ(read.sequence_no, sequence_no);
}

}  // namespace

// Follows the handle numbers through frees and a change of context kind: 1 is freed and the next
// context gets 2, then 3, and the replaying context gets 4. A number used again would let an old
// handle reach a newer context.
TEST(AcquisitionContextFunctions, HandlesCountFromOneAndAreNeverGivenAgain) {
    // The exact numbers 1 to 4 hold only if nothing in the process has made a context before,
    // hence a process of its own.
    HSPEX_IN_FRESH_PROCESS({
        camera_setup setup("handles");
        int first = setup.context();
        EXPECT_EQ(first, 1);
        int const kept = first;
        EXPECT_EQ(hspex_acq_cont_free(&first), status_ok);
        EXPECT_EQ(first, 0);
        // The freed context's devices are free again for the next one.
        int second = setup.context();
        EXPECT_EQ(second, 2);
        for (int freed : {0, kept, 77}) {
            // Freeing 0, an already freed handle or an unknown one succeeds and still sets the
            // variable to 0. `freed` is a copy made by the loop, so `kept` remains 1 for the calls
            // below.
            EXPECT_EQ(hspex_acq_cont_free(&freed), status_ok);
            EXPECT_EQ(freed, 0);
            EXPECT_EQ(last_error(), ok);
        }
        for (auto const& [call, run] : calls_on(kept)) {
            // Context 2 is live here, so a call that resolved the old handle 1 to the current
            // context would return ok and be caught.
            EXPECT_EQ(run(), status_error) << call;
            EXPECT_EQ(last_error(), element_missing) << call;
        }
        EXPECT_EQ(hspex_acq_cont_free(&second), status_ok);
        int third = setup.context();
        EXPECT_EQ(third, 3);
        EXPECT_EQ(hspex_acq_cont_free(&third), status_ok);
        // Replaying contexts count in the same store.
        recorded_session session;
        int replaying = 0;
        EXPECT_EQ(hspex_acq_cont_create_from_session_file(session.handle, 1, &replaying), status_ok) << last_error();
        EXPECT_EQ(replaying, 4);
        EXPECT_EQ(hspex_acq_cont_free(&replaying), status_ok);
        EXPECT_EQ(hspex_acq_cont_free(nullptr), status_error);
        EXPECT_EQ(last_error(), "input 'io_pAcqCont' cannot be NULL in function: hspex_acq_cont_free");
    });
}

// Both contexts are made from the one calibration that `setup` holds, so they ask for the same
// devices. The first must stay alive until the refusal has been checked.
TEST(AcquisitionContextFunctions, ASecondLiveContextOverDevicesInUseIsRefused) {
    camera_setup setup("second");
    int first = setup.context();
    // -3 is a value that the calls do not write, which separates two kinds of failure: a refused
    // construction sets the output to 0, while an unknown calibration leaves it at -3.
    int second = -3;
    EXPECT_EQ(hspex_acq_cont_create_from_calib(setup.calibration, &second), status_error);
    EXPECT_EQ(second, 0);
    EXPECT_NE(last_error(), ok);
    int unknown_calibration = -3;
    EXPECT_EQ(hspex_acq_cont_create_from_calib(9999, &unknown_calibration), status_error);
    EXPECT_EQ(last_error(), element_missing);
    EXPECT_EQ(unknown_calibration, -3);
    // The refused create used no handle.
    int const used = first;
    // Freed before the next create, which would otherwise be refused for the same reason as the
    // second one.
    hspex_acq_cont_free(&first);
    int next = setup.context();
    // Compared with the first handle and not with a fixed number, because other tests in the same
    // process may have made contexts. Had the refused create taken a number, this would be used +
    // 2.
    EXPECT_EQ(next, used + 1);
    hspex_acq_cont_free(&next);
}

TEST(AcquisitionContextFunctions, ReadsItsPropertiesAndDevices) {
    camera_setup setup("devices");
    int context = setup.context();
    // The cameras boot for about a second after the context is made. Without this wait the online
    // state checked further down would depend on timing.
    ASSERT_TRUE(online(context));
    for (auto const& [call, run] : calls_on(context)) {
        // starts_with takes out both continuous_set and continuous_set_async; the other names are
        // matched whole.
        if (call == "capture_async" || call == "get_next_measurement" || call.starts_with("continuous_set") ||
            call == "comp_pixel_format_set_async" || call == "fps_set_async")
            continue;  // not of the plain getters and setters; their own tests
        // Replaces the last error with a marker text, so that reading 'ok' after the call shows
        // that this call stored it and not an earlier one.
        mark_last_error();
        EXPECT_EQ(run(), status_ok) << call << ": " << last_error();
        EXPECT_EQ(last_error(), ok) << call;
    }

    int count = 0;
    ASSERT_EQ(hspex_acq_cont_get_component_count(context, &count), status_ok);
    EXPECT_EQ(count, 3);
    hspex_component_info_t info;
    std::memset(&info, 'x', sizeof info);
    // Three devices give the valid indexes 0 to 2, so 3 is the first one past the end and -1 the
    // last one before the start.
    EXPECT_EQ(hspex_acq_cont_get_component_info(context, 3, &info), status_error);
    EXPECT_EQ(last_error(), not_in_list);
    EXPECT_EQ(hspex_acq_cont_get_component_info(context, -1, &info), status_error);
    EXPECT_EQ(last_error(), not_in_list);
    ASSERT_EQ(hspex_acq_cont_get_component_info(context, 1, &info), status_ok) << last_error();
    EXPECT_EQ(info.type, component_type_camera);
    // cam_b's display name has 300 characters; 255 of them are kept and the last byte of the field
    // holds the NUL.
    EXPECT_EQ(std::string(info.displayname), long_display_name.substr(0, 255));
    EXPECT_EQ(info.displayname[255], '\0');
    // The calibration gives cam_b no pixel format, so this is the one the device has without being
    // told.
    EXPECT_STREQ(info.pixelformat, "Mono8");
    EXPECT_EQ(info.userfield[255], '\0');
    // `info` is used again on purpose: it still holds the 255 characters of cam_b's name, which
    // the one-letter name "C" has to replace completely.
    ASSERT_EQ(hspex_acq_cont_get_component_info(context, 2, &info), status_ok) << last_error();
    EXPECT_STREQ(info.displayname, "C");
    EXPECT_EQ(std::string(info.pixelformat), long_pixel_format.substr(0, 255));
    // Checks the whole rest of the field and not just the first NUL, so that nothing of the longer
    // name stays behind the short one.
    for (std::size_t at = 1; at < 256; ++at) EXPECT_EQ(info.displayname[at], '\0') << at;

    // Starts as the opposite of the expected state, so that online can only come from the call.
    hspex_hardware_state_t state = hardware_state_offline;
    mark_last_error();
    EXPECT_EQ(hspex_acq_cont_get_state(context, &state), status_ok);
    EXPECT_EQ(state, hardware_state_online);
    EXPECT_EQ(last_error(), ok);
    hspex_operation_mode_t mode{};
    EXPECT_EQ(hspex_acq_cont_operation_mode_get(context, &mode), status_ok);
    EXPECT_EQ(mode, operation_mode_software);
    EXPECT_EQ(hspex_acq_cont_continuous_set(context, 1), status_error);
    EXPECT_EQ(last_error(), "Continuous property not available in software mode.");
    EXPECT_EQ(hspex_acq_cont_fps_get(context, nullptr), status_error);
    EXPECT_EQ(last_error(), "input 'o_pValue' cannot be NULL in function: hspex_acq_cont_fps_get");

    // 4000000000 is above INT_MAX (2147483647), so a session number passed through a signed 32-bit
    // integer on the way would show up.
    round_trip_session_info(context, 'n', 4000000000u, 17);
    // A name that fills the whole field without a NUL is read up to the field's end only.
    hspex_session_info_t session{}, read{};
    std::memset(session.name, 'f', sizeof session.name);
    EXPECT_EQ(hspex_acq_cont_set_session_info(context, &session), status_ok);
    EXPECT_EQ(hspex_acq_cont_get_session_info(context, &read), status_ok);
    // The field is filled to its last byte, yet one character fewer comes back: the getter keeps
    // that byte for the NUL.
    EXPECT_EQ(std::string(read.name), std::string(255, 'f'));
    hspex_acq_cont_free(&context);
}

TEST(AcquisitionContextFunctions, RefusesValuesOutsideTheirRangeBeforeAnythingChanges) {
    camera_setup setup("refusals");
    int context = setup.context();
    ASSERT_TRUE(online(context));
    // Known values, set through the same functions that are refused below or their synchronous
    // forms; the getters at the end must return them unchanged. The operation mode is not set
    // here, as the calibration starts in Software.
    ASSERT_EQ(hspex_acq_cont_fps_set(context, 4), status_ok) << last_error();
    ASSERT_EQ(hspex_acq_cont_integration_time_set(context, 20), status_ok) << last_error();
    ASSERT_EQ(hspex_acq_cont_average_set(context, 2), status_ok) << last_error();
    ASSERT_EQ(hspex_acq_cont_auto_exp_comp_set(context, 1.5), status_ok) << last_error();
    ASSERT_EQ(hspex_acq_cont_queue_size_set(context, 3), status_ok) << last_error();
    ASSERT_EQ(hspex_comp_gain_set(context, 0, 2), status_ok) << last_error();
    ASSERT_EQ(hspex_comp_integration_time_factor_set(context, 0, 2), status_ok) << last_error();

    // NaN compares false with every bound, so a check of the form "below the minimum or above the
    // maximum" lets it pass. It needs a test of its own, which is why it is tried next to the
    // infinities.
    double const nan = std::numeric_limits<double>::quiet_NaN();
    double const inf = std::numeric_limits<double>::infinity();
    // `function` must be the exact name of the C function: the expected text is built from it, and
    // its "_async" ending decides whether the async-call variable is checked.
    struct refusal {
        std::string function;
        std::function<int(int*)> run;  // the async-call variable, for the asynchronous setters
    };
    // The closures refer to this test's locals, so the list must not outlive them. 257 and 258 are
    // 0x101 and 0x102: cut down to one byte they would become 1 and 2, so the range has to be
    // checked before any narrowing.
    std::vector<refusal> const refusals{
        {"hspex_acq_cont_fps_set", [&](int*) { return hspex_acq_cont_fps_set(context, nan); }},
        {"hspex_acq_cont_fps_set_async", [&](int* a) { return hspex_acq_cont_fps_set_async(context, a, inf); }},
        {"hspex_acq_cont_integration_time_set",
         [&](int*) { return hspex_acq_cont_integration_time_set(context, -inf); }},
        {"hspex_acq_cont_integration_time_set_async",
         [&](int* a) { return hspex_acq_cont_integration_time_set_async(context, a, nan); }},
        {"hspex_acq_cont_average_set", [&](int*) { return hspex_acq_cont_average_set(context, -1); }},
        {"hspex_acq_cont_average_set_async",
         [&](int* a) { return hspex_acq_cont_average_set_async(context, a, INT_MIN); }},
        {"hspex_acq_cont_auto_exp_comp_set", [&](int*) { return hspex_acq_cont_auto_exp_comp_set(context, nan); }},
        {"hspex_acq_cont_auto_exp_comp_set_async",
         [&](int* a) { return hspex_acq_cont_auto_exp_comp_set_async(context, a, inf); }},
        {"hspex_acq_cont_queue_size_set", [&](int*) { return hspex_acq_cont_queue_size_set(context, -1); }},
        {"hspex_acq_cont_operation_mode_set",
         [&](int*) { return hspex_acq_cont_operation_mode_set(context, static_cast<hspex_operation_mode_t>(0)); }},
        {"hspex_acq_cont_operation_mode_set",
         [&](int*) { return hspex_acq_cont_operation_mode_set(context, static_cast<hspex_operation_mode_t>(5)); }},
        {"hspex_acq_cont_operation_mode_set",
         [&](int*) { return hspex_acq_cont_operation_mode_set(context, static_cast<hspex_operation_mode_t>(257)); }},
        {"hspex_acq_cont_operation_mode_set_async",
         [&](int* a) { return hspex_acq_cont_operation_mode_set_async(context, a, 258); }},
        {"hspex_acq_cont_operation_mode_set_async",
         [&](int* a) { return hspex_acq_cont_operation_mode_set_async(context, a, -1); }},
        {"hspex_comp_gain_set", [&](int*) { return hspex_comp_gain_set(context, 0, nan); }},
        {"hspex_comp_gain_set_async", [&](int* a) { return hspex_comp_gain_set_async(context, 0, a, inf); }},
        {"hspex_comp_integration_time_factor_set",
         [&](int*) { return hspex_comp_integration_time_factor_set(context, 0, inf); }},
        {"hspex_comp_integration_time_factor_set_async",
         [&](int* a) { return hspex_comp_integration_time_factor_set_async(context, 0, a, nan); }},
    };
    for (auto const& [function, run] : refusals) {
        // Set anew for each case, so that the 0 expected from an asynchronous setter was written
        // by that very call. The synchronous cases ignore the pointer.
        int async_call = -3;
        EXPECT_EQ(run(&async_call), status_error) << function;
        EXPECT_EQ(last_error(), "input 'i_value' is out of range in function: " + function);
        if (function.ends_with("_async")) {
            EXPECT_EQ(async_call, 0) << function;
        }
    }

    double d = 0;
    int i = 0;
    hspex_operation_mode_t mode{};
    // The reads come after the whole list, so a change made by any of the refused calls shows.
    // Exact comparison works because 4, 20, 1.5 and 2 have exact binary forms.
    EXPECT_EQ(hspex_acq_cont_fps_get(context, &d), status_ok);
    EXPECT_EQ(d, 4);
    EXPECT_EQ(hspex_acq_cont_integration_time_get(context, &d), status_ok);
    EXPECT_EQ(d, 20);
    EXPECT_EQ(hspex_acq_cont_average_get(context, &i), status_ok);
    EXPECT_EQ(i, 2);
    EXPECT_EQ(hspex_acq_cont_auto_exp_comp_get(context, &d), status_ok);
    EXPECT_EQ(d, 1.5);
    EXPECT_EQ(hspex_acq_cont_queue_size_get(context, &i), status_ok);
    EXPECT_EQ(i, 3);
    EXPECT_EQ(hspex_acq_cont_operation_mode_get(context, &mode), status_ok);
    EXPECT_EQ(mode, operation_mode_software);
    EXPECT_EQ(hspex_comp_gain_get(context, 0, &d), status_ok);
    EXPECT_EQ(d, 2);
    EXPECT_EQ(hspex_comp_integration_time_factor_get(context, 0, &d), status_ok);
    EXPECT_EQ(d, 2);

    // 0 empties the queue and is taken; a limit beyond INT_MAX reads as INT_MAX.
    EXPECT_EQ(hspex_acq_cont_queue_size_set(context, 0), status_ok);
    EXPECT_EQ(hspex_acq_cont_queue_size_get(context, &i), status_ok);
    EXPECT_EQ(i, 0);
    // Goes past the C interface to the context itself, since the C getter's int cannot express
    // such a limit. The cast comes before the addition, as INT_MAX + 10 would overflow an int.
    vexlar::sdk::vault_get(vexlar::sdk::_acqContVault, context)
        ->set_measurement_queue_size(static_cast<std::size_t>(INT_MAX) + 10);
    EXPECT_EQ(hspex_acq_cont_queue_size_get(context, &i), status_ok);
    EXPECT_EQ(i, INT_MAX);
    hspex_acq_cont_free(&context);
}

TEST(AcquisitionContextFunctions, ASetterSupersededBeforeTheCamerasTookItAnswersOverwritten) {
    camera_setup setup("race");
    int context = setup.context();
    // There is no wait for the cameras to come online here, because the race needs them still
    // booting: the first call is then still pending when the devices already hold 5, and the
    // second call with 7 supersedes it.
    auto const outcome =
        race([&] { return hspex_acq_cont_fps_set(context, 5); }, [&] { return devices_asked_for_fps(context, 5); },
             [&] { return hspex_acq_cont_fps_set(context, 7); });
    EXPECT_EQ(outcome.earlier, status_overwritten);
    EXPECT_EQ(outcome.earlier_error, "Call overwritten by another call (race condition detected).");
    EXPECT_EQ(outcome.later, status_ok);
    double fps = 0;
    EXPECT_EQ(hspex_acq_cont_fps_get(context, &fps), status_ok);
    // The rate of the later call stands; the overwritten call does not bring its 5 back.
    EXPECT_EQ(fps, 7);
    hspex_acq_cont_free(&context);
}

TEST(AcquisitionContextFunctions, AFrameRateTheCamerasRefuseLeavesTheRateAsItWas) {
    camera_setup setup("refused_rate");
    int context = setup.context();
    // Unlike in the race above, the cameras must have booted, so that the refusal is their answer
    // to the rate.
    ASSERT_TRUE(online(context));
    ASSERT_EQ(hspex_acq_cont_fps_set(context, 4), status_ok) << last_error();
    // A finite number, in contrast to the NaN and infinity that are refused as out of range.
    EXPECT_EQ(hspex_acq_cont_fps_set(context, 1e6), status_error);
    double fps = 0;
    EXPECT_EQ(hspex_acq_cont_fps_get(context, &fps), status_ok);
    EXPECT_EQ(fps, 4);
    // A refused rate must not block the setter: the next valid one is taken and read back.
    ASSERT_EQ(hspex_acq_cont_fps_set(context, 5), status_ok) << last_error();
    EXPECT_EQ(hspex_acq_cont_fps_get(context, &fps), status_ok);
    EXPECT_EQ(fps, 5);
    hspex_acq_cont_free(&context);
}

TEST(AcquisitionContextFunctions, TheNewTextsReadInGerman) {
    // The German locale is set in a process of its own, so that it cannot reach the texts that
    // other tests compare in English.
    HSPEX_IN_FRESH_PROCESS({
        camera_setup setup("german");
        int context = setup.context();
        ASSERT_EQ(hspex_set_last_error_locale("de_DE"), status_ok);
        auto german = [] { return std::wstring(hspex_get_last_error_msg_localized()); };
        EXPECT_EQ(hspex_acq_cont_fps_set(context, std::nan("")), status_error);
        EXPECT_EQ(german(),
                  L"Eingabe 'i_value' liegt außerhalb des gültigen Bereichs in Funktion: hspex_acq_cont_fps_set");
        int mesu = 0;
        EXPECT_EQ(hspex_acq_cont_get_next_measurement(context, &mesu, 0), status_no_measurement);
        EXPECT_EQ(german(), L"Keine Messung verfügbar.");
        auto const outcome = race([&] { return hspex_comp_gain_set(context, 0, 2); },
                                  [&] {
                                      // The getter tells when the earlier call has arrived:
                                      // component 0 starts with gain 1 from the calibration, so
                                      // reading 2 means that its value is in place while the call
                                      // itself is still waiting.
                                      double gain = 0;
                                      return hspex_comp_gain_get(context, 0, &gain) == status_ok && gain == 2;
                                  },
                                  [&] { return hspex_comp_gain_set(context, 0, 3); });
        EXPECT_EQ(outcome.earlier, status_overwritten);
        EXPECT_EQ(outcome.earlier_error_localized,
                  L"Aufruf von einem anderen Aufruf überschrieben (Wettlaufsituation erkannt).");
        hspex_acq_cont_free(&context);
    });
}

TEST(AcquisitionContextFunctions, AContextFreedWhileCallsWorkOnItLivesUntilTheyEnd) {
    camera_setup setup("freed_while_used");
    int context = setup.context();
    // Each is written by one thread and read only after that thread has been joined, so no lock is
    // needed.
    int waited = 0, set = 0;
    // The queue stays empty for the whole wait; the cameras take the frame rate once they have booted.
    std::thread waiting([&, handle = context] {
        int mesu = 0;
        waited = hspex_acq_cont_get_next_measurement(handle, &mesu, 700);
    });
    // `handle = context` copies the number before the thread starts. A reference would not do,
    // because the free below sets `context` to 0 while the threads may still read it.
    std::thread setting([&, handle = context] { set = hspex_acq_cont_fps_set(handle, 3); });
    // Both calls hold their share of the context: the store's, theirs and the one looked at here.
    ASSERT_TRUE(
        eventually([&] { return vexlar::sdk::vault_get(vexlar::sdk::_acqContVault, context).use_count() >= 4; }));
    auto const before = std::chrono::steady_clock::now();
    // Keeps the number for the lookup after the free, which clears `context`.
    int const freed = context;
    EXPECT_EQ(hspex_acq_cont_free(&context), status_ok);
    // The limit lies below both the 700 ms wait and the boot time of about a second, so that a
    // free that waited for the running calls to finish would be noticed.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);  // the context goes with the last call
    double fps = 0;
    // The handle is gone from the store at once, even though the two running calls still hold the
    // object behind it.
    EXPECT_EQ(hspex_acq_cont_fps_get(freed, &fps), status_error);
    EXPECT_EQ(last_error(), element_missing);
    waiting.join();
    setting.join();
    // Both calls end as they would have without the free: the wait runs out with no measurement,
    // and the frame rate is taken.
    EXPECT_EQ(waited, status_no_measurement);
    EXPECT_EQ(set, status_ok);
}

TEST(AcquisitionContextFunctions, AReplayingContextHasNoDevicesAndKeepsItsSessionCounters) {
    int untouched = -3;
    // An unknown session file is refused before the output is touched, unlike the failed
    // construction below, which leaves 0 in `live`.
    EXPECT_EQ(hspex_acq_cont_create_from_session_file(9999, 1, &untouched), status_error);
    EXPECT_EQ(last_error(), element_missing);
    EXPECT_EQ(untouched, -3);
    recorded_session session;
    // A live context over the file's calibration, which has no camera: the refused construction stores nothing.
    int live = -3;
    EXPECT_EQ(hspex_acq_cont_create_from_session_file(session.handle, 0, &live), status_error);
    EXPECT_NE(last_error(), "Last function returned 'ok'.");
    EXPECT_EQ(live, 0);
    // Any of these nonzero values selects replay, not just 1; 0 asked for a live context above.
    for (int const simulate : {1, 7, -1}) {
        int context = 0;
        ASSERT_EQ(hspex_acq_cont_create_from_session_file(session.handle, simulate, &context), status_ok)
            << simulate << ": " << last_error();
        // Starts at -3 because the expected count is 0, which an untouched zero would imitate.
        int count = -3;
        EXPECT_EQ(hspex_acq_cont_get_component_count(context, &count), status_ok);
        EXPECT_EQ(count, 0) << simulate;
        hspex_component_info_t info{};
        // With no devices even index 0 is past the end. The text differs from the one that a live
        // context gives for a bad index.
        EXPECT_EQ(hspex_acq_cont_get_component_info(context, 0, &info), status_error);
        EXPECT_EQ(last_error(), "Device node does not exist") << simulate;
        // Each pass has a new context, so the name and counters read back cannot be left over from
        // the pass before.
        round_trip_session_info(context, 'r', 12, 345);
        hspex_acq_cont_free(&context);
    }
}
