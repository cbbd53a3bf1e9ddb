#pragma once
// The simulated world behind the VmbCPP stand-in. Everything here is guarded by world_state::mutex, except
// the notification mailbox (its own lock) and the thread objects, which are started and joined by whoever
// starts and stops them without the world lock. Objects that may run application code when they go (frame
// observers, camera objects) are dropped only after the world lock is released.
#include "vexlar/mods/simsensor/faults.hpp"
#include "vexlar/mods/simsensor/journal.hpp"
#include "vexlar/mods/simsensor/mailbox.hpp"
#include "vexlar/mods/simsensor/paced_clock.hpp"
#include "vexlar/mods/simsensor/setting.hpp"
#include "vexlar/mods/simsensor/trigger_engine.hpp"
#include "vexlar/mods/vimba_sdk/sim_world.hpp"
#include "vexlar/mods/vimba_sdk/vmbcpp.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vexlar::mods::vimba::sim::detail {

using duration = simsensor::world_clock::duration;
using feature_store = std::vector<std::pair<std::string, simsensor::setting>>;

struct camera_state;

// What one Camera object (and the features and streams it handed out) knows: its camera and how it opened it.
struct holder_state {
    std::shared_ptr<camera_state> camera;
    VmbCPP::VmbAccessModeType mode = VmbCPP::VmbAccessModeNone;
};

struct frame_state {
    frame contents;
    std::weak_ptr<camera_state> camera;  // none for a frame a test built
    std::uint64_t acquisition = 0;       // the acquisition that announced it
    bool with_camera = false;            // queued in the camera or waiting for delivery
};

struct acquisition_state {
    std::uint64_t number = 0;
    VmbCPP::IFrameObserverPtr observer;
    std::vector<VmbCPP::FramePtr> frames;
    std::deque<VmbCPP::FramePtr> queued;
    std::deque<VmbCPP::FramePtr> awaiting;  // filled, not yet delivered
    std::condition_variable delivery;
    bool stopping = false;
    std::thread thread;
};

struct camera_state {
    camera_state(camera description, duration now);

    camera setup;
    bool plugged = true;
    bool held_elsewhere = false;
    bool id_unreadable = false;
    std::vector<std::weak_ptr<holder_state>> holders;

    feature_store features;
    std::vector<feature_store> streams;
    std::map<std::string, simsensor::fault_switch> failing;
    simsensor::journal journal;
    simsensor::tick_counter counter;
    simsensor::trigger_engine trigger;
    std::uint64_t next_frame_id = 0;
    std::uint32_t incomplete_frames = 0;
    bool withheld = false;
    std::chrono::milliseconds delivery_delay{0};
    std::uint64_t requeues = 0;
    std::unique_ptr<acquisition_state> acquisition;

    // Features, counters and trigger as at power-up.
    void power_up(duration now);
    bool held_with_full_access(holder_state const* besides) const;
};

// Makes the paced frames of every camera due by `now`; tells when the next is due.
std::optional<duration> produce_due_locked(duration now);

struct notification {
    std::string id;
    VmbCPP::UpdateTriggerType reason;
};

struct world_state {
    std::mutex mutex;
    std::vector<std::shared_ptr<camera_state>> cameras;
    std::map<std::string, VmbCPP::CameraPtr> listed;  // the objects GetCameras hands out
    bool usable = true;
    bool startup_fails = false;
    bool started = false;
    std::uint64_t startups = 0;
    std::uint64_t acquisitions = 0;
    std::vector<VmbCPP::ICameraListObserverPtr> list_observers;
    simsensor::mailbox<notification> notifications{64};
    std::atomic<bool> notifier_stopping{false};
    std::thread notifier;
    // Declared last, so destroyed first: its pacer thread makes the cameras' frames until it is joined.
    simsensor::paced_clock clock{mutex, produce_due_locked, "vmb_pacer"};

    duration now() const { return clock.now(); }
};

world_state& the_world();
std::unique_lock<std::mutex> lock_world();
// The camera with that id, or exception_invalid_argument.
camera_state& camera_named_locked(std::string const& id);
std::shared_ptr<camera_state> find_camera_locked(std::string const& id);

// The key under which the camera keeps a feature: features chosen by a selector are kept once per entry.
std::string feature_key(camera_state const& camera, std::string const& name);
simsensor::setting* find_feature(feature_store& store, std::string const& key);
// The feature of container 0 (the camera) or 1 + n (stream n); null when absent.
simsensor::setting* feature_of(camera_state& camera, std::size_t container, std::string const& name);
// May the feature be written now (read-only features, and those a running acquisition fixes, may not).
bool writable_now(camera_state const& camera, std::string const& name, simsensor::setting const& feature);
// After an accepted write (`text` as the journal writes it) or command.
void written_locked(camera_state& camera, std::string const& name, std::string const& text);
void executed_locked(camera_state& camera, std::string const& name);

// The trigger setup that the camera's features describe now.
simsensor::trigger_setup trigger_setup_of(camera_state& camera);
// An image of `camera` at world time `when`: into its next queued frame, or lost.
void make_frame_locked(camera_state& camera, duration when);
void notify_locked(camera_state const& camera, VmbCPP::UpdateTriggerType reason);

// Starts the delivery of the camera's acquisition; stopping takes the acquisition out, joins its thread
// without the world lock and hands it back to be dropped after the lock is released.
void start_delivery_locked(camera_state& camera);
std::unique_ptr<acquisition_state> stop_acquisition(std::unique_lock<std::mutex>& lock, camera_state& camera);

void start_notifier_locked();
void stop_notifier(std::unique_lock<std::mutex>& lock);

struct access {
    static VmbCPP::CameraPtr camera(std::shared_ptr<camera_state> camera);
    static VmbCPP::StreamPtr stream(std::shared_ptr<holder_state> holder, std::size_t container);
    static VmbCPP::FeaturePtr feature(std::shared_ptr<holder_state> holder, std::size_t container, std::string name);
    static VmbCPP::FramePtr frame(std::unique_ptr<frame_state> state);
    static frame_state& state_of(VmbCPP::Frame& frame) { return *frame.state; }
    static holder_state& state_of(VmbCPP::FeatureContainer& container) { return *container.holder; }
};

}  // namespace vexlar::mods::vimba::sim::detail
