// The BGAPI2 systems, interfaces, devices, streams and buffers over the simulated world.
#include "world_state.hpp"

#include <algorithm>

namespace vexlar::mods::baumer::sim::detail {

// Throws the base IException by value, so a catch for ResourceInUseException does not match it;
// places that must report a resource in use throw that type directly. Control does not come back,
// so callers put their state changes after their checks.
void raise(std::string type, std::string description, char const* function) {
    throw BGAPI2::Exceptions::IException(std::move(type), std::move(description), function);
}

// Takes a buffer out of its stream, wherever it is.
void withdraw_locked(BGAPI2::Buffer* buffer) {
    // The caller holds the world's lock. A buffer that belongs to no stream is left as it is,
    // which lets the Buffer destructor call this unconditionally.
    auto& state = access::state_of(*buffer);
    auto* const stream = state.stream;
    if (!stream) return;
    // Erasing from a container that lacks the buffer does nothing, so all three are swept without
    // asking the buffer's place first.
    auto const drop = [buffer](auto& buffers) {
        buffers.erase(std::remove(buffers.begin(), buffers.end(), buffer), buffers.end());
    };
    drop(stream->queued);
    drop(stream->awaiting);
    drop(stream->kept);
    // The public list holds raw pointers too; an entry left here would dangle once the owner
    // deletes the buffer.
    auto& entries = access::entries(*stream->list);
    entries.erase(
        std::remove_if(entries.begin(), entries.end(), [&](auto const& entry) { return entry.second == buffer; }),
        entries.end());
    // With the stream cleared, BufferList::Add accepts the buffer again, on this stream or
    // another.
    state.stream = nullptr;
    state.place = buffer_place::announced;
}

// Plain new, because the constructor is private and access is its friend; std::make_unique could
// not reach it. The other factories below do the same for that reason.
std::unique_ptr<BGAPI2::System> access::system(system_state* state) {
    return std::unique_ptr<BGAPI2::System>(new BGAPI2::System(state));
}

std::unique_ptr<BGAPI2::Interface> access::interface(interface_state* state) {
    return std::unique_ptr<BGAPI2::Interface>(new BGAPI2::Interface(state));
}

std::unique_ptr<BGAPI2::Device> access::device(camera_state* camera, BGAPI2::Interface* parent) {
    return std::unique_ptr<BGAPI2::Device>(new BGAPI2::Device(camera, parent));
}

std::unique_ptr<BGAPI2::DataStream> access::stream(camera_state* camera, std::size_t index) {
    return std::unique_ptr<BGAPI2::DataStream>(new BGAPI2::DataStream(camera, index));
}

void access::fill(BGAPI2::PnPEvent& event, pnp_record const& record) {
    event.type = record.type;
    event.serial = record.serial;
}

void access::fill(BGAPI2::DeviceEvent& event, std::string const& name) { event.name = name; }

// Returned raw, since the list's destructor is private as well and a default unique_ptr could not
// delete it. The matching deletion is access::destroy.
BGAPI2::SystemList* access::make_system_list() { return new BGAPI2::SystemList(); }

void access::destroy(BGAPI2::SystemList* list) { delete list; }

}  // namespace vexlar::mods::baumer::sim::detail

