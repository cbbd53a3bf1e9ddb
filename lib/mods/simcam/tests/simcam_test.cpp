/*
 * Drives the simulated camera from outside, building it from XML device elements and checking what
 * its getters, futures, data callbacks, frames and log lines show. Most tests use a driven clock
 * that stands at t0 until they advance it, while trigger waits and search deadlines run in real
 * time. The usual path is to build the camera, make changes or register a callback, pass the
 * start-up second with boot(), cause frames, and wait on the recorder before reading them. Frames
 * are numbered from 2. A check that no further frame came needs settle() first, so that the worker
 * has completed a whole cycle.
 */
#include "vexlar/mods/simcam/simcam.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/mods/device_factory.hpp"

#include "hspex_test/capturing_sink.hpp"
#include "simcam_fixture.hpp"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <cmath>
#include <future>
#include <limits>
#include <memory>
#include <regex>

#include <gtest/gtest.h>

namespace vexlar::mods::simcam {
namespace {

using namespace test;
using common::relayed_types::update_status;
using hspex_test::scoped_capture;
using milliseconds = std::chrono::milliseconds;
namespace mode = data::TriggerMode;

// Matches one whole log text, not a part of it, so a text with a varying tail needs
// logged_with_prefix instead. The texts are held in a local so that the search and the end it is
// compared with belong to the same list.
bool logged(scoped_capture const& capture, std::string const& text) {
    auto const texts = capture.texts();
    return std::ranges::find(texts, text) != texts.end();
}

// Counts whole texts that are equal to the given one, for checks that a line was logged a certain
// number of times.
std::size_t count_logged(scoped_capture const& capture, std::string const& text) {
    return std::ranges::count(capture.texts(), text);
}

// For lines that end in something a test cannot predict. The matches keep the order in which the
// capture lists them, which the frame buffer test relies on when it compares the dropped frames.
std::vector<std::string> logged_with_prefix(scoped_capture const& capture, std::string const& prefix) {
    std::vector<std::string> found;
    for (auto const& text : capture.texts())
        if (text.starts_with(prefix)) found.push_back(text);
    return found;
}

// The camera info of a channel lies beside its image under the channel's name plus "_info"; a
// channel without a name has the key "_info". The result refers into the frame's item, so keep the
// frame while using it. An item of another type makes the cast throw std::bad_cast.
data::CamDataInfo const& info_of(data::frame_data_map const& frame, std::string const& channel) {
    return dynamic_cast<data::CamDataInfo const&>(*frame.at(channel + "_info"));
}

// What the camera must draw for a frame: six lines in the simplex font, 80 pixels apart, then × 16.
cv::Mat expected_image(int size, std::string const& id, std::string const& channel, std::uint64_t number,
                       std::string const& exposure, std::int64_t time_ms) {
    cv::Mat text(size, size, CV_8UC1, cv::Scalar(0));
    std::vector<std::string> const lines{"SimCam Raw IMAGE",          "source = " + id,
                                         "channel name = " + channel, "frame-no = " + std::to_string(number),
                                         "inttime = " + exposure,     "time = " + std::to_string(time_ms)};
    // The y value is the baseline of a line: 80 for the first and 480 for the sixth. In an image
    // of 64 rows every baseline therefore lies below the edge, and what shows is what reaches up
    // from there. Line type 16 is OpenCV's anti-aliased drawing, so the grey edge pixels are
    // compared too.
    for (std::size_t i = 0; i < lines.size(); ++i)
        cv::putText(text, lines[i], {10, 80 * static_cast<int>(i + 1)}, 0, 2.0, cv::Scalar(255), 2, 16);
    cv::Mat sixteen_bit;
    // Full white, 255, becomes 4080, which still fits in the 12 bits that the camera info gives as
    // its bit depth.
    text.convertTo(sixteen_bit, CV_16U, 16.0);
    return sixteen_bit;
}

// ---- device element ----

TEST(SimCam, MinimalElementAnswersWithItsDefaults) {
    // The clock is never advanced, so the camera stays in its start-up; that is why it answers
    // that it is not available although its element is usable.
    auto const clock = sim_clock::driven(t0);
    element const device;
    SimCam const camera(device.node(), clock);
    EXPECT_EQ(camera.get_FPS(), 1.0);
    EXPECT_EQ(camera.get_IntegrationTime(), 1.0);
    EXPECT_EQ(camera.get_AcquisitionTime(), 1.0);
    EXPECT_EQ(camera.get_IntegrationTimeFacts(), 0.01);
    EXPECT_EQ(camera.get_Gain(), 1.0);
    EXPECT_EQ(camera.get_channelName(), "");
    EXPECT_EQ(camera.get_pixelFormat(), "Mono8");
    EXPECT_EQ(camera.get_availablePixelFormats(), std::vector<std::string>{"Mono8"});
    EXPECT_FALSE(camera.get_Run());
    EXPECT_EQ(camera.get_TriggerMode(), mode::Software);
    // Not the element's plugin attribute, which is "SimCam".
    EXPECT_EQ(camera.get_Plugin(), "SimCam2");
    EXPECT_EQ(camera.get_SensorInfo(), "SimCam");
    EXPECT_EQ(camera.get_UserField(), "SimCam");
    EXPECT_EQ(camera.get_ID(), "cam7");
    EXPECT_EQ(camera.get_DisplayName(), "cam");
    EXPECT_EQ(camera.get_temperature(), 0.0);
    EXPECT_EQ(camera.get_NextTriggerID(), 2u);
    // External is not listed, yet set_TriggerMode takes it, as the test of the external mode
    // shows.
    EXPECT_EQ(camera.get_SupportedTriggerModes(),
              (std::vector<mode::TriggerMode>{mode::Software, mode::InternalClock}));
    EXPECT_FALSE(camera.get_IsBusy());
    EXPECT_FALSE(camera.get_IsAvailable());
    EXPECT_FALSE(camera.get_binning());
    EXPECT_EQ(camera.get_bandwidth(), 0u);
    EXPECT_EQ(camera.get_availableFramesCount(), 0u);
    EXPECT_EQ(camera.get_driver_queue_size(), 1);
    EXPECT_EQ(camera.get_hardware_queue_used(), 0u);
}

TEST(SimCam, UnusableElementIsLoggedRefusedByTheGeneratorAndAnsweredWithoutState) {
    // In turn: a lowest gain of 5 above the highest of 2, no model property, and no node.
    char const* const unusable[] = {
        (R"(<device plugin="SimCam" displayName="c"><property id="model" value="m"/><node gain="1">)"
         R"(<property id="gain_min" value="5"/><property id="gain_max" value="2"/></node></device>)"),
        R"(<device plugin="SimCam" displayName="c"><node gain="1"/></device>)",
        R"(<device plugin="SimCam" displayName="c"><property id="model" value="m"/></device>)",
    };
    for (char const* xml : unusable) {
        element const device(xml);
        scoped_capture capture;
        EXPECT_EQ(SimCam::generate(device.node()), nullptr) << xml;
        EXPECT_TRUE(logged(capture, "WN0498H7XO")) << xml;

        // Unlike generate(), which answers null, the constructor still yields an object. Its
        // methods must stay callable, with zero or empty answers.
        SimCam camera(device.node(), sim_clock::driven(t0));
        EXPECT_FALSE(camera.get_IsAvailable());
        // The setters do not throw themselves. The exception sits in the future they return and
        // comes out at get(), with no start-up needed to make it ready.
        for (auto const& change :
             {camera.set_Gain(2), camera.set_FPS(5), camera.set_Run(true), camera.set_binning(true),
              camera.set_TriggerMode(mode::External), camera.set_pixelFormat("Mono12"), camera.set_IntegrationTime(3),
              camera.set_IntegrationTimeFacts(2), camera.adjust_internalClock(5)})
            EXPECT_THROW(change.get(), common::exception_invalid_state) << xml;
        EXPECT_EQ(camera.get_FPS(), 0.0);
        EXPECT_EQ(camera.get_DisplayName(), "");
        EXPECT_EQ(camera.get_NextTriggerID(), 0u);
        EXPECT_TRUE(camera.getData(2, 0).empty());
        EXPECT_EQ(camera.trigger(), 0u);
        EXPECT_EQ(camera.findClosestTriggerToTimestamp(t0, t0), (std::pair<std::uint64_t, std::int64_t>(0, 0)));
        EXPECT_EQ(camera.get_availableFramesCount(), 0u);
        // Nothing to compare for these three: the test passes if they return without throwing.
        camera.dropOldBuffers(t0);
        camera.registerDataCallback([](std::uint64_t, double) {});
        camera.unregisterDataCallback();
    }
}

// A side of a million pixels once made the worker thread allocate a terabyte for its first frame.
TEST(SimCam, AnImageTooLargeToDrawIsRefusedWithItsReasonLogged) {
    element const device(property("res_x", "1000000"));
    scoped_capture capture;
    EXPECT_EQ(SimCam::generate(device.node()), nullptr);
    EXPECT_TRUE(logged(capture, "WN0498H7XO"));
    // A second line beside the one that other unusable elements get, naming the property, its
    // value and the accepted range.
    EXPECT_TRUE(logged(capture, "The simulated camera's image side res_x 1000000 is outside 1 to 4096."));
}

TEST(SimCam, DeviceFactoryBuildsASimCamAndRefusesAnUnusableElement) {
    // The capture has to exist before the registration, or the announcement would be missed.
    scoped_capture capture;
    register_module();
    device_factory const* const factory = device_factory::getInstance();
    EXPECT_TRUE(logged(capture, "announce MODS_DEVICE_SIMCAM (Simulated Device)"));
    element const device;
    auto const camera = factory->getDevice(device.node());
    ASSERT_NE(dynamic_cast<SimCam*>(camera.get()), nullptr);
    EXPECT_EQ(camera->get_Plugin(), "SimCam2");
    element const unusable(R"(<device plugin="SimCam" displayName="c"><node gain="1"/></device>)");
    // Where generate() answers null, the factory throws, so its callers need no null check for
    // this case.
    EXPECT_THROW(factory->getDevice(unusable.node()), common::plugin_exception);
}

// ---- start-up ----

TEST(SimCam, ComesOnlineOneSecondAfterItsConstructionAndSaysSo) {
    auto const clock = sim_clock::driven(t0);
    element const device;
    ::testing::internal::CaptureStdout();
    // The two cameras are built 500 ms apart to show that each counts the second from its own
    // construction: at t0 + 1 s the first is online and the second is half way, at t0 + 1.5 s the
    // second follows.
    SimCam const first(device.node(), clock);
    clock->advance(500ms);
    SimCam const second(device.node(), clock);
    EXPECT_FALSE(first.get_IsAvailable());
    clock->advance(500ms);
    EXPECT_TRUE(eventually([&] { return first.get_IsAvailable(); }));
    EXPECT_FALSE(second.get_IsAvailable());
    clock->advance(500ms);
    EXPECT_TRUE(eventually([&] { return second.get_IsAvailable(); }));
    // Taken as soon as the second camera answers that it is available, so the online line has to
    // be printed before that answer changes.
    std::string const out = ::testing::internal::GetCapturedStdout();

    std::smatch online;
    // The number in the brackets is not fixed here. The test reads the first camera's number and
    // expects the next one later in the output.
    ASSERT_TRUE(std::regex_search(out, online, std::regex(R"(Sim Cam online \[(\d+)\]\n)"))) << out;
    int const number = std::stoi(online[1]);
    std::string const rest = online.suffix();
    EXPECT_NE(rest.find("Sim Cam online [" + std::to_string(number + 1) + "]\n"), std::string::npos) << out;
}

TEST(SimCam, ChangesMadeBeforeTheStartUpEndAfterIt) {
    auto const clock = sim_clock::driven(t0);
    element const device;
    SimCam camera(device.node(), clock);
    // The second change replaces the first before the worker has taken it up. The first future is
    // then ready at once as overwritten, although the clock has not moved, while the getter
    // already answers 3 and the second future waits for the start-up.
    auto const first = camera.set_Gain(2);
    auto const second = camera.set_Gain(3);
    EXPECT_EQ(first.get(), update_status::overwritten);
    EXPECT_EQ(camera.get_Gain(), 3);
    EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
    boot(camera, *clock);
    ASSERT_EQ(second.wait_for(patience), std::future_status::ready);
    EXPECT_EQ(second.get(), update_status::done);
}

// ---- frames ----

TEST(SimCam, FramesAreTheTextImageWithTheirCameraInfoAndCallbacksComeInOrder) {
    recorded_camera simulated(property("init_running", "true"), R"(<channel id="raw"/>)");
    // The names bind to the fixture's members in the order of their declaration, so a change of
    // that order must be followed here and in the tests below.
    auto& [clock, device, recorder, camera] = simulated;
    boot(camera, *clock);

    // The start-up's pending trigger makes the first frame without trigger().
    ASSERT_TRUE(recorder.wait_for(1));
    EXPECT_EQ(recorder.calls().front(), (std::pair<std::uint64_t, double>(2, smallest)));

    auto const frame = camera.getData(2, 1000);
    // The keys come in the map's order. The channel's id gives both names, one for the image and
    // one for its camera info.
    std::vector<std::string> keys;
    for (auto const& [key, item] : frame) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"raw", "raw_info"}));
    auto const& image = dynamic_cast<data::GenericData<std::uint16_t> const&>(*frame.at("raw"));
    EXPECT_EQ(image.getColumns(), 64u);
    EXPECT_EQ(image.getRows(), 64u);
    EXPECT_EQ(image.getChannels(), 1u);
    // The exposure is the smallest positive double, which six decimals show as 0.000000. The time
    // line counts milliseconds from t0, where this camera was built, so a frame made right after
    // the boot second shows 1000.
    cv::Mat const expected = expected_image(64, "cam7", "raw", 2, "0.000000", 1000);
    cv::Mat const actual = image.to_mat_const();
    // The type must agree before the pixel comparison means anything. The comparison gives a mask
    // that is non-zero where the images differ, so a count of 0 means equal.
    ASSERT_EQ(actual.type(), CV_16UC1);
    EXPECT_EQ(cv::countNonZero(actual != expected), 0);
    // Two black images would be equal as well; this shows that something was drawn.
    EXPECT_GT(cv::countNonZero(actual), 0);

    auto const& info = info_of(frame, "raw");
    EXPECT_EQ(info.timestamp, t0 + 1s);
    EXPECT_EQ(info.integration_time, smallest);
    EXPECT_EQ(info.gain, 1.0);
    EXPECT_EQ(info.bit_depth, 12);
    EXPECT_EQ(info.temperature, 1.0);
    EXPECT_EQ(info.width, 64);
    EXPECT_EQ(info.height, 64);
    EXPECT_EQ(info.sensor_info, "SimCam");
    EXPECT_EQ(info.driver, "SimCam");
    EXPECT_EQ(info.user_field, "simcam image");
    EXPECT_EQ(info.averages, 1);
    EXPECT_EQ(info.raw_frame_id, 0);
    EXPECT_EQ(info.pixel_format, "");
    EXPECT_FALSE(info.binning);

    // As numbering starts at 2, frame n is callback n - 1: the recorder must hold 2 calls for
    // frame 3 and 3 calls for frame 4.
    for (std::uint64_t number : {3u, 4u}) {
        EXPECT_EQ(camera.trigger(), number);
        ASSERT_TRUE(recorder.wait_for(number - 1));
    }
    std::vector<std::uint64_t> numbers;
    for (auto const& [number, exposure] : recorder.calls()) numbers.push_back(number);
    EXPECT_EQ(numbers, (std::vector<std::uint64_t>{2, 3, 4}));
}

