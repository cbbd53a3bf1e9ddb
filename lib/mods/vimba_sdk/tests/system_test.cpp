/*
 * Checks the SDK's start and stop, its camera list, the rules for opening a camera more than once,
 * and the notifications to list observers. The two VimbaSystem tests do without the fixture
 * because they begin with a stopped SDK; they reset the world themselves and leave the SDK
 * stopped, as a reset throws while it is started. The SimWorld tests begin with a started SDK and
 * camera C1. Notifications come on another thread, so tests wait for them through a recorder or a
 * future.
 */
#include "sim_fixture.hpp"

#include "vexlar/common/exceptions.hpp"

#include <future>

using std::chrono::seconds;

TEST(VimbaSystem, QueryVersionGivesOneTwoThreeUnlessTheSdkIsUnusable) {
    sim::world::instance().reset();
    auto& system = VmbCPP::VmbSystem::GetInstance();
    VmbCPP::VmbVersionInfo version;
    // The version can be asked for before any Startup.
    ASSERT_EQ(system.QueryVersion(version), VmbCPP::VmbErrorSuccess);
    EXPECT_EQ(version.major, 1u);
    EXPECT_EQ(version.minor, 2u);
    EXPECT_EQ(version.patch, 3u);

    sim::world::instance().set_sdk_usable(false);
    EXPECT_NE(system.QueryVersion(version), VmbCPP::VmbErrorSuccess);
    EXPECT_NE(system.Startup(), VmbCPP::VmbErrorSuccess);
    // The world outlives this test, so the SDK is made usable again before leaving.
    sim::world::instance().reset();
}

// Takes the SDK through a failed start, a good one, a refused second one and a single shutdown.
TEST(VimbaSystem, StartsOnceAtATimeAndAFailingStartLeavesItStopped) {
    auto& world = sim::world::instance();
    world.reset();
    auto& system = VmbCPP::VmbSystem::GetInstance();
    world.fail_startup(true);
    EXPECT_NE(system.Startup(), VmbCPP::VmbErrorSuccess);
    EXPECT_FALSE(world.started());
    world.fail_startup(false);
    EXPECT_EQ(system.Startup(), VmbCPP::VmbErrorSuccess);
    EXPECT_NE(system.Startup(), VmbCPP::VmbErrorSuccess);
    // Neither the failed attempt nor the refused second start is counted.
    EXPECT_EQ(world.startups(), 1u);
    EXPECT_THROW(world.reset(), vexlar::common::exception_invalid_state);
    // Starts do not nest, so one Shutdown ends it and the list can no longer be read.
    EXPECT_EQ(system.Shutdown(), VmbCPP::VmbErrorSuccess);
    VmbCPP::CameraPtrVector cameras;
    EXPECT_NE(system.GetCameras(cameras), VmbCPP::VmbErrorSuccess);
}

TEST_F(SimWorld, ListsCamerasInOrderAndGivesClosedCamerasById) {
    // Added after the Startup, and still listed: the list reflects the world at the time of the
    // call.
    world().add_camera(camera("C2"));
    VmbCPP::CameraPtrVector cameras;
    ASSERT_EQ(system().GetCameras(cameras), VmbCPP::VmbErrorSuccess);
    ASSERT_EQ(cameras.size(), 2u);
    std::string id, model, serial;
    cameras[1]->GetID(id);
    cameras[1]->GetModel(model);
    cameras[1]->GetSerialNumber(serial);
    EXPECT_EQ(id, "C2");
    EXPECT_EQ(model, "1800 U-2050m");
    EXPECT_EQ(serial, "SC2");
    VmbCPP::CameraPtrVector again;
    system().GetCameras(again);
    // Compares pointers: repeated listings hand out the same object for a camera, not a new one
    // each time.
    EXPECT_EQ(again[0], cameras[0]);

    VmbCPP::CameraPtr byId;
    ASSERT_EQ(system().GetCameraByID("C1", byId), VmbCPP::VmbErrorSuccess);
    VmbCPP::FeaturePtr gain;
    // Looking a camera up does not open it, so its features are still out of reach.
    EXPECT_EQ(byId->GetFeatureByName("Gain", gain), VmbCPP::VmbErrorDeviceNotOpen);
    EXPECT_NE(system().GetCameraByID("C9", byId), VmbCPP::VmbErrorSuccess);
}

