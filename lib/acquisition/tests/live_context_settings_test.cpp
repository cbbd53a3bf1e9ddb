/*
 * Drives the setters and getters of a live acquisition context and checks what reaches the
 * devices, what the state reads afterwards and how the returned future ends. A setter for a device
 * property passes its value on to the devices concerned, and the future ends once they have
 * answered, a newer change has overwritten it or the context is gone. Probe devices record their
 * calls in a journal and can be told to answer, hold, fail or throw, which makes these endings
 * repeatable. The journals are cleared before the calls under test, as startup calls would
 * otherwise mix in. The last test runs the same interface on the simulated camera.
 */
#include "live_acquisition_context_impl.hpp"
#include "probe_devices.hpp"

#include "vexlar/acquisition/acquisition_context.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/mods/simcam/simcam.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "hspex_test/process_threads.hpp"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vexlar::acquisition {
namespace {

using namespace std::chrono_literals;
using test::answer;
using test::device;
using test::eventually;
using test::message_of;
using test::probe;
using update_status = common::relayed_types::update_status;
namespace mode = data::OperatingMode;

// A live context over a probe camera "cam" (primary) and a probe sensor "sensor" that has entered `start`.
struct probed_context {
    // Registers the probes before the context is built from the calibration. Internal is listed
    // with one capability and no script, so a change into it waits for no command. With "Software"
    // as start, the mode entered has no element of its own.
    explicit probed_context(std::string const& start = "Internal")
        : context((test::register_probes(),
                   test::calibration_with(test::probe_setup(),
                                          R"(<start mode=")" + start +
                                              R"("/><mode name="Internal">)"
                                              R"(<capability>ACQUISITION_CAPTURE</capability></mode>)"))) {
        EXPECT_TRUE(eventually([&] { return context.get_isReady(); }));
        // Forgetting comes after the wait for readiness; done earlier, calls from the startup
        // could still land in the journals and break the exact comparisons in the tests.
        cam().forget();
        sensor().forget();
    }

    // The index follows the order of the devices in the calibration: the camera is 0 and the
    // sensor is 1.
    test::answering& cam() { return probe(context.get_device(0)); }
    test::answering& sensor() { return probe(context.get_device(1)); }

    AcquisitionContext context;
};

TEST(LiveContextSettings, TheFrameRateIsClampedAndSetsTheAutoExposureLimit) {
    test::register_probes();
    // Uses the private part directly, because the test reads the pending flag and the auto
    // exposure limit from the state.
    AcquisitionContext::pimpl made(test::calibration_with(test::probe_setup()), false);
    ASSERT_TRUE(eventually([&] { return made.ready.load(); }));
    EXPECT_EQ(made.set_fps(0).get(), update_status::done);
    // Takes a new accessor at each use and drops it at the end of the statement, so no accessor is
    // held while a setter runs and each check reads the current value.
    auto const state = [&] { return made.state->get_accessor(); };
    EXPECT_EQ(state()->fps.value.value, 0.01);
    EXPECT_EQ(state()->auto_exp_max_time.value, 500.0);
    // The devices get the clamped value, not the 0 that was asked for. The journal writes doubles
    // with six decimals, so 0.01 shows as 0.010000, and the exact list also proves that the rate
    // was sent once.
    for (auto const* id : {"cam", "sensor"})
        EXPECT_EQ(probe(made.devices.get(id).device.get()).calls_of("set_FPS"),
                  std::vector<std::string>{"set_FPS 0.010000"})
            << id;
    EXPECT_EQ(made.set_fps(30).get(), update_status::done);
    EXPECT_DOUBLE_EQ(state()->auto_exp_max_time.value, 30.0);
    // Not a number is refused before anything changes.
    EXPECT_THROW(made.set_fps(std::numeric_limits<double>::quiet_NaN()), common::exception_invalid_value);
    // The refusal was thrown by the call itself, without a future. The old rate must still stand
    // and nothing may be left pending, or later reads would report a change that does not exist.
    EXPECT_EQ(state()->fps.value.value, 30.0);
    EXPECT_FALSE(state()->fps.pending);
}