// At the default side every line of the text lies inside the frame; the second frame holds its own number
// and nothing of the first.
TEST(SimCam, FramesOfTheDefaultSideAreEachTheirOwnTextImage) {
    auto const clock = sim_clock::driven(t0);
    // Set up by hand because recorded_camera fixes the side at 64. Without res_x the side is 1000,
    // so even the sixth baseline, at 480, lies inside.
    element const device(property("init_running", "true"), R"(gain="1")", R"(<channel id="raw"/>)");
    // Declared before the camera and so destroyed after it: the worker calls into the recorder for
    // as long as the camera lives.
    callback_recorder recorder;
    SimCam camera(device.node(), clock);
    camera.registerDataCallback(recorder.callback());
    boot(camera, *clock);
    ASSERT_TRUE(recorder.wait_for(1));
    EXPECT_EQ(camera.trigger(), 3u);
    ASSERT_TRUE(recorder.wait_for(2));
    for (std::uint64_t const number : {2u, 3u}) {
        auto const frame = camera.getData(number, 1000);
        ASSERT_FALSE(frame.empty()) << number;
        auto const& image = dynamic_cast<data::GenericData<std::uint16_t> const&>(*frame.at("raw"));
        // Taken from the frame's own info, so the drawn time and the reported timestamp have to
        // agree.
        auto const time_ms = std::chrono::duration_cast<milliseconds>(info_of(frame, "raw").timestamp - t0).count();
        cv::Mat const expected = expected_image(1000, "cam7", "raw", number, "0.000000", time_ms);
        cv::Mat const actual = image.to_mat_const();
        // OpenCV throws when it compares images of different sizes, so a wrong size ends the test
        // here with a plain message.
        ASSERT_EQ(actual.size(), expected.size()) << number;
        EXPECT_EQ(cv::countNonZero(actual != expected), 0) << number;
    }
}

