#pragma once
// The simulated world behind the BGAPI2 stand-in. Everything here is guarded by world_state::mutex, except
// the mailboxes (their own lock) and a stream's delivery thread object (started and joined by whoever
// opens and closes the stream, without the world lock).
#include "vexlar/mods/baumer_sdk/bgapi2.hpp"
#include "vexlar/mods/baumer_sdk/sim_world.hpp"
#include "vexlar/mods/simsensor/clock.hpp"
#include "vexlar/mods/simsensor/faults.hpp"
#include "vexlar/mods/simsensor/journal.hpp"
#include "vexlar/mods/simsensor/mailbox.hpp"
#include "vexlar/mods/simsensor/pacer.hpp"
#include "vexlar/mods/simsensor/setting.hpp"
#include "vexlar/mods/simsensor/trigger_engine.hpp"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace vexlar::mods::baumer::sim::detail {

using duration = simsensor::world_clock::duration;

[[noreturn]] void raise(std::string type, std::string description, char const* function);

// A node is a camera setting, with the unit a float node reports.
struct node_state : simsensor::setting {
    std::string unit;
};

using node_store = std::vector<std::pair<std::string, node_state>>;
node_state* find_node(node_store& store, std::string_view name);

// Whose nodes these are: what a call on one of them meets, and what a change does.
class node_owner {
public:
    virtual ~node_owner() = default;
    virtual node_store& nodes() = 0;
    // Raises what a call on `node` meets now; `changes` for writes and commands.
    virtual void check(std::string const& /*node*/, bool /*changes*/, char const* /*function*/) {}
    virtual bool writeable(std::string const& /*node*/, node_state const& state) { return state.writeable; }
    // After an accepted write (`text` as the journal writes it) or command.
    virtual void written(std::string const& /*node*/, std::string const& /*text*/) {}
    virtual void executed(std::string const& /*node*/) {}
};

struct camera_state;
struct interface_state;

struct system_state {
    std::string vendor;
    std::string id;
    bool open = false;
    std::vector<interface_state*> interfaces;
};

struct pnp_record {
    int type = 0;
    std::string serial;
};

struct interface_state : node_owner {
    interface_state(std::string id, std::string transport, interface_setup const& setup);
    node_store& nodes() override { return values; }

    std::string id;
    std::string transport;
    std::string display_name;
    bool open = false;
    bool held_elsewhere = false;
    node_store values;
    bool pnp_registered = false;
    simsensor::mailbox<pnp_record> pnp;
    std::vector<camera_state*> cameras;
};

// The camera's own (remote) nodes.
class remote_nodes : public node_owner {
public:
    explicit remote_nodes(camera_state& camera) : camera(camera) {}
    node_store& nodes() override;
    void check(std::string const& node, bool changes, char const* function) override;
    bool writeable(std::string const& node, node_state const& state) override;
    void written(std::string const& node, std::string const& text) override;
    void executed(std::string const& node) override;

private:
    camera_state& camera;
};

// The nodes of the device object (GigE Vision addresses, packet size) and of its streams: reachable while
// the camera is plugged, open or not; writes go into the camera's journal.
class producer_nodes : public node_owner {
public:
    producer_nodes(camera_state& camera, node_store& values) : camera(camera), values(values) {}
    node_store& nodes() override { return values; }
    void check(std::string const& node, bool changes, char const* function) override;
    void written(std::string const& node, std::string const& text) override;

private:
    camera_state& camera;
    node_store& values;
};

struct stream_state;

enum class access_mode { none, exclusive, read_only };

struct camera_state {
    camera_state(camera setup, interface_state* interface, duration now);

    camera setup;
    interface_state* interface;
    bool plugged = true;
    bool held_elsewhere = false;
    access_mode opened = access_mode::none;

    node_store remote_values;
    node_store device_values;
    std::vector<node_store> stream_values;  // one per stream
    remote_nodes remote{*this};
    producer_nodes device{*this, device_values};
    std::vector<std::unique_ptr<producer_nodes>> streams;

    std::map<std::string, simsensor::fault_switch> failing_nodes;
    simsensor::frame_faults faults;
    simsensor::journal journal;
    simsensor::tick_counter counter;
    simsensor::trigger_engine trigger;
    std::uint64_t next_frame_id = 0;
    std::uint64_t last_timestamp = 0;
    std::uint64_t frames_lost = 0;
    stream_state* streaming = nullptr;  // the open stream that frames go to

    bool events_registered = false;
    std::map<std::string, std::string> notifications;  // event name -> "EventNotification" entry
    simsensor::mailbox<std::string> events;

    // The nodes, frame counter and tick counter as at power-up.
    void power_up(duration now);
    std::int64_t frame_id_min() const;
};

enum class buffer_place { announced, queued, in_camera, awaiting_delivery, delivered };

struct buffer_state : node_owner {
    buffer_state();
    node_store& nodes() override { return values; }