TEST_F(SimWorld, FullAccessIsExclusiveAndReadAccessGoesBesideIt) {
    auto const first = open("C1");
    // A second object for the same camera; access is tracked for each object, so the two can
    // compete.
    VmbCPP::CameraPtr second;
    system().GetCameraByID("C1", second);
    EXPECT_NE(second->Open(VmbCPP::VmbAccessModeFull), VmbCPP::VmbErrorSuccess);
    EXPECT_EQ(second->Open(VmbCPP::VmbAccessModeRead), VmbCPP::VmbErrorSuccess);
    bool writable = true;
    feature(second, "Gain")->IsWritable(writable);
    EXPECT_FALSE(writable);
    // Gain can normally be written; here it is the read access of this object that forbids it.
    EXPECT_NE(feature(second, "Gain")->SetValue(2.0), VmbCPP::VmbErrorSuccess);

    // Only the first object closes. The second stays open for reading, which does not keep the
    // third from getting full access.
    EXPECT_EQ(first->Close(), VmbCPP::VmbErrorSuccess);
    VmbCPP::CameraPtr third;
    system().GetCameraByID("C1", third);
    EXPECT_EQ(third->Open(VmbCPP::VmbAccessModeFull), VmbCPP::VmbErrorSuccess);
    // No object here has full access after the close below, so the last open is refused solely
    // because the camera is held elsewhere.
    world().hold_elsewhere("C1", true);
    third->Close();
    EXPECT_NE(third->Open(VmbCPP::VmbAccessModeFull), VmbCPP::VmbErrorSuccess);
    // Refused opens are journalled too: the second and the last entry are the two that failed. The
    // number is the access mode, 1 for full and 2 for read.
    EXPECT_EQ(world().journal("C1"),
              (std::vector<std::string>{"Open(1)", "Open(1)", "Open(2)", "Close()", "Open(1)", "Close()", "Open(1)"}));
}

// Records notifications with the thread they came on.
class list_recorder : public VmbCPP::ICameraListObserver {
public:
    struct change {
        std::string id;
        int reason;
        std::thread::id thread;
    };

    // Asks for the id before taking the mutex, so no SDK call is made with the recorder's lock
    // held.
    void CameraListChanged(VmbCPP::CameraPtr camera, VmbCPP::UpdateTriggerType reason) override {
        std::string id;
        camera->GetID(id);
        std::lock_guard lock(mutex);
        changes.push_back({id, reason, std::this_thread::get_id()});
        arrived.notify_all();
    }

    // Gives up after a minute and returns what has come, so the caller has to check the size.
    std::vector<change> wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, std::chrono::minutes(1), [&] { return changes.size() >= count; });
        return changes;
    }

private:
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<change> changes;
};

TEST_F(SimWorld, UnplugAndReplugAreNotifiedOnTheSdksThreadAndChangeTheList) {
    auto const observer = std::make_shared<list_recorder>();
    ASSERT_EQ(system().RegisterCameraListObserver(observer), VmbCPP::VmbErrorSuccess);
    // Opening the camera is itself a change that observers hear of, so it gives the first of the
    // three notifications.
    auto const camera = open("C1");
    world().unplug("C1");
    VmbCPP::CameraPtrVector cameras;
    system().GetCameras(cameras);
    // The list is already empty when unplug returns; the test need not wait for the notification.
    EXPECT_TRUE(cameras.empty());
    VmbCPP::FeaturePtr gain;
    // The camera object survives the unplugging, but its calls fail.
    EXPECT_NE(camera->GetFeatureByName("Gain", gain), VmbCPP::VmbErrorSuccess);
    world().replug("C1");
    system().GetCameras(cameras);
    EXPECT_EQ(cameras.size(), 1u);

    auto const changes = observer->wait_for(3);
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].reason, VmbCPP::UpdateTriggerOpenStateChanged);
    EXPECT_EQ(changes[1].reason, VmbCPP::UpdateTriggerPluggedOut);
    EXPECT_EQ(changes[2].reason, VmbCPP::UpdateTriggerPluggedIn);
    for (auto const& change : changes) {
        EXPECT_EQ(change.id, "C1");
        // Observers are called from another thread than the one that opened, unplugged and
        // replugged the camera.
        EXPECT_NE(change.thread, std::this_thread::get_id());
    }
    EXPECT_EQ(system().UnregisterCameraListObserver(observer), VmbCPP::VmbErrorSuccess);
}

// GetCameras needs the world lock, so a notification sent with that lock held would block forever
// inside this observer.
TEST_F(SimWorld, AnObserverMayCallBackIntoTheSdk) {
    struct calling_back : VmbCPP::ICameraListObserver {
        std::promise<std::size_t> listed;
        void CameraListChanged(VmbCPP::CameraPtr, VmbCPP::UpdateTriggerType) override {
            VmbCPP::CameraPtrVector cameras;
            VmbCPP::VmbSystem::GetInstance().GetCameras(cameras);
            // The promise takes a single value, which suits the one change this test causes.
            listed.set_value(cameras.size());
        }
    };
    auto const observer = std::make_shared<calling_back>();
    auto result = observer->listed.get_future();
    system().RegisterCameraListObserver(observer);
    world().unplug("C1");
    ASSERT_EQ(result.wait_for(seconds(60)), std::future_status::ready);
    // C1 was the only camera and has left the list before the observer is called.
    EXPECT_EQ(result.get(), 0u);
}
