#pragma once
// Our own stand-in for the Baumer GenICam camera SDK (BGAPI2): the classes and operations the Baumer driver
// uses, over the simulated camera world of sim_world.hpp, so that the driver builds and is tested without
// vendor software.
//
// Threads: every call may come from any thread and takes the world's lock for its duration. A stream's
// new-buffer handler runs on that stream's delivery thread with no lock held, so it may call back. The lists
// are filled by their Refresh; iterating a list while another thread refreshes the same list is not safe.
// Objects handed out stay valid until SystemList::ReleaseInstance; an unplugged device keeps its object and
// answers as disconnected. Every failure is an Exceptions::IException.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vexlar::mods::baumer::sim::detail {
struct access;
struct system_state;
struct interface_state;
struct camera_state;
struct stream_state;
struct buffer_state;
class node_owner;
}  // namespace vexlar::mods::baumer::sim::detail

namespace BGAPI2 {

using String = std::string;

namespace Exceptions {

class IException {
public:
    IException(String type, String description, String function);
    virtual ~IException() = default;

    String GetType() const { return type; }
    String GetErrorDescription() const { return description; }
    String GetFunctionName() const { return function; }

private:
    String type;
    String description;
    String function;
};

// An interface or device that someone else uses.
class ResourceInUseException : public IException {
public:
    ResourceInUseException(String description, String function);
};

}  // namespace Exceptions

class Node;
class System;
class Interface;
class Device;
class DataStream;
class Buffer;

enum class EventMode { Unregistered, Polling };

// Entries in list order; `first` is the key text, `second` the object.
template <class T>
class List {
public:
    using entry = std::pair<String, T*>;
    using const_iterator = typename std::vector<entry>::const_iterator;

    const_iterator begin() const { return entries.begin(); }
    const_iterator end() const { return entries.end(); }
    std::size_t size() const { return entries.size(); }

protected:
    std::vector<entry> entries;
};

// The nodes of an SDK object, of a camera, or the entries of an enumeration node.
class NodeMap : public List<Node> {
public:
    ~NodeMap();
    bool GetNodePresent(String const& name) const;
    // Raises an IException when the node is absent.
    Node* GetNode(String const& name) const;
    // end() when absent.
    const_iterator find(String const& name) const;

private:
    friend struct vexlar::mods::baumer::sim::detail::access;
    explicit NodeMap(vexlar::mods::baumer::sim::detail::node_owner* owner);

    vexlar::mods::baumer::sim::detail::node_owner* owner;
    std::vector<std::unique_ptr<Node>> owned;
};

class Node {
public:
    ~Node();
    // The entries of an enumeration node.
    NodeMap* GetEnumNodeList();
    // The value as text: the entry of an enumeration, a text, or a number or boolean written out.
    String GetValue();
    void SetValue(String const& value);
    String GetString();
    void SetString(String const& value);
    std::int64_t GetInt();
    void SetInt(std::int64_t value);
    std::int64_t GetIntMin();
    double GetDouble();
    void SetDouble(double value);
    double GetDoubleMin();
    double GetDoubleMax();
    bool GetBool();
    void SetBool(bool value);
    bool IsWriteable();
    void Execute();
    // "IInteger", "IFloat", "IEnumeration", "IString", "IBoolean", "ICommand" or "IEnumEntry".
    String GetInterface();
    String GetUnit();
    bool HasUnit();

private:
    friend struct vexlar::mods::baumer::sim::detail::access;
    Node(vexlar::mods::baumer::sim::detail::node_owner* owner, String name, String enumeration);

    vexlar::mods::baumer::sim::detail::node_owner* owner;
    String name;
    String enumeration;  // for an entry: its enumeration node
    std::unique_ptr<NodeMap> entry_list;
};

// An SDK object with nodes of its own.
class INode {
public:
    Node* GetNode(String const& name);
    NodeMap* GetNodeList();

protected:
    INode();
    ~INode();