TEST(SimCam, InternalClockPacesFramesAndClockAdjustmentsMoveTheirTimes) {
    recorded_camera simulated;
    auto& [clock, device, recorder, camera] = simulated;
    // The three changes are made before the boot, so the first frame already comes in this mode,
    // right at t0 + 1 s.
    camera.set_TriggerMode(mode::InternalClock);
    camera.set_FPS(10);
    camera.set_Run(true);
    scoped_capture capture;
    boot(camera, *clock);
    ASSERT_TRUE(recorder.wait_for(1));

    // Named captures: clang 14 cannot capture structured bindings.
    auto const frame_time = [&camera = camera](std::uint64_t number) {
        // getData takes the frame out of the buffer, so each number can be asked for once. A
        // missing frame gives the clock's zero time, which fails the comparison instead of
        // throwing from the lookup.
        auto const frame = camera.getData(number, 1000);
        return frame.empty() ? sim_clock::time_point{} : info_of(frame, "").timestamp;
    };
    auto const run_for = [&clock = clock, &camera = camera](milliseconds span) {
        for (auto passed = 0ms; passed < span; passed += 20ms) {
            clock->advance(20ms);
            // Lets the worker see each step of 20 ms. Without it, several steps could fall into
            // one cycle and the frame times would vary from run to run.
            settle(camera);
        }
    };
    // At 10 frames per second the period is 100 ms, but a step that lands on exactly 100 ms does
    // not make a frame yet. The next one does, so frames come 120 ms apart: 1000, 1120 and 1240 ms
    // after t0.
    run_for(240ms);
    ASSERT_EQ(recorder.calls().size(), 3u);
    EXPECT_EQ(frame_time(2), t0 + 1000ms);
    EXPECT_EQ(frame_time(3), t0 + 1120ms);
    EXPECT_EQ(frame_time(4), t0 + 1240ms);
    EXPECT_EQ(count_logged(capture, "SimCam FPS: 10.000000"), 3u);

    ASSERT_EQ(camera.adjust_internalClock(-500).wait_for(patience), std::future_status::ready);
    EXPECT_TRUE(logged(capture, "Sim Cam adjust clock by -500"));
    run_for(120ms);
    ASSERT_EQ(recorder.calls().size(), 4u);
    // The adjustment moves the timestamp but not the pacing. The frame still comes 120 ms after
    // the last one, when the clock stands at t0 + 1360 ms, and is stamped t0 + 860 ms.
    EXPECT_EQ(frame_time(5), t0 + 1360ms - 500ms);
}

