/*
 * Exercises the pieces of the driver that sit directly on the camera SDK, against a simulated SDK:
 * reading and writing camera features, counting the users of the SDK system, and reacting to
 * cameras coming and going. A test sets up the simulated world, provokes a success or a failure,
 * then compares the captured log texts, the raised error or the camera's journal with exact
 * expectations. The world, the SDK system and the user counter are shared by the whole process, so
 * the fixtures reset the world first and shut the system down afterwards, and the counter tests
 * end with release_all().
 */
#include "vimba_device_link.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/mods/vimba_sdk/sim_world.hpp"

#include "vimba_driver_fixture.hpp"

#include "hspex_test/capturing_sink.hpp"

#include <functional>
#include <future>
#include <stdexcept>

#include <gtest/gtest.h>

namespace vexlar::mods::vimba {
namespace {

using hspex_test::scoped_capture;
namespace simsensor = mods::simsensor;

using test::sdk;
using test::world;

// Holds in whatever order the tests run, because the tests that call add() bring the count back to
// 0 through release_all().
TEST(VimbaSdkUsers, StartAtZero) {
    ASSERT_TRUE(VimbaDeviceLink::vimb->counter);
    EXPECT_EQ(VimbaDeviceLink::vimb->counter->get_accessor()->users, 0);
}

sim::camera camera(std::string id) {
    sim::camera setup;
    setup.id = std::move(id);
    setup.model = "1800 U-2050m";
    return setup;
}

// The link's message text of a raised library error.
std::string text_of(common::exception_base const& error) { return get_msgid(error.message); }

// Works on a camera opened straight through the SDK, with no device link in between, so the
// journal holds nothing but the opening and what the test's own feature_ptr objects cause.
class VimbaFeatures : public testing::Test {
protected:
    void SetUp() override {
        world().reset();
        auto setup = camera("C1");
        setup.absent_features = {"Gain"};
        setup.read_only_features = {"BalanceRatio"};
        // The tests write 12.5 to this feature and expect success, so the setting has to accept
        // that value.
        setup.features["ExposureTime"] = simsensor::setting::real_in(100, 10, 1'000'000);
        world().add_camera(setup);
        // The order matters: the system is started before a camera can be looked up, and the
        // camera is opened before its features can be. A fatal assertion here keeps the test body
        // from running.
        ASSERT_EQ(sdk().Startup(), VmbCPP::VmbErrorSuccess);
        ASSERT_EQ(sdk().GetCameraByID("C1", opened), VmbCPP::VmbErrorSuccess);
        ASSERT_EQ(opened->Open(VmbCPP::VmbAccessModeFull), VmbCPP::VmbErrorSuccess);
    }
    // Runs even when an assertion in SetUp failed, so a started system is not left over for the
    // next test.
    void TearDown() override { sdk().Shutdown(); }

    // What the camera was told since it was opened.
    static std::vector<std::string> told() {
        // The first entry is the opening done in SetUp. It is erased from a local copy, so the
        // world's journal stays whole and told() can be called repeatedly; the journal must hold
        // at least that entry.
        auto journal = world().journal("C1");
        journal.erase(journal.begin());
        return journal;
    }

    VmbCPP::CameraPtr opened;
};

// An absent feature is not treated as a failing one: although the last argument asks for an error
// to be raised, each access just returns false or nothing. The capture starts before the
// construction, because the first of the four texts comes from the constructor.
TEST_F(VimbaFeatures, AnAbsentFeatureIsReportedAndNeverReachesTheCamera) {
    scoped_capture capture;
    feature_ptr gain(opened, "cam", Gain, false);
    EXPECT_FALSE(gain.feature);
    EXPECT_FALSE(gain.set_value<double>(1.0, true));
    EXPECT_FALSE(gain.get_value<double>(true));
    EXPECT_FALSE(gain.execute(true));
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{
                  "cam could not find feature: Gain", "cam could not set non existent feature Gain",
                  "cam could not get non existent feature Gain", "cam could not execute non existent feature Gain"}));
    EXPECT_TRUE(told().empty());