    std::unique_ptr<NodeMap> node_list;
};

class PnPEvent {
public:
    // 0: a device was removed; 1: a device was added.
    int GetPnPType() const { return type; }
    String GetSerialNumber() const { return serial; }

private:
    friend struct vexlar::mods::baumer::sim::detail::access;
    int type = 0;
    String serial;
};

class DeviceEvent {
public:
    String GetName() const { return name; }

private:
    friend struct vexlar::mods::baumer::sim::detail::access;
    String name;
};

class SystemList : public List<System> {
public:
    // The one list of the process, until ReleaseInstance.
    static SystemList* GetInstance();
    // Stops every stream's delivery (not from a new-buffer handler), closes what is open and frees every
    // object handed out. Buffers stay with their owner.
    static void ReleaseInstance();
    void Refresh();

private:
    friend struct vexlar::mods::baumer::sim::detail::access;
    SystemList();
    ~SystemList();

    std::vector<std::unique_ptr<System>> owned;
};

class InterfaceList : public List<Interface> {
public:
    ~InterfaceList();
    // Needs its system open.
    void Refresh(std::uint64_t timeout_ms);

private:
    friend struct vexlar::mods::baumer::sim::detail::access;
    friend class System;
    explicit InterfaceList(vexlar::mods::baumer::sim::detail::system_state* system);

    vexlar::mods::baumer::sim::detail::system_state* system;
    std::vector<std::unique_ptr<Interface>> owned;
};

class System {
public:
    ~System();
    String GetVendor();
    String GetID();
    bool IsOpen();
    void Open();
    void Close();
    InterfaceList* GetInterfaces();

private:
    friend struct vexlar::mods::baumer::sim::detail::access;
    explicit System(vexlar::mods::baumer::sim::detail::system_state* state);

    vexlar::mods::baumer::sim::detail::system_state* state;
    std::unique_ptr<InterfaceList> interfaces;
};

class DeviceList : public List<Device> {
public:
    ~DeviceList();
    // Needs its interface open; lists the devices plugged in now.
    void Refresh(std::uint64_t timeout_ms);

private:
    friend struct vexlar::mods::baumer::sim::detail::access;
    friend class Interface;
    DeviceList(vexlar::mods::baumer::sim::detail::interface_state* interface, Interface* parent);

    vexlar::mods::baumer::sim::detail::interface_state* interface;
    Interface* parent;
    std::vector<std::unique_ptr<Device>> owned;
};

class Interface : public INode {
public:
    ~Interface();
    // "GEV" or "U3V".
    String GetTLType();
    bool IsOpen();
    // Raises ResourceInUseException while another user holds the interface.
    void Open();
    void Close();
    DeviceList* GetDevices();
    String GetDisplayName();
    void RegisterPnPEvent(EventMode mode);
    // Waits up to `timeout_ms` for a plug-and-play event; true when one came.
    bool GetPnPEvent(PnPEvent* event, std::uint64_t timeout_ms);

private:
    friend struct vexlar::mods::baumer::sim::detail::access;
    explicit Interface(vexlar::mods::baumer::sim::detail::interface_state* state);

    vexlar::mods::baumer::sim::detail::interface_state* state;
    std::unique_ptr<DeviceList> devices;
};

class DataStreamList : public List<DataStream> {
public:
    ~DataStreamList();
    // Needs its device open.
    void Refresh();

private:
    friend struct vexlar::mods::baumer::sim::detail::access;
    friend class Device;
    explicit DataStreamList(vexlar::mods::baumer::sim::detail::camera_state* camera);