// ---- triggers ----

TEST(SimCam, TriggerInInternalClockModeMakesNothing) {
    recorded_camera simulated;
    auto& [clock, device, recorder, camera] = simulated;
    camera.set_TriggerMode(mode::InternalClock);
    boot(camera, *clock);
    settle(camera);
    // 0 means that no frame was asked for, which cannot be confused with a frame, as numbers start
    // at 2. The next number is not used up either.
    EXPECT_EQ(camera.trigger(), 0u);
    EXPECT_EQ(camera.get_NextTriggerID(), 2u);
}

TEST(SimCam, SoftwareTriggerWhileStoppedTimesOutAndIsServedOnceRunning) {
    recorded_camera simulated;
    auto& [clock, device, recorder, camera] = simulated;
    boot(camera, *clock);
    scoped_capture capture;
    auto const start = std::chrono::steady_clock::now();
    // The number is returned although the wait ran out: it is the frame that will answer the
    // request, not proof that the frame exists.
    EXPECT_EQ(camera.trigger(), 2u);
    // Measured in real time, since the driven clock stands still during the call.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 102ms);
    // Whole entries are compared, not just texts, because the level of the line matters here too.
    auto const entries = capture.entries();
    EXPECT_EQ(std::ranges::count(entries, hspex_test::capturing_sink::entry{common::level::error,
                                                                            "cam trigger timed out.", "hspex_libs"}),
              1);

    // The request outlives its timeout. Once the camera runs, it is served by one frame, and the
    // cycle that settle() waits for brings no second one.
    camera.set_Run(true);
    ASSERT_TRUE(recorder.wait_for(1));
    settle(camera);
    EXPECT_EQ(recorder.calls().size(), 1u);
    EXPECT_EQ(camera.get_NextTriggerID(), 3u);
}

