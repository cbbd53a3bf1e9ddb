// The Vimba driver as the acquisition sees it.
#include "vimba_driver_fixture.hpp"

#include "vexlar/threads/callbacks.hpp"
#include "vexlar/common/event_queue.hpp"
#include "vexlar/common/exceptions.hpp"
#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/mods/device_factory.hpp"

#include <atomic>
#include <latch>
#include <limits>

namespace vexlar::mods::vimba::test {
namespace {

struct delivered {
    std::uint64_t id;
    double value;
};

// Every call of a data callback, in order.
class deliveries {
public:
    IDevice::data_callback callback() {
        return [this](std::uint64_t id, double value) {
            // Callbacks may come from a thread of the driver while the test reads the list, so
            // both sides take the mutex.
            std::lock_guard const lock(mutex);
            calls.push_back({id, value});
        };
    }
    // Returns a copy, so the test can walk through it while further calls are being recorded.
    std::vector<delivered> so_far() const {
        std::lock_guard const lock(mutex);
        return calls;
    }

private:
    mutable std::mutex mutex;
    std::vector<delivered> calls;
};

// A log sink that hands chosen messages to the application the way the C interface does: after every lock
// of the library is released.
class application_sink : public common::sink {
public:
    application_sink(std::string text, std::function<void()> call) : text(std::move(text)), call(std::move(call)) {}
    std::string get_name() const override { return "application"; }
    void log(std::string const& message, common::level) override {
        // Matches the whole message text, not a part of it.
        if (message == text) threads::call_when_unlocked(call);
    }
    // The other two overloads do nothing; just plain messages are compared with the text.
    void log(format_t const&, common::level, std::string const&) override {}
    void log(message_t const&, common::level, std::string const&) override {}

private:
    std::string text;
    std::function<void()> call;
};

// Registered with the logger while it lives.
struct installed_sink {
    // The name is taken in the initialiser, before the body moves the sink away; the destructor
    // needs it to remove the sink.
    explicit installed_sink(std::unique_ptr<common::sink> sink) : name(sink->get_name()) {
        get_logger().add_sink(std::move(sink));
    }
    ~installed_sink() { get_logger().remove_sink(name); }
    std::string name;
};

// Adds nothing to the driver fixture and just gives these tests a suite name of their own.
class VimbaFacade : public VimbaDriverTest {};

TEST_F(VimbaFacade, TheRegistryBuildsTheDriverThatStreamsFromTheCamera) {
    world().add_camera(camera("C1"));
    scoped_capture capture;
    // Registers the driver with the factory; this has to come before getDevice, which looks the
    // plugin up.
    register_module();
    pugi::xml_document document;
    auto const device = device_factory::getInstance()->getDevice(element().parse(document));
    EXPECT_TRUE(logged(capture, "announce MODS_DEVICE_VIMBA (VIMBA)"));
    auto const driver = std::dynamic_pointer_cast<Vimba>(device);
    ASSERT_TRUE(driver);
    ASSERT_TRUE(online(*driver));
    EXPECT_TRUE(logged(capture, "***    cam1 => online    ***"));
    EXPECT_EQ(driver->get_Plugin(), "VIMBA");
    EXPECT_EQ(driver->get_ID(), "dev7");
    EXPECT_EQ(
        driver->get_SupportedTriggerModes(),
        (std::vector{data::TriggerMode::InternalClock, data::TriggerMode::Software, data::TriggerMode::External}));
    deliveries calls;
    driver->registerDataCallback(calls.callback());
    EXPECT_EQ(driver->trigger(), 1u);
    ASSERT_TRUE(eventually([&] { return !calls.so_far().empty(); }));
    // One id links the three steps: trigger returns 1, the callback reports 1, and getData(1)
    // hands out the image.
    EXPECT_EQ(calls.so_far().front().id, 1u);
    EXPECT_EQ(calls.so_far().front().value, 10.0);
    auto const frame = driver->getData(1, 60'000);
    auto const image = std::dynamic_pointer_cast<data::GenericData<std::uint8_t>>(frame.at("raw"));
    ASSERT_TRUE(image);
    auto const expected = sim::render("Mono8", 64, 120, 0);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), image->get_data()));
    EXPECT_EQ(std::dynamic_pointer_cast<data::CamDataInfo>(frame.at("raw_info"))->pixel_format, "Mono8");
    // getData takes the frame out of the store, so a second request for the same id finds nothing,
    // gives up at once with a wait of 0 and logs the timeout.
    EXPECT_TRUE(driver->getData(1, 0).empty());
    EXPECT_TRUE(logged(capture, "cam1 polling data timeout"));
}

