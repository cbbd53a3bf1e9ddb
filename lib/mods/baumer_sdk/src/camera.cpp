// How a simulated camera reacts to what it is told, makes frames and delivers them.
#include "world_state.hpp"

#include "vexlar/common/tools.hpp"
#include "vexlar/mods/simsensor/frame_pattern.hpp"

#include <algorithm>
#include <array>

namespace vexlar::mods::baumer::sim::detail {

namespace {

// Nodes that change the payload or the trigger: a running camera refuses them.
bool stopped_only(std::string const& node) {
    static std::array<std::string_view, 7> const nodes{
        "PixelFormat", "Width", "Height", "OffsetY", "TriggerMode", "BinningHorizontal", "BinningVertical"};
    return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

bool changes_trigger(std::string const& node) {
    static std::array<std::string_view, 5> const nodes{"TriggerMode", "TriggerSource", "TriggerActivation",
                                                       "AcquisitionFrameRateEnable", "AcquisitionFrameRate"};
    return std::find(nodes.begin(), nodes.end(), node) != nodes.end();
}

// The map is searched with find, not indexed, so asking about a node that was never armed adds no
// entry. Node map calls pass an empty name and cannot use up a failure.
void fail_if_armed(camera_state& camera, std::string const& node, char const* function) {
    if (node.empty()) return;
    auto const found = camera.failing_nodes.find(node);
    if (found != camera.failing_nodes.end() && found->second.fire())
        raise("ErrorException", "node " + node + " of device " + camera.setup.serial + " failed", function);
}

void check_plugged(camera_state const& camera, char const* function) {
    if (!camera.plugged) raise("NotAvailableException", "device " + camera.setup.serial + " is disconnected", function);
}

// Null when the node is not in the store, for instance because the setup lists it in absent_nodes,
// so callers need a fallback. The pointer is good until power_up rebuilds the store.
std::string const* text_of(camera_state& camera, std::string_view node) {
    auto const* const state = find_node(camera.remote_values, node);
    return state ? &state->text : nullptr;
}

void latch(camera_state& camera, std::string_view value_node) {
    if (auto* const value = find_node(camera.remote_values, value_node))
        value->integer = static_cast<std::int64_t>(camera.counter.ticks(the_world().now()));
}

// Makes the frames that have come due on all cameras and returns the earliest time another is due,
// or nothing if none is. A frame carries its own due time instead of now, so a late wake does not
// bunch the timestamps. The caller holds the world lock.
std::optional<duration> produce_due_locked(duration now) {
    std::optional<duration> next;
    for (auto& camera : the_world().cameras) {
        for (auto const when : camera->trigger.take_due(now)) make_frame_locked(*camera, when);
        auto const due = camera->trigger.next_due();
        if (due && (!next || *due < *next)) next = due;
    }
    return next;
}

// Body of a stream's thread, which passes filled buffers to the handler in queue order. They stay
// in awaiting until a handler is set. A stop wins over waiting buffers, which remain queued.
void deliver(stream_state& stream) {
    common::detail::setOwnThreadNameInternal("bgapi2_deliver");
    auto lock = lock_world();
    while (true) {
        stream.delivery.wait(lock, [&] { return stream.stopping || (stream.handler && !stream.awaiting.empty()); });
        if (stream.stopping) return;
        auto* const buffer = stream.awaiting.front();
        stream.awaiting.pop_front();
        // Marked and copied under the lock: once it is dropped, another thread may change the
        // handler or context.
        access::state_of(*buffer).place = buffer_place::delivered;
        auto const handler = stream.handler;
        auto* const context = stream.context;
        // The handler may call back into the SDK.
        lock.unlock();
        handler(context, buffer);
        lock.lock();
    }
}

}  // namespace

// The display name uses this->id because the parameter id has been moved from by then.
interface_state::interface_state(std::string id, std::string transport, interface_setup const& setup)
    : id(std::move(id)),
      transport(std::move(transport)),
      display_name(setup.display_name.empty() ? this->id : setup.display_name),
      pnp(setup.event_capacity) {
    build_interface_nodes(*this, setup);
}

// power_up has to come first: build_camera_nodes sizes stream_values, and the loop below makes one
// producer_nodes for each element.
camera_state::camera_state(camera description, interface_state* interface, duration now)
    : setup(std::move(description)),
      interface(interface),
      counter(setup.tick_frequency, now),
      events(setup.event_capacity) {
    power_up(now);
    for (auto& values : stream_values) streams.push_back(std::make_unique<producer_nodes>(*this, values));
}

// Runs at creation and on replug, and puts nodes, tick counter, trigger and event registration
// back to their starting state. The journal, armed failures and frames_lost are not touched, so
// they carry over a replug.
void camera_state::power_up(duration now) {
    build_camera_nodes(*this);
    counter.restart(now);
    trigger.stop();
    next_frame_id = static_cast<std::uint64_t>(frame_id_min());
    last_timestamp = 0;
    events_registered = false;
    notifications.clear();
    events.clear();
}

// First id of an acquisition. Without a value in the setup it is 1 on GEV and 0 otherwise.
std::int64_t camera_state::frame_id_min() const {
    return setup.frame_id_min.value_or(interface->transport == "GEV" ? 1 : 0);
}

node_store& remote_nodes::nodes() { return camera.remote_values; }

// The order decides which error a caller sees: unplugged, not open, read-only, then an armed
// failure. An access refused earlier therefore does not use the armed failure up.
void remote_nodes::check(std::string const& node, bool changes, char const* function) {
    check_plugged(camera, function);
    if (camera.opened == access_mode::none)
        raise("AccessDeniedException", "device " + camera.setup.serial + " is not open", function);
    if (changes && camera.opened == access_mode::read_only)
        raise("AccessDeniedException", "device " + camera.setup.serial + " is open read-only", function);
    fail_if_armed(camera, node, function);
}

// Needs exclusive access besides the node's own flag. While the trigger runs, Width is refused but
// ExposureTime can still be written.
bool remote_nodes::writeable(std::string const& node, node_state const& state) {
    return state.writeable && camera.opened == access_mode::exclusive &&
           !(camera.trigger.running() && stopped_only(node));
}

void remote_nodes::written(std::string const& node, std::string const& text) {
    camera.journal.write(node, text);
    if (node == "EventNotification") {
        // The setting belongs to the event selected at this moment: with ExposureEnd selected,
        // writing On stores On under ExposureEnd, where world::raise_event looks it up.
        if (auto const* const selected = text_of(camera, "EventSelector")) camera.notifications[*selected] = text;
    } else if (changes_trigger(node) && camera.trigger.running()) {
        camera.trigger.change(the_world().now(), trigger_setup_of(camera));
        pacing_changed_locked();
    }
}

void remote_nodes::executed(std::string const& node) {
    camera.journal.command(node);
    auto const now = the_world().now();
    if (node == "AcquisitionStart") {
        // Each acquisition numbers its frames from the first id again.
        camera.next_frame_id = static_cast<std::uint64_t>(camera.frame_id_min());
        camera.trigger.start(now, trigger_setup_of(camera));
        pacing_changed_locked();
    } else if (node == "AcquisitionStop") {
        camera.trigger.stop();
        pacing_changed_locked();
    } else if (node == "TriggerSoftware") {
        if (camera.trigger.fires_on_software_trigger()) make_frame_locked(camera, now);
    } else if (node == "TimestampLatch") {
        latch(camera, "TimestampLatchValue");
    } else if (node == "GevTimestampControlLatch") {
        latch(camera, "GevTimestampValue");
    } else if (node == "GevTimestampControlReset") {
        camera.counter.restart(now);
    }
}

// Neither the access mode nor the changes flag is looked at, so these nodes can be reached before
// the camera is opened.
void producer_nodes::check(std::string const& node, bool, char const* function) {
    check_plugged(camera, function);
    fail_if_armed(camera, node, function);
}

void producer_nodes::written(std::string const& node, std::string const& text) { camera.journal.write(node, text); }

// Derives the trigger from the current node values, so it must run after a write has been stored.
// Without TriggerMode the camera counts as untriggered, and without TriggerActivation a line fires
// on the rising edge.
simsensor::trigger_setup trigger_setup_of(camera_state& camera) {
    simsensor::trigger_setup setup;
    auto const* const mode = text_of(camera, "TriggerMode");
    if (mode && *mode == "On") {
        auto const* const source = text_of(camera, "TriggerSource");
        if (!source || *source == "Software") return setup;
        auto const* const activation = text_of(camera, "TriggerActivation");
        setup.kind = simsensor::trigger_kind::line;
        setup.line = *source;
        setup.rising_edge = !activation || *activation != "FallingEdge";
        return setup;
    }
    // Without an enable node the frame rate node paces the camera.
    auto const* const enable = find_node(camera.remote_values, "AcquisitionFrameRateEnable");
    auto const* const rate = find_node(camera.remote_values, "AcquisitionFrameRate");
    if (rate && (!enable || enable->flag)) {
        setup.kind = simsensor::trigger_kind::frame_rate;
        setup.frames_per_second = rate->real;
    } else {
        setup.kind = simsensor::trigger_kind::free_run;
        setup.frames_per_second = camera.setup.frame_rate_max;
    }
    return setup;
}

void make_frame_locked(camera_state& camera, duration when) {
    using simsensor::frame_fault;
    // The id is used up even if no buffer gets filled, so a loss shows as a gap: ids 5 and 7
    // arrive when frame 6 found the queue empty.
    auto const id = camera.next_frame_id++;
    auto* const stream = camera.streaming;
    if (!stream || !stream->acquiring || stream->queued.empty()) {
        ++camera.frames_lost;
        return;
    }
    auto* const buffer = stream->queued.front();
    stream->queued.pop_front();
    auto& filled = access::state_of(*buffer);
    // The buffer has left the queue but goes to kept instead of awaiting. This does not count in
    // frames_lost, and a frame that found no buffer does not ask for the fault.
    if (camera.faults[frame_fault::kept_buffer].fire()) {
        filled.place = buffer_place::in_camera;
        stream->kept.push_back(buffer);
        return;
    }
    auto const dimension = [&](std::string_view node, std::uint32_t fallback) {
        auto const* const state = find_node(camera.remote_values, node);
        return state ? static_cast<std::uint32_t>(state->integer) : fallback;
    };
    auto const* const format_node = text_of(camera, "PixelFormat");
    std::string const format = format_node ? *format_node : "Mono8";
    filled.width = dimension("Width", camera.setup.width);
    filled.height = dimension("Height", camera.setup.height);
    // A format without a pattern of its own (offered by a test) is sent as 8-bit pixels.
    filled.memory = simsensor::render_frame(simsensor::encoding_of(format) ? format : "Mono8", camera.setup.sensor_type,
                                            static_cast<std::uint32_t>(filled.width),
                                            static_cast<std::uint32_t>(filled.height), id);
    filled.frame_id = id;
    auto timestamp = camera.counter.ticks(when);
    // Below the previous frame's timestamp (0 for a first frame).
    if (camera.faults[frame_fault::timestamp_back].fire())
        timestamp = camera.last_timestamp > 0 ? camera.last_timestamp - 1 : 0;
    // The altered value is remembered too, so two such faults in a row step back twice: after 5000
    // come 4999 and 4998.
    camera.last_timestamp = timestamp;
    filled.timestamp = timestamp;
    filled.incomplete = camera.faults[frame_fault::incomplete].fire();
    filled.payload_type = camera.faults[frame_fault::not_image].fire() ? "Chunk" : "Image";
    filled.pixel_format =
        camera.faults[frame_fault::other_pixel_format].fire() ? camera.setup.fault_pixel_format : format;
    // Width and height still describe the full image: 1000 bytes of pixels arrive as 500.
    if (camera.faults[frame_fault::short_payload].fire()) filled.memory.resize(filled.memory.size() / 2);
    // Needs no null test because the buffer_state constructor adds this node.
    find_node(filled.values, "FrameIDMin")->integer = camera.frame_id_min();
    filled.place = buffer_place::awaiting_delivery;
    stream->awaiting.push_back(buffer);
    stream->delivery.notify_one();
}

// Call this after a trigger starts, stops or changes, so that the pacer asks produce_due_locked
// again instead of keeping to an outdated due time. The pacer is created on first use.
void pacing_changed_locked() {
    auto& world = the_world();
    if (!world.pacer)
        world.pacer = std::make_unique<simsensor::pacer>(world.mutex, *world.clock, produce_due_locked, "bgapi2_pacer");
    world.pacer->wake_locked();
}

void advance_locked(duration step) {
    auto& world = the_world();
    world.clock->advance(step);
    produce_due_locked(world.now());
}

// The thread refers to the stream, so stop_delivery must run before the stream is destroyed.
// Clearing stopping first keeps a restarted thread from returning at once.
void start_delivery_locked(stream_state& stream) {
    stream.stopping = false;
    stream.thread = std::thread([&stream] { deliver(stream); });
    the_world().open_streams.push_back(&stream);
}

// Takes the lock held and returns it held, but releases it for the join, so world state may change
// across the call. Without a running thread it does nothing.
void stop_delivery(std::unique_lock<std::mutex>& lock, stream_state& stream, char const* function) {
    if (!stream.thread.joinable()) return;
    // A thread cannot join itself. The test comes before any change, so a refused stop leaves
    // delivery working.
    if (stream.thread.get_id() == std::this_thread::get_id())
        raise("ErrorException", "a stream cannot stop its delivery from its own new-buffer handler", function);
    auto& open = the_world().open_streams;
    open.erase(std::remove(open.begin(), open.end(), &stream), open.end());
    stream.stopping = true;
    stream.delivery.notify_all();
    // Moved out under the lock, so a second caller finds no joinable thread and returns.
    auto thread = std::move(stream.thread);
    // deliver needs this lock to leave its wait, so joining with it held would deadlock.
    lock.unlock();
    thread.join();
    lock.lock();
}

}  // namespace vexlar::mods::baumer::sim::detail
