#pragma once
// Everything the Baumer driver knows about one camera: its configuration from the device element, the
// settings on their way to the camera (relayed) and what the link learns while it talks to the camera.
#include "vexlar/common/data_enums.hpp"
#include "vexlar/common/relayed.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <pugixml.hpp>

namespace vexlar::mods::baumer {

// A plain record without a lock of its own: it lives in a locked_type shared by facade and link, and every
// member is read and written through that guard.
struct Baumer2DeviceState {
    // What the camera accepts only while stopped; copied out whole under the guard before use.
    struct variables_scope_stopped_t {
        std::string pixel_format;
        std::vector<std::string> available_pixel_formats;
        data::TriggerMode::TriggerMode trigger_mode = data::TriggerMode::Software;
        bool binning = false;
    };

    // Milliseconds. The effective time (time × factor) is what the camera gets.
    struct exposure_t {
        common::clampy<double> integration_time{0.0};
        common::clampy<double> integration_time_factor{0.0};
        common::clampy<double> effective_integration_time{0.0};
    };

    struct binning_t {
        std::uint32_t x = 1;
        std::uint32_t y = 1;

        bool operator==(binning_t const&) const = default;
    };

    // Reads the element; raises exception_xml_error for a missing required item (a "node" child included) and
    // exception_invalid_value for configured limits whose minimum is not below their maximum. Afterwards
    // every relayed member has a pending change.
    explicit Baumer2DeviceState(pugi::xml_node const& device);

    std::string display_name;
    std::string model;
    common::relayed<bool> flip_x;
    common::relayed<bool> flip_y;
    common::relayed<variables_scope_stopped_t> stopped_vars;
    common::relayed<common::clampy<double>> fps;
    common::relayed<exposure_t> exposure;
    common::relayed<common::clampy<double>> gain;
    common::relayed<bool> running;
    double temperature = 0;
    std::uint32_t bandwidth = 0;
    double received_fps = 0;
    std::uint64_t hardware_queue_used = 0;
    common::relayed<std::int32_t> internal_clock_adjust;
    std::uint64_t last_frame_id = 0;
    std::uint64_t block_offset = 0;
    std::uint32_t driver_queue_size = 0;
    std::chrono::system_clock::time_point clock_sync_time = std::chrono::system_clock::now();
    std::uint64_t clock_sync_ticks = 0;
    // Device timestamp ticks per second; never 0.
    std::uint64_t device_time_frequency = 0;
    bool allow_fragmentation = true;
    std::string channel_id;
    std::string sensor_type;
    std::optional<std::uint32_t> roi_offset_y;
    std::optional<std::uint32_t> roi_height;
    std::string user_field;
    std::optional<std::string> require_sensor_id;
    std::map<data::TriggerMode::TriggerMode, std::string> trigger_mode_names;
    std::optional<std::uint32_t> packet_delay;
    std::int32_t pending_trigger_count = 0;
    std::optional<std::uint32_t> transmission_delay;
    std::optional<std::string> trigger_out_source;
    std::optional<std::string> trigger_out_line;
    std::optional<std::string> trigger_in_source;
    std::optional<std::string> trigger_in_line;
    common::clampy<std::uint32_t> device_buffer_count{0u};
    std::optional<std::string> stream_driver_model;
    std::optional<std::int64_t> forced_packet_size;
    // 0 normal; 1 legacy time stamps taken at readout start.
    std::int32_t timestamp_mode = 0;
    std::uint64_t last_buffer_timestamp = 0;
    std::optional<binning_t> software_binning;
    binning_t hardware_binning;
};

namespace impl {
// 1 when the element's "TimeStampLegacyReadoutStart" is true (logged), else 0.
int derive_timestamp_mode(pugi::xml_node const& device, std::string const& display_name);
}  // namespace impl

}  // namespace vexlar::mods::baumer