TEST(LiveContextSettings, ANewerChangeOverwritesTheOneTheDevicesStillHold) {
    hspex_test::scoped_capture capture;
    probed_context live;
    live.cam().answer_with(answer::held);
    auto const first = live.context.set_fps(5);
    // Makes sure the first change has reached the camera before the second starts; otherwise the
    // test would not cover an overwrite of a change already under way.
    ASSERT_TRUE(live.cam().wait_held(1));
    auto const second = live.context.set_fps(6);
    // The first change ends as soon as the second is made, although the camera still holds its
    // call.
    ASSERT_TRUE(test::ready_now(first));
    EXPECT_EQ(first.get(), update_status::overwritten);
    // Overwriting does not take the first call back from the camera: it holds both calls now, and
    // the second change has to wait for its own answer.
    ASSERT_TRUE(live.cam().wait_held(2));
    EXPECT_FALSE(test::ready_now(second));
    live.cam().release();
    EXPECT_EQ(second.get(), update_status::done);
    EXPECT_EQ(live.context.get_fps(), 6.0);
    // The late answer to the first change finds it already overwritten and is only logged. That
    // may happen on another thread after the second change has ended, hence the polling; the count
    // of 1 shows that the second was not affected.
    EXPECT_TRUE(eventually([&] {
        auto const texts = capture.texts();
        return std::ranges::count(texts, "async call failed, overwritten somewhere else") == 1;
    }));
}

TEST(LiveContextSettings, CameraSettingsSkipADeviceThatIsNoCamera) {
    struct row {
        char const* name;
        std::function<AcquisitionContext::update_future(AcquisitionContext&)> change;
        std::vector<std::string> cam;
        std::vector<std::string> sensor;
    };
    // The journals are compared whole, so an extra call or another order fails as well. Frame
    // rate, continuous and abort go to both devices, integration time and binning to the camera
    // alone. Starting continuous asks for the next trigger id before it sets the run flag.
    std::vector<row> const rows = {
        {"fps", [](auto& context) { return context.set_fps(2); }, {"set_FPS 2.000000"}, {"set_FPS 2.000000"}},
        {"integration",
         [](auto& context) { return context.set_integration_time(4); },
         {"set_IntegrationTime 4.000000"},
         {}},
        {"binning", [](auto& context) { return context.set_binning(true); }, {"set_binning 1"}, {}},
        {"continuous",
         [](auto& context) { return context.continuous(true); },
         {"get_NextTriggerID", "set_Run 1"},
         {"get_NextTriggerID", "set_Run 1"}},
        {"abort", [](auto& context) { return context.abort(); }, {"set_Run 0"}, {"set_Run 0"}},
    };
    // One context serves all rows, so their order matters: abort comes after continuous, which
    // gives the check of get_running() at the end something to prove. Internal is needed because
    // Software refuses continuous.
    probed_context live;
    for (auto const& [name, change, cam, sensor] : rows) {
        live.cam().forget();
        live.sensor().forget();
        EXPECT_EQ(change(live.context).get(), update_status::done) << name;
        EXPECT_EQ(live.cam().journal(), cam) << name;
        EXPECT_EQ(live.sensor().journal(), sensor) << name;
    }
    EXPECT_TRUE(live.context.get_running() == false);
}

TEST(LiveContextSettings, ADeviceErrorFailsTheChangeOnceEveryDeviceHasAnswered) {
    probed_context live;
    // The camera fails at once while the sensor holds its answer, so the change already has an
    // error but is not complete.
    live.cam().answer_with(answer::failed);
    live.sensor().answer_with(answer::held);
    auto const change = live.context.set_fps(2);
    ASSERT_TRUE(live.sensor().wait_held(1));
    std::this_thread::sleep_for(50ms);  // sleep: quiet period: the held change does not end by itself
    // Ending now would report the error while a device is still busy with the change.
    EXPECT_FALSE(test::ready_now(change));
    live.sensor().release();
    try {
        change.get();
        ADD_FAILURE() << "the device's error was not reported";
    } catch (common::exception_vector const& errors) {
        // Only the camera's error is in the vector; the sensor's good answer adds no entry.
        ASSERT_EQ(errors.exceptions.size(), 1u);
        try {
            std::rethrow_exception(errors.exceptions.front());
        } catch (std::runtime_error const& error) {
            // The text names the device and the call with its value, which shows that the device's
            // own error comes through unchanged.
            EXPECT_STREQ(error.what(), "cam refused set_FPS 2.000000");
        }
    }
}