namespace BGAPI2 {

namespace {

// The object made for `key` at its first listing: objects stay valid until the release.
template <class Object, class Make>
Object* kept(std::vector<std::unique_ptr<Object>>& owned, void const* key, Make make) {
    // Objects are matched by the address of the state behind them, not by their id text.
    // Refreshing twice over the same camera therefore yields the same Device pointer, and make
    // runs just on the first listing.
    auto const found = std::find_if(owned.begin(), owned.end(), [&](auto const& object) {
        return vexlar::mods::baumer::sim::detail::access::key_of(*object) == key;
    });
    if (found != owned.end()) return found->get();
    owned.push_back(make());
    return owned.back().get();
}

// Reads under the world lock.
template <class Read>
auto locked(Read read) {
    // The result is returned by value and is built before the lock is let go, so a getter hands
    // back its own copy of a text and not a view into the world.
    auto const lock = vexlar::mods::baumer::sim::detail::lock_world();
    return read();
}

}  // namespace

namespace detail = vexlar::mods::baumer::sim::detail;
using detail::access;
using detail::access_mode;
using detail::buffer_place;
using detail::lock_world;
using detail::raise;

namespace Exceptions {

IException::IException(String type, String description, String function)
    : type(std::move(type)), description(std::move(description)), function(std::move(function)) {}

ResourceInUseException::ResourceInUseException(String description, String function)
    : IException("ResourceInUseException", std::move(description), std::move(function)) {}

}  // namespace Exceptions

SystemList::SystemList() = default;
// Defaulted here and not in the header, where System is still incomplete when SystemList is
// defined and the owned pointers could not be deleted. The other lists' destructors follow the
// same pattern.
SystemList::~SystemList() = default;

// Creation happens under the lock, so two threads asking at once get the same list. It starts
// empty; Refresh fills it.
SystemList* SystemList::GetInstance() {
    auto const lock = lock_world();
    auto& world = detail::the_world();
    if (!world.instance) world.instance = access::make_system_list();
    return world.instance;
}

void SystemList::ReleaseInstance() {
    static constexpr char const* function = "BGAPI2::SystemList::ReleaseInstance";
    // Not const, unlike most locks here: stop_delivery takes the lock object itself, and it is
    // released by hand before the list is destroyed.
    auto lock = lock_world();
    auto& world = detail::the_world();
    if (!world.instance) return;
    while (!world.open_streams.empty()) detail::stop_delivery(lock, *world.open_streams.back(), function);
    // The stream states die with the list below, while the buffers belong to the caller and may
    // live on. Clearing their stream pointer makes a later Buffer destructor return early instead
    // of reaching into a freed stream.
    for (auto* const stream : world.streams) {
        for (auto const& [key, buffer] : access::entries(*stream->list)) access::state_of(*buffer).stream = nullptr;
        stream->camera->streaming = nullptr;
    }
    // These are raw pointers into the DataStream objects about to be freed.
    world.streams.clear();
    // Camera, interface and system states belong to the world and outlast the SDK objects. Without
    // this reset, opening them through a newly made list would raise "already open".
    for (auto& camera : world.cameras) {
        camera->opened = access_mode::none;
        camera->events_registered = false;
    }
    for (auto& interface : world.interfaces) {
        interface->open = false;
        interface->pnp_registered = false;
    }
    for (auto& system : world.systems) system->open = false;
    // Detached while still locked, so that a GetInstance from another thread after the unlock
    // makes a fresh list and cannot receive the one being destroyed.
    auto* const instance = std::exchange(world.instance, nullptr);
    lock.unlock();
    access::destroy(instance);
}

void SystemList::Refresh() {
    auto const lock = lock_world();
    // Clears the listing but not the owned objects, so System pointers from an earlier Refresh
    // stay valid and are listed again.
    entries.clear();
    for (auto& system : detail::the_world().systems)
        entries.emplace_back(system->id, kept(owned, system.get(), [&] { return access::system(system.get()); }));
}

System::System(detail::system_state* state) : state(state), interfaces(new InterfaceList(state)) {}
System::~System() = default;

String System::GetVendor() {
    return locked([&] { return state->vendor; });
}

String System::GetID() {
    return locked([&] { return state->id; });
}

bool System::IsOpen() {
    return locked([&] { return state->open; });
}

// Openings are not counted: a second Open raises, and one Close ends the opening.
void System::Open() {
    auto const lock = lock_world();
    if (state->open) raise("ErrorException", "system " + state->id + " is already open", "BGAPI2::System::Open");
    state->open = true;
}

// Closing a closed system is harmless. It just clears this flag; the interfaces below keep their
// own open state.
void System::Close() {
    auto const lock = lock_world();
    state->open = false;
}

InterfaceList* System::GetInterfaces() { return interfaces.get(); }

InterfaceList::InterfaceList(detail::system_state* system) : system(system) {}
InterfaceList::~InterfaceList() = default;

// The timeout is ignored, as the simulated interfaces are known at once.
void InterfaceList::Refresh(std::uint64_t) {
    auto const lock = lock_world();
    // Checked before the entries are cleared, so a refused refresh leaves the previous listing
    // intact.
    if (!system->open)
        raise("NotInitializedException", "system " + system->id + " is not open", "BGAPI2::InterfaceList::Refresh");
    entries.clear();
    for (auto* const interface : system->interfaces)
        entries.emplace_back(interface->id, kept(owned, interface, [&] { return access::interface(interface); }));
}

// The device list receives this object's address to give each Device its parent. The address stays
// good because interfaces are held through unique_ptr and do not move when the owning vector
// grows.
Interface::Interface(detail::interface_state* state) : state(state), devices(new DeviceList(state, this)) {
    node_list = access::node_map(state);
}
Interface::~Interface() = default;

String Interface::GetTLType() {
    return locked([&] { return state->transport; });
}

bool Interface::IsOpen() {
    return locked([&] { return state->open; });
}

void Interface::Open() {
    static constexpr char const* function = "BGAPI2::Interface::Open";
    auto const lock = lock_world();
    // Tested ahead of the open flag, so an interface that is both open and held reports
    // ResourceInUseException.
    if (state->held_elsewhere)
        throw Exceptions::ResourceInUseException("interface " + state->id + " is used by another application",
                                                 function);
    if (state->open) raise("ErrorException", "interface " + state->id + " is already open", function);
    state->open = true;
}

void Interface::Close() {
    auto const lock = lock_world();
    state->open = false;
}

DeviceList* Interface::GetDevices() { return devices.get(); }

String Interface::GetDisplayName() {
    return locked([&] { return state->display_name; });
}

void Interface::RegisterPnPEvent(EventMode mode) {
    auto const lock = lock_world();
    state->pnp_registered = mode == EventMode::Polling;
    // Unregistering drops the waiting events, so a later registration does not begin with old
    // ones. Registering again for polling keeps them.
    if (!state->pnp_registered) state->pnp.clear();
}

bool Interface::GetPnPEvent(PnPEvent* event, std::uint64_t timeout_ms) {
    {
        auto const lock = lock_world();
        if (!state->pnp_registered)
            raise("NotInitializedException", "plug-and-play events of interface " + state->id + " are not registered",
                  "BGAPI2::Interface::GetPnPEvent");
    }
    // Waits on the mailbox's own lock, so that the world goes on meanwhile.
    auto const record = state->pnp.poll(std::chrono::milliseconds(timeout_ms));
    // On a timeout the caller's event object is left untouched.
    if (!record) return false;
    access::fill(*event, *record);
    return true;
}

DeviceList::DeviceList(detail::interface_state* interface, Interface* parent) : interface(interface), parent(parent) {}
DeviceList::~DeviceList() = default;

void DeviceList::Refresh(std::uint64_t) {
    static constexpr char const* function = "BGAPI2::DeviceList::Refresh";
    auto const lock = lock_world();
    // Applies even to an interface that is already open: a hold that begins later blocks further
    // refreshes.
    if (interface->held_elsewhere)
        throw Exceptions::ResourceInUseException("interface " + interface->id + " is used by another application",
                                                 function);
    if (!interface->open) raise("NotInitializedException", "interface " + interface->id + " is not open", function);
    entries.clear();
    // An unplugged camera drops out of the entries, but its Device stays owned. With two cameras
    // and one unplugged the list has size 1; after replugging and another Refresh it has size 2,
    // with the same pointer as before.
    for (auto* const camera : interface->cameras)
        if (camera->plugged)
            entries.emplace_back(camera->setup.serial,
                                 kept(owned, camera, [&] { return access::device(camera, parent); }));
}

Device::Device(detail::camera_state* camera, Interface* parent)
    : camera(camera), parent(parent), streams(new DataStreamList(camera)) {
    // These are the device's own nodes, apart from the camera's remote ones, whose map stays null
    // until GetRemoteNodeList first builds it.
    node_list = access::node_map(&camera->device);
}
Device::~Device() = default;

String Device::GetModel() {
    return locked([&] { return camera->setup.model; });
}

String Device::GetSerialNumber() {
    return locked([&] { return camera->setup.serial; });
}

namespace {

// The caller holds the world's lock. With a hold elsewhere, "GEV" read-only opens, while "GEV"
// exclusive and both modes on "U3V" raise ResourceInUseException. The mode is stored last, so a
// refused opening changes nothing.
void open_device(detail::camera_state& camera, access_mode mode, char const* function) {
    if (!camera.plugged) raise("NotAvailableException", "device " + camera.setup.serial + " is disconnected", function);
    // Covers both modes: a device open read-only must be closed before it can be opened
    // exclusively.
    if (camera.opened != access_mode::none)
        raise("ErrorException", "device " + camera.setup.serial + " is already open", function);
    // Another user's hold leaves a GigE Vision camera to read-only access.
    if (camera.held_elsewhere && (mode == access_mode::exclusive || camera.interface->transport != "GEV"))
        throw Exceptions::ResourceInUseException("device " + camera.setup.serial + " is used by another application",
                                                 function);
    camera.opened = mode;
}

}  // namespace

void Device::OpenExclusive() {
    auto const lock = lock_world();
    open_device(*camera, access_mode::exclusive, "BGAPI2::Device::OpenExclusive");
}

void Device::OpenReadOnly() {
    auto const lock = lock_world();
    open_device(*camera, access_mode::read_only, "BGAPI2::Device::OpenReadOnly");
}

// Has no check for the plug, so a host can drop its connection after an unplugging, which it must
// do before it can open the replugged camera.
void Device::Close() {
    auto const lock = lock_world();
    camera->opened = access_mode::none;
    camera->events_registered = false;
}

// Ignores whether the camera is plugged in: after an unplugging this stays true while
// GetAccessStatus already answers "NOACCESS".
bool Device::IsOpen() {
    return locked([&] { return camera->opened != access_mode::none; });
}

Interface* Device::GetParent() { return parent; }

String Device::GetTLType() {
    return locked([&] { return camera->interface->transport; });
}

String Device::GetAccessStatus() {
    auto const lock = lock_world();
    // The order decides the answer. Unplugged wins over everything, and the host's own opening
    // wins over a hold: a held "GEV" camera opened read-only gives "RO", not "BUSY".
    if (!camera->plugged) return "NOACCESS";
    if (camera->opened == access_mode::exclusive) return "RW";
    if (camera->opened == access_mode::read_only) return "RO";
    return camera->held_elsewhere ? "BUSY" : "AVAILABLE";
}

NodeMap* Device::GetRemoteNodeList() {
    auto const lock = lock_world();
    camera->remote.check("", false, "BGAPI2::Device::GetRemoteNodeList");
    // Built once and then kept, so node pointers taken from the map survive closing and reopening
    // the device.
    if (!remote_nodes) remote_nodes = access::node_map(&camera->remote);
    return remote_nodes.get();
}

// The world's lock is released when GetRemoteNodeList returns, so the node lookup runs after it
// and not under it.
Node* Device::GetRemoteNode(String const& name) { return GetRemoteNodeList()->GetNode(name); }

DataStreamList* Device::GetDataStreams() {
    auto const lock = lock_world();
    camera->remote.check("", false, "BGAPI2::Device::GetDataStreams");
    return streams.get();
}

void Device::RegisterDeviceEvent(EventMode mode) {
    auto const lock = lock_world();
    camera->remote.check("", false, "BGAPI2::Device::RegisterDeviceEvent");
    camera->events_registered = mode == EventMode::Polling;
    // As with plug-and-play events, unregistering empties the mailbox so that old events do not
    // surface later.
    if (!camera->events_registered) camera->events.clear();
}

bool Device::GetDeviceEvent(DeviceEvent* event, std::uint64_t timeout_ms) {
    static constexpr char const* function = "BGAPI2::Device::GetDeviceEvent";
    {
        auto const lock = lock_world();
        camera->remote.check("", false, function);
        if (!camera->events_registered)
            raise("NotInitializedException", "events of device " + camera->setup.serial + " are not registered",
                  function);
    }
    // Waits on the mailbox's own lock, so that the world goes on meanwhile.
    auto const name = camera->events.poll(std::chrono::milliseconds(timeout_ms));
    if (!name) return false;
    access::fill(*event, *name);
    return true;
}

DataStreamList::DataStreamList(detail::camera_state* camera) : camera(camera) {}
DataStreamList::~DataStreamList() = default;

void DataStreamList::Refresh() {
    auto const lock = lock_world();
    camera->remote.check("", false, "BGAPI2::DataStreamList::Refresh");
    // Creates just the streams still lacking. With two streams the first Refresh makes indexes 0
    // and 1, and the next makes none and lists the same objects.
    while (owned.size() < camera->stream_values.size()) {
        owned.push_back(access::stream(camera, owned.size()));
        // ReleaseInstance uses this registration to detach the stream's buffers. The pointer
        // survives growth of the owned vector because each DataStream keeps its state on the heap.
        detail::the_world().streams.push_back(&access::state_of(*owned.back()));
    }
    entries.clear();
    for (std::size_t index = 0; index < owned.size(); ++index)
        entries.emplace_back("Stream" + std::to_string(index), owned[index].get());
}

// The state member is declared before buffers and so is initialised first; swapping the two
// declarations would hand BufferList a null stream. The index must be within the camera's streams,
// as it is used unchecked.
DataStream::DataStream(detail::camera_state* camera, std::size_t index)
    : state(std::make_unique<detail::stream_state>(camera)), buffers(new BufferList(state.get())) {
    // The way back from stream to list, which withdraw_locked and ReleaseInstance need to reach
    // the entries.
    state->list = buffers.get();
    node_list = access::node_map(camera->streams[index].get());
}
DataStream::~DataStream() = default;

void DataStream::Open() {
    static constexpr char const* function = "BGAPI2::DataStream::Open";
    auto const lock = lock_world();
    state->camera->remote.check("", false, function);
    if (state->open) raise("ErrorException", "the data stream is already open", function);
    state->open = true;
    // A camera has a single streaming pointer, so opening a second stream takes it over from the
    // first.
    state->camera->streaming = state.get();
    // Delivery starts with the opening, not with StartAcquisitionContinuous, which merely sets a
    // flag.
    detail::start_delivery_locked(*state);
}

bool DataStream::IsOpen() {
    return locked([&] { return state->open; });
}

void DataStream::Close() {
    // Kept non-const because stop_delivery is given the lock itself. Closing a closed stream
    // returns quietly.
    auto lock = lock_world();
    if (!state->open) return;
    detail::stop_delivery(lock, *state, "BGAPI2::DataStream::Close");
    state->open = false;
    state->acquiring = false;
    // Cleared just when it still points here: if Stream0 and then Stream1 were opened, closing
    // Stream0 must leave Stream1 as the camera's stream.
    if (state->camera->streaming == state.get()) state->camera->streaming = nullptr;
}

void DataStream::StartAcquisitionContinuous() {
    static constexpr char const* function = "BGAPI2::DataStream::StartAcquisitionContinuous";
    auto const lock = lock_world();
    state->camera->remote.check("", false, function);
    if (!state->open) raise("NotInitializedException", "the data stream is not open", function);
    state->acquiring = true;
}

// Unlike the start, this does not check the camera, so acquisition can be stopped after the device
// was closed, as long as the stream is open. Queued buffers stay queued.
void DataStream::StopAcquisition() {
    auto const lock = lock_world();
    if (!state->open)
        raise("NotInitializedException", "the data stream is not open", "BGAPI2::DataStream::StopAcquisition");
    state->acquiring = false;
}

BufferList* DataStream::GetBufferList() { return buffers.get(); }

void DataStream::RegisterNewBufferEventHandler(void* context, void (*handler)(void*, Buffer*)) {
    auto const lock = lock_world();
    // Context and handler change under one lock, so a reader holding it cannot pair a new handler
    // with an old context. The notification lets a waiting delivery thread look again.
    state->context = context;
    state->handler = handler;
    state->delivery.notify_all();
}

BufferList::BufferList(detail::stream_state* stream) : stream(stream) {}
BufferList::~BufferList() = default;

void BufferList::Add(Buffer* buffer) {
    auto const lock = lock_world();
    auto& state = access::state_of(*buffer);
    // A buffer belongs to one stream at a time; revoke it before adding it elsewhere. Adding does
    // not queue it: QueueBuffer must follow before it can be filled.
    if (state.stream) raise("ErrorException", "the buffer is already announced", "BGAPI2::BufferList::Add");
    state.stream = stream;
    state.place = buffer_place::announced;
    // The counter is not lowered by a revocation, so names are not reused: add two, revoke
    // "Buffer0", add another, and the new one is "Buffer2".
    entries.emplace_back("Buffer" + std::to_string(stream->buffers_added++), buffer);
}

Buffer* BufferList::RevokeBuffer(Buffer* buffer) {
    auto const lock = lock_world();
    // Also refuses a buffer announced nowhere, whose stream is null. The buffer must still exist,
    // since its state is read here.
    if (access::state_of(*buffer).stream != stream)
        raise("ErrorException", "the buffer is not announced to this stream", "BGAPI2::BufferList::RevokeBuffer");
    detail::withdraw_locked(buffer);
    return buffer;
}

void BufferList::DiscardAllBuffers() {
    auto const lock = lock_world();
    for (auto* const queue : {&stream->queued, &stream->awaiting}) {
        // Without this reset QueueBuffer would refuse the buffers as "already with the stream".
        // Buffers already delivered are in neither queue and keep their place.
        for (auto* const buffer : *queue) access::state_of(*buffer).place = buffer_place::announced;
        queue->clear();
    }
}

std::uint64_t BufferList::GetAnnouncedCount() {
    // Counts announced buffers wherever they are: with four added and three of them queued, this
    // gives 4 and GetQueuedCount gives 3.
    return locked([&] { return entries.size(); });
}

std::uint64_t BufferList::GetQueuedCount() {
    return locked([&] { return stream->queued.size(); });
}

std::uint64_t BufferList::GetAwaitDeliveryCount() {
    return locked([&] { return stream->awaiting.size(); });
}

Buffer::Buffer() : state(std::make_unique<detail::buffer_state>()) { node_list = access::node_map(state.get()); }

Buffer::~Buffer() {
    // Runs before the members are destroyed, so the stream loses its pointers to this buffer while
    // the state is still there to read. The world's lock must not be held by the deleting code's
    // own scope.
    auto const lock = lock_world();
    detail::withdraw_locked(this);
}

void Buffer::QueueBuffer() {
    static constexpr char const* function = "BGAPI2::Buffer::QueueBuffer";
    auto const lock = lock_world();
    if (!state->stream) raise("ErrorException", "the buffer is not announced to a stream", function);
    // Refusing other places keeps the buffer from standing in the queue twice. A handler requeues
    // a delivered buffer this way; neither an open stream nor a running acquisition is required.
    if (state->place != buffer_place::announced && state->place != buffer_place::delivered)
        raise("ErrorException", "the buffer is already with the stream", function);
    state->place = buffer_place::queued;
    state->stream->queued.push_back(this);
}

// This and the getters below each lock separately. Read what belongs to one frame before calling
// QueueBuffer, since a refill could otherwise fall between two calls.
std::uint64_t Buffer::GetFrameID() {
    return locked([&] { return state->frame_id; });
}

bool Buffer::GetIsIncomplete() {
    return locked([&] { return state->incomplete; });
}

String Buffer::GetPayloadType() {
    return locked([&] { return state->payload_type; });
}

std::uint64_t Buffer::GetWidth() {
    return locked([&] { return state->width; });
}

std::uint64_t Buffer::GetHeight() {
    return locked([&] { return state->height; });
}

std::uint64_t Buffer::GetTimestamp() {
    return locked([&] { return state->timestamp; });
}

String Buffer::GetPixelFormat() {
    return locked([&] { return state->pixel_format; });
}

void* Buffer::GetMemPtr() {
    // Null until the buffer has memory. The lock covers fetching the pointer, not reading through
    // it, so finish with the pixels before requeueing or deleting the buffer.
    return locked([&] { return state->memory.empty() ? nullptr : state->memory.data(); });
}

std::uint64_t Buffer::GetFilledPayloadSize() {
    // Taken from the memory itself, not from width and height: a full 64 by 48 "Mono8" image has
    // 3072 bytes, so a smaller size shows a short payload.
    return locked([&] { return state->memory.size(); });
}

// Requires an object made with new, and the pointer must not be used afterwards.
void Image::Release() { delete this; }

}  // namespace BGAPI2