TEST_F(VimbaFacade, TwoTriggersBeforeAPassAreOneFrame) {
    world().add_camera(camera("C1"));
    auto const driver = make_driver(element());
    ASSERT_TRUE(online(*driver));
    auto const before = world().journal("C1").size();
    {
        // While passes are held the trigger request cannot be carried out, so the second one finds
        // the first still pending and gets the same id 1. Leaving the block lets the pass run.
        auto const held = hold_passes();
        EXPECT_EQ(driver->trigger(), 1u);
        EXPECT_EQ(driver->trigger(), 1u);
    }
    EXPECT_FALSE(driver->getData(1, 60'000).empty());
    // Counts from the journal length noted before, so commands sent while connecting do not
    // matter.
    EXPECT_EQ(count_of(journal_since("C1", before), "TriggerSoftware()"), 1u);
}

TEST_F(VimbaFacade, FramesFromTheLinkAreStoredByTheirId) {
    auto const driver = make_driver(element());  // no camera: the link keeps discovering
    deliveries calls;
    driver->registerDataCallback(calls.callback());
    auto info = std::make_shared<data::CamDataInfo>();
    info->timestamp = ICam::time_point(std::chrono::seconds(7));
    auto item = std::make_shared<data::CamDataInfo>();

    // Calls the entry point of the link directly, so ids, contents and order are under the test's
    // control.
    driver->dataCallback_fromLink({{"raw_info", info}}, 3, 1.5);
    // The largest 32-bit id is the flush signal: it empties the store, including frame 3, and
    // reaches the callback as id 0 with the value -1.0.
    driver->dataCallback_fromLink({}, 4294967295u, -1.0);
    EXPECT_EQ(driver->get_availableFramesCount(), 0u);
    // An empty map with an id other than 0 is neither stored nor passed on; no call with 5 shows
    // up in the list below.
    driver->dataCallback_fromLink({}, 5, 2.0);
    EXPECT_EQ(driver->get_availableFramesCount(), 0u);
    // An empty map with id 0, as the observer sends for an incomplete frame, is both stored and
    // passed on.
    driver->dataCallback_fromLink({}, 0, 2.5);
    EXPECT_EQ(driver->get_availableFramesCount(), 1u);
    driver->dataCallback_fromLink({{"other", item}}, 8, 3.0);
    driver->dataCallback_fromLink({{"raw_info", info}}, 9, 3.5);
    EXPECT_EQ(driver->get_availableFramesCount(), 3u);
    auto const calls_made = calls.so_far();
    std::vector<std::pair<std::uint64_t, double>> seen;
    for (auto const& call : calls_made) seen.emplace_back(call.id, call.value);
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, double>>{{3, 1.5}, {0, -1.0}, {0, 2.5}, {8, 3.0}, {9, 3.5}}));

    // Frames strictly older than the limit are dropped. Nothing is older than the epoch, so all
    // three stay.
    driver->dropOldBuffers(ICam::time_point{});
    EXPECT_EQ(driver->get_availableFramesCount(), 3u);
    // Frame 8 has no camera information: stored at the epoch, like the empty frame 0.
    driver->dropOldBuffers(ICam::time_point(std::chrono::seconds(1)));
    EXPECT_EQ(driver->get_availableFramesCount(), 1u);
    // Frame 9 was taken at exactly 7 seconds, and a frame at the limit itself is kept.
    driver->dropOldBuffers(ICam::time_point(std::chrono::seconds(7)));
    EXPECT_EQ(driver->get_availableFramesCount(), 1u);
    EXPECT_FALSE(driver->getData(9, 0).empty());
}