TEST(LiveContextSettings, AValueTheCameraRefusesReadsBackAsItWas) {
    using context = AcquisitionContext::pimpl;
    // Pairs a setter with the state property it changes, both as member pointers, so that the same
    // steps run for the frame rate and the integration time.
    struct row {
        char const* name;
        AcquisitionContext::update_future (context::*change)(double);
        common::relayed<common::clampy<double>> AcquisitionState::*property;
    };
    std::vector<row> const rows = {
        {"fps", &context::set_fps, &AcquisitionState::fps},
        {"integration", &context::set_integration_time, &AcquisitionState::integration_time},
    };
    test::register_probes();
    for (auto const& [name, change, property] : rows) {
        // A new context for each row, so that no value or answer mode is carried over from the row
        // before.
        context made(test::calibration_with(test::probe_setup()), false);
        ASSERT_TRUE(eventually([&] { return made.ready.load(); })) << name;
        auto const state = [&] { return made.state->get_accessor(); };
        auto& cam = probe(made.devices.get("cam").device.get());
        // Sets a known good value first: 4 is accepted, 8 is refused and must read back as 4, and
        // 5 is accepted again.
        EXPECT_EQ((made.*change)(4).get(), update_status::done) << name;
        // Kept from after the accepted change. A refused frame rate must restore this derived
        // limit along with the rate, or the two would no longer match.
        auto const limit = state()->auto_exp_max_time.value;
        cam.answer_with(answer::failed);
        EXPECT_THROW((made.*change)(8).get(), common::exception_vector) << name;
        EXPECT_EQ(((*state()).*property).value.value, 4.0) << name;
        EXPECT_FALSE(((*state()).*property).pending) << name;
        EXPECT_EQ(state()->auto_exp_max_time.value, limit) << name;  // the frame rate sets it
        // The refusal must not leave the property stuck, so a further change has to go through as
        // usual.
        cam.answer_with(answer::done);
        EXPECT_EQ((made.*change)(5).get(), update_status::done) << name;
        EXPECT_EQ(((*state()).*property).value.value, 5.0) << name;
    }
}

TEST(LiveContextSettings, ADeviceThatThrowsFailsTheChangeAtOnce) {
    hspex_test::scoped_capture capture;
    probed_context live;
    // The sensor throws from the call itself instead of answering with an error, which takes
    // another path than a failed answer.
    live.sensor().answer_with(answer::thrown);
    auto const change = live.context.set_integration_time(3);
    EXPECT_EQ(change.get(), update_status::done);  // the sensor is no camera
    auto const failing = live.context.set_fps(3);
    // The bounded wait turns a change that never ends into a failed check rather than a test that
    // hangs in get().
    ASSERT_EQ(failing.wait_for(1s), std::future_status::ready);
    // The device's exception arrives directly here, whereas an error given as an answer arrives
    // inside an exception_vector.
    EXPECT_THROW(failing.get(), std::runtime_error);
    auto const texts = capture.texts();
    EXPECT_NE(std::ranges::find(texts, "Unhandled exception in 'async_on_all'."), texts.end());
}