    scoped_capture quiet_capture;
    // The last constructor argument makes the object quiet: neither the failed lookup nor the
    // refused write leaves a log line, while the result stays the same.
    feature_ptr quiet(opened, "cam", Gain, true);
    EXPECT_FALSE(quiet.set_value<double>(1.0, true));
    EXPECT_TRUE(quiet_capture.texts().empty());
}

TEST_F(VimbaFeatures, WritesAnnounceTheirValueInTheirOwnForm) {
    struct write_case {
        std::function<bool(feature_ptr&)> write;
        char const* const& name;
        char const* logged;
        char const* journalled;
    };
    write_case const cases[] = {
        {[](feature_ptr& f) { return f.set_value<double>(12.5, false); }, ExposureTime,
         "cam set ExposureTime to 12.500000", "ExposureTime=12.5"},
        {[](feature_ptr& f) { return f.set_value<bool>(true, false); }, ReverseX, "cam set ReverseX to 1",
         "ReverseX=true"},
        {[](feature_ptr& f) { return f.set_value<int>(-0 + 2, false); }, BinningVertical,
         "cam set BinningVertical to 2", "BinningVertical=2"},
        {[](feature_ptr& f) { return f.set_value<unsigned int>(300000u, false); }, DeviceLinkThroughputLimit,
         "cam set DeviceLinkThroughputLimit to 300000", "DeviceLinkThroughputLimit=300000"},
        {[](feature_ptr& f) { return f.set_value<char const*>("Mono12p", false); }, PixelFormat,
         "cam set PixelFormat to Mono12p", "PixelFormat=Mono12p"},
        {[](feature_ptr& f) { return f.set_value<std::string>("Continuous", false); }, AcquisitionMode,
         "cam set AcquisitionMode to Continuous", "AcquisitionMode=Continuous"},
    };
    for (auto const& c : cases) {
        // Constructed before the capture begins, so the comparison below covers the write alone
        // and demands exactly one line from it.
        feature_ptr f(opened, "cam", c.name, false);
        scoped_capture capture;
        EXPECT_TRUE(c.write(f)) << c.name;
        EXPECT_EQ(capture.texts(), std::vector<std::string>{c.logged});
        // The journal keeps growing from case to case, so just its last entry belongs to this
        // write.
        EXPECT_EQ(told().back(), c.journalled);
    }
}

// The value is announced before the check for writability, which is why the log shows both the
// attempt and the refusal although the camera is told nothing. With the last argument false, the
// refusal comes back as a plain false.
TEST_F(VimbaFeatures, AReadOnlyFeatureIsNotWritten) {
    feature_ptr ratio(opened, "cam", BalanceRatio, false);
    scoped_capture capture;
    EXPECT_FALSE(ratio.set_value<double>(2.0, false));
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"cam set BalanceRatio to 2.000000",
                                                         "cam could not set non-writeable BalanceRatio"}));
    EXPECT_TRUE(told().empty());
}

