// The simulated world that tests build and steer.
#include "world_state.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/immortal.hpp"

#include <algorithm>

namespace vexlar::mods::vimba::sim {

namespace detail {

// Immortal: the stand-in SDK's threads use it while the process exits.
world_state& the_world() {
    // Built on the first call; the language guarantees a single initialisation even when several
    // threads arrive together.
    static threads::immortal<world_state> state;
    return *state;
}

// Functions ending in _locked expect this lock to be held already. The mutex is not recursive, so
// they must not take it again.
std::unique_lock<std::mutex> lock_world() { return std::unique_lock(the_world().mutex); }

// Returns null for an unknown id. The result shares ownership, so the state stays valid even if
// the world drops the camera.
std::shared_ptr<camera_state> find_camera_locked(std::string const& id) {
    auto const& cameras = the_world().cameras;
    auto const found =
        std::find_if(cameras.begin(), cameras.end(), [&](auto const& camera) { return camera->setup.id == id; });
    return found == cameras.end() ? nullptr : *found;
}

// For the steering calls, where an unknown id is a mistake in the test and throws. The reference
// relies on the world's list to keep the camera alive, so use it only under the lock.
camera_state& camera_named_locked(std::string const& id) {
    auto const camera = find_camera_locked(id);
    if (!camera) throw common::exception_invalid_argument(to_wmsg("No simulated camera " + id + "."), 1);
    return *camera;
}

}  // namespace detail

// The frame belongs to no camera and no acquisition. Its getters work on the given contents, but
// QueueFrame refuses it.
VmbCPP::FramePtr make_frame(frame contents) {
    auto state = std::make_unique<detail::frame_state>();
    state->contents = std::move(contents);
    return detail::access::frame(std::move(state));
}

world& world::instance() {
    static world the_world;
    return the_world;
}

void world::reset() {
    auto& state = detail::the_world();
    // Dropped after the lock is released: camera objects may be held elsewhere too.
    std::map<std::string, VmbCPP::CameraPtr> listed;
    std::vector<std::shared_ptr<detail::camera_state>> cameras;
    auto lock = detail::lock_world();
    // Checked before anything is changed, so a refused reset leaves the world as it was.
    if (state.started)
        throw common::exception_invalid_state(
            translate("The simulated world cannot be reset while the camera SDK is started."), 1);
    state.clock.reset(lock);
    listed = std::move(state.listed);
    cameras = std::move(state.cameras);
    state.cameras.clear();
    state.listed.clear();
    // Back to a working SDK. The acquisition counter is not set back here, so frames kept from
    // before a reset do not match a later run by number.
    state.usable = true;
    state.startup_fails = false;
    state.startups = 0;
    lock.unlock();
}

void world::add_camera(camera setup) {
    auto const lock = detail::lock_world();
    // Ids must be unique because lookups stop at the first match. The check and the insertion
    // share one lock, so two threads cannot both add the same id.
    if (detail::find_camera_locked(setup.id))
        throw common::exception_invalid_argument(to_wmsg("A simulated camera " + setup.id + " exists already."), 1);
    detail::the_world().cameras.push_back(
        std::make_shared<detail::camera_state>(std::move(setup), detail::the_world().now()));
}

void world::unplug(std::string const& id) {
    // Outlives the lock, as in Camera::Close, so the frames and the observer are released outside
    // it.
    std::unique_ptr<detail::acquisition_state> stopped;
    auto lock = detail::lock_world();
    auto& camera = detail::camera_named_locked(id);
    camera.plugged = false;
    // Each Camera object loses its open mode, so after a replug it has to be opened again.
    for (auto const& weak : camera.holders)
        if (auto const holder = weak.lock()) holder->mode = VmbCPP::VmbAccessModeNone;
    stopped = detail::stop_acquisition(lock, camera);
    // Sent after the acquisition has been stopped and the holders closed, so observers hear of a
    // camera that is already gone.
    detail::notify_locked(camera, VmbCPP::UpdateTriggerPluggedOut);
    lock.unlock();
}

void world::replug(std::string const& id) {
    auto const lock = detail::lock_world();
    auto& camera = detail::camera_named_locked(id);
    camera.plugged = true;
    // The camera comes back powered up afresh at the world's current time, not with the timing it
    // had before.
    camera.power_up(detail::the_world().now());
    detail::notify_locked(camera, VmbCPP::UpdateTriggerPluggedIn);
}

void world::hold_elsewhere(std::string const& id, bool held) {
    auto const lock = detail::lock_world();
    detail::camera_named_locked(id).held_elsewhere = held;
}

void world::fail_feature(std::string const& id, std::string const& name, bool always) {
    auto const lock = detail::lock_world();
    // Creates the entry when the name is new. The name is not checked against the camera's
    // features, so a misspelt one is accepted silently.
    detail::camera_named_locked(id).failing[name].arm(always);
}

void world::fail_id(std::string const& id, bool fail) {
    auto const lock = detail::lock_world();
    detail::camera_named_locked(id).id_unreadable = fail;
}

void world::incomplete_frames(std::string const& id, std::uint32_t count) {
    auto const lock = detail::lock_world();
    // Replaces the count still outstanding rather than adding to it.
    detail::camera_named_locked(id).incomplete_frames = count;
}

void world::withhold_delivery(std::string const& id, bool withheld) {
    auto const lock = detail::lock_world();
    auto& camera = detail::camera_named_locked(id);
    camera.withheld = withheld;
    // Wakes whoever waits on the delivery condition so that the new flag is seen at once. Without
    // it, lifting the hold could go unnoticed until some other event.
    if (camera.acquisition) camera.acquisition->delivery.notify_all();
}

void world::slow_delivery(std::string const& id, std::chrono::milliseconds delay) {
    auto const lock = detail::lock_world();
    detail::camera_named_locked(id).delivery_delay = delay;
}

void world::signal_line(std::string const& id, std::string const& line, bool rising) {
    auto const lock = detail::lock_world();
    auto& camera = detail::camera_named_locked(id);
    // The plug is tested first, so an edge on an unplugged camera does not reach the trigger and
    // makes no frame.
    if (camera.plugged && camera.trigger.fires_on_edge(line, rising))
        detail::make_frame_locked(camera, detail::the_world().now());
}

void world::set_sdk_usable(bool usable) {
    auto const lock = detail::lock_world();
    detail::the_world().usable = usable;
}

void world::fail_startup(bool fail) {
    auto const lock = detail::lock_world();
    detail::the_world().startup_fails = fail;
}

void world::drive_clock() {
    auto const lock = detail::lock_world();
    detail::the_world().clock.drive_locked();
}

void world::advance_clock(std::chrono::nanoseconds step) {
    auto const lock = detail::lock_world();
    detail::the_world().clock.advance_locked(step);
}

std::vector<std::string> world::journal(std::string const& id) const {
    auto const lock = detail::lock_world();
    return detail::camera_named_locked(id).journal.entries();
}

std::optional<std::string> world::feature_value(std::string const& id, std::string const& name) const {
    auto const lock = detail::lock_world();
    // Reads the camera's own container directly, past the open check and the armed faults, so a
    // test can look at a closed camera. An unknown camera throws, while an unknown feature gives
    // an empty result.
    auto* const feature = detail::feature_of(detail::camera_named_locked(id), 0, name);
    return feature ? feature->value_text() : std::nullopt;
}

std::uint64_t world::requeues(std::string const& id) const {
    auto const lock = detail::lock_world();
    // Includes the calls that QueueFrame refused, so it can exceed the number of frames actually
    // queued again.
    return detail::camera_named_locked(id).requeues;
}

std::uint64_t world::startups() const {
    auto const lock = detail::lock_world();
    // Successful startups since the last reset; failed or repeated attempts are not counted.
    return detail::the_world().startups;
}

bool world::started() const {
    auto const lock = detail::lock_world();
    return detail::the_world().started;
}

}  // namespace vexlar::mods::vimba::sim
