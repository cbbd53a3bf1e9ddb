#pragma once
// The simulated cameras behind our BGAPI2 stand-in: systems, interfaces and cameras that a test builds, plugs
// and unplugs, with the faults it injects, the world clock it may drive and the journal of what each camera
// was told. Every member may be called from any thread; each takes the world's lock.
#include "vexlar/mods/simsensor/faults.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vexlar::mods::baumer::sim {

// One camera. Its nodes are those the Baumer driver uses, less `absent_nodes`; GigE Vision cameras also get
// the transport's nodes.
struct camera {
    std::string model = "SimCam";
    std::string serial;
    std::optional<std::string> user_id;  // "DeviceUserID"; none: no such node
    std::uint32_t width = 64;
    std::uint32_t height = 48;
    std::string sensor_type = "SimSensor";

    std::set<std::string> absent_nodes;
    std::set<std::string> read_only_nodes;
    std::vector<std::string> pixel_formats{"Mono8",        "Mono10",  "Mono12",       "Mono14", "Mono16",
                                           "Mono12Packed", "Mono12p", "Mono10Packed", "Mono10p"};
    double exposure_min_us = 20;
    double exposure_max_us = 1'000'000;
    double gain_min = 0;
    double gain_max = 24;
    double frame_rate_min = 1;
    double frame_rate_max = 120;       // also the free-running rate
    bool integer_temperature = false;  // "DeviceTemperature" an integer node instead of a real one
    std::vector<std::string> temperature_sources{"Sensor", "InHouse"};  // entries of "DeviceTemperatureSelector"
    double temperature = 42.5;
    std::uint64_t tick_frequency = 1'000'000'000;
    std::optional<std::int64_t> frame_id_min;  // none: 0 on "U3V", 1 on "GEV"
    std::uint32_t ip_address = 0;              // "GEV": the first octet in bits 24-31
    std::uint32_t subnet_mask = 0;
    std::size_t stream_count = 1;
    std::vector<std::string> event_notification_entries{"Off", "On"};
    std::string fault_pixel_format = "BayerRG8";  // what a buffer names under frame_fault::other_pixel_format
    std::size_t event_capacity = 16;              // device events waiting to be polled (drop oldest)
};

struct interface_setup {
    std::string display_name;  // empty: the interface id
    std::uint32_t ip_address = 0;
    std::uint32_t subnet_mask = 0;
    std::size_t event_capacity = 16;  // plug-and-play events waiting to be polled (drop oldest)
};

class world {
public:
    static world& instance();

    // Forgets everything and follows the steady clock again; refused (exception_invalid_state) while the
    // SDK's system list is loaded.
    void reset();

    void add_system(std::string vendor, std::string id);
    // `transport` is "GEV" or "U3V".
    void add_interface(std::string const& system_id, std::string id, std::string transport, interface_setup setup = {});
    void add_camera(std::string const& interface_id, camera setup);

    // Unplugging stops the camera (a host that opened it still holds its handle until it closes it);
    // replugging powers it up again with its first settings and no connection. Each posts a plug-and-play
    // event (type 0, type 1) to its interface when events are registered.
    void unplug(std::string const& serial);
    void replug(std::string const& serial);
    // Another user holds the camera (exclusive opening refused) or the interface (opening refused).
    void hold_camera_elsewhere(std::string const& serial, bool held);
    void hold_interface_elsewhere(std::string const& interface_id, bool held);

    // The next call, or every call, on that node throws.
    void fail_node(std::string const& serial, std::string const& node, bool always);
    // The next frame, or every frame, has the fault.
    void inject(std::string const& serial, simsensor::frame_fault fault, bool always);
    // A device event; it reaches the driver when its notification is on and device events are registered.
    void raise_event(std::string const& serial, std::string const& name);
    // An edge on a camera input line.
    void signal_line(std::string const& serial, std::string const& line, bool rising);

    // From now on the world clock moves only by advance_clock, which also makes the paced frames due.
    void drive_clock();
    void advance_clock(std::chrono::nanoseconds step);
    // The world's time since it was made or reset, driven or not.
    std::chrono::nanoseconds now() const;

    // Node writes as "<node>=<value>" and commands as "<node>()", in order (writes the camera refused are
    // not in it).
    std::vector<std::string> journal(std::string const& serial) const;
    // The camera's node (its own nodes, then its device and stream nodes) as the journal writes values.
    std::optional<std::string> node_value(std::string const& serial, std::string const& node) const;
    std::uint64_t ticks(std::string const& serial) const;
    // Frames the camera made that found no queued buffer.
    std::uint64_t frames_lost(std::string const& serial) const;
    std::uint64_t device_events_dropped(std::string const& serial) const;
    std::uint64_t pnp_events_dropped(std::string const& interface_id) const;

private:
    world() = default;
};

}  // namespace vexlar::mods::baumer::sim