// Writes and reads raise the specific text when quiet; commands the other way round, logged as an error.
TEST_F(VimbaFeatures, FailingAccessRaisesOnlyWhenAskedAndWordsItByQuietness) {
    using level = common::level;
    struct failing {
        char const* const& name;
        bool quiet;
        std::function<void(feature_ptr&)> access;
        char const* raised;
        std::vector<hspex_test::capturing_sink::entry> logged;
    };
    // Compares the level along with the text, since a failing write or read is logged at debug
    // level but a failing command as an error.
    auto const debug = [](char const* text) { return hspex_test::capturing_sink::entry{level::debug, text, ""}; };
    failing const cases[] = {
        {ExposureTime,
         true,
         [](feature_ptr& f) { f.set_value<double>(30.0, true); },
         "Could not set feature ExposureTime",
         {}},
        {ExposureTime,
         false,
         [](feature_ptr& f) { f.set_value<double>(30.0, true); },
         "cam has encountered an error.",
         {debug("cam set ExposureTime to 30.000000"), debug("cam could not set ExposureTime")}},
        {ExposureTime,
         true,
         [](feature_ptr& f) { f.get_value<double>(true); },
         "Could not get feature ExposureTime",
         {}},
        {ExposureTime,
         false,
         [](feature_ptr& f) { f.get_value<double>(true); },
         "cam has encountered an error.",
         {debug("cam could not get ExposureTime")}},
        {TriggerSoftware, true, [](feature_ptr& f) { f.execute(true); }, "cam has encountered an error.", {}},
        {TriggerSoftware,
         false,
         [](feature_ptr& f) { f.execute(true); },
         "cam could not run: TriggerSoftware",
         {{level::error, "cam could not execute feature: TriggerSoftware", ""}}},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.raised);
        world().fail_feature("C1", c.name, false);
        // Quietness is fixed at construction, while raising is chosen at each access; the table
        // varies the first and keeps the second on.
        feature_ptr f(opened, "cam", c.name, c.quiet);
        scoped_capture capture;
        try {
            c.access(f);
            // Reached only if the access returned normally. An exception of another type is not
            // caught here and fails the test as well.
            ADD_FAILURE();
        } catch (common::exception_hardware_malfunction const& error) {
            EXPECT_EQ(text_of(error), c.raised);
        }
        // Checked after the catch, so it covers what was logged before the error was raised: two
        // lines for a write that is not quiet, the announcement and the failure, but one for a
        // read, which announces nothing.
        EXPECT_EQ(capture.entries(), c.logged);
    }
    for (char const* const& name : {ExposureTime, TriggerSoftware}) world().fail_feature("C1", name, true);
    // With raising switched off, the same three kinds of access report their failure through the
    // result instead: no exception may leave these lines.
    EXPECT_FALSE(feature_ptr(opened, "cam", ExposureTime, false).set_value<double>(30.0, false));
    EXPECT_FALSE(feature_ptr(opened, "cam", ExposureTime, false).get_value<double>(false));
    EXPECT_FALSE(feature_ptr(opened, "cam", TriggerSoftware, false).execute(false));
}

// The expected values are those the simulated camera starts with; nothing in this test or its
// fixture sets them.
TEST_F(VimbaFeatures, ReadsBooleansRealsAndTexts) {
    EXPECT_EQ(feature_ptr(opened, "cam", ReverseY, false).get_value<bool>(false), false);
    EXPECT_EQ(feature_ptr(opened, "cam", DeviceTemperature, false).get_value<double>(false), 40.0);
    EXPECT_EQ(feature_ptr(opened, "cam", TriggerSelector, false).get_value<std::string>(false), "FrameStart");
    EXPECT_TRUE(feature_ptr(opened, "cam", TriggerSoftware, false).execute(false));
}

TEST_F(VimbaFeatures, AClosedCameraGivesNoFeature) {
    // The camera is closed after the fixture opened it, so the pointer is still valid but the
    // lookup of a feature fails. The constructor logs the reason and leaves the feature empty
    // rather than raising.
    opened->Close();
    scoped_capture capture;
    feature_ptr f(opened, "cam", ExposureTime, false);
    EXPECT_FALSE(f.feature);
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{"cam could open feature: ExposureTime reason: device not opened"});
}

TEST_F(VimbaFeatures, ANullTextIsALogicErrorBeforeAnySdkCall) {
    feature_ptr f(opened, "cam", PixelFormat, false);
    scoped_capture capture;
    // A typed null pointer, so that the call goes through the text version of set_value like a
    // real text would.
    char const* const none = nullptr;
    // Raised although the last argument is false: that flag governs failures of the camera, not a
    // wrong call. The empty log shows that the check comes even before the value is announced.
    EXPECT_THROW(f.set_value<char const*>(none, false), std::logic_error);
    EXPECT_TRUE(capture.texts().empty());
    EXPECT_TRUE(told().empty());
}