    stream_state* stream = nullptr;
    buffer_place place = buffer_place::announced;
    std::vector<std::uint8_t> memory;
    std::uint64_t frame_id = 0;
    std::uint64_t width = 0;
    std::uint64_t height = 0;
    std::uint64_t timestamp = 0;
    bool incomplete = false;
    std::string payload_type;
    std::string pixel_format;
    node_store values;  // "FrameIDMin"
};

using new_buffer_handler = void (*)(void*, BGAPI2::Buffer*);

struct stream_state {
    explicit stream_state(camera_state* camera) : camera(camera) {}

    camera_state* camera;
    BGAPI2::BufferList* list = nullptr;  // the announced buffers
    bool open = false;
    bool acquiring = false;
    void* context = nullptr;
    new_buffer_handler handler = nullptr;
    std::deque<BGAPI2::Buffer*> queued;
    std::deque<BGAPI2::Buffer*> awaiting;  // filled, not yet handed to the handler
    std::vector<BGAPI2::Buffer*> kept;     // taken by the camera for good (frame_fault::kept_buffer)
    std::uint64_t buffers_added = 0;

    // Delivery thread: waits for a filled buffer and a handler, or for `stopping`.
    std::condition_variable delivery;
    bool stopping = false;
    std::thread thread;
};

struct world_state {
    std::mutex mutex;
    std::unique_ptr<simsensor::world_clock> clock = std::make_unique<simsensor::world_clock>();
    std::vector<std::unique_ptr<system_state>> systems;
    std::vector<std::unique_ptr<interface_state>> interfaces;
    std::vector<std::unique_ptr<camera_state>> cameras;
    BGAPI2::SystemList* instance = nullptr;
    std::vector<stream_state*> open_streams;  // those with a delivery thread
    std::vector<stream_state*> streams;       // of the loaded system list
    std::unique_ptr<simsensor::pacer> pacer;  // from the first paced acquisition on

    duration now() const { return clock->now(); }
};

world_state& the_world();
std::unique_lock<std::mutex> lock_world();

// A paced or triggered frame of `camera` at world time `when`: into the next queued buffer of its stream, or
// lost.
void make_frame_locked(camera_state& camera, duration when);
// The trigger setup that the camera's nodes describe now.
simsensor::trigger_setup trigger_setup_of(camera_state& camera);
// Starts the pacer when needed and tells it that pacing changed.
void pacing_changed_locked();

// The delivery thread of an opened stream; stopping needs the world lock released.
void start_delivery_locked(stream_state& stream);
void stop_delivery(std::unique_lock<std::mutex>& lock, stream_state& stream, char const* function);
// Moves a driven clock and makes the paced frames that became due.
void advance_locked(duration step);

// Takes a buffer out of its stream, wherever it is.
void withdraw_locked(BGAPI2::Buffer* buffer);

// Default node sets.
void build_camera_nodes(camera_state& camera);
void build_interface_nodes(interface_state& interface, interface_setup const& setup);

// What the BGAPI2 objects' private parts are reached by.
struct access {
    static std::unique_ptr<BGAPI2::NodeMap> node_map(node_owner* owner);
    static std::unique_ptr<BGAPI2::NodeMap> entry_map(node_owner* owner, std::string const& enumeration,
                                                      std::vector<std::string> const& entries);
    static std::unique_ptr<BGAPI2::System> system(system_state* state);
    static std::unique_ptr<BGAPI2::Interface> interface(interface_state* state);
    static std::unique_ptr<BGAPI2::Device> device(camera_state* camera, BGAPI2::Interface* parent);
    static std::unique_ptr<BGAPI2::DataStream> stream(camera_state* camera, std::size_t index);
    // The node a call reaches, after its owner's checks; raises for an absent node, an enumeration entry
    // (which has only a name), a node of another kind than `kind`, and a change of a node not writeable.
    static node_state& reach(BGAPI2::Node& node, bool changes, char const* function,
                             std::optional<simsensor::setting_kind> kind = std::nullopt);
    // What a listed object stands for, so that a refresh finds the object it made before.
    static void const* key_of(BGAPI2::System const& system) { return system.state; }
    static void const* key_of(BGAPI2::Interface const& interface) { return interface.state; }
    static void const* key_of(BGAPI2::Device const& device) { return device.camera; }
    static buffer_state& state_of(BGAPI2::Buffer& buffer) { return *buffer.state; }
    static stream_state& state_of(BGAPI2::DataStream& stream) { return *stream.state; }
    static std::vector<BGAPI2::BufferList::entry>& entries(BGAPI2::BufferList& list) { return list.entries; }
    static void fill(BGAPI2::PnPEvent& event, pnp_record const& record);
    static void fill(BGAPI2::DeviceEvent& event, std::string const& name);
    static void destroy(BGAPI2::SystemList* list);
    static BGAPI2::SystemList* make_system_list();
};

}  // namespace vexlar::mods::baumer::sim::detail