TEST(LiveContextSettings, SoftwareOnlySettingsEndAtOnce) {
    hspex_test::scoped_capture capture;
    probed_context live;
    auto const averaging = live.context.set_average(4);
    // No device has to answer for this setting, so the future must be ready when the call returns.
    // Polling would hide a detour over another thread.
    ASSERT_TRUE(test::ready_now(averaging));
    EXPECT_EQ(averaging.get(), update_status::done);
    EXPECT_EQ(live.context.get_average(), 4u);
    auto const texts = capture.texts();
    EXPECT_NE(std::ranges::find(texts, "averaging changed to: 4"), texts.end());
    // Runs both ways, so at least one of the two calls changes the value whatever it was before.
    for (bool const on : {true, false}) {
        auto const exposure = live.context.set_auto_exp(on);
        ASSERT_TRUE(test::ready_now(exposure));
        EXPECT_EQ(exposure.get(), update_status::done);
        EXPECT_EQ(live.context.get_auto_exp(), on);
    }
    EXPECT_TRUE(live.cam().journal().empty());
}

TEST(LiveContextSettings, ContinuousIsRefusedInSoftwareModeWithoutTouchingAnything) {
    probed_context live("Software");
    // The refusal comes through the future, which is ready at once; the call itself does not
    // throw, unlike set_fps with a value that is not a number.
    auto const refused = live.context.continuous(true);
    ASSERT_TRUE(test::ready_now(refused));
    EXPECT_EQ(message_of([&] { refused.get(); }), "Continuous property not available in software mode.");
    // This is the second get() on the same future and must throw the stored exception again. It
    // works only as long as update_future allows repeated reads, as std::shared_future does.
    EXPECT_THROW(refused.get(), common::exception_invalid_state);
    EXPECT_FALSE(live.context.get_running());
    EXPECT_TRUE(live.cam().journal().empty());
    EXPECT_TRUE(live.sensor().journal().empty());
}

TEST(LiveContextDevices, AddressOneDeviceByItsExactId) {
    probed_context live;
    struct row {
        char const* name;
        std::function<void(AcquisitionContext&)> call;
        std::string refusal;
    };
    std::string const no_device = "Device not in list. Invalid calibration.";
    // Two refusals are told apart. The sensor is found but lacks the camera properties, so the
    // message names the property. In the last five rows the id matches no device: matching is
    // exact, so another case, a trailing blank or an empty id is not found. Trigger mode,
    // temperature and node use such ids because the sensor itself supports those calls.
    std::vector<row> const rows = {
        {"set_gain", [](auto& context) { context.set_gain("sensor", 2); },
         "Property 'set_gain' not supported for this device node."},
        {"set_pixel_format", [](auto& context) { context.set_pixel_format("sensor", "Mono8"); },
         "Property 'set_pixel_format' not supported for this device node."},
        {"set_integration_time_multiplier", [](auto& context) { context.set_integration_time_multiplier("sensor", 2); },
         "Property 'set_integration_time_multiplier' not supported for this device node."},
        {"get_gain", [](auto& context) { context.get_gain("sensor"); },
         "Property 'get_gain' not supported for this device node."},
        {"get_integration_time_multiplier", [](auto& context) { context.get_integration_time_multiplier("sensor"); },
         "Property 'get_integration_time_multiplier' not supported for this device node."},
        {"get_pixel_format", [](auto& context) { context.get_pixel_format("sensor"); },
         "Property 'get_pixel_format' not supported for this device node."},
        {"get_available_pixel_formats", [](auto& context) { context.get_available_pixel_formats("sensor"); },
         "Property 'get_available_pixel_formats' not supported for this device node."},
        {"unknown", [](auto& context) { context.set_gain("nope", 2); }, no_device},
        {"other case", [](auto& context) { context.get_gain("CAM"); }, no_device},
        {"trigger mode", [](auto& context) { context.set_trigger_mode("Sensor", data::TriggerMode::Free); }, no_device},
        {"temperature", [](auto& context) { context.get_temperature(""); }, no_device},
        {"node", [](auto& context) { context.enable_node("cam ", 1, true); }, no_device},
    };
    // A named capture: clang 14 cannot capture structured bindings.
    for (auto const& [name, call, refusal] : rows)
        EXPECT_EQ(message_of([&, &call = call] { call(live.context); }), refusal) << name;
    EXPECT_THROW(live.context.get_gain("sensor"), common::exception_invalid_argument);
    // A refused call must be stopped before it reaches a device, so both journals are still empty
    // after all the rows.
    EXPECT_TRUE(live.cam().journal().empty());
    EXPECT_TRUE(live.sensor().journal().empty());
}