TEST_F(VimbaFeatures, TheConstantsNameTheCamerasFeatures) {
    EXPECT_STREQ(ROIOffsetY, "OffsetY");
    EXPECT_STREQ(ROIHeight, "Height");
    for (char const* const& name :
         {Gain, BalanceRatioSelector, BinningHorizontalMode, TriggerActivation, LineSource, LineMode, LineSelector,
          AcquisitionFrameRate, AcquisitionFrameRateEnable, DeviceLinkThroughputLimitMode})
        EXPECT_TRUE(feature_ptr(opened, "cam", name, true).feature || std::string(name) == "Gain") << name;
}

// The counter, back to 0 and the system shut down, as the last link leaves them.
void release_all() {
    // The accessor is held until the function ends, so shutting down and clearing the count are
    // one step for other users of the counter. One Shutdown is enough for any count, as two calls
    // of add() start the system once; at 0 there is nothing to shut down.
    auto users = VimbaDeviceLink::vimb->counter->get_mutable_accessor();
    if (users->users > 0) sdk().Shutdown();
    users->users = 0;
}

// The accessor is a temporary that is gone when the function returns, so the count is not kept
// locked while a test goes on to call add().
int users() { return VimbaDeviceLink::vimb->counter->get_accessor()->users; }

TEST(VimbaInstance, TheFirstUserStartsTheSystemAndLaterOnesAreCounted) {
    world().reset();
    scoped_capture capture;
    VimbaDeviceLink::vimb->add();
    VimbaDeviceLink::vimb->add();
    // Two users but a single startup: the second add() raises the count and logs nothing, so the
    // two expected texts both stem from the first.
    EXPECT_EQ(users(), 2);
    EXPECT_TRUE(world().started());
    EXPECT_EQ(world().startups(), 1u);
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{"Loading VmbAPI instance", "Vimba version: 1.2.3 - starting"}));
    release_all();
}

TEST(VimbaInstance, ASystemThatCannotBeUsedOrStartedIsNotCountedAndTriedAgain) {
    // The two ways to fail come at different steps, the version query and the startup, yet must
    // look the same to the caller.
    for (bool const startup_fails : {false, true}) {
        SCOPED_TRACE(startup_fails ? "Startup fails" : "QueryVersion fails");
        world().reset();
        if (startup_fails)
            world().fail_startup(true);
        else
            world().set_sdk_usable(false);
        try {
            VimbaDeviceLink::vimb->add();
            ADD_FAILURE();
        } catch (common::exception_shared_lib const& error) {
            // The general text of the exception type and the driver's own message are separate, so
            // both are checked.
            EXPECT_STREQ(error.what(), "shared lib exception");
            EXPECT_EQ(text_of(error), "Failed to load device driver.");
        }
        // A failed add() must leave no user behind; otherwise the next call would take the system
        // for started and skip the startup that is expected below.
        EXPECT_EQ(users(), 0);
        EXPECT_FALSE(world().started());
        // Both switches are put back, whichever was used, so the second add() meets a working
        // system.
        world().fail_startup(false);
        world().set_sdk_usable(true);
        VimbaDeviceLink::vimb->add();
        EXPECT_EQ(users(), 1);
        EXPECT_TRUE(world().started());
        release_all();
    }
}

// Most of these tests call the observer directly on their own thread, which makes the outcome
// immediate; the last one registers it and lets the simulated SDK deliver the event.
class VimbaCameraList : public testing::Test {
protected:
    void SetUp() override {
        world().reset();
        world().add_camera(camera("C1"));
        world().add_camera(camera("C2"));
        ASSERT_EQ(sdk().Startup(), VmbCPP::VmbErrorSuccess);
    }
    void TearDown() override { sdk().Shutdown(); }

    // Uses EXPECT because a fatal assertion needs a function that returns void; after a failed
    // lookup the pointer is returned as it is.
    static VmbCPP::CameraPtr by_id(char const* id) {
        VmbCPP::CameraPtr found;
        EXPECT_EQ(sdk().GetCameraByID(id, found), VmbCPP::VmbErrorSuccess);
        return found;
    }

    // Shares the link's static mutex, which outlives the observer; the observer stores its
    // address.
    detail::CameraListObserver observer{&VimbaDeviceLink::vimba_sdk_static_mutex};
};

