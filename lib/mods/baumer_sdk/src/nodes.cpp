// The node model of the simulated cameras and the BGAPI2 node classes over it.
#include "world_state.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

namespace vexlar::mods::baumer::sim::detail {

// Linear search in which the first match wins; null means the store has no such node. The pointer
// is good until the store is cleared or grows.
node_state* find_node(node_store& store, std::string_view name) {
    auto const found = std::find_if(store.begin(), store.end(), [&](auto const& entry) { return entry.first == name; });
    return found == store.end() ? nullptr : &found->second;
}

namespace {

using simsensor::setting;

node_state node_of(setting value, std::string unit = {}, bool writeable = true) {
    node_state node{std::move(value), std::move(unit)};
    node.writeable = writeable;
    return node;
}

// Such a node is marked writeable, but the flag does not count for commands: access::reach skips
// the test and IsWriteable answers false.
node_state command() { return node_of(setting::command()); }

node_state integer(std::int64_t value, std::int64_t min, std::int64_t max, bool writeable = true) {
    return node_of(setting::integer_in(value, min, max), {}, writeable);
}

node_state real(double value, double min, double max, std::string unit, bool writeable = true) {
    return node_of(setting::real_in(value, min, max), std::move(unit), writeable);
}

node_state enumeration(std::vector<std::string> entries, std::string value) {
    return node_of(setting::enumeration_of(std::move(entries), std::move(value)));
}

node_state boolean(bool value) { return node_of(setting::boolean_of(value)); }

node_state text(std::string value) { return node_of(setting::text_of(std::move(value))); }

constexpr auto int_max = std::numeric_limits<std::int64_t>::max();

}  // namespace

// Rebuilds the remote, device and stream nodes with their default values. BGAPI2 Node objects
// survive this because they hold a name and look up the state at each access.
void build_camera_nodes(camera_state& camera) {
    auto const& setup = camera.setup;
    bool const gev = camera.interface->transport == "GEV";
    // Applies the setup's exceptions before storing a node. An absent node is not stored, so
    // lookups give null and readers take their fallback; a read-only node keeps its value but
    // refuses writes.
    auto const add = [&](node_store& store, std::string name, node_state node) {
        if (setup.absent_nodes.contains(name)) return;
        if (setup.read_only_nodes.contains(name)) node.writeable = false;
        store.emplace_back(std::move(name), std::move(node));
    };
    std::vector<std::string> const lines{"Line0", "Line1", "Line2", "Line3"};
    std::vector<std::string> trigger_sources{"Off", "Software"};
    trigger_sources.insert(trigger_sources.end(), lines.begin(), lines.end());

    auto& remote = camera.remote_values;
    remote.clear();
    add(remote, "AcquisitionStart", command());
    add(remote, "AcquisitionStop", command());
    add(remote, "TriggerSoftware", command());
    add(remote, "TriggerMode", enumeration({"Off", "On"}, "Off"));
    add(remote, "TriggerSource", enumeration(trigger_sources, "Software"));
    add(remote, "TriggerActivation", enumeration({"RisingEdge", "FallingEdge"}, "RisingEdge"));
    add(remote, "AcquisitionFrameRateEnable", boolean(false));
    add(remote, "AcquisitionFrameRate", real(30, setup.frame_rate_min, setup.frame_rate_max, "Hz"));
    // The image starts at full size, which is also the limit: a setup width of 1920 allows 1 to
    // 1920.
    add(remote, "Width", integer(setup.width, 1, setup.width));
    add(remote, "Height", integer(setup.height, 1, setup.height));
    // The last row is the highest offset: a height of 1080 allows 0 to 1079. A height of 0 gets
    // the range 0 to 0, since subtracting 1 would give no usable limit.
    add(remote, "OffsetY", integer(0, 0, setup.height > 0 ? setup.height - 1 : 0));
    // Calling front() on an empty list is undefined, so a setup without formats starts with an
    // empty value.
    add(remote, "PixelFormat",
        enumeration(setup.pixel_formats, setup.pixel_formats.empty() ? "" : setup.pixel_formats.front()));
    add(remote, "ExposureTime", real(10'000, setup.exposure_min_us, setup.exposure_max_us, "us"));
    add(remote, "Gain", real(setup.gain_min, setup.gain_min, setup.gain_max, "dB"));
    add(remote, "BinningHorizontal", integer(1, 1, 4));
    add(remote, "BinningVertical", integer(1, 1, 4));
    add(remote, "BinningHorizontalMode", enumeration({"Sum", "Average"}, "Sum"));
    add(remote, "BinningVerticalMode", enumeration({"Sum", "Average"}, "Sum"));
    add(remote, "BrightnessCorrection", enumeration({"Off", "On"}, "Off"));
    add(remote, "ReverseX", boolean(false));
    add(remote, "ReverseY", boolean(false));
    add(remote, "Flash", enumeration({"Off", "On"}, "Off"));
    add(remote, "LineSelector", enumeration(lines, "Line0"));
    add(remote, "LineMode", enumeration({"Input", "Output"}, "Input"));
    add(remote, "LineSource", enumeration({"Off", "ExposureActive", "FrameActive", "UserOutput0"}, "Off"));
    add(remote, "TimestampLatch", command());
    // Refuses writes by callers; latch fills it when TimestampLatch is executed, and until then it
    // reads 0.
    add(remote, "TimestampLatchValue", integer(0, 0, int_max, false));
    add(remote, "GevTimestampControlLatch", command());
    add(remote, "GevTimestampValue", integer(0, 0, int_max, false));
    add(remote, "GevTimestampControlReset", command());
    add(remote, "DeviceTemperatureSelector", enumeration(setup.temperature_sources, "InHouse"));
    // The integer form drops the fraction, so 41.7 becomes 41, and has no unit. GetDouble on it
    // raises, because access::reach compares the kind.
    add(remote, "DeviceTemperature",
        setup.integer_temperature ? integer(static_cast<std::int64_t>(setup.temperature), -273, 1000, false)
                                  : real(setup.temperature, -273, 1000, "C", false));
    if (setup.user_id) add(remote, "DeviceUserID", text(*setup.user_id));
    add(remote, "EventSelector", enumeration({"ExposureEnd", "TriggerSkipped"}, "ExposureEnd"));
    add(remote, "EventNotification", enumeration(setup.event_notification_entries, "Off"));
    add(remote, "DeviceLinkHeartbeatTimeout", real(3'000'000, 100'000, 60'000'000, "us"));
    if (gev) {
        add(remote, "GevHeartbeatTimeout", integer(3000, 500, 60'000));
        add(remote, "GevSCPD", integer(0, 0, 1'000'000));
        add(remote, "GevSCFTD", integer(0, 0, 1'000'000));
    }

    auto& device = camera.device_values;
    device.clear();
    if (gev) {
        add(device, "GevDeviceIPAddress", integer(setup.ip_address, 0, 0xFFFFFFFF, false));
        add(device, "GevDeviceSubnetMask", integer(setup.subnet_mask, 0, 0xFFFFFFFF, false));
        add(device, "DeviceStreamChannelPacketSize", integer(1500, 576, 9000));
    }

    // Resized, never reassigned: the stream node owners refer to the elements.
    camera.stream_values.resize(setup.stream_count);
    // Clearing empties an element but leaves it in place. References to the elements hold only
    // while stream_count is unchanged, since growing the vector could move them.
    for (auto& stream : camera.stream_values) {
        stream.clear();
        if (gev) add(stream, "StreamDriverModel", enumeration({"Socket", "Filter"}, "Socket"));
        add(stream, "Bitrate", real(0, 0, 1e12, "bps", false));
    }
}

// Appends without clearing, which suits its call from the constructor; a second call would add
// duplicates that find_node does not return.
void build_interface_nodes(interface_state& interface, interface_setup const& setup) {
    if (interface.transport == "GEV") {
        interface.values.emplace_back("GevInterfaceSubnetIPAddress", integer(setup.ip_address, 0, 0xFFFFFFFF, false));
        interface.values.emplace_back("GevInterfaceSubnetMask", integer(setup.subnet_mask, 0, 0xFFFFFFFF, false));
    }
    interface.values.emplace_back("PnPWaitTime", integer(5000, 500, 60'000));
}

// make_frame_locked writes to this node without a null test, so a buffer has to be created with
// it.
buffer_state::buffer_state() { values.emplace_back("FrameIDMin", integer(0, 0, int_max, false)); }

// Common gate of the node accessors: it asks the owner, finds the state, then checks kind and
// writeability, raising at the first failure. Without a kind it accepts any. The caller holds the
// world lock and must not keep the reference beyond it, as a replug rebuilds the store.
node_state& access::reach(BGAPI2::Node& node, bool changes, char const* function,
                          std::optional<simsensor::setting_kind> kind) {
    // An entry is checked under the name of its enumeration, so a failure armed for TriggerMode
    // also hits its entries On and Off.
    node.owner->check(node.enumeration.empty() ? node.name : node.enumeration, changes, function);
    // GetInt on the entry On of TriggerMode ends here, for example, since entries have no state in
    // the store.
    if (!node.enumeration.empty())
        raise("NotImplementedException", "enumeration entry " + node.name + " has only a name", function);
    auto* const state = find_node(node.owner->nodes(), node.name);
    if (!state) raise("NotAvailableException", "node " + node.name + " is not available", function);
    if (kind && state->kind != *kind)
        raise("InvalidParameterException", "node " + node.name + " is of another type", function);
    // Commands skip this test, but the owner's check above has already refused them on a camera
    // opened read-only.
    if (changes && state->kind != simsensor::setting_kind::command && !node.owner->writeable(node.name, *state))
        raise("AccessDeniedException", "node " + node.name + " is not writeable", function);
    return *state;
}

// Makes one Node for each name present now. owned keeps the nodes alive while entries holds plain
// pointers for lookup, so a Node pointer is good as long as its map.
std::unique_ptr<BGAPI2::NodeMap> access::node_map(node_owner* owner) {
    std::unique_ptr<BGAPI2::NodeMap> map(new BGAPI2::NodeMap(owner));
    for (auto const& [name, state] : owner->nodes()) {
        map->owned.emplace_back(new BGAPI2::Node(owner, name, ""));
        map->entries.emplace_back(name, map->owned.back().get());
    }
    return map;
}

// Entry nodes carry the enumeration's name besides their own; a non-empty enumeration is how the
// Node methods tell them from ordinary nodes.
std::unique_ptr<BGAPI2::NodeMap> access::entry_map(node_owner* owner, std::string const& enumeration,
                                                   std::vector<std::string> const& entries) {
    std::unique_ptr<BGAPI2::NodeMap> map(new BGAPI2::NodeMap(owner));
    for (auto const& entry : entries) {
        map->owned.emplace_back(new BGAPI2::Node(owner, entry, enumeration));
        map->entries.emplace_back(entry, map->owned.back().get());
    }
    return map;
}

}  // namespace vexlar::mods::baumer::sim::detail

namespace BGAPI2 {

using vexlar::mods::baumer::sim::detail::access;
using vexlar::mods::baumer::sim::detail::lock_world;
using vexlar::mods::baumer::sim::detail::node_state;
using vexlar::mods::baumer::sim::detail::raise;
namespace simsensor = vexlar::mods::simsensor;
using node_kind = simsensor::setting_kind;

namespace {

// Raises before the caller gets to written, so a rejected value is neither journaled nor passed to
// the trigger. BinningHorizontal has the range 1 to 4, so 5 fails here.
void set_integer(node_state& node, std::int64_t value, std::string const& name, char const* function) {
    if (!node.take(value))
        raise("OutOfRangeException", "value " + std::to_string(value) + " is out of the range of node " + name,
              function);
}

void set_real(node_state& node, double value, std::string const& name, char const* function) {
    if (!node.take(value))
        raise("OutOfRangeException", "value " + simsensor::real_text(value) + " is out of the range of node " + name,
              function);
}

// The number must fill the whole text: 12 passes, while 12a, an empty text or a leading space
// raise. A number too large for the type also gives InvalidParameterException, not
// OutOfRangeException, because from_chars reports it before the range of the node is looked at.
template <class T>
T parse(std::string const& text, std::string const& name, char const* function) {
    T value{};
    auto const result = std::from_chars(text.data(), text.data() + text.size(), value);
    if (result.ec != std::errc{} || result.ptr != text.data() + text.size())
        raise("InvalidParameterException", "'" + text + "' is no value of node " + name, function);
    return value;
}

}  // namespace

NodeMap::NodeMap(vexlar::mods::baumer::sim::detail::node_owner* owner) : owner(owner) {}
NodeMap::~NodeMap() = default;

// The empty name tests the connection and access mode without using up an armed failure. An absent
// node gives false, but an unplugged camera raises.
bool NodeMap::GetNodePresent(String const& name) const {
    auto const lock = lock_world();
    owner->check("", false, "BGAPI2::NodeMap::GetNodePresent");
    return find(name) != end();
}

Node* NodeMap::GetNode(String const& name) const {
    auto const lock = lock_world();
    owner->check("", false, "BGAPI2::NodeMap::GetNode");
    auto const found = find(name);
    if (found == end()) raise("NotFoundException", "node " + name + " is not present", "BGAPI2::NodeMap::GetNode");
    return found->second;
}

// Neither locks nor asks the owner; GetNode and GetNodePresent do both before calling it.
NodeMap::const_iterator NodeMap::find(String const& name) const {
    return std::find_if(begin(), end(), [&](auto const& entry) { return entry.first == name; });
}

Node::Node(vexlar::mods::baumer::sim::detail::node_owner* owner, String name, String enumeration)
    : owner(owner), name(std::move(name)), enumeration(std::move(enumeration)) {}
Node::~Node() = default;

// The entry map is built on the first call and then reused, so entry pointers handed out earlier
// stay good. Access is still checked each time.
NodeMap* Node::GetEnumNodeList() {
    auto const lock = lock_world();
    auto& node = access::reach(*this, false, "BGAPI2::Node::GetEnumNodeList", node_kind::enumeration);
    if (!entry_list) entry_list = access::entry_map(owner, name, node.entries);
    return entry_list.get();
}

String Node::GetValue() {
    static constexpr char const* function = "BGAPI2::Node::GetValue";
    auto const lock = lock_world();
    // The value of an entry is its own name. access::reach would refuse an entry, so the owner is
    // asked directly.
    if (!enumeration.empty()) {
        owner->check(enumeration, false, function);
        return name;
    }
    auto const text = access::reach(*this, false, function).value_text();
    if (!text) raise("InvalidParameterException", "command node " + name + " has no value", function);
    return *text;
}

// Converts the text by the kind of the node. The journal gets the text as given, so 1 written to a
// boolean node is journaled as 1, whereas SetBool journals the form made by boolean_text.
void Node::SetValue(String const& value) {
    static constexpr char const* function = "BGAPI2::Node::SetValue";
    auto const lock = lock_world();
    auto& node = access::reach(*this, true, function);
    switch (node.kind) {
    case node_kind::enumeration:
    case node_kind::text:
        if (!node.take(value))
            raise("InvalidParameterException", "'" + value + "' is no entry of node " + name, function);
        break;
    case node_kind::integer: set_integer(node, parse<std::int64_t>(value, name, function), name, function); break;
    case node_kind::real: set_real(node, parse<double>(value, name, function), name, function); break;
    case node_kind::boolean:
        if (value != "true" && value != "false" && value != "1" && value != "0")
            raise("InvalidParameterException", "'" + value + "' is no value of node " + name, function);
        node.flag = value == "true" || value == "1";
        break;
    case node_kind::command: raise("InvalidParameterException", "command node " + name + " has no value", function);
    }
    // Has to come after the value is stored, because the owner may derive a new trigger setup from
    // the nodes.
    owner->written(name, value);
}

// Takes no lock of its own, as GetValue locks the world mutex and that is not recursive.
String Node::GetString() { return GetValue(); }

void Node::SetString(String const& value) { SetValue(value); }

std::int64_t Node::GetInt() {
    auto const lock = lock_world();
    return access::reach(*this, false, "BGAPI2::Node::GetInt", node_kind::integer).integer;
}

void Node::SetInt(std::int64_t value) {
    static constexpr char const* function = "BGAPI2::Node::SetInt";
    auto const lock = lock_world();
    set_integer(access::reach(*this, true, function, node_kind::integer), value, name, function);
    owner->written(name, simsensor::integer_text(value));
}

std::int64_t Node::GetIntMin() {
    auto const lock = lock_world();
    return access::reach(*this, false, "BGAPI2::Node::GetIntMin", node_kind::integer).integer_min;
}

double Node::GetDouble() {
    auto const lock = lock_world();
    return access::reach(*this, false, "BGAPI2::Node::GetDouble", node_kind::real).real;
}

void Node::SetDouble(double value) {
    static constexpr char const* function = "BGAPI2::Node::SetDouble";
    auto const lock = lock_world();
    set_real(access::reach(*this, true, function, node_kind::real), value, name, function);
    owner->written(name, simsensor::real_text(value));
}

double Node::GetDoubleMin() {
    auto const lock = lock_world();
    return access::reach(*this, false, "BGAPI2::Node::GetDoubleMin", node_kind::real).real_min;
}

double Node::GetDoubleMax() {
    auto const lock = lock_world();
    return access::reach(*this, false, "BGAPI2::Node::GetDoubleMax", node_kind::real).real_max;
}

bool Node::GetBool() {
    auto const lock = lock_world();
    return access::reach(*this, false, "BGAPI2::Node::GetBool", node_kind::boolean).flag;
}

void Node::SetBool(bool value) {
    auto const lock = lock_world();
    access::reach(*this, true, "BGAPI2::Node::SetBool", node_kind::boolean).flag = value;
    owner->written(name, simsensor::boolean_text(value));
}

// Asks with changes false, so a camera opened read-only answers false where a write would raise.
// It still raises on an unplugged or closed camera.
bool Node::IsWriteable() {
    auto const lock = lock_world();
    auto& node = access::reach(*this, false, "BGAPI2::Node::IsWriteable");
    return node.kind != node_kind::command && owner->writeable(name, node);
}

// Asks with changes true, so a camera opened read-only refuses commands as it does writes.
// executed then runs with the world lock held, as the _locked functions it calls require.
void Node::Execute() {
    auto const lock = lock_world();
    access::reach(*this, true, "BGAPI2::Node::Execute", node_kind::command);
    owner->executed(name);
}

String Node::GetInterface() {
    auto const lock = lock_world();
    // Answered without asking the owner, since access::reach raises for entries.
    if (!enumeration.empty()) return "IEnumEntry";
    switch (access::reach(*this, false, "BGAPI2::Node::GetInterface").kind) {
    case node_kind::integer: return "IInteger";
    case node_kind::real: return "IFloat";
    case node_kind::enumeration: return "IEnumeration";
    case node_kind::text: return "IString";
    case node_kind::boolean: return "IBoolean";
    case node_kind::command: return "ICommand";
    }
    return "";
}

String Node::GetUnit() {
    auto const lock = lock_world();
    return access::reach(*this, false, "BGAPI2::Node::GetUnit").unit;
}

bool Node::HasUnit() {
    auto const lock = lock_world();
    return !access::reach(*this, false, "BGAPI2::Node::HasUnit").unit.empty();
}

INode::INode() = default;
INode::~INode() = default;

// Forwards without locking, because NodeMap::GetNode takes the world lock itself. node_list must
// be set by then.
Node* INode::GetNode(String const& name) { return node_list->GetNode(name); }

NodeMap* INode::GetNodeList() { return node_list.get(); }

}  // namespace BGAPI2
