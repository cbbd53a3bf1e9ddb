/*
 * Puts each SimWorld test between a reset and a shutdown, with camera C1 already in the world. The
 * helpers that open, look up, set and trigger check every return code, so a failing preparation
 * shows at its own step. The recorder's callback copies a frame into a received on the delivery
 * thread, while the test thread reads the results under the recorder's mutex.
 */
#pragma once
// What the stand-in's tests share: a fresh world with the SDK started, cameras opened the way the driver
// opens them, and a frame observer that records what it receives.
#include "vexlar/mods/vimba_sdk/sim_world.hpp"
#include "vexlar/mods/vimba_sdk/vmbcpp.hpp"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace sim = vexlar::mods::vimba::sim;

// What a delivered frame held when it arrived.
struct received {
    std::thread::id thread;
    unsigned long long id = 0;
    unsigned long long timestamp = 0;
    unsigned int width = 0;
    unsigned int height = 0;
    VmbCPP::VmbPixelFormatType format{};
    VmbCPP::VmbFrameStatusType status{};
    std::vector<std::uint8_t> bytes;
};

class recorder : public VmbCPP::IFrameObserver {
public:
    // Requeueing every frame, or none; taking `pause` over each frame.
    recorder(VmbCPP::CameraPtr camera, bool requeue, std::chrono::milliseconds pause = {})
        : IFrameObserver(std::move(camera)), requeue(requeue), pause(pause) {}

    // Copies everything out of the frame before handing it back, since a requeued frame may be
    // filled with the next image at once.
    void FrameReceived(VmbCPP::FramePtr const frame) override {
        received record;
        record.thread = std::this_thread::get_id();
        frame->GetFrameID(record.id);
        frame->GetTimestamp(record.timestamp);
        frame->GetWidth(record.width);
        frame->GetHeight(record.height);
        frame->GetPixelFormat(record.format);
        frame->GetReceiveStatus(record.status);
        unsigned char* image = nullptr;
        unsigned int size = 0;
        frame->GetImage(image);
        frame->GetBufferSize(size);
        record.bytes.assign(image, image + size);
        {
            std::lock_guard lock(mutex);
            ++running;
        }
        // The pause and the requeue run without the mutex, so the test can call in_progress and
        // so_far meanwhile.
        std::this_thread::sleep_for(pause);  // sleep: load: a slow frame callback
        // Comes before the record is stored: a test that has waited for n frames can rely on n
        // requeue calls having been made.
        if (requeue) m_pCamera->QueueFrame(frame);
        {
            // Both change under one lock, so a reader never finds the frame neither running nor
            // recorded.
            std::lock_guard lock(mutex);
            --running;
            frames.push_back(std::move(record));
        }
        arrived.notify_all();
    }

    // Waits (at most a minute, so that a fault fails instead of hanging) until `count` frames came.
    std::vector<received> wait_for(std::size_t count) {
        // After a timeout this returns what has come so far, which may be fewer than count, and it
        // can also return more. Callers therefore check the size.
        std::unique_lock lock(mutex);
        arrived.wait_for(lock, std::chrono::minutes(1), [&] { return frames.size() >= count; });
        return frames;
    }

    std::vector<received> so_far() {
        std::lock_guard lock(mutex);
        return frames;
    }

    // Counts callbacks between the end of their copying and the storing of their record.
    int in_progress() {
        std::lock_guard lock(mutex);
        return running;
    }

private:
    bool const requeue;
    std::chrono::milliseconds const pause;
    // Guards frames and running; requeue and pause are const and need no lock.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<received> frames;
    int running = 0;
};

class SimWorld : public testing::Test {
protected:
    // The reset throws while the SDK is started, so it depends on the previous test having shut it
    // down. If the startup fails, the ASSERT keeps the test body from running.
    void SetUp() override {
        world().reset();
        world().add_camera(camera("C1"));
        ASSERT_EQ(system().Startup(), VmbCPP::VmbErrorSuccess);
    }

    // GoogleTest calls this after a failed assertion too, so one failing test does not leave the
    // SDK started for the next.
    void TearDown() override { system().Shutdown(); }

    // One world serves the whole process, so whatever a test changes stays until the next reset.
    static sim::world& world() { return sim::world::instance(); }
    static VmbCPP::VmbSystem& system() { return VmbCPP::VmbSystem::GetInstance(); }

    // Only describes a camera; it exists once add_camera has taken the description. The serial
    // follows from the id: "C2" gives "SC2".
    static sim::camera camera(std::string id) {
        sim::camera setup;
        setup.id = std::move(id);
        setup.model = "1800 U-2050m";
        setup.serial = "S" + setup.id;
        return setup;
    }

    static VmbCPP::CameraPtr open(std::string const& id, VmbCPP::VmbAccessModeType mode = VmbCPP::VmbAccessModeFull) {
        VmbCPP::CameraPtr camera;
        EXPECT_EQ(system().GetCameraByID(id.c_str(), camera), VmbCPP::VmbErrorSuccess);
        EXPECT_EQ(camera->Open(mode), VmbCPP::VmbErrorSuccess);
        return camera;
    }

    static VmbCPP::FeaturePtr feature(VmbCPP::CameraPtr const& camera, char const* name) {
        VmbCPP::FeaturePtr found;
        EXPECT_EQ(camera->GetFeatureByName(name, found), VmbCPP::VmbErrorSuccess) << name;
        return found;
    }

    static void set(VmbCPP::CameraPtr const& camera, char const* name, char const* value) {
        EXPECT_EQ(feature(camera, name)->SetValue(value), VmbCPP::VmbErrorSuccess) << name << "=" << value;
    }

    // FrameStart on software triggers.
    static void software_triggered(VmbCPP::CameraPtr const& camera) {
        set(camera, "TriggerSelector", "FrameStart");
        set(camera, "TriggerSource", "Software");
        set(camera, "TriggerMode", "On");
    }

    // Looks the command up once and runs it repeatedly; each run gets its own TriggerSoftware()
    // entry in the journal.
    static void trigger(VmbCPP::CameraPtr const& camera, int times = 1) {
        auto const command = feature(camera, "TriggerSoftware");
        for (int i = 0; i < times; ++i) EXPECT_EQ(command->RunCommand(), VmbCPP::VmbErrorSuccess);
    }
};
