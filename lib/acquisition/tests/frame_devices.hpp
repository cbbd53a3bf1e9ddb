/*
 * Stands in for a real camera and connects the test's thread with the coordinator's. One mutex
 * guards the stored frames, the record of requests, the hold flag and the callback, and one
 * condition variable serves both directions: a request wakes a test in wait_asked, and releasing
 * the hold wakes a blocked getData. A test calls register_frame_cam before it builds a context
 * whose calibration names the plug-in, gets the camera back with frame_cam_of, stores frames and
 * then calls deliver.
 */
#pragma once
// A camera whose frames the coordinator tests script, plug-in "FrameCam": the test stores frames by frame id
// (getData with 0 gives the newest), answers the search by time with a fixed frame and deviation, and may
// hold getData until it releases it. It records what the coordinator asked of it.
#include "acquisition_test_devices.hpp"

#include "vexlar/data/CamDataInfo.h"
#include "vexlar/data/ForeignDelete.h"
#include "vexlar/data/GenericData.h"
#include "vexlar/mods/host_factory.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

namespace vexlar::acquisition::test {

class frame_cam : public hspex_test::fake_cam {
public:
    using clock = std::chrono::system_clock;

    explicit frame_cam(std::string id) : fake_cam(std::move(id)) {}

    // A frame of one pixel of `value` under "<id>_image" and its camera info stamped `stamp`.
    void add_frame(std::uint64_t frame_id, std::uint16_t value, clock::time_point stamp = clock::now()) {
        auto image = data::GenericData<std::uint16_t>::create(1, 1, 1, {0, true, {}, false});
        *image->get_data() = value;
        auto info = std::make_shared<data::CamDataInfo>();
        info->timestamp = stamp;
        // The keys start with the device id, as in "cam2_image" and "cam2_info". The lock is taken
        // inside add_items and must not be held here.
        add_items(frame_id, {{id + "_image", image}, {id + "_info", info}});
    }
    void add_items(std::uint64_t frame_id, data::frame_data_map items) {
        std::scoped_lock const lock(mutex);
        // A second call with the same frame id replaces the earlier items.
        frames[frame_id] = std::move(items);
    }

    std::uint64_t get_NextTriggerID() const override { return next_trigger_id; }
    bool get_IsAvailable() const override { return true; }
    std::uint64_t get_availableFramesCount() const override { return available_frames; }
    // Ignores both times and returns the scripted pair of frame id and deviation in milliseconds.
    std::pair<std::uint64_t, std::int64_t> findClosestTriggerToTimestamp(time_point, time_point) const override {
        return closest;
    }
    void dropOldBuffers(time_point) override { ++buffer_drops; }
    update_future set_IntegrationTime(double ms) override {
        ++integration_changes;
        return fake_cam::set_IntegrationTime(ms);
    }
    update_future adjust_internalClock(int milliseconds) override {
        std::scoped_lock const lock(mutex);
        clock_adjustments.push_back(milliseconds);
        return fake_cam::adjust_internalClock(milliseconds);
    }
    void registerDataCallback(data_callback callback) override {
        std::scoped_lock const lock(mutex);
        callback_kept = std::move(callback);
    }

    data::frame_data_map getData(std::uint64_t frame_id, int timeout_ms) override {
        std::unique_lock lock(mutex);
        // The request is recorded before any blocking, so wait_asked also sees a call that is
        // being held.
        asked.emplace_back(frame_id, timeout_ms);
        changed.notify_all();
        // The time-out is not applied: a held call blocks until set_hold(false). Without a hold
        // the mutex stays locked up to the return, so a test that wakes from wait_asked finds that
        // request finished.
        changed.wait(lock, [&] { return !hold; });
        if (failing) throw std::runtime_error("driver failure");
        if (frames.empty()) return {};
        // The map is ordered by id, so the newest frame is the one with the highest id, not the
        // one added last.
        if (frame_id == 0) return frames.rbegin()->second;
        auto const found = frames.find(frame_id);
        // An unknown id gives an empty map at once, without waiting for the frame to be added.
        return found == frames.end() ? data::frame_data_map{} : found->second;
    }

    // The primary's data callback, as the driver calls it.
    void deliver(std::uint64_t frame_id, double integration_time = 10.0) {
        data_callback callback;
        {
            std::scoped_lock const lock(mutex);
            // The callback is copied under the lock and called without it, since a callback that
            // came back to this camera would deadlock on the mutex.
            callback = callback_kept;
        }
        if (callback) callback(frame_id, integration_time);
    }
    void set_hold(bool on) {
        {
            std::scoped_lock const lock(mutex);
            hold = on;
        }
        changed.notify_all();
    }
    // True when getData has been asked `count` times within a minute.
    bool wait_asked(std::size_t count) {
        std::unique_lock lock(mutex);
        // The count runs over the camera's whole life and is never reset, so a test passes the
        // total so far, not the number of new requests.
        return changed.wait_for(lock, std::chrono::minutes(1), [&] { return asked.size() >= count; });
    }
    std::vector<std::pair<std::uint64_t, int>> asked_frames() {
        std::scoped_lock const lock(mutex);
        return asked;
    }
    std::vector<int> adjustments() {
        std::scoped_lock const lock(mutex);
        return clock_adjustments;
    }

    // These values are atomic because a test may change or read them while the coordinator's
    // thread is using the camera.
    std::atomic<std::uint64_t> next_trigger_id{0};
    std::atomic<std::uint64_t> available_frames{0};
    std::atomic<int> buffer_drops{0};
    std::atomic<int> integration_changes{0};
    std::atomic<bool> failing{false};
    std::pair<std::uint64_t, std::int64_t> closest{0, 0};  // set before the coordinator searches

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    std::map<std::uint64_t, data::frame_data_map> frames;
    std::vector<std::pair<std::uint64_t, int>> asked;
    std::vector<int> clock_adjustments;
    data_callback callback_kept;
};

inline void register_frame_cam() {
    static std::once_flag once;
    // Each coordinated context calls this function, but the plug-in is registered once per
    // process.
    std::call_once(once, [] {
        register_test_devices();
        mods::HostFactory<mods::IDevice>::register_module(
            {"FrameCam", "MODS_DEVICE_FRAMECAM", "Frame Test Camera", [](auto const& element) {
                 return std::shared_ptr<mods::IDevice>(new frame_cam(element.attribute("id").value()),
                                                       &data::ForeignDelete::static_release);
             }});
    });
}

// Throws std::bad_cast when the device is of another kind, so a wrong id in a test shows up at
// once.
inline frame_cam& frame_cam_of(mods::IDevice* device) { return dynamic_cast<frame_cam&>(*device); }

}  // namespace vexlar::acquisition::test