TEST(SimCam, TwoWaitingTriggersAreServedByOneFrame) {
    recorded_camera simulated;
    auto& [clock, device, recorder, camera] = simulated;
    // Long enough that neither trigger gives up while the test is still arranging both.
    camera.set_IntegrationTime(20000);  // triggers wait 30.1 s
    boot(camera, *clock);
    scoped_capture capture;
    // Named captures: clang 14 cannot capture structured bindings.
    auto first = std::async(std::launch::async, [&camera = camera] { return camera.trigger(); });
    auto second = std::async(std::launch::async, [&camera = camera] { return camera.trigger(); });
    // Logged once for the two calls, by the one that finds another already waiting. Starting the
    // camera sooner could serve the first trigger alone and give the second one frame 3. Which
    // thread comes first does not matter, as both expect 2.
    ASSERT_TRUE(eventually([&] { return logged(capture, "cam trigger skipped."); }));
    camera.set_Run(true);
    EXPECT_EQ(first.get(), 2u);
    EXPECT_EQ(second.get(), 2u);
    ASSERT_TRUE(recorder.wait_for(1));
    settle(camera);
    EXPECT_EQ(recorder.calls().size(), 1u);
    EXPECT_EQ(count_logged(capture, "cam trigger skipped."), 1u);
    EXPECT_FALSE(logged(capture, "cam trigger timed out."));
}

TEST(SimCam, ExternalModeSwitchesOnAndFramesOnlyOnTrigger) {
    recorded_camera simulated;
    auto& [clock, device, recorder, camera] = simulated;
    boot(camera, *clock);
    // There is no set_Run here: choosing the external mode starts the camera by itself, and the
    // getter shows it without waiting for the worker.
    camera.set_TriggerMode(mode::External);
    EXPECT_TRUE(camera.get_Run());
    EXPECT_EQ(camera.get_TriggerMode(), mode::External);
    // The trigger pending since the start-up makes one frame; after that only trigger() does.
    ASSERT_TRUE(recorder.wait_for(1));
    settle(camera);
    EXPECT_EQ(recorder.calls().size(), 1u);
    EXPECT_EQ(camera.trigger(), 3u);
    ASSERT_TRUE(recorder.wait_for(2));
    settle(camera);
    EXPECT_EQ(recorder.calls().size(), 2u);
}

TEST(SimCam, TriggerWaitOfTheLargestIntegrationTimeDoesNotOverflow) {
    recorded_camera simulated(property("init_running", "true"));
    auto& [clock, device, recorder, camera] = simulated;
    boot(camera, *clock);
    ASSERT_TRUE(recorder.wait_for(1));
    // Infinity is lowered to the largest double. The wait of a trigger grows with the integration
    // time, so even this value must give a wait that can be represented.
    ASSERT_EQ(camera.set_IntegrationTime(std::numeric_limits<double>::infinity()).wait_for(patience),
              std::future_status::ready);
    EXPECT_EQ(camera.get_IntegrationTime(), std::numeric_limits<double>::max());
    EXPECT_EQ(camera.trigger(), 3u);
    // trigger() returns its number even after a timeout, so the second callback is what proves
    // that the frame was made.
    EXPECT_TRUE(recorder.wait_for(2));
}

// ---- setters ----

TEST(SimCam, RefusedFrameRatesLeaveTheRate) {
    recorded_camera simulated;
    auto& [clock, device, recorder, camera] = simulated;
    // 100 is the lowest of these refused rates, and the next test has 99.5 accepted. NaN is listed
    // because it compares false with any limit.
    for (double const fps : {100.0, 250.0, std::numeric_limits<double>::quiet_NaN()}) {
        auto const change = camera.set_FPS(fps);
        // Ready at once on a camera that has not started: a refusal does not wait for the worker,
        // while an accepted rate does.
        ASSERT_EQ(change.wait_for(0s), std::future_status::ready) << fps;
        try {
            change.get();
            ADD_FAILURE() << fps << " was accepted";
        } catch (common::exception_invalid_value const& error) {
            EXPECT_EQ(get_msgid(error.message), "FPS test exception");
        }
        EXPECT_EQ(camera.get_FPS(), 1.0) << fps;
    }
}

TEST(SimCam, AcceptedFrameRatesAreClampedAndTheSmallestStillSearches) {
    recorded_camera simulated;
    auto& [clock, device, recorder, camera] = simulated;
    auto const accepted = camera.set_FPS(99.5);
    EXPECT_EQ(camera.get_FPS(), 99.5);
    boot(camera, *clock);
    ASSERT_EQ(accepted.wait_for(patience), std::future_status::ready);
    EXPECT_EQ(accepted.get(), update_status::done);

    // Raised to the smallest positive double rather than refused, so a period computed from the
    // rate never divides by zero.
    camera.set_FPS(0);
    EXPECT_EQ(camera.get_FPS(), smallest);
    auto const deadline = std::chrono::system_clock::now() + 200ms;
    auto search = std::async(std::launch::async, [&camera = camera, deadline] {
        return camera.findClosestTriggerToTimestamp(t0, deadline);
    });
    ASSERT_EQ(search.wait_for(patience), std::future_status::ready);
    // The camera never ran, so there is no frame to find. The search lasts until its deadline,
    // which is in system time and not on the driven clock, and then answers 2 with a difference of
    // 0.
    EXPECT_EQ(search.get(), (std::pair<std::uint64_t, std::int64_t>(2, 0)));
    EXPECT_GE(std::chrono::system_clock::now(), deadline);
}

