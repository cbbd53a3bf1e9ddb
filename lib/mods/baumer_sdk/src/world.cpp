// The simulated world that tests build and steer.
#include "world_state.hpp"

#include "vexlar/common/exceptions.hpp"
#include "vexlar/threads/immortal.hpp"

#include <algorithm>

namespace vexlar::mods::baumer::sim {

namespace detail {

// Immortal: the stand-in SDK's threads use it while the process exits.
world_state& the_world() {
    // Built once, on the first call, even if several threads arrive together. The reference itself
    // is not guarded, so hold the world lock while using the members.
    static threads::immortal<world_state> state;
    return *state;
}

// The mutex is not recursive: a thread that holds this lock must not ask for it again, and should
// call the functions ending in _locked.
std::unique_lock<std::mutex> lock_world() { return std::unique_lock(the_world().mutex); }

}  // namespace detail

namespace {

using detail::camera_state;
using detail::interface_state;

// Compares the member that key points to, such as interface_state::id; the first match wins if
// names repeat. The reference stays good when the vector grows, because the objects sit behind
// unique_ptr.
template <class T, class Key>
T& named(std::vector<std::unique_ptr<T>> const& items, Key T::*key, std::string const& name, char const* kind) {
    auto const found = std::find_if(items.begin(), items.end(), [&](auto const& item) { return (*item).*key == name; });
    if (found == items.end())
        throw common::exception_invalid_argument(to_wmsg(std::string("No simulated ") + kind + " " + name + "."), 1);
    return **found;
}

camera_state& camera_named(std::string const& serial) {
    auto const found = std::find_if(detail::the_world().cameras.begin(), detail::the_world().cameras.end(),
                                    [&](auto const& camera) { return camera->setup.serial == serial; });
    if (found == detail::the_world().cameras.end())
        throw common::exception_invalid_argument(to_wmsg("No simulated camera " + serial + "."), 1);
    return **found;
}

interface_state& interface_named(std::string const& id) {
    return named(detail::the_world().interfaces, &interface_state::id, id, "interface");
}

}  // namespace

world& world::instance() {
    static world the_world;
    return the_world;
}

// Empties the world and gives it a fresh clock. While the system list is loaded it raises and
// changes nothing.
void world::reset() {
    auto& state = detail::the_world();
    std::unique_ptr<simsensor::pacer> pacer;
    {
        auto const lock = detail::lock_world();
        if (state.instance)
            throw common::exception_invalid_state(
                translate("The simulated world cannot be reset while the system list is loaded."), 1);
        // The pacer was built on the current clock, so it has to be gone before the clock is
        // replaced below.
        pacer = std::move(state.pacer);
    }
    // Joined without the world lock, which its thread takes.
    pacer.reset();
    auto const lock = detail::lock_world();
    // Cameras hold pointers to their interfaces, so they go first.
    state.cameras.clear();
    state.interfaces.clear();
    state.systems.clear();
    state.clock = std::make_unique<simsensor::world_clock>();
}

void world::add_system(std::string vendor, std::string id) {
    auto const lock = detail::lock_world();
    auto system = std::make_unique<detail::system_state>();
    system->vendor = std::move(vendor);
    system->id = std::move(id);
    detail::the_world().systems.push_back(std::move(system));
}

void world::add_interface(std::string const& system_id, std::string id, std::string transport, interface_setup setup) {
    auto const lock = detail::lock_world();
    // The lookup and the transport test come before anything is stored, so a refused call leaves
    // no half-added interface.
    auto& system = named(detail::the_world().systems, &detail::system_state::id, system_id, "system");
    if (transport != "GEV" && transport != "U3V")
        throw common::exception_invalid_argument(to_wmsg("No simulated transport " + transport + "."), 1);
    auto& interfaces = detail::the_world().interfaces;
    interfaces.push_back(std::make_unique<interface_state>(std::move(id), std::move(transport), setup));
    // The world owns the interface; the system gets a plain pointer, which stays valid while the
    // vector grows.
    system.interfaces.push_back(interfaces.back().get());
}

void world::add_camera(std::string const& interface_id, camera setup) {
    auto const lock = detail::lock_world();
    auto& interface = interface_named(interface_id);
    auto& cameras = detail::the_world().cameras;
    cameras.push_back(std::make_unique<camera_state>(std::move(setup), &interface, detail::the_world().now()));
    interface.cameras.push_back(cameras.back().get());
}

// The access mode and node values stay as they were, but node access raises NotAvailableException
// until replug.
void world::unplug(std::string const& serial) {
    auto const lock = detail::lock_world();
    auto& camera = camera_named(serial);
    camera.plugged = false;
    camera.trigger.stop();
    detail::pacing_changed_locked();
    // The first value tells the direction: 0 here, 1 in replug. Nothing is posted unless the
    // interface has pnp_registered set.
    if (camera.interface->pnp_registered) camera.interface->pnp.post({0, serial});
}

// The camera comes back closed, stopped and with default nodes, so a client has to open and
// configure it again.
void world::replug(std::string const& serial) {
    auto const lock = detail::lock_world();
    auto& camera = camera_named(serial);
    camera.plugged = true;
    camera.opened = detail::access_mode::none;
    camera.power_up(detail::the_world().now());
    if (camera.interface->pnp_registered) camera.interface->pnp.post({1, serial});
}

void world::hold_camera_elsewhere(std::string const& serial, bool held) {
    auto const lock = detail::lock_world();
    camera_named(serial).held_elsewhere = held;
}

void world::hold_interface_elsewhere(std::string const& interface_id, bool held) {
    auto const lock = detail::lock_world();
    interface_named(interface_id).held_elsewhere = held;
}

// The name is not compared with the existing nodes. Remote, device and stream nodes share this one
// table.
void world::fail_node(std::string const& serial, std::string const& node, bool always) {
    auto const lock = detail::lock_world();
    camera_named(serial).failing_nodes[node].arm(always);
}

// The fault is asked for when a frame has a buffer to fill, so frames lost for want of one do not
// use it up.
void world::inject(std::string const& serial, simsensor::frame_fault fault, bool always) {
    auto const lock = detail::lock_world();
    camera_named(serial).faults[fault].arm(always);
}

// Ignored without an error unless the camera is plugged in, events are registered and notification
// for this name was set to something other than Off. A name that was not set counts as Off.
void world::raise_event(std::string const& serial, std::string const& name) {
    auto const lock = detail::lock_world();
    auto& camera = camera_named(serial);
    auto const notification = camera.notifications.find(name);
    if (camera.plugged && camera.events_registered && notification != camera.notifications.end() &&
        notification->second != "Off")
        camera.events.post(name);
}

// The frame is made on the calling thread and stamped with the current time. An edge the trigger
// does not wait for makes none.
void world::signal_line(std::string const& serial, std::string const& line, bool rising) {
    auto const lock = detail::lock_world();
    auto& camera = camera_named(serial);
    if (camera.plugged && camera.trigger.fires_on_edge(line, rising))
        detail::make_frame_locked(camera, detail::the_world().now());
}

void world::drive_clock() {
    auto const lock = detail::lock_world();
    detail::the_world().clock->drive();
    // An existing pacer has to look at the clock again now that its mode has changed. If there is
    // none, the next pacing change creates it.
    if (detail::the_world().pacer) detail::the_world().pacer->wake_locked();
}

// Frames due by the new time are made before this returns, but the handlers run on the delivery
// threads and may come later.
void world::advance_clock(std::chrono::nanoseconds step) {
    auto const lock = detail::lock_world();
    detail::advance_locked(step);
}

std::chrono::nanoseconds world::now() const {
    auto const lock = detail::lock_world();
    return detail::the_world().now();
}

std::vector<std::string> world::journal(std::string const& serial) const {
    auto const lock = detail::lock_world();
    return camera_named(serial).journal.entries();
}

// Searches remote, device, then stream nodes, and the first match wins. It bypasses the owners'
// checks, so it also works on a closed or unplugged camera. An unknown node gives nullopt.
std::optional<std::string> world::node_value(std::string const& serial, std::string const& node) const {
    auto const lock = detail::lock_world();
    auto& camera = camera_named(serial);
    auto* state = detail::find_node(camera.remote_values, node);
    if (!state) state = detail::find_node(camera.device_values, node);
    for (auto& stream : camera.stream_values)
        if (!state) state = detail::find_node(stream, node);
    return state ? state->value_text() : std::nullopt;
}

std::uint64_t world::ticks(std::string const& serial) const {
    auto const lock = detail::lock_world();
    return camera_named(serial).counter.ticks(detail::the_world().now());
}

// Counts frames that found no acquiring stream or no queued buffer. Buffers kept by a fault are
// not included, and a replug does not reset the count.
std::uint64_t world::frames_lost(std::string const& serial) const {
    auto const lock = detail::lock_world();
    return camera_named(serial).frames_lost;
}

std::uint64_t world::device_events_dropped(std::string const& serial) const {
    auto const lock = detail::lock_world();
    return camera_named(serial).events.dropped();
}

std::uint64_t world::pnp_events_dropped(std::string const& interface_id) const {
    auto const lock = detail::lock_world();
    return interface_named(interface_id).pnp.dropped();
}

}  // namespace vexlar::mods::baumer::sim