TEST_F(VimbaCameraList, EveryReasonIsLoggedWithTheCamerasId) {
    scoped_capture capture;
    // The reasons 0, 1 and 3 give the texts for plugged in, plugged out and opened or closed. The
    // value 2 has no text of its own and ends in the one for an unknown change.
    for (int const reason : {0, 1, 3, 2})
        observer.CameraListChanged(by_id("C1"), static_cast<VmbCPP::UpdateTriggerType>(reason));
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{"Vimba camera plugged in: C1", "Vimba camera plugged out: C1",
                                                         "Vimba camera was opened/closed: C1",
                                                         "Vimba camera had unknown state change: C1"}));
}

TEST_F(VimbaCameraList, OnlyTheWatchedCameraCallsAndOnlyOnceSet) {
    int in = 0, out = 0;
    observer.CameraListChanged(by_id("C1"), VmbCPP::UpdateTriggerPluggedOut);
    {
        // The watched id and the callbacks are changed under the observer's mutex, and the block
        // ends before the next event so that the observer is not called with the mutex held by
        // this thread.
        std::lock_guard const lock(*observer.sdkMutex);
        observer.watchedCameraId = "C1";
        observer.onPluggedIn = [&] { ++in; };
        observer.onPluggedOut = [&] { ++out; };
    }
    observer.CameraListChanged(by_id("C2"), VmbCPP::UpdateTriggerPluggedOut);
    observer.CameraListChanged(by_id("C1"), VmbCPP::UpdateTriggerOpenStateChanged);
    // Neither event counts: the first is for a camera that is not watched, the second is for the
    // watched one but has no callback. The plug-out sent before the callbacks were set is not made
    // up for either.
    EXPECT_EQ(in + out, 0);
    observer.CameraListChanged(by_id("C1"), VmbCPP::UpdateTriggerPluggedOut);
    observer.CameraListChanged(by_id("C1"), VmbCPP::UpdateTriggerPluggedIn);
    EXPECT_EQ(in, 1);
    EXPECT_EQ(out, 1);
}

TEST_F(VimbaCameraList, AnUnreadableIdComparesAsEmpty) {
    int out = 0;
    // The watched id is left empty on purpose. The id of C1 cannot be read and counts as empty
    // too, so the two match and the callback runs.
    observer.onPluggedOut = [&] { ++out; };
    world().fail_id("C1", true);
    scoped_capture capture;
    observer.CameraListChanged(by_id("C1"), VmbCPP::UpdateTriggerPluggedOut);
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"Vimba camera plugged out: "});
    EXPECT_EQ(out, 1);
}

// A callback runs with no lock held: it may take the SDK mutex and unregister its own observer.
TEST_F(VimbaCameraList, TheCallbackMayTakeTheSdkMutexOnTheSdksThread) {
    auto const registered = std::make_shared<detail::CameraListObserver>(&VimbaDeviceLink::vimba_sdk_static_mutex);
    std::promise<std::thread::id> called;
    {
        std::lock_guard const lock(VimbaDeviceLink::vimba_sdk_static_mutex);
        registered->watchedCameraId = "C2";
        // Captures the shared pointer by reference: a copy stored inside the observer's own
        // callback would keep the observer alive through itself.
        registered->onPluggedOut = [&] {
            std::lock_guard const again(VimbaDeviceLink::vimba_sdk_static_mutex);
            sdk().UnregisterCameraListObserver(registered);
            // Comes last, so the test goes on only after the mutex was taken and the observer
            // unregistered within the callback.
            called.set_value(std::this_thread::get_id());
        };
    }
    ASSERT_EQ(sdk().RegisterCameraListObserver(registered), VmbCPP::VmbErrorSuccess);
    world().unplug("C2");
    auto result = called.get_future();
    // The limit turns a deadlock in the callback into a failed assertion instead of a test that
    // hangs.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_NE(result.get(), std::this_thread::get_id());
}

}  // namespace
}  // namespace vexlar::mods::vimba