TEST(SimCam, ExtremeRatesGiveUsablePeriods) {
    // Above 1000 fps the search tolerance would be 0 ms, which nothing ever meets: it is 1 ms.
    {
        recorded_camera simulated(property("init_fps", "2000") + property("init_running", "true"));
        auto& [clock, device, recorder, camera] = simulated;
        boot(camera, *clock);
        ASSERT_TRUE(recorder.wait_for(1));
        auto const deadline = std::chrono::system_clock::now() + patience;
        EXPECT_EQ(camera.findClosestTriggerToTimestamp(t0 + 1s, deadline),
                  (std::pair<std::uint64_t, std::int64_t>(2, 0)));
    }
    // The smallest rate would have an infinite pacing period: it is the longest one, and no frame comes.
    {
        recorded_camera simulated(property("init_fps", "0") + property("init_running", "true"));
        auto& [clock, device, recorder, camera] = simulated;
        // Has to come before the boot: in the software mode the trigger pending since the start-up
        // would make a frame on this running camera.
        camera.set_TriggerMode(mode::InternalClock);
        boot(camera, *clock);
        // One second divided by the smallest rate is about 4.5e307 s, or 4.5e310 ms, which is
        // beyond the largest double of about 1.8e308. A whole day must therefore pass without a
        // frame.
        clock->advance(24h);
        settle(camera);
        EXPECT_TRUE(recorder.calls().empty());
    }
}

TEST(SimCam, PixelFormatsAreTranslatedByTheirTable) {
    // The requested name on the left, the stored one on the right. A trailing P or p becomes
    // Packed.
    std::pair<char const*, char const*> const table[] = {
        {"MULTI8", "Mono8"},
        {"Mono8", "Mono8"},
        {"MULTI10", "Mono10"},
        {"Mono10", "Mono10"},
        {"MULTI12", "Mono12"},
        {"Mono12", "Mono12"},
        {"MULTI14", "Mono14"},
        {"Mono14", "Mono14"},
        {"MULTI16", "Mono16"},
        {"Mono16", "Mono16"},
        {"MULTI10P", "Mono10Packed"},
        {"Mono10p", "Mono10Packed"},
        {"Mono10Packed", "Mono10Packed"},
        {"MULTI12P", "Mono12Packed"},
        {"Mono12p", "Mono12Packed"},
        {"Mono12Packed", "Mono12Packed"},
        {"MULTI14P", "Mono14Packed"},
        {"Mono14p", "Mono14Packed"},
        {"Mono14Packed", "Mono14Packed"},
    };
    recorded_camera simulated;
    auto& [clock, device, recorder, camera] = simulated;
    for (auto const& [requested, stored] : table) {
        // Puts back a known format between the rows. Otherwise a request that was ignored could
        // pass on the value left by the row before, as with Mono10 after MULTI10.
        camera.set_pixelFormat("Mono8");
        camera.set_pixelFormat(requested);
        EXPECT_EQ(camera.get_pixelFormat(), stored) << requested;
    }
    scoped_capture capture;
    // An unknown word, a known name in the wrong case, and a packed form of 16 bits, which the
    // table does not have. The format stays at the table's last row.
    for (char const* unknown : {"Bogus", "mono12", "MULTI16P"}) {
        auto const change = camera.set_pixelFormat(unknown);
        EXPECT_EQ(camera.get_pixelFormat(), "Mono14Packed");
        // Done for the first name alone, because the camera starts once. Unlike a refused frame
        // rate, a refused format ends as done, after the start-up, and shows up as a log line.
        if (std::string(unknown) == "Bogus") {
            boot(camera, *clock);
            ASSERT_EQ(change.wait_for(patience), std::future_status::ready);
            EXPECT_EQ(change.get(), update_status::done);
        }
    }
    // The worker's own lines may come in between: look for the refusal among them.
    auto const entries = capture.entries();
    hspex_test::capturing_sink::entry const refusal{common::level::error,
                                                    "cam unknown/unsupported pixel format: 'Bogus'", "hspex_libs"};
    EXPECT_NE(std::find(entries.begin(), entries.end(), refusal), entries.end());
    EXPECT_TRUE(logged(capture, "cam unknown/unsupported pixel format: 'mono12'"));
    EXPECT_TRUE(logged(capture, "cam unknown/unsupported pixel format: 'MULTI16P'"));
}