    vexlar::mods::baumer::sim::detail::camera_state* camera;
    std::vector<std::unique_ptr<DataStream>> owned;
};

// "GevDeviceIPAddress", "GevDeviceSubnetMask" and "DeviceStreamChannelPacketSize" of a GigE Vision device are
// in the device's own nodes (GetNode), readable while it is closed; the camera's nodes (GetRemoteNode) need it
// open.
class Device : public INode {
public:
    ~Device();
    String GetModel();
    String GetSerialNumber();
    // Refused while the device is open or held by another user.
    void OpenExclusive();
    // Refused while the device is open, and on "U3V" while another user holds it; writes are refused.
    void OpenReadOnly();
    void Close();
    // The host's connection: it stays open over an unplugging until closed, and a replugged camera has none.
    bool IsOpen();
    Interface* GetParent();
    String GetTLType();
    // "RW" or "RO" while open, "BUSY" while held by another user, "AVAILABLE", or "NOACCESS" while unplugged.
    String GetAccessStatus();
    NodeMap* GetRemoteNodeList();
    // Raises an IException when the node is absent.
    Node* GetRemoteNode(String const& name);
    DataStreamList* GetDataStreams();
    void RegisterDeviceEvent(EventMode mode);
    // Waits up to `timeout_ms` for a device event; true when one came.
    bool GetDeviceEvent(DeviceEvent* event, std::uint64_t timeout_ms);

private:
    friend struct vexlar::mods::baumer::sim::detail::access;
    Device(vexlar::mods::baumer::sim::detail::camera_state* camera, Interface* parent);

    vexlar::mods::baumer::sim::detail::camera_state* camera;
    Interface* parent;
    std::unique_ptr<NodeMap> remote_nodes;
    std::unique_ptr<DataStreamList> streams;
};

class BufferList : public List<Buffer> {
public:
    ~BufferList();
    // Announces a buffer to the stream; the caller keeps owning it.
    void Add(Buffer* buffer);
    // Takes the buffer out of the stream, wherever it is; returns it.
    Buffer* RevokeBuffer(Buffer* buffer);
    // Queued buffers and those awaiting delivery go back to announced only.
    void DiscardAllBuffers();
    std::uint64_t GetAnnouncedCount();
    std::uint64_t GetQueuedCount();
    std::uint64_t GetAwaitDeliveryCount();

private:
    friend struct vexlar::mods::baumer::sim::detail::access;
    friend class DataStream;
    explicit BufferList(vexlar::mods::baumer::sim::detail::stream_state* stream);

    vexlar::mods::baumer::sim::detail::stream_state* stream;
};

class DataStream : public INode {
public:
    ~DataStream();
    void Open();
    bool IsOpen();
    // Stops delivery and joins the delivery thread; not from this stream's new-buffer handler.
    void Close();
    void StartAcquisitionContinuous();
    void StopAcquisition();
    BufferList* GetBufferList();
    // `handler` then runs on the stream's delivery thread with `context` and each filled buffer.
    void RegisterNewBufferEventHandler(void* context, void (*handler)(void* context, Buffer* buffer));

private:
    friend struct vexlar::mods::baumer::sim::detail::access;
    DataStream(vexlar::mods::baumer::sim::detail::camera_state* camera, std::size_t index);

    std::unique_ptr<vexlar::mods::baumer::sim::detail::stream_state> state;
    std::unique_ptr<BufferList> buffers;
};

class Buffer : public INode {
public:
    // Memory comes from the stand-in when the buffer is filled.
    Buffer();
    // Leaves the stream it was added to.
    ~Buffer();
    Buffer(Buffer const&) = delete;
    Buffer& operator=(Buffer const&) = delete;

    // Back into the stream's queue for filling.
    void QueueBuffer();
    std::uint64_t GetFrameID();
    bool GetIsIncomplete();
    // "Image" for image data.
    String GetPayloadType();
    std::uint64_t GetWidth();
    std::uint64_t GetHeight();
    // Device ticks.
    std::uint64_t GetTimestamp();
    String GetPixelFormat();
    // Rows without gaps.
    void* GetMemPtr();
    // Our addition: the bytes of the filled payload, so that a short one can be refused.
    std::uint64_t GetFilledPayloadSize();

private:
    friend struct vexlar::mods::baumer::sim::detail::access;
    std::unique_ptr<vexlar::mods::baumer::sim::detail::buffer_state> state;
};

class ImageProcessor {
public:
    ImageProcessor() = default;
};

// Made by the SDK's image processing (which the driver does not use); Release frees it.
class Image {
public:
    void Release();

private:
    Image() = default;
};

}  // namespace BGAPI2