TEST(LiveContextDevices, PerDeviceSettersReachTheirDevice) {
    probed_context live;
    // Each get() waits for the device before the next setter starts, which makes the order in the
    // journals certain.
    EXPECT_EQ(live.context.set_gain("cam", 2).get(), update_status::done);
    EXPECT_EQ(live.context.set_pixel_format("cam", "Mono8").get(), update_status::done);
    EXPECT_EQ(live.context.set_integration_time_multiplier("cam", 3).get(), update_status::done);
    EXPECT_EQ(live.context.set_trigger_mode("sensor", data::TriggerMode::Free).get(), update_status::done);
    // There is no future to wait for here, so the call must have reached the sensor when it
    // returns; the journal is read right after.
    live.context.enable_node("sensor", 2, true);
    EXPECT_EQ(live.cam().journal(), (std::vector<std::string>{"set_Gain 2.000000", "set_pixelFormat Mono8",
                                                              "set_IntegrationTimeFacts 3.000000"}));
    EXPECT_EQ(live.sensor().journal(), (std::vector<std::string>{"set_TriggerMode Free", "setNode 2 1"}));
}

TEST(LiveContextDevices, AnswerFromTheDeviceItself) {
    probed_context live;
    EXPECT_EQ(live.context.get_gain("cam"), 2.5);
    EXPECT_EQ(live.context.get_integration_time_multiplier("cam"), 1.5);
    EXPECT_EQ(live.context.get_pixel_format("cam"), "Mono12");
    EXPECT_EQ(live.context.get_available_pixel_formats("cam"), (std::vector<std::string>{"Mono8", "Mono12"}));
    EXPECT_EQ(live.context.get_temperature("cam"), 31.5);
    EXPECT_EQ(live.context.get_temperature("sensor"), 40.0);
    // Availability and bandwidth are changed on the probe behind the context's back. The getters
    // must show the new values, which a copy taken at startup would not.
    test::probe_of(live.context.get_device(1)).available = false;
    EXPECT_TRUE(live.context.get_isOnline("cam"));
    EXPECT_FALSE(live.context.get_isOnline("sensor"));
    test::probe_of(live.context.get_device(1)).bandwidth = 250;
    EXPECT_EQ(live.context.get_bandwidth("sensor"), 250);
    for (auto const* id : {"cam", "sensor"}) {
        EXPECT_EQ(live.context.get_driver_queue_size(id), 1u) << id;
        EXPECT_EQ(live.context.get_hardware_queue_size(id), 1u) << id;
        EXPECT_EQ(live.context.get_driver_queue_used(id), 0u) << id;
        EXPECT_EQ(live.context.get_hardware_queue_used(id), 0u) << id;
    }
}

TEST(LiveContextDevices, CapabilitiesOfAModeByName) {
    probed_context live;
    EXPECT_TRUE(live.context.get_capabilities("Nope").empty());
    AcquisitionContext::capabilities_t const internal{data::OperatingModeCapabilities::ACQUISITION_CAPTURE};
    EXPECT_EQ(live.context.get_capabilities("Internal"), internal);
    // Without a name the current mode counts, which is Internal here, so both forms give the same
    // set.
    EXPECT_EQ(live.context.get_capabilities(), internal);
    // Asked a second time, after successful lookups, to show that an unknown name still gives an
    // empty set. Names are matched by case, so "internal" is unknown too.
    EXPECT_TRUE(live.context.get_capabilities("Nope").empty());
    EXPECT_TRUE(live.context.get_capabilities("internal").empty());
}

