// Application callbacks reached from the threads on which a camera SDK hands its frames to the driver, calling
// back into the library while the driver stops that delivery: a rate change, which the Vimba driver carries out
// by stopping and restarting the camera, and the free of the context that holds the camera.
#include "acquisition_setup.hpp"
#include "baumer_camera.hpp"
#include "callback_kinds.hpp"

#include "vexlar/common/event_queue.hpp"
#include "vexlar/mods/vimba/vimba_link_timing.hpp"
#include "vexlar/mods/vimba_sdk/sim_world.hpp"

#include "hspex_test/device_element.hpp"
#include "hspex_test/watchdog.hpp"

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

using namespace acquisition_test;
using namespace vexlar;

namespace {

namespace vimba_sim = mods::vimba::sim;
namespace baumer_sim = mods::baumer::sim;

// A camera of one SDK stand-in, the primary device of its calibration.
struct camera_kind {
    char const* name;
    std::string id;
    std::string device;
    // What the driver logs for every frame on each thread it handles frames on: the SDK's frame thread first.
    std::vector<std::pair<char const*, std::string>> frame_messages;
    std::string stop_message;               // what the driver's worker logs as it stops the camera's delivery
    std::function<void()> only_the_camera;  // the stand-in's world reset to hold it alone
    std::function<void()> reset_world;
};

camera_kind const vimba{
    "Vimba",
    "vcam",
    hspex_test::device_element(
        {{"plugin", "Vimba"}, {"displayName", "vcam"}, {"id", "vcam"}, {"primary", "yes"}},
        {{"model", "1800 U-2050m"}, {"init_integrationTime", "10"}},
        {{"flipX", "false"}, {"flipY", "false"}, {"color", "false"}, {"gain", "1"}, {"integrationTimeFact", "1"}},
        {{"sensor_type", "IMX264"}}, "raw")
        .xml(),
    {{"the SDK's frame thread", "vcam called with ID "}},
    "vcam run StopContinuousImageAcquisition",
    [] {
        vimba_sim::world::instance().reset();
        vimba_sim::camera camera;
        camera.id = "C1";
        camera.model = "1800 U-2050m";
        camera.height = 120;
        vimba_sim::world::instance().add_camera(camera);
    },
    [] { vimba_sim::world::instance().reset(); }};

camera_kind const baumer{
    "Baumer",
    "bcam",
    sdk_test::baumer_device("bcam"),
    {{"the SDK's frame thread", "Baumer2DeviceLink: New 'new buffer event' received"}, {"a frame job", "bcam ID: "}},
    "bcam updateParams -> stop device acquisition",
    sdk_test::only_the_baumer_camera,
    [] { baumer_sim::world::instance().reset(); }};

camera_kind const simulated{"SimCam",
                            "scam",
                            R"(<device plugin="SimCam" displayName="scam" id="scam" primary="yes" link="required">)"
                            R"(<property id="model" value="sim"/><node gain="1" integrationTimeFact="1"/></device>)",
                            {{"the camera's frame thread", "SimCam FPS: "}},
                            "",  // its frame thread stops by itself
                            [] {},
                            [] {}};

// The calibration folder of one camera, whose Internal mode runs it on its own clock.
class clocked_camera {
public:
    explicit clocked_camera(camera_kind const& kind) {
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "init.xml", std::ios::binary)
            << R"(<configuration><product plugin="SIMPRODUCT" displayName="S"><property id="serialNumber" value="1"/></product>)"
            << kind.device
            << R"(<operation><mode name="Software"><capability>ACQUISITION_CAPTURE</capability></mode>)"
               R"(<mode name="Internal"><capability>ACQUISITION_CONTINUOUS</capability><script>)"
               R"(<acquisition_setTriggerMode deviceID=")"
            << kind.id
            << R"(" value="InternalClock"/><acquisition_setFPS value="20"/></script></mode>)"
               R"(<start mode="Software"/></operation></configuration>)";
    }
    ~clocked_camera() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }

    std::filesystem::path const folder = std::filesystem::temp_directory_path() / "hspex_frame_thread_reentry";
};

// C callbacks carry no user data: the case being run and what its callback did are kept here.
struct frame_thread_case {
    std::string frame_message;
    std::atomic<int> calibration{0};
    std::atomic<int> context{0};
    int (*inner)() = nullptr;
    std::atomic<bool> armed{false};
    std::promise<int> inner_status;
};
frame_thread_case frame_run;

// The first frame's message (or event) after arming makes the inner call; later ones pass.
void on_message(std::string const& message) {
    if ((message.empty() || message.starts_with(frame_run.frame_message)) && frame_run.armed.exchange(false))
        frame_run.inner_status.set_value(frame_run.inner());
}

int change_the_rate() { return hspex_acq_cont_fps_set(frame_run.context, 10.0); }
// The calibration holds the devices it built: its free, after the context's, ends the camera's driver.
int free_context_and_calibration() {
    int context = frame_run.context;
    int calibration = frame_run.calibration;
    int const freed = hspex_acq_cont_free(&context);
    return freed == status_ok ? hspex_calib_free(&calibration) : freed;
}

struct inner_call {
    char const* name;
    int (*call)();
    bool frees;
};

inner_call const inner_calls[] = {
    {"a rate change", change_the_rate, false},
    {"the free of the context and its calibration", free_context_and_calibration, true},
};