TEST(SimCam, BinningIsNotSimulated) {
    element const device;
    SimCam camera(device.node(), sim_clock::driven(t0));
    // The future is ready without any start-up and says done, although the value stays false; a
    // caller has to read the getter to learn that nothing changed.
    auto const change = camera.set_binning(true);
    ASSERT_EQ(change.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(change.get(), update_status::done);
    EXPECT_FALSE(camera.get_binning());
}

TEST(SimCam, IntegrationSettersClampAndAreAcknowledged) {
    auto const clock = sim_clock::driven(t0);
    element const device(property("res_x", "64"), R"(gain="1" integrationTimeFact="2")", property("gain_max", "8"));
    SimCam camera(device.node(), clock);
    scoped_capture capture;
    // The integration time and its factor share one pending change, so setting the factor
    // overwrites the waiting time change. The gain is pending on its own and leaves the factor's
    // change alone. The time's future is thus ready before the boot, and the other two end as done
    // after it.
    auto const time = camera.set_IntegrationTime(-4);
    auto const factor = camera.set_IntegrationTimeFacts(250);
    auto const gain = camera.set_Gain(80);
    // The stored values show the limits: -4 is raised to the smallest positive double, 250 is
    // lowered to 100, and 80 to the element's gain_max of 8.
    EXPECT_EQ(camera.get_IntegrationTime(), smallest);
    EXPECT_EQ(camera.get_IntegrationTimeFacts(), 100);
    EXPECT_EQ(camera.get_Gain(), 8);
    // Each clamp is told: the application asked for what the camera cannot take.
    EXPECT_TRUE(logged(capture, "integration time -4 of cam cannot be taken; 2.22507e-308 is used."));
    EXPECT_TRUE(logged(capture, "integration time factor 250 of cam cannot be taken; 100 is used."));
    EXPECT_TRUE(logged(capture, "gain 80 of cam cannot be taken; 8 is used."));
    EXPECT_EQ(time.get(), update_status::overwritten);
    boot(camera, *clock);
    for (auto const& change : {factor, gain}) {
        ASSERT_EQ(change.wait_for(patience), std::future_status::ready);
        EXPECT_EQ(change.get(), update_status::done);
    }
    auto const within = camera.set_Gain(5);  // within the limits: nothing to tell
    // Still the three lines from the clamped values above, so the gain of 5 added none.
    EXPECT_EQ(std::ranges::count_if(capture.texts(), [](auto const& text) { return text.ends_with("is used."); }), 3);
}

// ---- frame buffer ----

TEST(SimCam, FrameBufferKeepsTenFramesAndAnswersSearches) {
    recorded_camera simulated(property("init_running", "true"));
    auto& [clock, device, recorder, camera] = simulated;
    scoped_capture capture;
    boot(camera, *clock);
    ASSERT_TRUE(recorder.wait_for(1));
    // Frames 2 to 12, 10 ms apart from t0 + 1 s on.
    for (std::size_t made = 2; made <= 11; ++made) {
        clock->advance(10ms);
        camera.trigger();
        ASSERT_TRUE(recorder.wait_for(made));
    }
    // Eleven frames were made and ten are kept, so one overflow is logged, for frame 2 as the
    // oldest.
    EXPECT_EQ(camera.get_availableFramesCount(), 10u);
    auto const overflow = logged_with_prefix(capture, "Datalist overflow -> Dropping oldest buffer! ");
    ASSERT_EQ(overflow.size(), 1u);
    EXPECT_TRUE(overflow.front().starts_with("Datalist overflow -> Dropping oldest buffer! ID: 2 at: "));

    EXPECT_FALSE(camera.getData(5, 1000).empty());
    // The call before took frame 5 out, so a second one finds nothing, logs the timeout and leaves
    // nine frames.
    EXPECT_TRUE(camera.getData(5, 0).empty());
    EXPECT_TRUE(logged(capture, "cam polling data timeout"));
    EXPECT_EQ(camera.get_availableFramesCount(), 9u);

    // Drops what is older than the given time and keeps a frame of exactly that time. Of frames 3
    // to 12, number 5 is already gone, so 3, 4, 6 and 7 go and the five from 8 to 12 stay.
    camera.dropOldBuffers(t0 + 1060ms);  // frame 8's time
    std::vector<std::string> dropped;
    // The first 26 characters are the prefix of 21 and "ID: " with a single digit; the time behind
    // them is cut off. Numbers of two digits would need a longer cut.
    for (auto const& text : logged_with_prefix(capture, "Dropping old buffer: ")) dropped.push_back(text.substr(0, 26));
    EXPECT_EQ(dropped, (std::vector<std::string>{"Dropping old buffer: ID: 3", "Dropping old buffer: ID: 4",
                                                 "Dropping old buffer: ID: 6", "Dropping old buffer: ID: 7"}));
    EXPECT_EQ(camera.get_availableFramesCount(), 5u);

    auto const deadline = std::chrono::system_clock::now() + patience;
    // The difference is the asked time minus the frame's. Frame 11 is at 1090 ms, so 1093 gives 3,
    // while frame 12 is 7 ms away. Below, 1057 against frame 8 at 1060 gives -3.
    EXPECT_EQ(camera.findClosestTriggerToTimestamp(t0 + 1093ms, deadline),
              (std::pair<std::uint64_t, std::int64_t>(11, 3)));
    EXPECT_EQ(camera.findClosestTriggerToTimestamp(t0 + 1057ms, deadline),
              (std::pair<std::uint64_t, std::int64_t>(8, -3)));
}

// Regression: the worker slept half of each cycle holding the state's lock, so a getter waited up to 10 ms.
TEST(SimCam, GettersAreNotHeldUpByTheWorkerCycle) {
    recorded_camera simulated;
    auto& [clock, device, recorder, camera] = simulated;
    boot(camera, *clock);
    // Reads back to back through fifty cycles. The old hold held up one read in every cycle by about 10 ms. A
    // loaded machine holds up some reads by preemption alone: each read is paired with a read of the same shape
    // under a lock that nothing else takes, whose hold-ups are that preemption, and the camera's reads may be held
    // up only a little more often.
    using steady = std::chrono::steady_clock;
    // Fifty cycles of 20 ms make one second of reading. The threshold of 5 ms lies well under a
    // hold of about 10 ms and far above an ordinary read.
    constexpr int cycles = 50;
    constexpr auto long_wait = 5ms;
    std::mutex uncontended;
    double const copy = 1.0;
    auto const start = steady::now();
    int held_up = 0;
    int preempted = 0;
    while (steady::now() - start < cycles * 20ms) {
        // The middle time stamp ends the first read and starts the second, so both are measured
        // back to back under the same load and each includes its own EXPECT_EQ.
        auto const before = steady::now();
        EXPECT_EQ(camera.get_Gain(), 1.0);
        auto const between = steady::now();
        {
            std::lock_guard const lock(uncontended);
            EXPECT_EQ(copy, 1.0);
        }
        auto const after = steady::now();
        if (between - before > long_wait) ++held_up;
        if (after - between > long_wait) ++preempted;
    }
    // A hold in every cycle would add about 50 to the camera's count. The margin of 25 is half of
    // that, which leaves room for chance without hiding such a hold.
    EXPECT_LT(held_up, preempted + cycles / 2);
}

// ---- callbacks and life ----

TEST(SimCam, DataCallbackMayCallBackIntoTheCamera) {
    recorded_camera simulated(property("init_running", "true"));
    auto& [clock, device, recorder, camera] = simulated;
    std::promise<std::pair<std::size_t, double>> seen;
    // Replaces the recorder's callback, and does so before the boot so that the first frame
    // already reaches it.
    camera.registerDataCallback([&, &camera = camera](std::uint64_t number, double) {
        // A wait of 0 is enough, because the frame is in the buffer before its callback runs. It
        // has two items, the image and its info.
        auto const frame = camera.getData(number, 0);
        double const fps = camera.get_FPS();
        // Called from inside the callback, so it must not wait for that same callback to end. It
        // also comes before set_value, which would throw if a further frame called this again.
        camera.unregisterDataCallback();
        seen.set_value({frame.size(), fps});
    });
    boot(camera, *clock);
    auto answer = seen.get_future();
    ASSERT_EQ(answer.wait_for(patience), std::future_status::ready);
    EXPECT_EQ(answer.get(), (std::pair<std::size_t, double>(2, 1.0)));
}

TEST(SimCam, UnregisteringWaitsForARunningCallback) {
    recorded_camera simulated(property("init_running", "true"));
    auto& [clock, device, recorder, camera] = simulated;
    std::promise<void> entered;
    std::promise<void> proceed;
    auto proceeding = proceed.get_future().share();
    std::atomic<bool> ended{false};
    // Holds the worker inside the callback until the test lets it go, and sets the flag as its
    // last step. The single start-up trigger makes one frame, so the first promise is set once.
    camera.registerDataCallback([&](std::uint64_t, double) {
        entered.set_value();
        proceeding.wait();
        ended = true;
    });
    boot(camera, *clock);
    ASSERT_EQ(entered.get_future().wait_for(patience), std::future_status::ready);
    auto unregistering = std::async(std::launch::async, [&, &camera = camera] {
        camera.unregisterDataCallback();
        // If unregistering returned while the callback was still held, this would read false.
        // Should the thread start late, after the callback has ended, the flag is true as well, so
        // timing cannot fail the test wrongly.
        return ended.load();
    });
    proceed.set_value();
    EXPECT_TRUE(unregistering.get());
}

TEST(SimCam, DestroyingARunningCameraEndsItsCallbacks) {
    element const device(property("res_x", "64") + property("init_fps", "50"));
    // This flag, the counter and the recorder are declared before the camera because its callback
    // uses them until the destructor has stopped the calls.
    std::atomic<bool> destroyed{false};
    std::atomic<int> late{0};
    callback_recorder recorder;
    auto const record = recorder.callback();
    auto camera = std::make_unique<SimCam>(device.node());  // the real clock
    camera->set_TriggerMode(mode::InternalClock);
    camera->set_Run(true);
    camera->registerDataCallback([&](std::uint64_t number, double exposure) {
        if (destroyed) ++late;
        record(number, exposure);
    });
    // Three recorded frames show that the camera is past its start-up and producing when it is
    // destroyed.
    ASSERT_TRUE(recorder.wait_for(3));
    auto const start = std::chrono::steady_clock::now();
    camera.reset();
    // Set after the destructor has returned, so a callback that sees it has started too late and
    // is counted.
    destroyed = true;
    EXPECT_LT(std::chrono::steady_clock::now() - start, patience);
    EXPECT_EQ(late, 0);
}

TEST(SimCam, DestroyingDuringTheStartUpCutsItShort) {
    element const device;
    ::testing::internal::CaptureStdout();
    // Nobody advances this driven clock, so the start-up second would never pass by itself. The
    // destructor at the end of the scope has to break off that wait, and the online line must not
    // appear.
    auto const start = std::chrono::steady_clock::now();
    { SimCam const camera(device.node(), sim_clock::driven(t0)); }
    EXPECT_LT(std::chrono::steady_clock::now() - start, patience);
    EXPECT_EQ(::testing::internal::GetCapturedStdout().find("Sim Cam online"), std::string::npos);
}

}  // namespace
}  // namespace vexlar::mods::simcam
