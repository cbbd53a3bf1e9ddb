/*
 * Tests the camera driver mostly through its ICam interface: creation from a device element,
 * settings, triggers, frame lookup, data callbacks and replacement of the device link. Tests that
 * need a connection call one_camera() first, then build the camera and wait for cam_online().
 * Others run without a connected camera and hand frames straight to dataCallback_fromLink().
 * Results are read from getters, the captured log and the journal of the simulated camera;
 * whatever depends on the link's own thread is awaited with a time limit.
 */
#include "baumer_cam_fixture.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/mods/device_factory.hpp"

#include "hspex_test/gate.hpp"

namespace vexlar::mods::baumer::testing_support {
namespace {

using namespace std::chrono_literals;
using common::relayed_types::update_status;
using data::TriggerMode::TriggerMode;

// Polls without blocking, so a test can also assert that an update is still pending.
bool ready(IDevice::update_future const& future) { return future.wait_for(0s) == std::future_status::ready; }

// Replaces the first match only and returns the text unchanged if there is none, so `from` must
// match the wording of device_xml() exactly, or the test silently runs with the unmodified
// element.
std::string replaced(std::string text, std::string const& from, std::string const& to) {
    auto const at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Only the "ch0_info" entry gets the stamp. The map has two entries, which is the size the tests
// expect back from getData().
data::frame_data_map frame_stamped(data::tools::ChronoFrameBuffer::time_point stamp) {
    auto info = std::make_shared<data::CamDataInfo>();
    info->timestamp = stamp;
    return {{"ch0", std::make_shared<data::CamDataInfo>()}, {"ch0_info", info}};
}

TEST_F(BaumerCam, TheFactoryBuildsACameraThatComesOnlineAndPassesElementErrors) {
    one_camera();
    register_module();
    pugi::xml_document document;
    ASSERT_TRUE(document.load_string(device_xml({}).c_str()));
    // Goes through the factory's lookup by element, whereas make_cam() calls Baumer2::generate()
    // directly.
    auto const device = device_factory::getInstance()->getDevice(document.document_element());
    auto const cam = std::dynamic_pointer_cast<ICam>(device);
    ASSERT_TRUE(cam);
    EXPECT_EQ(cam->get_Plugin(), "BAUMER2");
    EXPECT_EQ(cam->get_ID(), "c1");
    EXPECT_EQ(cam->get_channelName(), "ch0");
    EXPECT_TRUE(cam_online(*cam));

    pugi::xml_document broken;
    // Without its gain attribute the node element is incomplete; the error must leave the factory
    // as an exception instead of ending in a null device.
    ASSERT_TRUE(broken.load_string(replaced(device_xml({}, "cam2"), "gain=\"1\"", "").c_str()));
    EXPECT_THROW(device_factory::getInstance()->getDevice(broken.document_element()), common::exception_xml_error);
    for (char const* line : {"Failed to initialize device node.", "Error creating device node.", "Failed to load node"})
        EXPECT_GE(logged(line), 1u) << line;
}

TEST_F(BaumerCam, EachCameraReportsItsOwnQueueSizes) {
    // Both cameras exist before either is asked. If they shared one size, the later 100 would
    // replace 4096 and the check on `big` would fail.
    auto const big = make_cam(element_items{}.with_device("maxBufHeld", "4096"), "big");
    auto const small = make_cam(element_items{}.with_device("maxBufHeld", "100"), "small");
    EXPECT_EQ(small->get_driver_queue_size(), 100);
    EXPECT_EQ(big->get_driver_queue_size(), 4096);
    EXPECT_EQ(big->get_hardware_queue_size(), 5);
    EXPECT_EQ(small->get_driver_queue_used(), 0u);
}

TEST_F(BaumerCam, SettersClampAndRelay) {
    auto const cam = make_cam(element_items{}.with_node("fps_min", "1").with_node("fps_max", "30"));
    // No camera is connected, so nothing applies the rate and the first update is still pending
    // when the second arrives. It then completes as overwritten, while the second stays open. The
    // getter shows the clamped value at once: 0 becomes 1 and 50 becomes 30.
    auto const first = cam->set_FPS(0);
    EXPECT_EQ(cam->get_FPS(), 1);
    auto const second = cam->set_FPS(50);
    EXPECT_EQ(cam->get_FPS(), 30);
    ASSERT_TRUE(ready(first));
    EXPECT_EQ(first.get(), update_status::overwritten);
    EXPECT_FALSE(ready(second));

    cam->set_pixelFormat("MULTI12P");
    EXPECT_EQ(cam->get_pixelFormat(), "Mono12p");
    cam->set_pixelFormat("Mono12Packed");
    EXPECT_EQ(cam->get_pixelFormat(), "Mono12Packed");
    // Names are case-sensitive: "mono8" is refused with a log line and the previous format stays.
    cam->set_pixelFormat("mono8");
    EXPECT_EQ(cam->get_pixelFormat(), "Mono12Packed");
    EXPECT_EQ(logged("Unknown or unsupported pixel format 'mono8' on device cam"), 1u);

    EXPECT_FALSE(cam->get_Run());
    cam->set_TriggerMode(TriggerMode::InternalClock);
    EXPECT_FALSE(cam->get_Run());
    EXPECT_EQ(cam->get_TriggerMode(), TriggerMode::InternalClock);
    cam->set_TriggerMode(TriggerMode::External);
    EXPECT_TRUE(cam->get_Run());
    EXPECT_EQ(cam->get_TriggerMode(), TriggerMode::External);
}

TEST_F(BaumerCam, SettingsReachTheCameraAndEveryFutureCompletes) {
    one_camera();
    // The factor is an attribute that element_items has no field for, so it is patched into the
    // finished text.
    auto const cam = make_cam(replaced(
        device_xml(element_items{}.with_node("integrationTime_min", "0.01").with_node("integrationTime_max", "25")),
        "integrationTimeFact=\"1\"", "integrationTimeFact=\"1.5\""));
    ASSERT_TRUE(cam_online(*cam));
    auto const exposure = cam->set_IntegrationTime(20);
    EXPECT_EQ(cam->get_IntegrationTime(), 20);
    EXPECT_EQ(cam->get_IntegrationTimeFacts(), 1.5);
    // 20 * 1.5 = 30 exceeds the maximum of 25, so the effective time is 25 while the getter keeps
    // the requested 20. The camera is sent the effective time in microseconds, hence 25000 below.
    EXPECT_EQ(state_of(*cam)->get_accessor()->exposure.value.effective_integration_time.value, 25);
    ASSERT_EQ(exposure.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(exposure.get(), update_status::done);
    EXPECT_GE(count(journal(), "ExposureTime=25000"), 1u);

    // A refused format must still complete its future, or a caller waiting on it would hang.
    auto const unknown = cam->set_pixelFormat("mono8");
    ASSERT_EQ(unknown.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(cam->get_pixelFormat(), "Mono8");
}

TEST_F(BaumerCam, TriggersPredictTheIdsOfTheirFrames) {
    one_camera();
    // An id of 0 means that no trigger was issued. This camera is a temporary that is gone at the
    // end of the statement, before the next one is built.
    EXPECT_EQ(
        make_cam(element_items{}.with_device("init_triggerMode", "External").with_device("TriggerInLine", "Line0"),
                 "ext")
            ->trigger(),
        0u);

    auto const cam = make_cam();
    ASSERT_TRUE(cam_online(*cam));
    {
        // Frames wait until both ids are given out.
        pool_blocker const blocked(4);
        {
            // The next id is last_frame_id + block_offset + pending_trigger_count + 1, here 5 +
            // 100 + 0 + 1 = 106. Each issued trigger raises the pending count, so the second gets
            // 107; the log lists the three values after that increase. The inner block ends the
            // exclusive access before the camera is used again.
            auto locked = state_of(*cam)->get_mutable_accessor();
            locked->block_offset = 100;
            locked->last_frame_id = 5;
            locked->pending_trigger_count = 0;
        }
        EXPECT_EQ(cam->get_NextTriggerID(), 106u);
        EXPECT_EQ(cam->trigger(), 106u);
        EXPECT_EQ(cam->trigger(), 107u);
        EXPECT_EQ(logged("cam SW triggered frame 106 [5, 100, 1]"), 1u);
        EXPECT_EQ(logged("cam SW triggered frame 107 [5, 100, 2]"), 1u);
    }
    EXPECT_EQ(count(journal(), "TriggerSoftware()"), 2u);
}

// Regression: a refused software trigger was reported as issued and shifted every later id by one.
TEST_F(BaumerCam, AFailedTriggerIssuesNoIdAndTheNextGetsThePredictedOne) {
    one_camera();
    auto const cam = make_cam();
    ASSERT_TRUE(cam_online(*cam));
    // Taken before the refusal. As the failed trigger leaves the pending count at 0, the next
    // successful one must return this same id.
    auto const predicted = cam->get_NextTriggerID();
    world().fail_node("S1", "TriggerSoftware", false);
    EXPECT_EQ(cam->trigger(), 0u);
    EXPECT_EQ(logged("Device cam has major problems obtaining data (trigger failed)."), 1u);
    EXPECT_EQ(state_of(*cam)->get_accessor()->pending_trigger_count, 0);
    EXPECT_EQ(cam->trigger(), predicted);
}

TEST_F(BaumerCam, GetDataWaitsForItsFrameUntilItsTimeout) {
    auto const cam = make_cam();
    auto& driver = dynamic_cast<Baumer2&>(*cam);
    hspex_test::gate timed_out;
    // The gate holds the frame back until the first getData() has timed out, so that call cannot
    // find it by chance. Afterwards the frame may come before or during the second call; both
    // orders must work.
    auto const late = std::async(std::launch::async, [&] {
        timed_out.pass();
        driver.dataCallback_fromLink(frame_stamped(std::chrono::system_clock::now()), 7, 1.0);
    });
    EXPECT_TRUE(cam->getData(7, 0).empty());
    EXPECT_EQ(logged("cam polling data timeout"), 1u);
    timed_out.open();
    // Finishing well below the 60 s timeout shows that the arrival of the frame ended the wait,
    // not the timeout.
    auto const start = std::chrono::steady_clock::now();
    EXPECT_EQ(cam->getData(7, 60'000).size(), 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    late.wait();
}

TEST(BaumerCamSearch, ToleranceIsOneFramePeriodWithinBounds) {
    struct tolerance_case {
        double fps;
        std::uint32_t milliseconds;
    };
    // The tolerance is 1000 / fps: 25 fps gives 40 ms and 1000 fps gives 1 ms. At 2000 fps the
    // period of 0.5 ms is below one millisecond and the result is 100, as for negative and NaN
    // rates. Very long periods, including that of 0 fps, are capped at 60000.
    for (auto const& [fps, milliseconds] :
         {tolerance_case{25, 40}, tolerance_case{2000, 100}, tolerance_case{1000, 1}, tolerance_case{1e-9, 60'000},
          tolerance_case{0, 60'000}, tolerance_case{-5, 100}, tolerance_case{std::nan(""), 100}})
        EXPECT_EQ(impl::closest_frame_tolerance_ms(fps), milliseconds) << fps << " fps";
}

TEST_F(BaumerCam, TheSearchFindsTheClosestFrameOrNothing) {
    auto const cam = make_cam(element_items{}.with_device("init_fps", "25").with_node("fps_max", "100"));
    auto& driver = dynamic_cast<Baumer2&>(*cam);
    auto const now = std::chrono::system_clock::now();
    // With nothing stored and the deadline already reached, the search gives up with the pair {0,
    // 0}.
    EXPECT_EQ(cam->findClosestTriggerToTimestamp(now, now), (std::pair<std::uint64_t, std::int64_t>{0, 0}));
    // At 25 fps the tolerance is 40 ms. Frame 3 lies 30 ms from the time asked for and qualifies;
    // frame 4 is 80 ms away.
    driver.dataCallback_fromLink(frame_stamped(now - 30ms), 3, 1.0);
    driver.dataCallback_fromLink(frame_stamped(now + 80ms), 4, 1.0);
    EXPECT_EQ(cam->findClosestTriggerToTimestamp(now, now + 2s), (std::pair<std::uint64_t, std::int64_t>{3, 30}));
    // 50 ms after the last frame at 25 fps: beyond one frame period, so nothing by the deadline.
    auto const later = std::chrono::system_clock::now();
    EXPECT_EQ(cam->findClosestTriggerToTimestamp(now + 130ms, later + 300ms),
              (std::pair<std::uint64_t, std::int64_t>{0, 0}));
}

TEST_F(BaumerCam, FramesFromTheLinkAreStoredAndReported) {
    struct delivery_case {
        char const* name;
        bool with_data;
        std::uint64_t id;
        std::pair<std::uint64_t, double> reported;
        std::uint64_t stored;
    };
    auto const cam = make_cam();
    auto& driver = dynamic_cast<Baumer2&>(*cam);
    callback_recorder recorder;
    cam->registerDataCallback(recorder.callback());
    // Only data with a nonzero id is stored. A nonzero id without data is reported as id 0 with
    // value -1, while id 0 without data passes its value through unchanged.
    delivery_case const cases[] = {
        {"data with an id", true, 9, {9, 2.5}, 1},
        {"data with id 0", true, 0, {0, 2.5}, 0},
        {"no data with an id", false, 9, {0, -1.0}, 0},
        {"no data with id 0", false, 0, {0, 2.5}, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        recorder.calls.clear();
        // The callback runs inside this call, so the recorder can be read right after it without
        // waiting.
        driver.dataCallback_fromLink(c.with_data ? frame_stamped({}) : data::frame_data_map{}, c.id, 2.5);
        ASSERT_EQ(recorder.calls.size(), 1u);
        EXPECT_EQ(recorder.calls.front(), c.reported);
        EXPECT_EQ(cam->get_availableFramesCount(), c.stored);
        // The frames carry the clock's epoch as their stamp, so this removes them and the next
        // case starts from an empty buffer.
        cam->dropOldBuffers(std::chrono::system_clock::now());
    }
    cam->unregisterDataCallback();
    recorder.calls.clear();
    driver.dataCallback_fromLink(frame_stamped({}), 9, 2.5);
    EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(BaumerCam, TheDataCallbackMayCallBackIntoTheDriver) {
    auto const cam = make_cam();
    auto& driver = dynamic_cast<Baumer2&>(*cam);
    std::size_t items = 0;
    // Each of these calls goes back into the driver from within its own callback and would
    // deadlock if the driver held a lock they need. The getData() timeout of 0 also requires the
    // frame to be stored before the callback runs.
    cam->registerDataCallback([&](std::uint64_t id, double) {
        items = cam->getData(id, 0).size();
        cam->set_FPS(2);
        cam->unregisterDataCallback();
    });
    driver.dataCallback_fromLink(frame_stamped({}), 12, 1.0);
    EXPECT_EQ(items, 2u);
    EXPECT_EQ(cam->get_FPS(), 2);
    driver.dataCallback_fromLink(frame_stamped({}), 13, 1.0);
    // Frame 12 was taken out by getData() in the callback, so only 13 is left, stored although no
    // callback is registered any more.
    EXPECT_EQ(cam->get_availableFramesCount(), 1u);
}

TEST_F(BaumerCam, AfterTenFailedReconnectionsANewLinkComesOnlineAfterAReplug) {
    one_camera();
    auto const cam = make_cam();
    ASSERT_TRUE(cam_online(*cam));
    world().unplug("S1");
    // The longer limit leaves room for all the failed reconnection attempts that come before this
    // line.
    ASSERT_TRUE(eventually(
        [&] { return logged("cam Giving up hardware link. Check cables. Trying to reset entire module.") > 0; }, 60s));
    // The first link logged this line once, so a second one proves a replacement. More are
    // possible while the camera stays unplugged.
    EXPECT_TRUE(eventually([&] { return logged("cam starting a new instance of DeviceLink") >= 2; }));
    world().replug("S1");
    // The first link's online line is still in the log, so only a second one shows that a new link
    // got through.
    EXPECT_TRUE(eventually([&] { return cam->get_IsAvailable() && logged("***    cam => online    ***") >= 2; }, 60s));
}

TEST_F(BaumerCam, ARestartRequestBuildsANewLinkThatComesOnline) {
    one_camera();
    auto const cam = make_cam();
    ASSERT_TRUE(cam_online(*cam));
    // Calls the link's own reset callback, just as the link would when it asks to be replaced.
    link_test_access::restart_of(dynamic_cast<Baumer2&>(*cam))();
    EXPECT_TRUE(eventually([&] { return logged("cam starting a new instance of DeviceLink") == 2; }));
    EXPECT_TRUE(eventually([&] { return cam->get_IsAvailable() && logged("***    cam => online    ***") >= 2; }));
}

TEST_F(BaumerCam, DestroyingTheCameraDuringARestartEndsBothLinks) {
    one_camera();
    auto cam = make_cam();
    auto const restart = link_test_access::restart_of(dynamic_cast<Baumer2&>(*cam));
    restart();
    // The restart may still be under way here, so one or two links may have started. The count is
    // read after the destruction, when it can no longer grow.
    cam.reset();
    auto const started = logged("cam starting a new instance of DeviceLink");
    EXPECT_LE(started, 2u);
    // Every link that started has ended, and the SDK's system list with the last of them.
    EXPECT_EQ(logged("cam closing -> hardware link terminated (clean)"), started);
    EXPECT_EQ(logged("Releasing BGAPI2 instance"), 1u);
}

TEST_F(BaumerCam, ARestartDueAfterTheCameraIsGoneDoesNothing) {
    auto cam = make_cam();
    auto const restart = link_test_access::restart_of(dynamic_cast<Baumer2&>(*cam));
    cam.reset();
    // The copied callback outlives the camera, so it must notice that its target is gone and must
    // not start a second link.
    restart();
    EXPECT_EQ(logged("cam starting a new instance of DeviceLink"), 1u);
}

}  // namespace
}  // namespace vexlar::mods::baumer::testing_support