TEST_F(VimbaFacade, SettersStoreWhatTheCameraWillBeGiven) {
    auto const driver = make_driver(element());
    struct format_case {
        char const* asked;
        char const* stored;
    };
    // Several spellings lead to one stored name, and the Packed variants are stored as their p
    // counterparts.
    for (auto const& c : {format_case{"MULTI12P", "Mono12p"}, format_case{"Mono12Packed", "Mono12p"},
                          format_case{"MULTI8", "Mono8"}, format_case{"Mono10Packed", "Mono10p"}}) {
        driver->set_pixelFormat(c.asked);
        EXPECT_EQ(driver->get_pixelFormat(), c.stored) << c.asked;
    }
    scoped_capture capture;
    EXPECT_THROW(driver->set_pixelFormat("Mono14p"), common::exception_invalid_value);
    // The rejected format leaves the last accepted one in place.
    EXPECT_EQ(driver->get_pixelFormat(), "Mono10p");
    EXPECT_TRUE(logged(capture, "Unknown or unsupported pixel format 'Mono14p' on device cam1"));

    // The request finishes at once as done, without waiting for a camera, yet binning still reads
    // false afterwards.
    auto const binning = driver->set_binning(true);
    ASSERT_EQ(binning.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(binning.get(), status::done);
    EXPECT_FALSE(driver->get_binning());
    // The gain is limited to 50 when it is stored, not when it is sent.
    driver->set_Gain(80);
    EXPECT_EQ(driver->get_Gain(), 50);
    driver->set_FPS(0);
    // Zero is replaced by the smallest normal positive double, so dividing by the rate does not
    // divide by zero.
    EXPECT_EQ(driver->get_FPS(), 2.2250738585072014e-308);
    auto const start = std::chrono::system_clock::now();
    // With no frame stored, the search lasts until the deadline and then answers with the id the
    // next trigger will have and a distance of 0.
    auto const found = driver->findClosestTriggerToTimestamp(start, start + 50ms);
    EXPECT_GE(std::chrono::system_clock::now(), start + 50ms);
    EXPECT_EQ(found, (std::pair<std::uint64_t, std::int64_t>{driver->get_NextTriggerID(), 0}));

    // Above 1000 frames per second the period is still one millisecond: a frame at the time matches.
    driver->set_FPS(2000);
    auto info = std::make_shared<data::CamDataInfo>();
    info->timestamp = start;
    driver->dataCallback_fromLink({{"raw_info", info}}, 9, 1.0);
    // A rate of 2000 means half a millisecond, which would be 0 in whole milliseconds. Frame 9
    // lies exactly at the time asked for, so it is found with distance 0; the minute is just an
    // upper limit.
    EXPECT_EQ(driver->findClosestTriggerToTimestamp(start, start + 1min),
              (std::pair<std::uint64_t, std::int64_t>{9, 0}));
}

TEST_F(VimbaFacade, AChangeMadeWhileTheCameraIsAwayReachesItAfterTheReplug) {
    VimbaDeviceLink::timing.attemptWait = 100ms;
    world().add_camera(camera("C1"));
    auto const driver = make_driver(element());
    ASSERT_TRUE(online(*driver));
    world().unplug("C1");
    // The driver must have noticed the loss first; otherwise the change could still go out over
    // the old connection.
    ASSERT_TRUE(eventually([&] { return !driver->get_IsAvailable(); }));
    auto const gain = driver->set_Gain(9);
    world().replug("C1");
    // The pending request ends as overwritten, yet its value is not lost: the driver keeps 9 as
    // its setting and the camera receives it after coming back.
    EXPECT_TRUE(ends(gain, status::overwritten));
    ASSERT_TRUE(online(*driver));
    EXPECT_TRUE(eventually([&] { return world().feature_value("C1", "Gain") == "9"; }));
}

TEST_F(VimbaFacade, AMissingCameraDoesNotHoldBackAnother) {
    VimbaDeviceLink::timing.attemptWait = 100ms;
    // Made before the camera appears, so its search is already under way when the second driver
    // connects, and it keeps going through the unplug and replug below.
    auto const missing = make_driver(element("absent").device("model", "absent"));
    world().add_camera(camera("C1"));
    auto const driver = make_driver(element());
    ASSERT_TRUE(online(*driver));
    EXPECT_FALSE(driver->getData(driver->trigger(), 60'000).empty());
    world().unplug("C1");
    ASSERT_TRUE(eventually([&] { return !driver->get_IsAvailable(); }));
    world().replug("C1");
    ASSERT_TRUE(online(*driver));
    EXPECT_FALSE(driver->getData(driver->trigger(), 60'000).empty());
    EXPECT_FALSE(missing->get_IsAvailable());
}

TEST_F(VimbaFacade, OnlyTheLastDriverReleasesTheSdk) {
    scoped_capture capture;
    auto first = make_driver(element("a"));
    auto second = make_driver(element("b"));
    first.reset();
    // The SDK is shared between drivers, so destroying the first must leave it running for the
    // second.
    EXPECT_TRUE(world().started());
    second.reset();
    EXPECT_EQ(count_of(capture.texts(), "Releasing VmbAPI instance"), 1u);
}

TEST_F(VimbaFacade, ADriverWithoutSdkIsUnavailable) {
    world().add_camera(camera("C1"));
    world().fail_startup(true);
    auto const driver = make_driver(element());
    // Startup would work again from here on, but the attempt was made during construction, so this
    // driver stays unavailable. The settings from its element can still be read.
    world().fail_startup(false);
    ASSERT_TRUE(driver);
    EXPECT_FALSE(driver->get_IsAvailable());
    EXPECT_EQ(driver->get_DisplayName(), "cam1");
}

TEST_F(VimbaFacade, AnUnreadableElementGivesASafeUnavailableDriver) {
    scoped_capture capture;
    auto const driver = make_driver(element().without_node());
    ASSERT_TRUE(driver);
    EXPECT_TRUE(logged(capture, "Failed to initialize device node."));
    EXPECT_FALSE(driver->get_IsAvailable());
    // Setters still return a future; the failure is in the future and not thrown by the call
    // itself.
    EXPECT_TRUE(fails_with<common::exception_invalid_state>(driver->set_Gain(1)));
    EXPECT_TRUE(fails_with<common::exception_invalid_state>(driver->set_TriggerMode(data::TriggerMode::Software)));
    EXPECT_EQ(driver->get_Gain(), 0);
    EXPECT_EQ(driver->get_DisplayName(), "");
    EXPECT_TRUE(driver->getData(1, 0).empty());
    // Real trigger ids start at 1 in these tests; 0 tells that no trigger was accepted.
    EXPECT_EQ(driver->trigger(), 0u);
    EXPECT_EQ(driver->get_availableFramesCount(), 0u);
    // The last two calls return nothing to check; the test passes if they come back without
    // throwing.
    driver->flush();
    driver->dataCallback_fromLink({}, 1, 1.0);
}

TEST_F(VimbaFacade, AGivenUpLinkIsReplacedByOneThatDiscoversAgain) {
    VimbaDeviceLink::timing.attemptWait = 50ms;  // the new link does not give up before the camera is free
    world().add_camera(camera("C1"));
    // Another user holds the camera, so it can be found but not opened, which makes the link use
    // up its attempts.
    world().hold_elsewhere("C1", true);
    scoped_capture capture;
    auto const driver = make_driver(element());
    // The second discovery message comes from the replacement link, so the camera is set free
    // after the first link has given up.
    ASSERT_TRUE(eventually([&] { return count_of(capture.texts(), "cam1 discoverDevice") >= 2; }));
    world().hold_elsewhere("C1", false);
    ASSERT_TRUE(online(*driver));
    EXPECT_EQ(count_of(capture.texts(), "cam1 Giving up hardware link. Check cables. Trying to reset entire module."),
              1u);
}

TEST_F(VimbaFacade, DestroyingADriverDuringARestartIsSafe) {
    // A single attempt with a wait of one millisecond makes the link give up almost at once.
    VimbaDeviceLink::timing.attempts = 1;
    VimbaDeviceLink::timing.attemptWait = 1ms;
    world().add_camera(camera("C1"));
    world().hold_elsewhere("C1", true);
    for (int round = 0; round < 3; ++round) {
        // A new capture for each round, so the message of the round before cannot satisfy the
        // wait.
        scoped_capture capture;
        auto driver = make_driver(element());
        ASSERT_TRUE(eventually([&] {
            return logged(capture, "cam1 Giving up hardware link. Check cables. Trying to reset entire module.");
        }));
        // The give-up message has just been logged, so the driver is destroyed while the restart
        // may still be under way. Repeating it varies the moment at which the two meet.
        driver.reset();
    }
}

TEST_F(VimbaFacade, UnregisteringWaitsForARunningCallback) {
    auto const driver = make_driver(element());
    std::latch entered(1);
    std::latch release(1);
    driver->registerDataCallback([&](std::uint64_t, double) {
        entered.count_down();
        release.wait();
    });
    // An empty map with id 0 is passed on to the callback, so no camera is needed. The call blocks
    // inside the callback, hence its own thread.
    std::thread frames([&] { driver->dataCallback_fromLink({}, 0, 1.0); });
    // Unregistering has to start while the callback is certainly running; otherwise there would be
    // nothing to wait for.
    entered.wait();
    std::atomic<bool> returned{false};
    std::thread unregistering([&] {
        driver->unregisterDataCallback();
        returned = true;
    });
    std::this_thread::sleep_for(20ms);  // sleep: quiet period: the unregistering call stays blocked
    EXPECT_FALSE(returned);
    // Must come before the joins: both threads are blocked until the callback is let go.
    release.count_down();
    frames.join();
    unregistering.join();
    EXPECT_TRUE(returned);
}

TEST_F(VimbaFacade, EveryKindOfCallbackMayCallBackIntoTheDriver) {
    VimbaDeviceLink::timing.attempts = 1;
    world().add_camera(camera("C1"));
    auto const driver = make_driver(element());
    ASSERT_TRUE(online(*driver));

    // Data: asks for the next id, changes a setting and unregisters itself.
    std::atomic<int> data_calls{0};
    driver->registerDataCallback([&](std::uint64_t, double) {
        driver->get_NextTriggerID();
        driver->set_Gain(2);
        // Unregistering normally waits for a running callback. Called from inside that callback it
        // must not wait, or it would wait for itself.
        driver->unregisterDataCallback();
        ++data_calls;
    });
    EXPECT_FALSE(driver->getData(driver->trigger(), 60'000).empty());
    // The frame may be handed out before the callback has finished, so the count is awaited.
    EXPECT_TRUE(eventually([&] { return data_calls == 1; }));

    // Event: a dropped frame.
    std::atomic<int> event_calls{0};
    auto const id = get_event_queue().register_external_callback<common::dropped_frame_event>(
        [&](unsigned long, std::shared_ptr<common::dropped_frame_event>) {
            driver->get_IsAvailable();
            driver->set_Gain(3);
            ++event_calls;
        });
    // The next frame arrives incomplete, which the observer reports as a dropped frame; the
    // trigger below produces it.
    world().incomplete_frames("C1", 1);
    driver->trigger();
    EXPECT_TRUE(eventually([&] { return event_calls > 0; }));
    get_event_queue().unregister_external_callback(id);

    // Reset: the application hears of the give-up while the link is being replaced.
    std::atomic<int> reset_calls{0};
    installed_sink const application(std::make_unique<application_sink>(
        "cam1 Giving up hardware link. Check cables. Trying to reset entire module.", [&] {
            driver->get_IsAvailable();
            driver->trigger();
            ++reset_calls;
        }));
    // The camera is held before it is unplugged, so the reconnect after the replug fails, and with
    // a single attempt allowed the link gives up.
    world().hold_elsewhere("C1", true);
    world().unplug("C1");
    world().replug("C1");
    EXPECT_TRUE(eventually([&] { return reset_calls > 0; }));
    // With the camera free again, the replacement link must still be able to connect after the
    // calls made in between.
    world().hold_elsewhere("C1", false);
    EXPECT_TRUE(online(*driver));
}

}  // namespace
}  // namespace vexlar::mods::vimba::test