TEST(LiveContextSettings, ChangesHeldByTheDevicesEndWithTheContext) {
    // Declared outside the block so that the futures outlive the context and can be read after its
    // end.
    std::vector<AcquisitionContext::update_future> changes;
    std::set<long> waiting;  // the threads that wait for the devices' answers
    {
        probed_context live;
        live.cam().answer_with(answer::held);
        live.sensor().answer_with(answer::held);
        // The integration time goes to the camera only, while the frame rate and continuous go to
        // both devices. That makes three held calls at the camera, which is what wait_held(3)
        // counts on.
        changes = {live.context.set_fps(3), live.context.set_integration_time(7), live.context.continuous(true),
                   live.context.set_operation_mode(mode::External)};
        ASSERT_TRUE(live.cam().wait_held(3));
        // The thread ids must be collected while the calls are still held, since the probes are
        // gone once the block ends.
        waiting = live.cam().held_threads();
        waiting.merge(live.sensor().held_threads());
    }
    // With an empty set the loop below would pass without checking a single thread.
    EXPECT_FALSE(waiting.empty());
    // Joined by the context's end; the kernel takes them off its list a moment later.
    for (long const thread : waiting)
        EXPECT_TRUE(eventually([&] { return !hspex_test::thread_listed(thread); })) << thread;
    for (std::size_t index = 0; index < 3; ++index) {
        // Checked before get(), which would block for good on a future that was left unfinished.
        ASSERT_EQ(changes[index].wait_for(0s), std::future_status::ready) << index;
        // std::future_error is what a future reports when its promise is destroyed without a
        // result, so a waiting caller is woken rather than left hanging.
        EXPECT_THROW(changes[index].get(), std::future_error) << index;
    }
    // The mode's script had no command to wait for.
    EXPECT_EQ(changes[3].get(), update_status::done);
}

// The simulated camera boots for a second: one context serves every check.
TEST(LiveContextSimCam, TakesSettingsAndAnswersQueries) {
    // The plugin has to be registered before the context is built, because the calibration asks
    // for it by name.
    mods::simcam::register_module();
    test::register_test_devices();
    AcquisitionContext context(test::calibration_with(
        R"(<device plugin="SimCam" displayName="cam" id="cam7" primary="yes" link="required">)"
        R"(<property id="model" value="sim"/><property id="res_x" value="64"/><node gain="1"/></device>)",
        R"(<start mode="Software"><script><acquisition_setFPS value="5"/></script></start>)"
        R"(<mode name="Internal"><script><acquisition_setGain deviceID="cam7" value="2"/></script></mode>)"));
    ASSERT_TRUE(eventually([&] { return context.get_isReady(); }));
    // The value 5 comes from the script inside the start element, so reading it shows that
    // readiness is reported only after that script has run.
    EXPECT_EQ(context.get_fps(), 5.0);
    EXPECT_EQ(context.get_operation_mode(), mode::Software);
    EXPECT_EQ(context.set_operation_mode(mode::Internal).get(), update_status::done);
    // The gain was set by the script of Internal. It can be read without polling because the
    // change ends only after the script's command has been answered.
    EXPECT_EQ(context.get_gain("cam7"), 2.0);
    EXPECT_EQ(context.set_integration_time(20).get(), update_status::done);
    EXPECT_EQ(context.set_fps(10).get(), update_status::done);
    // The simulated camera's refusal arrives as an exception_vector, just as a probe's failed
    // answer does.
    EXPECT_THROW(context.set_fps(200).get(), common::exception_vector);  // beyond the camera's rates
    // Takes the format from the camera's own list, so the test does not depend on which formats it
    // offers.
    EXPECT_EQ(context.set_pixel_format("cam7", context.get_available_pixel_formats("cam7").front()).get(),
              update_status::done);
    EXPECT_TRUE(context.get_isOnline("cam7"));
    EXPECT_EQ(context.get_hardware_state(), 2);
    // Works because the context entered Internal above; in the Software mode it started in,
    // continuous is refused.
    EXPECT_EQ(context.continuous(true).get(), update_status::done);
    EXPECT_TRUE(context.get_running());
    EXPECT_EQ(context.continuous(false).get(), update_status::done);
}

}  // namespace
}  // namespace vexlar::acquisition