// A context of the clocked camera in continuous acquisition whose first message after arming that starts with
// `message` makes `inner`'s call from a callback of `kind`; `outer`, on this thread, makes the driver log it. The
// call returns within the watchdog, and the context is freed after it unless the call freed it.
void call_back_on(clocked_camera const& setup, std::string const& message, sdk_test::callback_kind kind,
                  inner_call const& inner, std::function<void(int context)> const& outer) {
    frame_run.frame_message = message;
    int calibration = 0;
    ASSERT_EQ(hspex_calib_create_from_path(setup.folder.c_str(), &calibration), status_ok) << last_error();
    int context = 0;
    ASSERT_EQ(hspex_acq_cont_create_from_calib(calibration, &context), status_ok) << last_error();
    frame_run.calibration = calibration;
    frame_run.context = context;
    ASSERT_TRUE(online(context));
    // Once the start script has run: its mode would overwrite the one set here.
    ASSERT_TRUE(eventually([&] {
        int ready = 0;
        return hspex_acq_cont_ready_get(context, &ready) == status_ok && ready != 0;
    }));
    // The Baumer driver asks again on its own for settings it is applying, which answers a set still pending as
    // overwritten: the mode is then read back.
    int const mode_set = hspex_acq_cont_operation_mode_set(context, operation_mode_internal);
    ASSERT_TRUE(mode_set == status_ok || mode_set == status_overwritten) << last_error();
    ASSERT_TRUE(eventually([&] {
        hspex_operation_mode_t mode = operation_mode_software;
        return hspex_acq_cont_operation_mode_get(context, &mode) == status_ok && mode == operation_mode_internal;
    }));
    ASSERT_EQ(hspex_acq_cont_continuous_set(context, 1), status_ok) << last_error();

    frame_run.inner = inner.call;
    frame_run.inner_status = std::promise<int>();
    auto inner_status = frame_run.inner_status.get_future();
    int const registration = sdk_test::register_calling(kind, on_message);
    ASSERT_GE(registration, 0);
    frame_run.armed = true;
    outer(context);

    int const status = hspex_test::within_watchdog<int>([&] { return inner_status.get(); });
    EXPECT_EQ(status, status_ok) << last_error();
    EXPECT_TRUE(sdk_test::reset_callbacks(registration));

    hspex_hardware_state_t hardware = hardware_state_offline;
    if (inner.frees)
        EXPECT_EQ(hspex_acq_cont_get_state(context, &hardware), status_error);
    else
        EXPECT_EQ(hspex_test::within_watchdog<int>([&] { return free_context_and_calibration(); }), status_ok);
}

// Sets the link timing of the Vimba driver short for the life of the test.
class FrameThreadReentry : public ::testing::Test {
protected:
    void SetUp() override {
        mods::vimba::link_timing() = {std::chrono::milliseconds(20), std::chrono::milliseconds(10), 10,
                                      std::chrono::milliseconds(1), std::chrono::milliseconds(1000)};
    }
    void TearDown() override { mods::vimba::link_timing() = saved_timing; }

private:
    mods::vimba::VimbaLinkTiming const saved_timing = mods::vimba::link_timing();
};

}  // namespace

TEST_F(FrameThreadReentry, EveryKindOfCallbackOnAFrameOfALiveCameraCallsBackWhileTheDriverStopsIt) {
    for (camera_kind const* camera : {&vimba, &baumer, &simulated}) {
        camera->only_the_camera();
        clocked_camera const setup(*camera);
        for (auto const& [thread, message] : camera->frame_messages) {
            for (sdk_test::callback_kind const kind : sdk_test::every_callback_kind) {
                for (inner_call const& inner : inner_calls) {
                    SCOPED_TRACE(std::string(camera->name) + ", " + sdk_test::name_of(kind) + " callback on " + thread +
                                 " making " + inner.name);
                    call_back_on(setup, message, kind, inner, [&](int) {
                        if (kind == sdk_test::callback_kind::event)
                            get_event_queue().raise<common::dropped_frame_event>(camera->id, 1);
                    });
                    if (HasFatalFailure()) return;
                }
            }
        }
        camera->reset_world();
    }
}

// The driver's worker carries out the setters, and its destruction joins it: a call from a log callback there, as it
// stops the camera for the end of the continuous acquisition, is made elsewhere. Events come on a thread of their
// own, never on the worker.
TEST_F(FrameThreadReentry, EveryKindOfLogCallbackOnTheDriversWorkerCallsBackWhileItStopsTheCamera) {
    for (camera_kind const* camera : {&vimba, &baumer}) {
        camera->only_the_camera();
        clocked_camera const setup(*camera);
        for (sdk_test::callback_kind const kind : sdk_test::every_callback_kind) {
            if (kind == sdk_test::callback_kind::event) continue;
            for (inner_call const& inner : inner_calls) {
                SCOPED_TRACE(std::string(camera->name) + ", " + sdk_test::name_of(kind) + " callback making " +
                             inner.name);
                call_back_on(setup, camera->stop_message, kind, inner, [](int context) {
                    EXPECT_EQ(
                        hspex_test::within_watchdog<int>([&] { return hspex_acq_cont_continuous_set(context, 0); }),
                        status_ok);
                });
                if (HasFatalFailure()) return;
            }
        }
        camera->reset_world();
    }
}
